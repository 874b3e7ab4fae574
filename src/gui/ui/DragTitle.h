#pragma once
// The title strip (control 1093) of the caption-less dialogs: pressing on
// it moves the dialog; it draws the product name "Vornhal Morvane" at
// (8, 8) in the bold title font, colour 0xF1FFF4, over the dialog's green
// title band, inside a black frame.
#include <QPoint>
#include <QString>
#include <QWidget>

#include <cstdint>

namespace morvane {

class CDragTitle : public QWidget {
    Q_OBJECT
public:
    explicit CDragTitle(QWidget* parent = nullptr, int controlId = 1093);

    void SetTitleText(const QString& text);
    const QString& TitleText() const { return m_strTitle; }

    uint8_t m_bDragging = 1;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    QString m_strTitle;
    bool m_bManualMove = false;  // no system move (e.g. offscreen): follow the mouse ourselves
    QPoint m_ptGrab;
};

}  // namespace morvane
