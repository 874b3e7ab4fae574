#include "gui/ui/TransDlg.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWindow>

#include "gui/ui/UiArt.h"

namespace morvane {

namespace {
// Region of the pixels with alpha above 0.
QRegion OpaqueRegion(const QImage& img) {
    QImage mask(img.size(), QImage::Format_MonoLSB);
    mask.setColor(0, qRgb(255, 255, 255));
    mask.setColor(1, qRgb(0, 0, 0));
    mask.fill(0);
    const QImage argb = img.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(line[x]) > 0) mask.setPixel(x, y, 1);
    }
    return QRegion(QBitmap::fromImage(mask));
}
}  // namespace

CTransDlg::CTransDlg(QWidget* parent, unsigned backgroundId) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setModal(true);
    m_pBackground = LoadPngResource(backgroundId);
    if (!m_pBackground.isNull()) resize(m_pBackground.size());
}

CTransDlg::~CTransDlg() = default;

void CTransDlg::Create() {
    if (m_bCreated) return;
    m_bCreated = true;
    const QSize size = m_pBackground.isNull() ? this->size() : m_pBackground.size();
    if (m_bCenterOnCreate) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect work = screen->availableGeometry();
            move(work.left() + (work.width() - size.width()) / 2, work.top() + (work.height() - size.height()) / 2);
        }
    }
    m_pContent = CreateContentDialog();
    if (m_pContent) {
        m_pContent->setParent(this, Qt::Widget);
        m_pContent->setGeometry(QRect(QPoint(0, 0), size));
        m_pContent->OnInitDialog();
        m_pContent->show();
    }
    resize(size);
    CreateButtons();
    UpdateLayered();
}

int CTransDlg::DoModal() {
    Create();
    return exec();
}

void CTransDlg::AddChild(CTransWnd* child) {
    if (!child) return;
    child->m_pListener = this;
    child->PreSubclassWindow();
    m_children.push_back(child);
    if (m_pContent) child->raise();
}

void CTransDlg::UpdateLayered() {
    if (m_pBackground.isNull()) return;
    QImage img(m_pBackground.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.drawImage(QRect(QPoint(0, 0), m_pBackground.size()), m_pBackground);
        for (CTransWnd* child : m_children)
            if (child->m_bVisible) child->Render(p);
    }
    m_composed = img;
    setMask(OpaqueRegion(m_composed));
    update();
}

void CTransDlg::OnRenderRequest(CTransWnd*) { UpdateLayered(); }

void CTransDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!m_composed.isNull()) p.drawImage(0, 0, m_composed);
}

void CTransDlg::showEvent(QShowEvent* e) {
    Create();
    QDialog::showEvent(e);
}

void CTransDlg::resizeEvent(QResizeEvent* e) {
    // The content dialog always covers the frame's client area.
    if (m_pContent) m_pContent->resize(size());
    QDialog::resizeEvent(e);
}

void CTransDlg::mousePressEvent(QMouseEvent* e) {
    const QPoint pt = e->position().toPoint();
    const bool opaque = !m_composed.isNull() && m_composed.rect().contains(pt) && qAlpha(m_composed.pixel(pt)) > 0;
    if (e->button() == Qt::LeftButton && m_bDragMove && opaque) {
        QWindow* handle = windowHandle();
        m_bManualMove = !handle || !handle->startSystemMove();
        if (m_bManualMove) m_ptGrab = e->globalPosition().toPoint() - pos();
        e->accept();
        return;
    }
    QDialog::mousePressEvent(e);
}

void CTransDlg::mouseMoveEvent(QMouseEvent* e) {
    if (m_bManualMove && (e->buttons() & Qt::LeftButton)) {
        move(e->globalPosition().toPoint() - m_ptGrab);
        e->accept();
        return;
    }
    QDialog::mouseMoveEvent(e);
}

void CTransDlg::mouseReleaseEvent(QMouseEvent* e) {
    m_bManualMove = false;
    QDialog::mouseReleaseEvent(e);
}

CStandardDlg::CStandardDlg(COLORREF keyColour, QWidget* parent) : QDialog(parent), m_crKey(keyColour) {
    // The dialog's own surface stays unpainted so that the skin below shows
    // through, wherever the key colour would be.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

void CStandardDlg::CloseParentFrame() {
    if (QWidget* frame = parentWidget()) frame->close();
}

void CStandardDlg::CloseWithParent() {
    CloseParentFrame();
    done(IDOK);
}

void CStandardDlg::accept() {
    CloseParentFrame();
    done(IDOK);
}

void CStandardDlg::reject() {
    CloseParentFrame();
    done(IDCANCEL);
}

}  // namespace morvane
