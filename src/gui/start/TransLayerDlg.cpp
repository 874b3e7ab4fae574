#include "gui/start/TransLayerDlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>

#include "gui/start/SliderOptionDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/DialogScaler.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

// Enter, Esc and Space never reach the start screen's windows (the frame,
// its content and the option panel); only Space on a button that has the
// keyboard focus (reached with Tab: a feature bar's header, an action of the
// option panel) presses it, so that a recovery can be started from the
// keyboard.
class StartScreenKeyFilter : public QObject {
public:
    explicit StartScreenKeyFilter(QWidget* frame) : QObject(frame), m_frame(frame) {}

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease && e->type() != QEvent::ShortcutOverride)
            return false;
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Escape && key != Qt::Key_Space)
            return false;
        auto* w = qobject_cast<QWidget*>(watched);
        if (!w) return false;
        QWidget* top = w->window();
        const bool startScreen = top == m_frame || qobject_cast<CSliderOptionDlg*>(top) != nullptr;
        if (startScreen && key == Qt::Key_Space && qobject_cast<QAbstractButton*>(w) && w->hasFocus()) return false;
        return startScreen;
    }

private:
    QWidget* m_frame;
};

CTransLayerDlg::CTransLayerDlg(CZOKRAApp& app, QWidget* parent) : CTransDlg(parent), m_app(app) {
    setObjectName(QStringLiteral("129"));
    setWindowTitle(QString::fromStdString(LoadString(IDS_PRODUCT_NAME)));
    // Owned by the frame: it stops filtering when the frame goes.
    qApp->installEventFilter(new StartScreenKeyFilter(this));
}

CTransLayerDlg::~CTransLayerDlg() = default;

CZOKRADlg* CTransLayerDlg::ContentDialog() const { return static_cast<CZOKRADlg*>(m_pContent); }

CStandardDlg* CTransLayerDlg::CreateContentDialog() { return new CZOKRADlg(m_app); }

void CTransLayerDlg::CreateButtons() {
    m_btnMinimize = new CTransBtn(this, 1004);
    m_btnMinimize->SetImages({158, 158, 159, 158, 0});
    m_btnMinimize->move(DluToPixels(350, 4, 0, 0).topLeft());
    m_btnClose = new CTransBtn(this, 1005);
    m_btnClose->SetImages({153, 153, 154, 153, 0});
    m_btnClose->move(DluToPixels(383, 4, 0, 0).topLeft());
    AddChild(m_btnMinimize);
    AddChild(m_btnClose);
    connect(m_btnMinimize, &CTransBtn::clicked, this, [this] {
        if (CZOKRADlg* content = ContentDialog()) content->CloseOptionPanel();
        showMinimized();
    });
    connect(m_btnClose, &CTransBtn::clicked, this, [this] { done(IDCANCEL); });
}

void CTransLayerDlg::moveEvent(QMoveEvent* e) {
    CTransDlg::moveEvent(e);
    if (CZOKRADlg* content = ContentDialog())
        if (content->PanelOpen()) content->OptionPanel()->FollowMainDialog();
}

void RunStartScreen(CZOKRAApp& app) {
    CTransLayerDlg dlg(app);
    dlg.DoModal();
}

}  // namespace morvane
