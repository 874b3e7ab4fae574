/*
 * Lets the user tick header types and turns the ticks into the active list on OK. Opening runs
 * FillAllRows, which loads the master list and sets the row and tick counts; choosing a group
 * later runs FillList, which swaps the rows shown and leaves the counts alone. Ticks changed by
 * mouse, Space or the two buttons go to the master entry as well as the row. Rows keep no pointer
 * to their entry: they are matched by name and extension, so those two texts must stay equal to
 * the entry's.
 */
#include "gui/signatures/FileTypeDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "gui/signatures/AddHeader.h"
#include "gui/signatures/SignatureUi.h"
#include "gui/start/HelpLauncher.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiFonts.h"
#include "res/StringIds.h"
#include "signatures/HeaderList.h"

namespace morvane {

using sigui::Place;
using sigui::Q;
using sigui::S;
using sigui::U;

namespace {
// Inclusive bound: code 44 still counts as a photo type, 45 does not.
constexpr uint16_t kLastPhotoTypeCode = 44;
}  // namespace

CFileType::CFileType(AppState& app, QWidget* parent, int photoMode)
    : CGradientDialog(parent), m_app(app), m_bPhotoMode(photoMode) {
    setObjectName(ControlName(244));
    setWindowTitle(QStringLiteral("Vornhal Morvane"));
    setFont(DialogFont());
    SetBlackFrame(true);
    resize(DluToPixels(0, 0, 300, 305).size());

    m_title = Place(new CDragTitle(this, 1093), 1093, 0, 0, 300, 22);
    m_group = Place(new QGroupBox(QStringLiteral("File List"), this), 1122, 4, 35, 292, 247);
    m_filterText = Place(new QLabel(QStringLiteral("Filter by file group"), this), 1280, 8, 48, 74, 8);
    m_combo = Place(new QComboBox(this), 1185, 84, 44, 208, 12);
    m_list = new CEditList(app, this);
    m_list->CreateReport(DluToPixels(7, 61, 285, 189), 1107, this);
    auto* append = Place(new QPushButton(QStringLiteral("Append Header File"), this), 1073, 239, 254, 53, 23);
    auto* appendText = Place(new QLabel(QStringLiteral("Please click 'Append Header File' button to add/remove user "
                                                       "defined file types."),
                                        this),
                             1186, 8, 257, 225, 17);
    auto* settingsText = Place(new QLabel(QStringLiteral("Please select 'Append Header File' option in 'Settings' "
                                                         "dialog to add/remove user defined file types."),
                                          this),
                               1187, 8, 257, 284, 18);
    auto* help = Place(new QPushButton(QStringLiteral("Help"), this), 1167, 3, 287, 50, 14);
    m_editBtn = Place(new QPushButton(QStringLiteral("Edit"), this), 1059, 72, 287, 50, 14);
    m_selectAll = Place(new QPushButton(QStringLiteral("Select All"), this), 1067, 125, 287, 50, 14);
    m_unselectAll = Place(new QPushButton(QStringLiteral("Unselect All"), this), 1131, 178, 287, 50, 14);
    auto* ok = Place(new QPushButton(QStringLiteral("OK"), this), IDOK, 247, 287, 50, 14);
    appendText->setWordWrap(true);
    settingsText->setWordWrap(true);
    // Qt makes push buttons in a dialog auto-default, so Enter would press whichever has the
    // focus. Turning that off leaves OK as the button for Enter.
    for (QPushButton* b : {append, help, m_editBtn, m_selectAll, m_unselectAll, ok}) b->setAutoDefault(false);
    ok->setDefault(true);
    m_editBtn->setEnabled(false);

    // Opening: user types are added in the settings dialog, not here.
    append->hide();
    appendText->hide();
    settingsText->show();
    m_group->setFont(ArialFont(16, true));

    m_list->AddColumns(102);
    // Holds only until FillAllRows below, whose SetButtons call sets both tick buttons from the
    // counts.
    m_selectAll->setEnabled(false);
    if (m_bPhotoMode) {
        m_group->setTitle(S(IDS_PHOTO_FILE_LIST));
        m_filterText->setText(S(IDS_SELECT_PHOTO_TYPES));
        m_combo->hide();
        // FillAllRows has to come first, because it loads the master list that FillList merely
        // reads. FillList then replaces its rows with the graphics group.
        FillAllRows();
        FillList(HEADER_GROUP_GRAPHICS);
    } else {
        m_group->setTitle(S(IDS_FILE_LIST));
        m_filterText->setText(S(IDS_FILTER_BY_GROUP));
        m_combo->show();
        // Items are added in string id order, so an item's index is the group number that FillList
        // takes; index 0 is the whole list.
        for (unsigned id = kHeaderGroupFirstStringId; id < kHeaderGroupFirstStringId + kHeaderGroupCount; ++id) {
            m_combo->addItem(S(id));
        }
        m_combo->setCurrentIndex(0);
        FillAllRows();
    }
    m_list->m_pOwner = this;
    m_list->installEventFilter(this);

    // The activated signal comes from a choice by the user, not from setCurrentIndex, so FillList
    // runs only on a real selection.
    connect(m_combo, &QComboBox::activated, this, [this](int index) { FillList(index); });
    connect(m_selectAll, &QPushButton::clicked, this, &CFileType::OnSelectAll);
    connect(m_unselectAll, &QPushButton::clicked, this, &CFileType::OnUnselectAll);
    connect(m_editBtn, &QPushButton::clicked, this, &CFileType::OnEdit);
    connect(help, &QPushButton::clicked, this, &CFileType::OnHelp);
    connect(ok, &QPushButton::clicked, this, &CFileType::accept);
}

CFileType::~CFileType() = default;

QAbstractButton* CFileType::EditButton() { return m_editBtn; }

// Rebuilds rows and counts from the master list. The counts cover the whole list, whatever group
// is shown later. Without a master list both stay 0 and the report is empty.
void CFileType::FillAllRows() {
    LoadHeaderFile(m_app);
    m_nRowCount = 0;
    m_nTickCount = 0;
    m_list->DeleteAllItems();
    if (m_app.signatures.m_pMasterHeaderList) {
        for (const HeaderEntry& e : *m_app.signatures.m_pMasterHeaderList) {
            const bool ticked = e.m_bSelected != 0;
            // Each row goes to the top: the rows show the file in reverse order.
            m_list->InsertEntryRow(0, Q(e.m_strName), ticked ? CEditList::kStateTicked : CEditList::kStateUnticked,
                                   Q(e.m_strExtension), QString::number(e.MaxSizeKb()));
            if (ticked) ++m_nTickCount;
            ++m_nRowCount;
        }
    }
    SetButtons();
}

// Reads each tick from the entry, so a refill shows the current choice. Unlike FillAllRows it
// appends, which keeps the order of the master list, and it neither reloads the file nor touches
// the counts.
void CFileType::FillList(int group) {
    m_list->DeleteAllItems();
    // The override cursor is a stack in Qt: each set needs its restore. Leave the loop with break
    // or continue, not with a return.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (m_app.signatures.m_pMasterHeaderList) {
        for (const HeaderEntry& e : *m_app.signatures.m_pMasterHeaderList) {
            if (group != HEADER_GROUP_ALL && e.m_nGroup != group) continue;
            // The photo types come first in the file; the first other type ends them.
            if (m_bPhotoMode && e.m_nTypeCode > kLastPhotoTypeCode) break;
            m_list->InsertEntryRow(m_list->GetItemCount(), Q(e.m_strName),
                                   e.m_bSelected ? CEditList::kStateTicked : CEditList::kStateUnticked,
                                   Q(e.m_strExtension), QString::number(e.MaxSizeKb()));
        }
    }
    QApplication::restoreOverrideCursor();
}

// Derives both buttons from the counts, so call it after every count change. With 10 rows, 0
// ticked enables Select All only, 4 ticked enables both, and 10 ticked enables Unselect All only.
void CFileType::SetButtons() {
    m_selectAll->setEnabled(m_nTickCount != m_nRowCount);
    m_unselectAll->setEnabled(m_nTickCount != 0 || m_nTickCount == m_nRowCount);
}

// The list reports any click in the name column; one on the text beside the tick changes nothing
// here. The row is checked first because a click below the last row has none.
void CFileType::ToggleRowCheck(int row, const QPoint& pos) {
    if (row < 0 || row >= m_list->GetItemCount()) return;
    if (!m_list->StateImageRect(row).contains(pos)) return;
    FlipRow(row);
}

// Keeps four things in step: the row's image, the tick count, the master entry and the buttons.
// The caller must pass an existing row, as there is no range check here.
void CFileType::FlipRow(int row) {
    int state = m_list->StateOf(row);
    if (state == CEditList::kStateTicked) {
        state = CEditList::kStateUnticked;
        --m_nTickCount;
    } else {
        state = CEditList::kStateTicked;
        ++m_nTickCount;
    }
    // The image state also yields the entry's state: 3 becomes 2 for ticked, 2 becomes 1 for
    // unticked.
    m_list->SetState(row, state);
    // The entry's state is 2 for ticked, 1 for unticked (one below the row's image).
    SelectHeaderEntry(m_app, U(m_list->GetItemText(row, CEditList::COL_NAME)),
                      U(m_list->GetItemText(row, CEditList::COL_EXTENSION)), state - 1);
    SetButtons();
}

// Used after the ticks of many entries change at once. It updates the rows in place, so the group
// shown and the row order stay as they are.
void CFileType::RefreshTicks() {
    if (!m_app.signatures.m_pMasterHeaderList) return;
    const HeaderList& master = *m_app.signatures.m_pMasterHeaderList;
    for (int row = 0; row < m_list->GetItemCount(); ++row) {
        const size_t i = master.FindFirst(U(m_list->GetItemText(row, CEditList::COL_NAME)),
                                          U(m_list->GetItemText(row, CEditList::COL_EXTENSION)));
        // A row whose name and extension match no entry is shown unticked. If several entries
        // share both texts, the row follows the first.
        const bool ticked = i != HeaderList::npos && master[i].m_bSelected != 0;
        m_list->SetState(row, ticked ? CEditList::kStateTicked : CEditList::kStateUnticked);
    }
}

// Works on the master entries and not on the rows, so types outside the group shown are ticked
// too. The entries must be set before RefreshTicks, which copies their state to the rows.
void CFileType::OnSelectAll() {
    m_nTickCount = m_nRowCount;
    if (m_app.signatures.m_pMasterHeaderList) {
        for (HeaderEntry& e : *m_app.signatures.m_pMasterHeaderList) {
            if (!m_bPhotoMode || e.m_nTypeCode <= kLastPhotoTypeCode) e.m_bSelected = 1;
        }
    }
    RefreshTicks();
    m_selectAll->setEnabled(false);
    m_unselectAll->setEnabled(true);
}

// The counterpart of OnSelectAll, with the same reach beyond the group shown and the same order:
// entries first, then rows.
void CFileType::OnUnselectAll() {
    m_nTickCount = 0;
    m_selectAll->setEnabled(true);
    m_unselectAll->setEnabled(false);
    if (m_app.signatures.m_pMasterHeaderList) {
        for (HeaderEntry& e : *m_app.signatures.m_pMasterHeaderList) {
            if (!m_bPhotoMode || e.m_nTypeCode <= kLastPhotoTypeCode) e.m_bSelected = 0;
        }
    }
    RefreshTicks();
}

void CFileType::OnEdit() {
    int row = m_list->SelectedRow();
    // With no row selected, the row clicked last is used. That index may date from before a refill
    // with fewer rows, hence the range check that follows.
    if (row < 0) row = m_list->m_nLastClickedRow;
    if (row < 0 || row >= m_list->GetItemCount() || !m_app.signatures.m_pMasterHeaderList) return;
    // The row's texts are the lookup key, so the entry has to be found before the editor can
    // change them.
    HeaderEntry* entry = m_app.signatures.m_pMasterHeaderList->FindFirstEntry(
        U(m_list->GetItemText(row, CEditList::COL_NAME)), U(m_list->GetItemText(row, CEditList::COL_EXTENSION)));
    if (!entry) return;
    CAddHeader editor(m_app, entry, this);
    // The editor works on the entry itself and its result is not looked at: the row is rewritten
    // from the entry however the editor ended.
    editor.exec();
    // The entry changes in memory only; the file is not written here.
    m_list->SetItemText(row, CEditList::COL_NAME, Q(entry->m_strName));
    // Name and extension must both be written back. With an old text left in the row, later
    // lookups by FlipRow or RefreshTicks would miss the entry.
    m_list->SetItemText(row, CEditList::COL_EXTENSION, Q(entry->m_strExtension));
    m_list->SetItemText(row, CEditList::COL_SIZE, QString::number(entry->MaxSizeKb()));
}

void CFileType::OnHelp() { OpenHelpContext(m_app, sigui::HELP_FILE_TYPE); }

// The active list is built before the base class closes the dialog, so it is ready when DoModal
// returns to the caller.
void CFileType::accept() {
    BuildSelectedHeaderList(m_app, m_app.config.m_pSettings.get());
    CGradientDialog::accept();
}

// Sees the list's key presses before the list does; returning true keeps a key from it.
bool CFileType::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_list && e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        if (key->key() == Qt::Key_Space) {
            const int row = m_list->SelectedRow();
            // The keyboard has no click position, so this skips the hit test of ToggleRowCheck and
            // flips the selected row directly. Space is used up even when no row is selected.
            if (row >= 0) FlipRow(row);
            return true;
        }
        // Covers Esc while the list has the focus; keyPressEvent covers it when the key reaches
        // the dialog.
        if (key->key() == Qt::Key_Escape) return true;
    }
    return CGradientDialog::eventFilter(watched, e);
}

void CFileType::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {  // Esc does not close the choice
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

// The dialog lives on the stack for the length of the modal run; what outlasts it is the state
// kept in app.
int RunFileTypeChoice(AppState& app, QWidget* parent, bool photoMode) {
    CFileType dlg(app, parent, photoMode ? 1 : 0);
    return dlg.DoModal();
}

}  // namespace morvane
