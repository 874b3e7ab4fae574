/*
 * Edits the program's options and the choice of file types on two pages of one dialog. The
 * constructor reads the stored options into members and builds the controls of both pages as
 * children of the dialog; OnTabChanged shows one set and hides the other. General options wait in
 * controls and members until accept stores them. File type ticks go straight into the master
 * header list in AppState, and two counters over the whole list drive the select buttons.
 * m_bFilling keeps the code's own row changes from being counted as ticks.
 */
#include "gui/start/SettingsDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <iterator>

#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "gui/start/Screens.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XColorTab.h"
#include "platform/Settings.h"
#include "res/StringIds.h"
#include "scan/EngineDispatch.h"
#include "signatures/HeaderList.h"

namespace morvane {

namespace {
// The control ids of the two pages, used to show and hide them. A control missing from both lists,
// such as OK or Cancel, stays visible on either page, so a new page control has to be entered
// here.
const int kGeneralIds[] = {1114, 1112, 1116, 1113, 1111, 1115, 1067, 1101, 1100, 1059, 1109, 1110, 1106, 1102};
const int kFileTypeIds[] = {1118, 1105, 1108, 1073, 1107, 1103, 1104, 1117};
// The position is the mode number given to SetFatMode as well as the row in the combo box, so the
// order matters, and accept's loop counts on three entries.
const char* const kFatModes[] = {"FAT1", "FAT2", "Contiguous"};

QString HeaderText(const std::u16string& s) { return QString::fromStdU16String(s); }
}  // namespace

CSettings::CSettings(CZOKRAApp& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(QStringLiteral("210"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(DluToPixels(0, 0, 300, 300).size());
    setFont(DialogFont());
    SetBlackFrame(true);
    AppState& s = m_app.State();
    if (const Settings* st = s.config.m_pSettings.get()) {
        // The last argument is the value taken when the key is absent: no log, no update check,
        // and the raw option on. Section and key names must match those accept writes.
        m_bOptSaveLog = st->GetProfileInt("LOG", "SaveLog", 0);
        m_strLogPath = QString::fromStdString(st->GetProfileString("LOG", "LogPath", ""));
        m_bOptCheckUpdate = st->GetProfileInt("Update", "CheckUpdate", 0);
        m_bOptSetRaw = st->GetProfileInt("Raw", "SetRaw", 1);
    }

    auto* title = new CDragTitle(this, 1093);
    title->setGeometry(DluToPixels(0, 0, 300, 22));
    title->m_bDragging = 0;  // this dialog is not dragged by its title

    auto* group = new QGroupBox(QStringLiteral("Settings"), this);
    group->setObjectName(ControlName(1122));
    group->setGeometry(DluToPixels(4, 33, 291, 241));
    group->setFont(m_app.m_fontBold16);

    m_tab = new CXColorTab(this, 1099);
    m_tab->setGeometry(DluToPixels(8, 46, 284, 14));
    m_tab->addTab(StringText(IDS_GENERAL_SETTINGS));
    m_tab->addTab(StringText(IDS_ADD_FILE_TYPES));
    m_tab->setFont(m_app.m_fontBold14);
    m_tab->m_crBack = 0xF1FFF4;
    m_tab->m_nDrawMode = 1;
    g_nTabLookFlags = 0xE;
    m_tab->EnableOwnerDraw();
    auto* tabFrame = new QFrame(this);
    tabFrame->setFrameShape(QFrame::Box);
    tabFrame->setGeometry(DluToPixels(8, 60, 284, 210));
    // The widget lowered last ends up at the bottom, so the group box lies under the tab frame and
    // both lie under the controls.
    tabFrame->lower();
    group->lower();

    // These helpers name each control after its id. Control finds it again by that name, so a
    // control without the name cannot be shown or hidden with its page.
    auto label = [this](int id, const QString& t, int x, int y, int cx, int cy) {
        auto* l = new QLabel(t, this);
        l->setObjectName(ControlName(id));
        l->setGeometry(DluToPixels(x, y, cx, cy));
        return l;
    };
    auto line = [this](int id, int x, int y, int cx) {
        auto* f = new QFrame(this);
        f->setObjectName(ControlName(id));
        f->setFrameShape(QFrame::HLine);
        f->setFrameShadow(QFrame::Sunken);
        f->setGeometry(DluToPixels(x, y, cx, 2));
    };
    auto button = [this](int id, const QString& t, int x, int y, int cx, int cy) {
        auto* b = new QPushButton(t, this);
        b->setObjectName(ControlName(id));
        b->setGeometry(DluToPixels(x, y, cx, cy));
        return b;
    };
    auto check = [this](int id, const QString& t, int x, int y, int cx, int cy) {
        auto* c = new QCheckBox(t, this);
        c->setObjectName(ControlName(id));
        c->setGeometry(DluToPixels(x, y, cx, cy + 2));
        return c;
    };

    // General page.
    m_chkUpdate = check(1100, QStringLiteral("Check for 'Latest Updates' at startup"), 60, 83, 150, 10);
    QPushButton* updateNow = button(1059, QStringLiteral("Update Now"), 214, 83, 71, 14);
    label(1112, QStringLiteral("Log settings"), 19, 109, 44, 8);
    line(1116, 65, 113, 224);
    m_chkSaveLog = check(1101, QStringLiteral("Save log before closing application"), 60, 128, 150, 10);
    label(1113, QStringLiteral("Set path to save log report:"), 60, 149, 110, 8);
    m_editLogPath = new QLineEdit(this);
    m_editLogPath->setObjectName(ControlName(1114));
    m_editLogPath->setGeometry(DluToPixels(60, 160, 173, 14));
    m_editLogPath->setStyleSheet(QStringLiteral("QLineEdit { background: rgb(255,247,204); }"));
    m_btnBrowse = button(1067, QStringLiteral("Browse..."), 235, 160, 50, 15);
    label(1111, QStringLiteral("Scan settings"), 19, 194, 48, 8);
    line(1115, 69, 198, 219);
    m_chkSetRaw = check(1102, QStringLiteral("Do not perform signature search in Advance Scan"), 60, 216, 200, 10);
    label(1109, QStringLiteral("Linking mode:"), 60, 240, 50, 8);
    m_cbFatMode = new QComboBox(this);
    m_cbFatMode->setObjectName(ControlName(1106));
    m_cbFatMode->setGeometry(DluToPixels(113, 237, 68, 13));
    for (const char* m : kFatModes) m_cbFatMode->addItem(QString::fromLatin1(m));
    label(1110, QStringLiteral("for FAT only"), 188, 239, 50, 8);

    // File types page.
    label(1118, QStringLiteral("Filter by file group:"), 15, 64, 66, 8);
    m_cbGroup = new QComboBox(this);
    m_cbGroup->setObjectName(ControlName(1117));
    m_cbGroup->setGeometry(DluToPixels(84, 63, 201, 13));
    // The row number is used as the group number when the list is filtered, so the group names
    // must have consecutive string ids in group order. Row 0 stands for no filter.
    for (int g = 0; g < kHeaderGroupCount; ++g)
        m_cbGroup->addItem(StringText(static_cast<unsigned>(kHeaderGroupFirstStringId + g)));
    m_list = new QTreeWidget(this);
    m_list->setObjectName(ControlName(1107));
    m_list->setGeometry(DluToPixels(15, 79, 269, 158));
    m_list->setHeaderLabels({StringText(IDS_SOFTWARE_NAME), StringText(IDS_FILE_EXTENSION), StringText(IDS_SIZE_KB)});
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setColumnWidth(0, 200);
    m_list->setColumnWidth(1, 85);
    auto* note = label(
        1108, QStringLiteral("Please click 'Append Header File' button to add/remove user defined file types."), 15,
        242, 212, 22);
    note->setWordWrap(true);
    QPushButton* append = button(1105, QStringLiteral("Append Header\nFile"), 230, 239, 56, 26);
    m_btnSelectAll = button(1103, QStringLiteral("Select All"), 5, 281, 50, 14);
    m_btnUnselectAll = button(1104, QStringLiteral("Unselect All"), 65, 281, 50, 14);
    m_btnEdit = button(1073, QStringLiteral("Edit"), 125, 281, 50, 14);
    // Stays disabled until a row is clicked, because OnEdit works on the current row.
    m_btnEdit->setEnabled(false);

    QPushButton* ok = button(IDOK, QStringLiteral("OK"), 185, 281, 50, 14);
    ok->setDefault(true);
    QPushButton* cancel = button(IDCANCEL, QStringLiteral("Cancel"), 245, 281, 50, 14);

    connect(m_tab, &QTabBar::currentChanged, this, [this](int i) { OnTabChanged(i); });
    // clicked is sent for the user's click and not for setChecked, so ControlsFromMembers can set
    // the box without calling the handler.
    connect(m_chkSaveLog, &QCheckBox::clicked, this, [this] { OnSaveLogClicked(); });
    connect(m_btnBrowse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(updateNow, &QPushButton::clicked, this, [this] { OnUpdateNow(); });
    connect(append, &QPushButton::clicked, this, [this] { OnAppendHeader(); });
    connect(m_btnSelectAll, &QPushButton::clicked, this, [this] { OnSelectAll(); });
    connect(m_btnUnselectAll, &QPushButton::clicked, this, [this] { OnUnselectAll(); });
    connect(m_btnEdit, &QPushButton::clicked, this, [this] { OnEdit(); });
    // activated reports the user's choice alone; setting the index from code does not refill the
    // list.
    connect(m_cbGroup, QOverload<int>::of(&QComboBox::activated), this, [this](int g) { OnGroupChanged(g); });
    // itemChanged, unlike the signals above, also comes from changes made by code, which is why
    // the handler looks at m_bFilling.
    connect(m_list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* it) { OnItemChanged(it); });
    connect(m_list, &QTreeWidget::itemClicked, this, [this] { m_btnEdit->setEnabled(true); });
    connect(ok, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });

    // Opening.
    if (m_strLogPath.isEmpty()) m_strLogPath = QString::fromStdString(s.config.m_strInstallPath);
    // The linking object may be missing, and a negative mode means there is none to change. The
    // box is enabled when a mode exists and the engine context is ready as well.
    FatLinking* fat = FatLinkingOf(s.scan.m_pEngineContext.get());
    const int fatMode = fat ? fat->GetFatMode() : -1;
    const bool fatReady = fatMode >= 0 && s.scan.m_bEngineContextReady;
    m_cbFatMode->setEnabled(fatReady);
    // Without a FAT scan to change, the box shows the mode a FAT scan starts
    // with, disabled, rather than nothing.
    if (fatReady && fatMode < static_cast<int>(std::size(kFatModes))) m_cbFatMode->setCurrentIndex(fatMode);
    else m_cbFatMode->setCurrentIndex(0);
    m_editLogPath->setEnabled(m_bOptSaveLog != 0);
    m_btnBrowse->setEnabled(m_bOptSaveLog != 0);
    m_cbGroup->setCurrentIndex(0);
    // This first fill also sets the two counters, on which the select buttons depend.
    FillFileTypes(true, 0);
    // The tabs were added before currentChanged was connected, so OnTabChanged has not run for the
    // first page and the second page's controls are hidden here.
    for (int id : kFileTypeIds)
        if (QWidget* w = Control(id)) w->hide();
    // Comes after the empty log path was replaced by the install folder, so that the edit shows
    // the replacement.
    ControlsFromMembers();
}

// Gives null when no child has that name; the callers test for it.
QWidget* CSettings::Control(int id) const { return findChild<QWidget*>(ControlName(id)); }

// Overwrites all four controls. A handler that calls it must first save the user's edits with
// MembersFromControls, or they are lost.
void CSettings::ControlsFromMembers() {
    m_chkUpdate->setChecked(m_bOptCheckUpdate != 0);
    m_chkSaveLog->setChecked(m_bOptSaveLog != 0);
    m_chkSetRaw->setChecked(m_bOptSetRaw != 0);
    m_editLogPath->setText(m_strLogPath);
}

void CSettings::MembersFromControls() {
    m_bOptCheckUpdate = m_chkUpdate->isChecked() ? 1 : 0;
    m_bOptSaveLog = m_chkSaveLog->isChecked() ? 1 : 0;
    m_bOptSetRaw = m_chkSetRaw->isChecked() ? 1 : 0;
    m_strLogPath = m_editLogPath->text();
}

// Page 0 is the general page and page 1 the file types; a different index, such as -1 for no tab,
// hides both.
void CSettings::OnTabChanged(int page) {
    for (int id : kGeneralIds)
        if (QWidget* w = Control(id)) w->setVisible(page == 0);
    for (int id : kFileTypeIds)
        if (QWidget* w = Control(id)) w->setVisible(page == 1);
}

// The path edit and Browse follow the box at once, while the choice itself is stored in accept.
void CSettings::OnSaveLogClicked() {
    MembersFromControls();
    m_editLogPath->setEnabled(m_bOptSaveLog != 0);
    m_btnBrowse->setEnabled(m_bOptSaveLog != 0);
}

void CSettings::OnBrowse() {
    // Picks up a path typed by hand as the starting folder, and keeps the other boxes' state for
    // the write-back below.
    MembersFromControls();
    const QString folder = AskFolder(this, StringText(IDS_SELECT_LOG_FOLDER), m_strLogPath);
    // An empty answer means the folder dialog was cancelled, and the old path stays.
    if (!folder.isEmpty()) m_strLogPath = folder;
    ControlsFromMembers();
}

// Works in two ways. With reverse set it ignores group, lists all entries with the last one on top
// and counts them anew: entries A, B, C appear as C, B, A. Without it the entries of one group, or
// all for group 0, are added in master order and the counters are left alone, since they describe
// the whole list and not the rows shown.
void CSettings::FillFileTypes(bool reverse, int group) {
    AppState& s = m_app.State();
    m_bFilling = true;
    m_list->clear();
    // accept frees the master list after storing it, so an empty list is a normal state here and
    // is read again from the signature file.
    if (!s.signatures.m_pMasterHeaderList || s.signatures.m_pMasterHeaderList->empty()) LoadHeaderFile(s);
    const bool initial = reverse;
    if (initial) m_nTypeCount = m_nCheckedCount = 0;
    if (s.signatures.m_pMasterHeaderList) {
        const HeaderList& master = *s.signatures.m_pMasterHeaderList;
        for (size_t i = 0; i < master.size(); ++i) {
            const HeaderEntry& e = master[i];
            if (!initial && group != 0 && e.m_nGroup != group) continue;
            auto* item = new QTreeWidgetItem(
                {HeaderText(e.m_strName), HeaderText(e.m_strExtension), QString::number(e.MaxSizeKb())});
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(0, e.m_bSelected ? Qt::Checked : Qt::Unchecked);
            item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
            // The row carries its index in the master list, because reversing and filtering make
            // the row number differ from it. The list must be filled again when entries are added
            // or removed.
            item->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
            if (initial) {
                m_list->insertTopLevelItem(0, item);  // newest first, as the list is filled
                ++m_nTypeCount;
                if (e.m_bSelected) ++m_nCheckedCount;
            } else {
                m_list->addTopLevelItem(item);
            }
        }
    }
    m_bFilling = false;
    UpdateSelectButtons();
}

// With 2 of 5 types ticked both buttons are enabled, with 5 of 5 only Unselect All, with 0 of 5
// only Select All. An empty list disables both.
void CSettings::UpdateSelectButtons() {
    m_btnSelectAll->setEnabled(m_nCheckedCount != m_nTypeCount);
    m_btnUnselectAll->setEnabled(m_nCheckedCount != 0);
}

void CSettings::OnItemChanged(QTreeWidgetItem* item) {
    // Text changes send the same signal as ticks. Without this test OnEdit's three setText calls
    // would each move the counter by one.
    if (m_bFilling || !item) return;
    AppState& s = m_app.State();
    const bool checked = item->checkState(0) == Qt::Checked;
    // Assumes that the tick has really changed: at 4 ticked types, ticking one more gives 5 and
    // clearing one gives 3.
    m_nCheckedCount += checked ? 1 : -1;
    if (s.signatures.m_pMasterHeaderList) {
        const size_t index = item->data(0, Qt::UserRole).toULongLong();
        // The bounds check keeps a row whose stored index lies past the end of the list from
        // writing outside it.
        if (index < s.signatures.m_pMasterHeaderList->size())
            (*s.signatures.m_pMasterHeaderList)[index].m_bSelected = checked ? 1 : 0;
    }
    UpdateSelectButtons();
}

void CSettings::ToggleSelectedRow() {
    QTreeWidgetItem* item = m_list->currentItem();
    if (!item || !item->isSelected()) return;  // nothing selected: nothing to toggle
    // m_bFilling is not set here on purpose: the change goes through OnItemChanged, which updates
    // the counter, the master entry and the buttons as a mouse click would.
    item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

// Selects the whole master list, including types the group filter does not show. That is why the
// count is set to m_nTypeCount: with 300 types and 12 rows shown it becomes 300.
void CSettings::OnSelectAll() {
    AppState& s = m_app.State();
    if (s.signatures.m_pMasterHeaderList)
        for (HeaderEntry& e : *s.signatures.m_pMasterHeaderList) e.m_bSelected = 1;
    // Suspends OnItemChanged while the rows are ticked; otherwise it would add to the counter for
    // every row that changes.
    m_bFilling = true;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) m_list->topLevelItem(i)->setCheckState(0, Qt::Checked);
    m_bFilling = false;
    m_nCheckedCount = m_nTypeCount;
    m_btnSelectAll->setEnabled(false);
    m_btnUnselectAll->setEnabled(true);
}

// The counterpart of OnSelectAll: types hidden by the filter are cleared too, so the count is
// exactly 0 whatever group is shown.
void CSettings::OnUnselectAll() {
    AppState& s = m_app.State();
    if (s.signatures.m_pMasterHeaderList)
        for (HeaderEntry& e : *s.signatures.m_pMasterHeaderList) e.m_bSelected = 0;
    m_bFilling = true;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) m_list->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
    m_bFilling = false;
    m_nCheckedCount = 0;
    m_btnSelectAll->setEnabled(true);
    m_btnUnselectAll->setEnabled(false);
}

void CSettings::OnGroupChanged(int group) {
    setCursor(Qt::WaitCursor);
    // False keeps the counters, so the select buttons go on reflecting the whole list after the
    // group has changed.
    FillFileTypes(false, group);
    unsetCursor();
}

void CSettings::OnEdit() {
    AppState& s = m_app.State();
    QTreeWidgetItem* item = m_list->currentItem();
    if (!item || !s.signatures.m_pMasterHeaderList) return;
    // The record is looked up by the name and extension shown in the row, so these texts must
    // match the master list; the update after the editor keeps them matching.
    HeaderEntry* entry = s.signatures.m_pMasterHeaderList->FindFirstEntry(item->text(0).toStdU16String(),
                                                                          item->text(1).toStdU16String());
    if (!entry) return;  // no record of that name and extension: nothing to edit
    TaskArgs args;
    args.header = entry;
    // The editor gets a pointer into the master list, and the entry is read again afterwards, so
    // the list must not be freed or rebuilt while the editor runs.
    RunTaskScreen(TaskScreen::HeaderEditor, m_app, this, args);
    m_bFilling = true;
    item->setText(0, HeaderText(entry->m_strName));
    item->setText(1, HeaderText(entry->m_strExtension));
    item->setText(2, QString::number(entry->MaxSizeKb()));
    m_bFilling = false;
    // An edited header is written to the signature file at once and does not wait for OK.
    RewriteHeaderFile(s);
}

void CSettings::OnAppendHeader() {
    RunTaskScreen(TaskScreen::AppendHeader, m_app, this);
    // Appending may change the number of entries, so the list is refilled with fresh indexes and
    // counters. The group box then goes back to row 0 to match the unfiltered rows.
    FillFileTypes(true, 0);
    m_cbGroup->setCurrentIndex(0);
}

void CSettings::OnUpdateNow() {
    // The wizard runs over this dialog, which keeps the user's edits.
    RunTaskScreen(TaskScreen::UpdateWizard, m_app, this);
}

void CSettings::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        e->accept();  // Esc does not close the dialog
        return;
    }
    // A key arrives here when the focused control has not handled it. The list is visible on the
    // file types page alone, so Space has no effect on a row from the general page.
    if (e->key() == Qt::Key_Space && m_list->isVisible()) {
        ToggleSelectedRow();
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

void CSettings::accept() {
    // Must come first: what follows writes the members, not the controls.
    MembersFromControls();
    AppState& s = m_app.State();
    if (Settings* st = s.config.m_pSettings.get()) {
        st->WriteProfileInt("LOG", "SaveLog", m_bOptSaveLog);
        st->WriteProfileString("LOG", "LogPath", m_strLogPath.toStdString());
        st->WriteProfileInt("Update", "CheckUpdate", m_bOptCheckUpdate);
        st->WriteProfileInt("Raw", "SetRaw", m_bOptSetRaw);
    }
    // The running program reads these copies, so the new choices apply without the settings being
    // read again.
    s.signatures.m_bSetRaw = m_bOptSetRaw;
    s.update.m_bCheckUpdate = m_bOptCheckUpdate;
    // A disabled box shows its first row merely as a placeholder, so its text is not taken as a
    // choice and mode stays empty.
    const QString mode = m_cbFatMode->isEnabled() && m_cbFatMode->currentIndex() >= 0 ? m_cbFatMode->currentText()
                                                                                      : QString();
    FatLinking* fatLinking = FatLinkingOf(s.scan.m_pEngineContext.get());
    if (!mode.isEmpty() && fatLinking && fatLinking->GetFatMode() >= 0) {
        // Finds the mode number from the chosen text and sets it when it differs from the current
        // one. With mode 0 active and Contiguous chosen, the loop calls SetFatMode(2); with FAT1
        // chosen it calls nothing.
        for (uint8_t m = 0; m < 3; ++m) {
            if (mode == QLatin1String(kFatModes[m]) && fatLinking->GetFatMode() != m) fatLinking->SetFatMode(m);
        }
    }
    // The selections are written to the signature file; the list is only
    // dropped once they are safely stored (it is read again when needed).
    if (s.signatures.m_pMasterHeaderList && !s.signatures.m_pMasterHeaderList->empty() && RewriteHeaderFile(s))
        s.signatures.m_pMasterHeaderList->Free();
    // The dialog closes even when the signature file could not be written; the master list then
    // stays in memory with its selections.
    CGradientDialog::accept();
}

}  // namespace morvane
