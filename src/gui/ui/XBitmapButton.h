#pragma once
// Picture buttons that show one frame of a horizontal bitmap strip:
// 0 normal, 1 hover, 2 pressed, 3 disabled (owners that disable a button
// set m_nState to 3 first). CXBitmapButton tracks hover itself; CTButton
// (the main tabs, the console) leaves the frame to its owner.
#include <QAbstractButton>
#include <QImage>
#include <QString>

class QPainter;

#include <cstdint>

namespace morvane {

class CXBitmapButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CXBitmapButton(QWidget* parent = nullptr, int controlId = 0);

    // Frame size, position in the parent, two texts kept with the button
    // (not drawn), and the strip's bitmap id. Frame 0, strip origin (0, 0).
    void Setup(int width, int height, int x, int y, const QString& text, const QString& tip, unsigned bitmapId);
    // Nothing for an empty text; otherwise the tip text, shown or not.
    void SetTooltip(const QString& text, bool activate = true);

    // Enables the button with frame 0, or shows frame 3 and disables it
    // (the owners' usual pair of steps).
    void EnableButton(bool enable);

    int State() const { return m_nState; }
    const QString& TooltipText() const { return m_strTooltip; }
    bool TooltipActive() const { return m_bTooltipActive; }

    int m_nState = 0;
    unsigned m_nBitmapId = 0;
    int m_nSrcX = 0, m_nSrcY = 0;
    int m_nWidth = 0, m_nHeight = 0;
    int m_nX = 0, m_nY = 0;
    QString m_strText, m_strTip;
    QImage m_bitmap;

    QSize sizeHint() const override { return QSize(m_nWidth, m_nHeight); }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    bool event(QEvent* e) override;

private:
    QString m_strTooltip;
    bool m_bTooltipActive = false;
};

// The mark of the control the keyboard is on, drawn inside r: for the
// program's own picture controls, which draw no focus of their own.
void DrawKeyboardFocus(QPainter& p, const QRect& r);

class CTButton : public CXBitmapButton {
    Q_OBJECT
public:
    explicit CTButton(QWidget* parent = nullptr, int controlId = 0);

    // 0..3 become the frame, other values leave it; the button is then
    // disabled and enabled again (redrawn, left enabled).
    void SetState(int8_t state);

protected:
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
};

}  // namespace morvane
