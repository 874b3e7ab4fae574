#include "gui/console/MaskFilterDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include "app/AppState.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/start/HelpLauncher.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "res/StringIds.h"
#include "scan/MaskFilter.h"

namespace morvane {

// ---------------------------------------------------------------- quick mask

CEditMask::CEditMask(QWidget* parent) : QLineEdit(parent) {
    setObjectName(IdName(1083));
    setMaxLength(125);
    ShowCue();
}

void CEditMask::ShowCue() {
    QFont f = font();
    f.setItalic(true);
    f.setBold(false);
    setFont(f);
    setText(QStringLiteral("*.*"));
}

void CEditMask::focusInEvent(QFocusEvent* e) {
    QLineEdit::focusInEvent(e);
    clear();
    QFont f = font();
    f.setItalic(false);
    f.setBold(true);
    setFont(f);
}

void CEditMask::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    if (text().isEmpty()) ShowCue();
}

void CEditMask::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        const QString t = text().trimmed();
        if (!t.isEmpty() && t.startsWith(QStringLiteral("*."))) emit applyMask(t);
        e->accept();  // never the console's default button
        return;
    }
    QLineEdit::keyPressEvent(e);
}

bool ApplyQuickMask(CRecoveryConsole& console, const QString& text) {
    AppState& app = console.App();
    if (app.scan.m_bConsoleBusy.load()) return false;
    ResetMaskFilter(app.scan.m_maskFilter);
    // At most 1023 characters are looked at; each mask keeps at most 255.
    app.scan.m_pViewMaskList = SplitMaskText(U8(text));
    return console.StartMaskFilter();
}

// ---------------------------------------------------------------- dialog

CFileMask::CFileMask(AppState& app, CRecoveryConsole* console, QWidget* parent)
    : CGradientDialog(parent), m_app(app), m_pConsole(console) {
    setObjectName(IdName(245));
    setWindowTitle(QStringLiteral("Set File Mask"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    resize(DluToPixels(0, 0, 275, 245).size());
    ResetMaskFilter(m_app.scan.m_maskFilter);

    auto* title = new CDragTitle(this, 1093);
    title->setGeometry(DluToPixels(0, 0, 275, 22));
    auto* group = new QGroupBox(QStringLiteral("Set File Mask"), this);
    group->setObjectName(IdName(1036));
    group->setGeometry(DluToPixels(4, 28, 267, 190));
    auto place = [this](QWidget* w, int id, int x, int y, int cx, int cy) {
        w->setParent(this);
        if (id) w->setObjectName(IdName(id));
        w->setGeometry(DluToPixels(x, y, cx, cy));
        return w;
    };
    place(new QLabel(QStringLiteral("A file mask delimited with semi-colons")), 0, 12, 40, 200, 9);
    place(new QLabel(QStringLiteral("Files of Type:")), 0, 12, 55, 50, 9);
    m_editMask = new QLineEdit(QStringLiteral("*.*"));
    m_editMask->setMaxLength(125);
    place(m_editMask, 1034, 64, 53, 196, 13);
    m_chkDeleted = new QCheckBox(QStringLiteral("Deleted File"));
    m_chkExisting = new QCheckBox(QStringLiteral("Existing Files"));
    m_chkDeleted->setChecked(true);
    m_chkExisting->setChecked(true);
    place(m_chkDeleted, 1252, 12, 74, 80, 10);
    place(m_chkExisting, 1253, 100, 74, 80, 10);
    m_chkSizeFrom = new QCheckBox(QStringLiteral("Size from (KB)"));
    place(m_chkSizeFrom, 1255, 12, 94, 70, 10);
    m_editSizeFrom = new QLineEdit;
    m_editSizeFrom->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), this));
    place(m_editSizeFrom, 1259, 84, 92, 60, 13);
    m_chkUpto = new QCheckBox(QStringLiteral("Upto"));
    place(m_chkUpto, 1254, 152, 94, 34, 10);
    m_editUpto = new QLineEdit;
    m_editUpto->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), this));
    place(m_editUpto, 1260, 190, 92, 60, 13);
    m_chkDate = new QCheckBox(QStringLiteral("Date"));
    place(m_chkDate, 1241, 12, 116, 34, 10);
    m_comboDate = new QComboBox;
    m_comboDate->addItems({Str(IDS_CREATED_DATE), Str(IDS_LAST_ACCESS_DATE), Str(IDS_MODIFIED_DATE)});
    place(m_comboDate, 1258, 64, 114, 100, 14);
    m_radioMonths = new QRadioButton(QStringLiteral("in the last"));
    m_radioDays = new QRadioButton(QStringLiteral("in the last"));
    m_radioBetween = new QRadioButton(QStringLiteral("between"));
    for (QRadioButton* r : {m_radioMonths, m_radioDays, m_radioBetween}) r->setAutoExclusive(false);
    place(m_radioMonths, 1017, 20, 136, 46, 10);
    m_editMonths = new QLineEdit;
    place(m_editMonths, 1169, 68, 134, 40, 13);
    auto* spinMonthsUp = new QToolButton;
    auto* spinMonthsDown = new QToolButton;
    spinMonthsUp->setArrowType(Qt::UpArrow);
    spinMonthsDown->setArrowType(Qt::DownArrow);
    place(spinMonthsUp, 1246, 108, 134, 10, 7);
    place(spinMonthsDown, 0, 108, 141, 10, 7);
    place(new QLabel(QStringLiteral("Month(s)")), 0, 122, 136, 34, 9);
    place(m_radioDays, 1018, 20, 154, 46, 10);
    m_editDays = new QLineEdit;
    place(m_editDays, 1189, 68, 152, 40, 13);
    auto* spinDaysUp = new QToolButton;
    auto* spinDaysDown = new QToolButton;
    spinDaysUp->setArrowType(Qt::UpArrow);
    spinDaysDown->setArrowType(Qt::DownArrow);
    place(spinDaysUp, 1247, 108, 152, 10, 7);
    place(spinDaysDown, 0, 108, 159, 10, 7);
    place(new QLabel(QStringLiteral("Day(s)")), 0, 122, 154, 34, 9);
    place(m_radioBetween, 1261, 20, 174, 46, 10);
    m_dateLeft = new QDateEdit(QDate::currentDate());
    m_dateRight = new QDateEdit(QDate::currentDate());
    for (QDateEdit* d : {m_dateLeft, m_dateRight}) d->setCalendarPopup(true);
    place(m_dateLeft, 1263, 68, 172, 80, 14);
    place(new QLabel(QStringLiteral("and")), 0, 152, 175, 16, 9);
    place(m_dateRight, 1262, 170, 172, 80, 14);
    auto* help = new QPushButton(QStringLiteral("Help"));
    place(help, 1059, 12, 224, 50, 14);
    m_btnOk = new QPushButton(QStringLiteral("OK"));
    place(m_btnOk, 1, 160, 224, 50, 14);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    place(cancel, 2, 216, 224, 50, 14);
    for (QWidget* w : std::initializer_list<QWidget*>{m_chkUpto, m_editSizeFrom, m_editUpto, m_radioMonths, m_radioDays,
                                                      m_radioBetween, m_comboDate, m_editMonths, m_editDays, m_dateLeft,
                                                      m_dateRight, m_btnOk})
        w->setEnabled(false);
    m_btnOk->setEnabled(true);  // "*.*" is a valid mask at start
    m_strMask = QStringLiteral("*.*");

    connect(m_editMask, &QLineEdit::textChanged, this, [this](const QString& t) {
        m_strMask = t.trimmed();
        UpdateOk();
    });
    connect(m_chkDeleted, &QCheckBox::toggled, this, [this](bool on) {
        m_app.scan.m_maskFilter.bDeleted = on;
        UpdateOk();
    });
    connect(m_chkExisting, &QCheckBox::toggled, this, [this](bool on) {
        m_app.scan.m_maskFilter.bExisting = on;
        UpdateOk();
    });
    connect(m_chkSizeFrom, &QCheckBox::toggled, this, [this](bool on) {
        m_editSizeFrom->setEnabled(on);
        if (!on) {
            m_editUpto->setEnabled(false);
            m_chkUpto->setEnabled(false);
            m_chkUpto->setChecked(false);
            m_editSizeFrom->clear();
            m_editUpto->clear();
        }
    });
    connect(m_chkUpto, &QCheckBox::toggled, this, [this](bool on) {
        m_editUpto->setEnabled(on);
        if (!on) m_editUpto->clear();
    });
    connect(m_editSizeFrom, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (!t.isEmpty()) {
            m_chkUpto->setEnabled(true);
            m_app.scan.m_maskFilter.bSizeMinOn = 1;
            m_app.scan.m_maskFilter.llSizeMin = t.toULongLong() * 1024;
        } else {
            m_editUpto->setEnabled(false);
            m_editUpto->clear();
            m_chkUpto->setEnabled(false);
            m_chkUpto->setChecked(false);
            m_app.scan.m_maskFilter.llSizeMin = 0;
            m_app.scan.m_maskFilter.bSizeMinOn = 0;
        }
    });
    connect(m_editUpto, &QLineEdit::textChanged, this, [this](const QString& t) {
        m_app.scan.m_maskFilter.bSizeMaxOn = t.isEmpty() ? 0 : 1;
        m_app.scan.m_maskFilter.llSizeMax = t.isEmpty() ? 0 : t.toULongLong() * 1024;
    });
    connect(m_chkDate, &QCheckBox::toggled, this, [this](bool on) {
        for (QRadioButton* r : {m_radioMonths, m_radioDays, m_radioBetween}) r->setEnabled(on);
        m_comboDate->setEnabled(on);
        if (on) {
            m_radioMonths->setChecked(true);
            m_comboDate->setCurrentIndex(0);
            m_app.scan.m_maskFilter.bDateCreated = 1;
            m_app.scan.m_maskFilter.bDateAccessed = m_app.scan.m_maskFilter.bDateModified = 0;
            m_app.scan.m_maskFilter.bLastDaysOn = 0;
            m_app.scan.m_maskFilter.bLastMonthsOn = 1;
            m_app.scan.m_maskFilter.nLastMonths = 1;
            m_editMonths->setEnabled(true);
            m_editMonths->setText(QStringLiteral("1"));
        } else {
            for (QRadioButton* r : {m_radioMonths, m_radioDays, m_radioBetween}) r->setChecked(false);
            for (QLineEdit* e : {m_editMonths, m_editDays}) {
                e->clear();
                e->setEnabled(false);
            }
            m_dateLeft->setEnabled(false);
            m_dateRight->setEnabled(false);
            m_app.scan.m_maskFilter.bBetweenOn = 0;
        }
    });
    connect(m_comboDate, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_app.scan.m_maskFilter.bDateCreated = index == 0;
        m_app.scan.m_maskFilter.bDateAccessed = index == 1;
        m_app.scan.m_maskFilter.bDateModified = index == 2;
    });
    connect(m_radioMonths, &QRadioButton::clicked, this, [this] {
        m_radioMonths->setChecked(true);
        m_radioDays->setChecked(false);
        m_radioBetween->setChecked(false);
        m_dateLeft->setEnabled(false);
        m_dateRight->setEnabled(false);
        m_editDays->clear();
        m_editDays->setEnabled(false);
        m_app.scan.m_maskFilter.bLastDaysOn = 0;
        m_app.scan.m_maskFilter.bBetweenOn = 0;
        m_app.scan.m_maskFilter.bLastMonthsOn = 1;
        m_app.scan.m_maskFilter.nLastMonths = 1;
        m_app.scan.m_maskFilter.nLastDays = 0;
        m_editMonths->setEnabled(true);
        m_editMonths->setText(QStringLiteral("1"));
    });
    connect(m_radioDays, &QRadioButton::clicked, this, [this] {
        m_radioDays->setChecked(true);
        m_radioMonths->setChecked(false);
        m_radioBetween->setChecked(false);
        m_dateLeft->setEnabled(false);
        m_dateRight->setEnabled(false);
        m_editMonths->clear();
        m_editMonths->setEnabled(false);
        m_editDays->setEnabled(true);
        m_editDays->setText(QStringLiteral("1"));
        m_app.scan.m_maskFilter.nLastDays = 1;
        m_app.scan.m_maskFilter.nLastMonths = 0;
        m_app.scan.m_maskFilter.bLastDaysOn = 1;
        m_app.scan.m_maskFilter.bLastMonthsOn = 0;
        m_app.scan.m_maskFilter.bBetweenOn = 0;
    });
    connect(m_radioBetween, &QRadioButton::clicked, this, [this](bool checked) {
        m_app.scan.m_maskFilter.bLastMonthsOn = m_app.scan.m_maskFilter.bLastDaysOn = 0;
        if (checked) {
            m_app.scan.m_maskFilter.nLastDays = m_app.scan.m_maskFilter.nLastMonths = 0;
            for (QLineEdit* e : {m_editMonths, m_editDays}) {
                e->clear();
                e->setEnabled(false);
            }
            m_radioMonths->setChecked(false);
            m_radioDays->setChecked(false);
            m_dateLeft->setEnabled(true);
            m_dateRight->setEnabled(true);
        }
    });
    connect(m_editMonths, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (t.isEmpty()) {
            m_app.scan.m_maskFilter.nLastMonths = 0;
            m_app.scan.m_maskFilter.bLastMonthsOn = 0;
        } else {
            m_app.scan.m_maskFilter.nLastMonths = t.toInt();
        }
    });
    connect(m_editDays, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (t.isEmpty()) {
            m_app.scan.m_maskFilter.nLastDays = 0;
            m_app.scan.m_maskFilter.bLastDaysOn = 0;
        } else {
            m_app.scan.m_maskFilter.nLastDays = t.toInt();
        }
    });
    auto picked = [this](QDateEdit* edit, int* fields) {
        const QDate d = edit->date();
        fields[0] = d.year();
        fields[1] = d.month();
        fields[2] = d.day();
        const CalendarDate today = TodayUtc();
        if (d.year() != today.year || d.month() != today.month || d.day() != today.day)
            m_app.scan.m_maskFilter.bBetweenOn = 1;
    };
    connect(m_dateLeft, &QDateEdit::dateChanged, this,
            [=, this] { picked(m_dateLeft, m_app.scan.m_maskFilter.betweenLeft); });
    connect(m_dateRight, &QDateEdit::dateChanged, this,
            [=, this] { picked(m_dateRight, m_app.scan.m_maskFilter.betweenRight); });
    connect(spinMonthsUp, &QToolButton::clicked, this, [this] { SpinMonths(true); });
    connect(spinMonthsDown, &QToolButton::clicked, this, [this] { SpinMonths(false); });
    connect(spinDaysUp, &QToolButton::clicked, this, [this] { SpinDays(true); });
    connect(spinDaysDown, &QToolButton::clicked, this, [this] { SpinDays(false); });
    connect(help, &QPushButton::clicked, this, [this] { OpenHelpContext(m_app, 159); });
    connect(m_btnOk, &QPushButton::clicked, this, &CFileMask::OnOK);
    connect(cancel, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

void CFileMask::UpdateOk() {
    const MaskFilter& f = m_app.scan.m_maskFilter;
    m_btnOk->setEnabled(!m_strMask.isEmpty() && m_strMask.startsWith(QStringLiteral("*.")) &&
                        (f.bDeleted || f.bExisting));
}

namespace {
int Wrap(int n, bool up, int limit) {
    if (up) return n >= limit ? 1 : n + 1;
    if (n <= 1) return limit;
    if (n > limit) return 1;
    return n - 1;
}
}  // namespace

void CFileMask::SpinMonths(bool up) {
    const int n = Wrap(m_editMonths->text().toInt(), up, 999);
    m_editMonths->setText(QString::number(n));
}

void CFileMask::SpinDays(bool up) {
    const int n = Wrap(m_editDays->text().toInt(), up, 365);
    m_editDays->setText(QString::number(n));
}

void CFileMask::OnOK() {
    MaskFilter& f = m_app.scan.m_maskFilter;
    m_app.scan.m_pViewMaskList.clear();
    const int days = m_editDays->text().toInt();
    const int months = m_editMonths->text().toInt();
    if (f.nLastDays != 0) f.nLastDays = days;
    else if (f.nLastMonths != 0) f.nLastMonths = months;
    const unsigned message = CheckMaskFilter(f, days, months);
    if (message != 0) {
        ConsoleMessage(this, Str(message), IDB_MSG_INFO, MSGBOX_OK);
        (message == 368 ? m_editDays : message == 369 ? m_editMonths : m_editUpto)->setFocus();
        return;
    }
    m_app.scan.m_pViewMaskList = SplitMaskText(U8(m_strMask));
    if (m_pConsole) m_pConsole->StartMaskFilter();
    done(IDOK);
}

}  // namespace morvane
