/*
 * Builds the Find Files dialog by hand from dialog units and turns its boxes into a FindQuery for
 * the view that was current when the dialog was constructed. Signal handlers keep the boxes
 * consistent: a tick box enables its row, a radio button enables the boxes that go with it, and
 * numbers that are too large are cut back. OnSearchNow reads the widgets, passes the query to
 * SearchNow with the console's find state and the found list, and closes the dialog. OnCancelFind
 * can take the same path with the view's last text. The hit flag lives in the console's find state
 * and is copied to the application's scan state.
 */
#include "gui/console/FindDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QToolButton>

#include "app/AppState.h"
#include "app/FilterWorker.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/FileListCtrl.h"
#include "gui/console/QuickSearch.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/start/HelpLauncher.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "res/StringIds.h"
#include "scan/FindQuery.h"

namespace morvane {

CFindDlg::CFindDlg(AppState& app, CRecoveryConsole& console, QWidget* parent)
    : CGradientDialog(parent), m_app(app), m_console(console), m_nView(console.CurrentView()) {
    setObjectName(IdName(198));
    setWindowTitle(QStringLiteral("Find Files"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // The compact layout hides nothing explicitly; it only makes the window shorter. The size row
    // starts at y = 131 and the date rows lie below it, so a height of 129 units cuts them off. A
    // control moved above 129 would show in both layouts.
    m_cyFull = DluToPixelsY(220);
    m_cyCompact = DluToPixelsY(129);
    // Positions are in dialog units and are converted here. An id of 0 leaves the widget without
    // an object name, which suits labels and the down arrows that are not looked up.
    auto place = [this](QWidget* w, int id, int x, int y, int cx, int cy) {
        w->setParent(this);
        if (id) w->setObjectName(IdName(id));
        w->setGeometry(DluToPixels(x, y, cx, cy));
        return w;
    };
    auto* title = new CDragTitle(this, 1093);
    title->setGeometry(DluToPixels(0, 0, 315, 22));
    auto* group = new QGroupBox(QStringLiteral("Find Files"), this);
    group->setObjectName(IdName(1036));
    group->setGeometry(DluToPixels(4, 32, 307, 183));
    place(new QLabel(QStringLiteral("Enter file type(s) delimited by semi-colons")), 0, 10, 48, 160, 8);
    m_editPatterns = new QLineEdit;
    m_editPatterns->setMaxLength(250);
    place(m_editPatterns, 1034, 10, 59, 230, 14);
    m_btnSearch = new QPushButton(QStringLiteral("Search Now"));
    place(m_btnSearch, 1, 243, 59, 61, 14);
    m_btnSearch->setEnabled(false);
    m_btnSearch->setDefault(true);
    m_btnCancel = new QPushButton(QStringLiteral("Cancel"));
    place(m_btnCancel, 2, 243, 76, 61, 14);
    auto* help = new QPushButton(QStringLiteral("Help"));
    place(help, 1059, 243, 92, 61, 14);
    m_btnAdvanced = new QPushButton(Str(IDS_ADVANCED) + QStringLiteral(">>"));
    place(m_btnAdvanced, 1067, 243, 108, 61, 14);
    m_chkCase = new QCheckBox(QStringLiteral("Match Case"));
    place(m_chkCase, 1237, 10, 85, 60, 10);
    m_chkDeleted = new QCheckBox(QStringLiteral("Deleted File"));
    place(m_chkDeleted, 1238, 10, 99, 60, 10);
    m_chkExisting = new QCheckBox(QStringLiteral("Existing Files"));
    place(m_chkExisting, 1239, 10, 113, 60, 10);
    m_chkDeleted->setChecked(true);
    m_chkExisting->setChecked(true);
    m_chkSize = new QCheckBox(QStringLiteral("Size"));
    place(m_chkSize, 1240, 10, 131, 40, 10);
    m_comboSize = new QComboBox;
    m_comboSize->addItems({Str(IDS_AT_LEAST), Str(IDS_AT_MOST)});
    place(m_comboSize, 1243, 63, 131, 100, 14);
    m_editSize = new QLineEdit;
    // Digits only, but an empty text passes too; OnUpdateSize deals with that case.
    m_editSize->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    place(m_editSize, 1126, 215, 131, 74, 14);
    place(new QLabel(QStringLiteral("KB")), 0, 293, 134, 12, 8);
    m_chkDate = new QCheckBox(QStringLiteral("Date"));
    place(m_chkDate, 1241, 10, 148, 40, 10);
    m_comboDate = new QComboBox;
    m_comboDate->addItems({Str(IDS_CREATED_DATE), Str(IDS_MODIFIED_DATE)});
    place(m_comboDate, 1244, 63, 148, 100, 14);
    m_radioMonths = new QRadioButton(QStringLiteral("in the last"));
    place(m_radioMonths, 1250, 19, 169, 45, 10);
    m_editMonths = new QLineEdit(QStringLiteral("1"));
    place(m_editMonths, 1189, 64, 168, 43, 14);
    // Each spinner is two arrow buttons of 7 units stacked beside a 14-unit edit box: up at y =
    // 168, down at y = 175.
    auto* mUp = new QToolButton;
    auto* mDown = new QToolButton;
    mUp->setArrowType(Qt::UpArrow);
    mDown->setArrowType(Qt::DownArrow);
    place(mUp, 1246, 107, 168, 10, 7);
    place(mDown, 0, 107, 175, 10, 7);
    place(new QLabel(QStringLiteral("Month(s)")), 0, 120, 170, 34, 8);
    m_radioDays = new QRadioButton(QStringLiteral("in the last"));
    place(m_radioDays, 1251, 158, 170, 45, 10);
    m_editDays = new QLineEdit(QStringLiteral("1"));
    place(m_editDays, 1245, 204, 168, 44, 14);
    auto* dUp = new QToolButton;
    auto* dDown = new QToolButton;
    dUp->setArrowType(Qt::UpArrow);
    dDown->setArrowType(Qt::DownArrow);
    place(dUp, 1247, 248, 168, 10, 7);
    place(dDown, 0, 248, 175, 10, 7);
    place(new QLabel(QStringLiteral("Day(s)")), 0, 262, 170, 30, 8);
    m_radioBetween = new QRadioButton(QStringLiteral("between"));
    place(m_radioBetween, 1242, 19, 189, 44, 10);
    m_dateStart = new QDateEdit(QDate::currentDate());
    m_dateEnd = new QDateEdit(QDate::currentDate());
    place(m_dateStart, 1248, 63, 188, 100, 15);
    place(new QLabel(QStringLiteral("and")), 0, 171, 192, 13, 8);
    place(m_dateEnd, 1249, 215, 189, 87, 15);
    // These start disabled to match the unticked Size and Date boxes; the toggled handlers below
    // switch them on.
    for (QWidget* w : std::initializer_list<QWidget*>{m_comboSize, m_editSize, m_comboDate, m_radioMonths, m_radioDays,
                                                      m_radioBetween, m_editMonths, m_editDays, m_dateStart, m_dateEnd})
        w->setEnabled(false);

    // The quick-search text becomes the pattern text (not the cue).
    if (m_console.m_editFind) {
        const QString t = m_console.m_editFind->text().trimmed();
        if (!t.isEmpty() && t != Str(IDS_SEARCH_FILE)) m_editPatterns->setText(t);
    }
    connect(m_editPatterns, &QLineEdit::textChanged, this, &CFindDlg::UpdateSearchEnable);
    connect(m_chkDeleted, &QCheckBox::toggled, this, &CFindDlg::UpdateSearchEnable);
    connect(m_chkExisting, &QCheckBox::toggled, this, &CFindDlg::UpdateSearchEnable);
    connect(m_chkSize, &QCheckBox::toggled, this, [this](bool on) {
        m_comboSize->setEnabled(on);
        m_editSize->setEnabled(on);
    });
    connect(m_editSize, &QLineEdit::textChanged, this, &CFindDlg::OnUpdateSize);
    // Setting the text emits textChanged again, so the handler repeats until the value fits: 12345
    // becomes 1234 and then 123. Text that is not a number converts to 0 and is left as typed.
    connect(m_editMonths, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (t.toULongLong() > 999) m_editMonths->setText(QString::number(t.toULongLong() / 10));
    });
    connect(m_editDays, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (t.toULongLong() > 999) m_editDays->setText(QString::number(t.toULongLong() / 10));
    });
    connect(m_chkDate, &QCheckBox::toggled, this, [this](bool on) {
        m_comboDate->setEnabled(on);
        m_dateStart->setEnabled(on);
        m_dateEnd->setEnabled(on);
        for (QRadioButton* r : {m_radioMonths, m_radioDays, m_radioBetween}) r->setEnabled(on);
        // The month and day boxes stay off even when the row is switched on, because the choice
        // then falls on "between". setChecked does not emit clicked, so the radio handler below
        // does not run and the two date boxes have to be enabled here directly.
        m_editMonths->setEnabled(false);
        m_editDays->setEnabled(false);
        if (on) m_radioBetween->setChecked(true);
        else
            for (QRadioButton* r : {m_radioMonths, m_radioDays, m_radioBetween}) {
                // An auto-exclusive group refuses to untick its checked button, so exclusivity is
                // lifted around the call and then restored.
                r->setAutoExclusive(false);
                r->setChecked(false);
                r->setAutoExclusive(true);
            }
    });
    // The three radio handlers listen to clicked, not toggled, so they react to the user and not
    // to the setChecked calls in the Date handler. Each leaves just its own boxes enabled.
    connect(m_radioMonths, &QRadioButton::clicked, this, [this] {
        m_editMonths->setEnabled(true);
        m_editDays->setEnabled(false);
        m_dateStart->setEnabled(false);
        m_dateEnd->setEnabled(false);
    });
    connect(m_radioDays, &QRadioButton::clicked, this, [this] {
        m_editMonths->setEnabled(false);
        m_editDays->setEnabled(true);
        m_dateStart->setEnabled(false);
        m_dateEnd->setEnabled(false);
    });
    connect(m_radioBetween, &QRadioButton::clicked, this, [this] {
        m_editMonths->setEnabled(false);
        m_editDays->setEnabled(false);
        m_dateStart->setEnabled(true);
        m_dateEnd->setEnabled(true);
    });
    connect(mUp, &QToolButton::clicked, this, [this] { SpinMonths(true); });
    connect(mDown, &QToolButton::clicked, this, [this] { SpinMonths(false); });
    connect(dUp, &QToolButton::clicked, this, [this] { SpinDays(true); });
    connect(dDown, &QToolButton::clicked, this, [this] { SpinDays(false); });
    connect(m_btnSearch, &QPushButton::clicked, this, &CFindDlg::OnSearchNow);
    connect(m_btnCancel, &QPushButton::clicked, this, &CFindDlg::OnCancelFind);
    connect(m_btnAdvanced, &QPushButton::clicked, this, &CFindDlg::OnAdvanced);
    connect(help, &QPushButton::clicked, this, [this] { OpenHelpContext(m_app, 120); });
    Layout(true);
    // The pattern text may have been filled in before the signals were connected, so the button
    // state has to be worked out once by hand.
    UpdateSearchEnable();
}

// Sets the window height and fits the group frame to it. The frame's margins are plain pixels,
// unlike the dialog units used in the constructor. The arrows on the button show what the next
// press does: ">>" expands, "<<" collapses.
void CFindDlg::Layout(bool compact) {
    m_bCompact = compact ? 1 : 0;
    resize(DluToPixelsX(315), compact ? m_cyCompact : m_cyFull);
    if (auto* g = findChild<QGroupBox*>(IdName(1036))) g->setGeometry(6, 56, width() - 12, height() - 62);
    m_btnAdvanced->setText(Str(IDS_ADVANCED) + (compact ? QStringLiteral(">>") : QStringLiteral("<<")));
}

// A search needs some pattern text other than blanks and at least one of the deleted and existing
// boxes; with both unticked no file could qualify.
void CFindDlg::UpdateSearchEnable() {
    const bool text = !m_editPatterns->text().trimmed().isEmpty();
    m_btnSearch->setEnabled(text && (m_chkDeleted->isChecked() || m_chkExisting->isChecked()));
}

// An emptied box is refused only while Size is ticked: the user is told and the box gets 1.
// Setting the text calls this method again, which then finds a valid number and stops.
void CFindDlg::OnUpdateSize() {
    const QString t = m_editSize->text();
    if (t.isEmpty()) {
        if (m_chkSize->isChecked()) {
            ConsoleMessage(this, Str(IDS_ENTER_SIZE_LIMIT), IDB_MSG_INFO, MSGBOX_OK);
            m_editSize->setText(QStringLiteral("1"));
        }
        return;
    }
    // 3000000 becomes 300000. The new text triggers this check again, so a longer number loses
    // digits until it fits.
    if (t.toULongLong() > 2999999) m_editSize->setText(t.left(t.size() - 1));
}

namespace {
// Steps within 1..999 and wraps at both ends: 999 up gives 1, 1 down gives 999. An empty or
// unreadable box arrives as 0, so up gives 1 and down gives 999.
int Spin(int n, bool up) {
    if (up) return n >= 999 ? 1 : n + 1;
    return (n < 2 || n > 999) ? 999 : n - 1;
}
}  // namespace

void CFindDlg::SpinMonths(bool up) { m_editMonths->setText(QString::number(Spin(m_editMonths->text().toInt(), up))); }
void CFindDlg::SpinDays(bool up) { m_editDays->setText(QString::number(Spin(m_editDays->text().toInt(), up))); }

// Switches between the two layouts. The criteria controls are disabled first in both directions,
// so after expanding, the size and date rows stay grey until their tick boxes are ticked. The end
// date returns to today on each press.
void CFindDlg::OnAdvanced() {
    m_radioMonths->setEnabled(false);
    m_radioDays->setEnabled(false);
    m_radioBetween->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{m_editMonths, m_editDays, m_dateStart, m_dateEnd, m_comboSize,
                                                      m_comboDate, m_editSize})
        w->setEnabled(false);
    m_dateEnd->setDate(QDate::currentDate());
    if (!m_bCompact) {
        Layout(true);
        // Hidden criteria never apply.
        QSignalBlocker b1(m_chkSize), b2(m_chkDate);
        // With the signals blocked the toggled handlers do not run; the controls they would
        // disable were already disabled above. A radio button may stay checked, but OnSearchNow
        // reads the radios only when Date is ticked, and ticking Date selects "between" again.
        m_chkSize->setChecked(false);
        m_chkDate->setChecked(false);
    } else {
        Layout(false);
    }
}

// Collects the widgets into a new query, runs it and closes the dialog. It ends with IDOK on each
// path, even when nothing was searched or found, so the result code does not tell whether there
// was a hit.
void CFindDlg::OnSearchNow() {
    auto query = std::make_unique<FindQuery>();
    FindCriteria& c = query->criteria;
    c.matchCase = m_chkCase->isChecked();
    c.deleted = m_chkDeleted->isChecked();
    c.existing = m_chkExisting->isChecked();
    const QString text = m_editPatterns->text().trimmed();
    if (m_console.m_editFind) m_console.m_editFind->ShowBold(text);
    const QDate s = m_dateStart->date(), e = m_dateEnd->date();
    // The dates are copied whether or not they are wanted; dateOn and between decide if they
    // count.
    c.start = CalendarDate{s.day(), s.month(), s.year()};
    c.end = CalendarDate{e.day(), e.month(), e.year()};
    if (m_chkDate->isChecked()) {
        c.dateOn = true;
        c.createdDate = m_comboDate->currentText() == Str(IDS_CREATED_DATE);
        // The complement of createdDate, so exactly one of the two dates is tested.
        c.modifiedDate = !c.createdDate;
        c.lastMonths = m_radioMonths->isChecked();
        c.lastDays = m_radioDays->isChecked();
        c.between = m_radioBetween->isChecked();
        c.months = m_editMonths->text().toUInt();
        c.days = m_editDays->text().toInt();
    }
    if (!query->SetPatternText(U16(text))) {  // an empty text: no search
        done(IDOK);
        return;
    }
    if (m_chkSize->isChecked()) {
        c.sizeOn = true;
        // Index 0 is the "at least" entry because the constructor adds it first; reordering the
        // combo box would swap the meaning.
        c.sizeAtLeast = m_comboSize->currentIndex() == 0;
        // The box holds kilobytes and the limit is in bytes: 5 becomes 5120. The largest accepted
        // entry, 2999999, gives 3071998976, which needs more than a signed 32-bit value.
        c.sizeLimit = m_editSize->text().toULongLong() * 1024;
    }
    if (!m_app.scan.m_pFoundList) {
        done(IDOK);
        return;
    }
    FindHit hit;
    // Ownership of the query passes on here, and c refers into it, so the criteria must be
    // complete before this call.
    const FindOutcome outcome = SearchNow(m_console.m_find, m_nView, std::move(query), *m_app.scan.m_pFoundList,
                                          CurrentTimeCoding(m_app), TodayUtc(), &hit);
    m_app.scan.m_bFindHasHit[m_nView] = m_console.m_find.hasHit[m_nView] ? 1 : 0;
    // Only a hit or the no-match outcome gets a reaction; other outcomes close the dialog
    // silently. The message comes before done() because this dialog is its parent.
    if (outcome == FindOutcome::Hit) m_console.SelectFindHit(hit);
    else if (outcome == FindOutcome::NoMatch366)
        ConsoleMessage(this, Str(IDS_NO_MATCHING_ENTRY), IDB_MSG_INFO, MSGBOX_OK);
    if (m_console.m_list) m_console.m_list->setFocus();
    done(IDOK);
}

// With an earlier hit in this view, Cancel searches again and closes with IDOK; otherwise it
// closes with IDCANCEL. Only the text comes from the earlier search: case, deleted, existing, size
// and date are taken from the boxes as they stand now.
void CFindDlg::OnCancelFind() {
    if (m_console.m_find.hasHit[m_nView]) {
        // Repeats the view's last successful search from the top.
        QString text = Q16(m_console.m_find.lastFindText[m_nView]).trimmed();
        // One trailing separator is dropped for display, so "*.jpg;" is shown as "*.jpg".
        if (text.endsWith(';')) text.chop(1);
        if (!text.isEmpty()) {
            m_editPatterns->setText(text);
            OnSearchNow();
            return;
        }
    }
    done(IDCANCEL);
}

}  // namespace morvane
