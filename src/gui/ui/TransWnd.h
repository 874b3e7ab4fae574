#pragma once
// Skin children: controls of the skinned main window that are drawn into
// the skin's own picture rather than painting themselves. The frame
// (CTransDlg) recomposes the picture whenever one of them changes its look.
#include <QImage>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>

class QPainter;

namespace morvane {

class CTransWnd;

// Implemented by the skin frame; told when a child's look changed.
class IRenderListener {
public:
    virtual ~IRenderListener() = default;
    virtual void OnRenderRequest(CTransWnd* changed) = 0;
};

// Image ids of a skin button: normal, disabled, hover, pressed, checked.
// 0 = the state has no image of its own; normal must be non-zero.
struct TransBtnImageIds {
    unsigned normal = 0;
    unsigned disabled = 0;
    unsigned hover = 0;
    unsigned pressed = 0;
    unsigned checked = 0;
};

enum TransImageSlot { TI_NORMAL = 0, TI_DISABLED = 1, TI_HOVER = 2, TI_PRESSED = 3, TI_CHECKED = 4 };

class CTransWnd : public QWidget {
    Q_OBJECT
public:
    explicit CTransWnd(QWidget* parent = nullptr);

    // Draw yourself into the frame's picture (frame coordinates).
    virtual void Render(QPainter& painter) = 0;
    // Default: ask the listener to recompose.
    virtual void UpdateState();
    // Called by the frame when it registers the child: copies the visible and
    // disabled state as they stand (a child hidden then is never drawn).
    virtual void PreSubclassWindow();

    // Rectangle of this child in the coordinates of the frame window.
    QRect RectInFrame() const;

    std::array<QImage, 5> m_images;
    IRenderListener* m_pListener = nullptr;
    uint8_t m_bDisabled = 0;
    uint8_t m_bVisible = 1;

protected:
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent*) override {}
};

// Button styles of a skin button (low byte of the Windows button style).
enum : unsigned {
    BS_PUSHBUTTON = 0,
    BS_DEFPUSHBUTTON = 1,
    BS_CHECKBOX = 2,
    BS_AUTOCHECKBOX = 3,
    BS_RADIOBUTTON = 4,
    BS_AUTORADIOBUTTON = 9,
};

class CTransBtn : public CTransWnd {
    Q_OBJECT
public:
    explicit CTransBtn(QWidget* parent = nullptr, int controlId = 0, unsigned buttonStyle = BS_PUSHBUTTON);

    // Frees the images; false when normal is 0 or cannot be made. Otherwise
    // loads the images, makes normal current and sizes the button to it.
    bool SetImages(const TransBtnImageIds& ids);
    void Render(QPainter& painter) override;
    void UpdateState() override;

    void SetText(const QString& text) { m_strText = text; }
    const QString& Text() const { return m_strText; }
    int CurrentSlot() const { return m_nCurSlot; }

    int m_nCurSlot = -1;  // the slot of m_pCurImage, -1 = none
    uint8_t m_bHover = 0;
    uint8_t m_bPressed = 0;
    uint8_t m_bChecked = 0;
    uint8_t m_bTracking = 0;
    unsigned m_nButtonStyle = BS_PUSHBUTTON;

signals:
    void clicked();

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    int ChooseSlot() const;
    QString m_strText;
};

}  // namespace morvane
