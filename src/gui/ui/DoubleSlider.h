#pragma once
// A horizontal slider with two thumbs that choose a sub-range [low, high]
// of [min, max] (the disk tools' sector range). While a thumb is dragged,
// and whenever a clamp moves a thumb, the slider emits SliderChanged(which)
// - the WM_SLIDER_CHANGED notice: 0 for the left thumb (or the bar), 1 for
// the right one. The owner reads m_dLow and m_dHigh.
#include <QWidget>

namespace morvane {

// A rectangle with an exclusive right and bottom edge, as the slider's
// arithmetic uses them.
struct SliderRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

class CDoubleSlider : public QWidget {
    Q_OBJECT
public:
    explicit CDoubleSlider(QWidget* parent = nullptr, int controlId = 0);

    void SetRange(double a, double b);
    void SetPos(double low, double high);
    void ClampPos();

    // Geometry as the last paint computed it (also computed on resize, so
    // that a press works before the first paint).
    void ComputeLayout();
    int LowPos() const;
    int HighPos() const;

    double m_dMin = 0.0;
    double m_dMax = 1.0;
    double m_dLow = 0.0;
    double m_dHigh = 1.0;
    int m_nThumbSize = 10;
    bool m_bDragging = false;
    int m_nDragPart = -1;
    SliderRect m_rcLowThumb, m_rcHighThumb;
    int m_nTrackLength = 0;
    int m_nDragOffset = 0;

    QSize sizeHint() const override { return QSize(200, 24); }

signals:
    void SliderChanged(int which);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    int ValueToPos(double v) const;
    bool m_bLayoutValid = false;
};

}  // namespace morvane
