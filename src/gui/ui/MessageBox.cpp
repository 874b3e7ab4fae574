#include "gui/ui/MessageBox.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <atomic>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

namespace {

std::atomic<CMessageBox::AutoAnswerFn> g_autoAnswer{nullptr};

const DialogTemplate& MessageBoxTemplate() {
    static const DialogTemplate tpl = [] {
        DialogTemplate t;
        t.id = 202;
        t.cx = 250;
        t.cy = 125;
        t.items = {
            {-1, 0, 0, 250, 125},     // background frame
            {1093, 0, 0, 250, 22},    // title strip
            {1095, 17, 45, 15, 13},   // picture (sized by the bitmap)
            {1094, 69, 48, 175, 53},  // text
            {IDOK, 102, 105, 50, 14}, {IDCANCEL, 159, 105, 50, 14}, {IDYES, 45, 105, 50, 14}, {IDNO, 103, 105, 50, 14},
        };
        RegisterDialogTemplate(t);
        return t;
    }();
    return tpl;
}

QPushButton* MakeButton(QWidget* parent, int id, const char* text) {
    auto* b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(ControlName(id));
    b->setAutoDefault(true);
    return b;
}

}  // namespace

CMessageBox::CMessageBox(const QString& text, unsigned bitmapId, unsigned style, QWidget* parent)
    : CGradientDialog(parent), m_strText(text), m_nStyle(style), m_nBitmapId(bitmapId) {
    m_bitmap = LoadBitmapResource(bitmapId);
    Build();
}

CMessageBox::CMessageBox(const std::string& utf8Text, unsigned bitmapId, unsigned style, QWidget* parent)
    : CMessageBox(QString::fromStdString(utf8Text), bitmapId, style, parent) {}

CMessageBox::CMessageBox(const char* utf8Text, unsigned bitmapId, unsigned style, QWidget* parent)
    : CMessageBox(QString::fromUtf8(utf8Text ? utf8Text : ""), bitmapId, style, parent) {}

CMessageBox::~CMessageBox() = default;

void CMessageBox::Build() {
    SetBlackFrame(true);
    setWindowTitle(QStringLiteral("Vornhal Morvane"));
    // Children in template order: the scaler walks them in this order.
    m_title = new CDragTitle(this, 1093);
    m_pBitmapCtrl = new QLabel(this);
    m_pBitmapCtrl->setObjectName(ControlName(1095));
    m_pTextCtrl = new QLabel(QStringLiteral("Static"), this);
    m_pTextCtrl->setObjectName(ControlName(1094));
    m_pTextCtrl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_pTextCtrl->setWordWrap(true);
    m_pTextCtrl->setTextFormat(Qt::PlainText);
    m_pOkBtn = MakeButton(this, IDOK, "OK");
    m_pCancelBtn = MakeButton(this, IDCANCEL, "Cancel");
    m_pYesBtn = MakeButton(this, IDYES, "Yes");
    m_pNoBtn = MakeButton(this, IDNO, "No");
    m_pOkBtn->setDefault(true);
    connect(m_pOkBtn, &QPushButton::clicked, this, [this] { done(IDOK); });
    connect(m_pCancelBtn, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
    connect(m_pYesBtn, &QPushButton::clicked, this, [this] { EndWithPump(IDYES); });
    connect(m_pNoBtn, &QPushButton::clicked, this, [this] { EndWithPump(IDNO); });
}

void CMessageBox::OnInitDialog() {
    if (m_bInitDone) return;
    m_bInitDone = true;
    ApplyTemplate(MessageBoxTemplate());

    // Control texts get the dialog colour as background: labels stay
    // transparent over the painted background.
    m_pTextCtrl->setText(m_strText);
    if (!m_bitmap.isNull()) {
        m_pBitmapCtrl->setPixmap(QPixmap::fromImage(m_bitmap));
        m_pBitmapCtrl->resize(m_bitmap.size());
    } else {
        m_pBitmapCtrl->clear();
    }

    switch (m_nStyle) {
    case MSGBOX_OK:
        m_pOkBtn->setGeometry(150, 170, 80, 25);
        m_pCancelBtn->hide();
        m_pYesBtn->hide();
        m_pNoBtn->hide();
        break;
    case MSGBOX_OKCANCEL:
        m_pYesBtn->hide();
        m_pNoBtn->hide();
        break;
    case MSGBOX_YESNO:
        m_pOkBtn->hide();
        m_pCancelBtn->hide();
        m_pYesBtn->setGeometry(100, 170, 80, 25);
        m_pNoBtn->setGeometry(200, 170, 80, 25);
        break;
    case MSGBOX_YESNOCANCEL: m_pOkBtn->hide(); break;
    default: break;  // every button as the template has it
    }
    if (!m_strDetails.isEmpty()) PlaceDetails();
    else GrowForText();
    // The first visible button in template order takes the focus, and with
    // it Enter, as a dialog does.
    bool first = true;
    for (QPushButton* b : {m_pOkBtn, m_pCancelBtn, m_pYesBtn, m_pNoBtn}) {
        const bool takesFocus = first && !b->isHidden();
        b->setDefault(takesFocus);
        if (takesFocus) {
            b->setFocus(Qt::OtherFocusReason);
            first = false;
        }
    }
}

// A text of more lines than the box holds (a report of several long lines)
// makes the box taller by what they need, its buttons moving down, up to
// three quarters of the screen's height.
void CMessageBox::GrowForText() {
    const QRect text = m_pTextCtrl->geometry();
    const int needed = m_pTextCtrl->heightForWidth(text.width());
    if (needed <= text.height()) return;
    const QScreen* shownOn = screen();
    const int limit = shownOn ? shownOn->availableGeometry().height() * 3 / 4 : 600;
    const int grow = std::min(needed - text.height(), std::max(0, limit - height()));
    if (grow <= 0) return;
    m_pTextCtrl->resize(text.width(), text.height() + grow);
    for (QPushButton* b : {m_pOkBtn, m_pCancelBtn, m_pYesBtn, m_pNoBtn}) b->move(b->x(), b->y() + grow);
    resize(width(), height() + grow);
}

// The details go below the text, as wide as the box less its margins; the
// box grows for them (wider, so that an item's line mostly reads on one
// line, and taller by the details' height) and its buttons move down.
void CMessageBox::PlaceDetails() {
    const QFontMetrics fm(m_pTextCtrl->font());
    const int margin = m_pBitmapCtrl->x();
    const int oldWidth = width();
    const int newWidth = std::max(oldWidth, fm.averageCharWidth() * 100);
    const int gap = fm.height() / 2;
    const int detailsHeight = fm.lineSpacing() * 9 + 8;
    m_pDetailsCtrl = new QPlainTextEdit(this);
    m_pDetailsCtrl->setObjectName(QStringLiteral("details"));
    m_pDetailsCtrl->setFont(m_pTextCtrl->font());
    m_pDetailsCtrl->setReadOnly(true);
    m_pDetailsCtrl->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_pDetailsCtrl->setPlainText(m_strDetails);
    m_pDetailsCtrl->setFocusPolicy(Qt::ClickFocus);  // Enter still ends the box
    // The text takes the height its lines need, the details start below it
    // (and below the picture).
    const QRect text = m_pTextCtrl->geometry();
    const int textWidth = newWidth - text.x() - margin;
    const int textHeight = m_pTextCtrl->heightForWidth(textWidth);
    m_pTextCtrl->setGeometry(text.x(), text.y(), textWidth, textHeight);
    const int top = std::max(text.y() + textHeight, m_pBitmapCtrl->geometry().bottom() + 1) + gap;
    m_pDetailsCtrl->setGeometry(margin, top, newWidth - 2 * margin, detailsHeight);
    // The buttons keep their distance below what is above them.
    const int buttonsTop = m_pOkBtn->y();
    const int buttonGap = std::max(gap, buttonsTop - (text.y() + text.height()));
    const int down = std::max(0, top + detailsHeight + buttonGap - buttonsTop);
    for (QPushButton* b : {m_pOkBtn, m_pCancelBtn, m_pYesBtn, m_pNoBtn})
        b->move(b->x() + (newWidth - oldWidth) / 2, b->y() + down);
    m_title->resize(newWidth, m_title->height());
    resize(newWidth, height() + down);
    m_pDetailsCtrl->show();
}

void CMessageBox::EndWithPump(int code) {
    done(code);
    // Yes and No let the thread's pending events run before DoModal returns.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int CMessageBox::DoModal() {
    OnInitDialog();
    if (AutoAnswerFn fn = g_autoAnswer.load()) {
        const int code = fn(*this);
        if (code != 0) return code;
    }
    return exec();
}

int CMessageBox::Show(const QString& text, unsigned bitmapId, unsigned style) {
    auto run = [&] {
        CMessageBox box(text, bitmapId, style);
        return box.DoModal();
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) return run();
    int result = IDCANCEL;
    QMetaObject::invokeMethod(
        app, [&] { result = run(); }, Qt::BlockingQueuedConnection);
    return result;
}

void CMessageBox::SetAutoAnswer(AutoAnswerFn fn) { g_autoAnswer.store(fn); }

}  // namespace morvane
