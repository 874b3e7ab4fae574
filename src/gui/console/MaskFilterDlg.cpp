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

#include <array>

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

namespace {

// The kinds of control the dialog is made of.
enum class ControlKind {
    Label,
    Edit,
    NumberEdit,  // digits only, at most nine
    Check,
    CheckedBox,  // a check box ticked at start
    Radio,       // not auto-exclusive: the dialog sets its radios itself
    Combo,
    SpinUp,
    SpinDown,
    Date,  // today, with a calendar popup
    Button,
};

// The controls the dialog's code keeps, by their place in PlaceControls'
// answer.
enum MaskControl {
    kNotKept = -1,
    kMaskEdit,
    kDeletedCheck,
    kExistingCheck,
    kSizeFromCheck,
    kSizeFromEdit,
    kUptoCheck,
    kUptoEdit,
    kDateCheck,
    kDateCombo,
    kMonthsRadio,
    kMonthsEdit,
    kMonthsUp,
    kMonthsDown,
    kDaysRadio,
    kDaysEdit,
    kDaysUp,
    kDaysDown,
    kBetweenRadio,
    kDateLeft,
    kDateRight,
    kHelpButton,
    kOkButton,
    kCancelButton,
    kMaskControlCount
};

struct MaskControlRow {
    ControlKind kind;
    const char* text;
    DlgItem item;  // object name (id; -1 for none) and place in dialog units
    MaskControl kept;
};

// The controls below the title and the group frame, in tab order.
constexpr MaskControlRow kMaskControls[] = {
    {ControlKind::Label, "A file mask delimited with semi-colons", {-1, 12, 40, 200, 9}, kNotKept},
    {ControlKind::Label, "Files of Type:", {-1, 12, 55, 50, 9}, kNotKept},
    {ControlKind::Edit, "*.*", {1034, 64, 53, 196, 13}, kMaskEdit},
    {ControlKind::CheckedBox, "Deleted File", {1252, 12, 74, 80, 10}, kDeletedCheck},
    {ControlKind::CheckedBox, "Existing Files", {1253, 100, 74, 80, 10}, kExistingCheck},
    {ControlKind::Check, "Size from (KB)", {1255, 12, 94, 70, 10}, kSizeFromCheck},
    {ControlKind::NumberEdit, "", {1259, 84, 92, 60, 13}, kSizeFromEdit},
    {ControlKind::Check, "Upto", {1254, 152, 94, 34, 10}, kUptoCheck},
    {ControlKind::NumberEdit, "", {1260, 190, 92, 60, 13}, kUptoEdit},
    {ControlKind::Check, "Date", {1241, 12, 116, 34, 10}, kDateCheck},
    {ControlKind::Combo, "", {1258, 64, 114, 100, 14}, kDateCombo},
    {ControlKind::Radio, "in the last", {1017, 20, 136, 46, 10}, kMonthsRadio},
    {ControlKind::Edit, "", {1169, 68, 134, 40, 13}, kMonthsEdit},
    {ControlKind::SpinUp, "", {1246, 108, 134, 10, 7}, kMonthsUp},
    {ControlKind::SpinDown, "", {-1, 108, 141, 10, 7}, kMonthsDown},
    {ControlKind::Label, "Month(s)", {-1, 122, 136, 34, 9}, kNotKept},
    {ControlKind::Radio, "in the last", {1018, 20, 154, 46, 10}, kDaysRadio},
    {ControlKind::Edit, "", {1189, 68, 152, 40, 13}, kDaysEdit},
    {ControlKind::SpinUp, "", {1247, 108, 152, 10, 7}, kDaysUp},
    {ControlKind::SpinDown, "", {-1, 108, 159, 10, 7}, kDaysDown},
    {ControlKind::Label, "Day(s)", {-1, 122, 154, 34, 9}, kNotKept},
    {ControlKind::Radio, "between", {1261, 20, 174, 46, 10}, kBetweenRadio},
    {ControlKind::Date, "", {1263, 68, 172, 80, 14}, kDateLeft},
    {ControlKind::Label, "and", {-1, 152, 175, 16, 9}, kNotKept},
    {ControlKind::Date, "", {1262, 170, 172, 80, 14}, kDateRight},
    {ControlKind::Button, "Help", {1059, 12, 224, 50, 14}, kHelpButton},
    {ControlKind::Button, "OK", {1, 160, 224, 50, 14}, kOkButton},
    {ControlKind::Button, "Cancel", {2, 216, 224, 50, 14}, kCancelButton},
};

// One control of the table, not yet placed (a number box's validator is a
// child of the dialog).
QWidget* MakeControl(ControlKind kind, const QString& text, QWidget* dialog) {
    switch (kind) {
    case ControlKind::Label: return new QLabel(text);
    case ControlKind::Edit: return text.isEmpty() ? new QLineEdit : new QLineEdit(text);
    case ControlKind::NumberEdit: {
        auto* edit = new QLineEdit;
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), dialog));
        return edit;
    }
    case ControlKind::Check:
    case ControlKind::CheckedBox: {
        auto* box = new QCheckBox(text);
        if (kind == ControlKind::CheckedBox) box->setChecked(true);
        return box;
    }
    case ControlKind::Radio: {
        auto* radio = new QRadioButton(text);
        radio->setAutoExclusive(false);
        return radio;
    }
    case ControlKind::Combo: return new QComboBox;
    case ControlKind::SpinUp:
    case ControlKind::SpinDown: {
        auto* spin = new QToolButton;
        spin->setArrowType(kind == ControlKind::SpinUp ? Qt::UpArrow : Qt::DownArrow);
        return spin;
    }
    case ControlKind::Date: {
        auto* date = new QDateEdit(QDate::currentDate());
        date->setCalendarPopup(true);
        return date;
    }
    case ControlKind::Button: return new QPushButton(text);
    }
    return nullptr;
}

using MaskControls = std::array<QWidget*, kMaskControlCount>;

// Makes and places the table's controls in its order (which is the tab
// order); the kept ones by their MaskControl.
MaskControls PlaceControls(QWidget* dialog) {
    MaskControls kept{};
    for (const MaskControlRow& row : kMaskControls) {
        QWidget* w = MakeControl(row.kind, QString::fromLatin1(row.text), dialog);
        w->setParent(dialog);
        if (row.item.id > 0) w->setObjectName(IdName(row.item.id));
        w->setGeometry(DluToPixels(row.item));
        if (row.kept != kNotKept) kept[row.kept] = w;
    }
    return kept;
}

template <class W>
W* Kept(const MaskControls& controls, MaskControl which) {
    return static_cast<W*>(controls[which]);
}

}  // namespace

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
    const MaskControls controls = PlaceControls(this);
    m_editMask = Kept<QLineEdit>(controls, kMaskEdit);
    m_chkDeleted = Kept<QCheckBox>(controls, kDeletedCheck);
    m_chkExisting = Kept<QCheckBox>(controls, kExistingCheck);
    m_chkSizeFrom = Kept<QCheckBox>(controls, kSizeFromCheck);
    m_editSizeFrom = Kept<QLineEdit>(controls, kSizeFromEdit);
    m_chkUpto = Kept<QCheckBox>(controls, kUptoCheck);
    m_editUpto = Kept<QLineEdit>(controls, kUptoEdit);
    m_chkDate = Kept<QCheckBox>(controls, kDateCheck);
    m_comboDate = Kept<QComboBox>(controls, kDateCombo);
    m_radioMonths = Kept<QRadioButton>(controls, kMonthsRadio);
    m_editMonths = Kept<QLineEdit>(controls, kMonthsEdit);
    m_radioDays = Kept<QRadioButton>(controls, kDaysRadio);
    m_editDays = Kept<QLineEdit>(controls, kDaysEdit);
    m_radioBetween = Kept<QRadioButton>(controls, kBetweenRadio);
    m_dateLeft = Kept<QDateEdit>(controls, kDateLeft);
    m_dateRight = Kept<QDateEdit>(controls, kDateRight);
    m_btnOk = Kept<QPushButton>(controls, kOkButton);
    m_editMask->setMaxLength(125);
    m_comboDate->addItems({Str(IDS_CREATED_DATE), Str(IDS_LAST_ACCESS_DATE), Str(IDS_MODIFIED_DATE)});
    for (QWidget* w : std::initializer_list<QWidget*>{m_chkUpto, m_editSizeFrom, m_editUpto, m_radioMonths, m_radioDays,
                                                      m_radioBetween, m_comboDate, m_editMonths, m_editDays, m_dateLeft,
                                                      m_dateRight, m_btnOk})
        w->setEnabled(false);
    m_btnOk->setEnabled(true);  // "*.*" is a valid mask at start
    m_strMask = QStringLiteral("*.*");

    ConnectMaskAndSize();
    ConnectDateBox();
    ConnectDateWays();
    ConnectDateFields();
    connect(Kept<QToolButton>(controls, kMonthsUp), &QToolButton::clicked, this, [this] { SpinMonths(true); });
    connect(Kept<QToolButton>(controls, kMonthsDown), &QToolButton::clicked, this, [this] { SpinMonths(false); });
    connect(Kept<QToolButton>(controls, kDaysUp), &QToolButton::clicked, this, [this] { SpinDays(true); });
    connect(Kept<QToolButton>(controls, kDaysDown), &QToolButton::clicked, this, [this] { SpinDays(false); });
    connect(Kept<QPushButton>(controls, kHelpButton), &QPushButton::clicked, this,
            [this] { OpenHelpContext(m_app, 159); });
    connect(m_btnOk, &QPushButton::clicked, this, &CFileMask::OnOK);
    connect(Kept<QPushButton>(controls, kCancelButton), &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

// The mask, the two kinds of file and the size boxes.
void CFileMask::ConnectMaskAndSize() {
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
}

// The date box and which date it filters on.
void CFileMask::ConnectDateBox() {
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
}

// The three ways of the date filter: the last months, the last days or
// between two dates.
void CFileMask::ConnectDateWays() {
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
}

// The months and days boxes and the two dates.
void CFileMask::ConnectDateFields() {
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
