/*
 * Shows the master header list as a table and changes it through the header editor. The rows keep
 * no link to their entries: an entry is found again by the name and extension shown in its row.
 * Add, Edit and Remove each end in Reload, which empties the table, frees the master list and
 * loads the file again. A HeaderEntry pointer is therefore valid only until the next Reload, so
 * edits and removals must be written to the file before it.
 */
#include "gui/signatures/AppendHeader.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "gui/signatures/AddHeader.h"
#include "gui/signatures/SignatureUi.h"
#include "gui/start/HelpLauncher.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/XColorListCtrl.h"
#include "res/StringIds.h"
#include "signatures/HeaderList.h"

namespace morvane {

using sigui::Place;
using sigui::Q;
using sigui::S;
using sigui::U;

CAppendHeader::CAppendHeader(AppState& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(ControlName(194));
    setWindowTitle(QStringLiteral("Vornhal Morvane"));
    setFont(DialogFont());
    SetBlackFrame(true);
    resize(DluToPixels(0, 0, 300, 275).size());

    m_title = Place(new CDragTitle(this, 1093), 1093, 0, 0, 300, 22);
    auto* box = Place(new QGroupBox(QStringLiteral("Add New Header"), this), 1036, 5, 33, 288, 214);
    box->setFont(ArialFont(16, true));
    auto* text = Place(new QLabel(QStringLiteral("User defined header information can be added, edited/removed by "
                                                 "clicking respective buttons. Preset file headers cannot be "
                                                 "modified/deleted. Size of preset file types can only be modified "
                                                 "as per requirement."),
                                  this),
                       -1, 15, 47, 261, 33);
    text->setWordWrap(true);
    m_list = new CXColorListCtrl(this);
    m_list->CreateReport(DluToPixels(12, 90, 276, 152), 1121, this);
    // Odd rows 0xCEE9DD, even rows 0xFAF8F6.
    m_list->m_crEvenRow = 0xFAF8F6;
    m_list->m_crOddRow = 0xCEE9DD;
    auto* help = Place(new QPushButton(QStringLiteral("Help"), this), 1059, 4, 254, 50, 14);
    m_add = Place(new QPushButton(QStringLiteral("Add"), this), 1067, 64, 254, 50, 14);
    m_edit = Place(new QPushButton(QStringLiteral("Edit"), this), 1119, 124, 254, 50, 14);
    m_remove = Place(new QPushButton(QStringLiteral("Remove"), this), 1120, 184, 254, 50, 14);
    m_close = Place(new QPushButton(QStringLiteral("Close"), this), IDCANCEL, 244, 254, 50, 14);
    for (QPushButton* b : {help, m_add, m_edit, m_remove, m_close}) b->setAutoDefault(false);

    m_list->InsertColumn(0, S(IDS_SOFTWARE_NAME), LVCFMT_LEFT, 220);
    m_list->InsertColumn(1, S(IDS_FILE_EXTENSION), LVCFMT_LEFT, 85);
    m_list->InsertColumn(2, S(IDS_SIZE_KB), LVCFMT_RIGHT, 100);
    // The list is narrower than these widths: the columns share it in their
    // proportions, each at least as wide as its heading and entries.
    KeepColumnsFitted(m_list, {220, 85, 100});
    // Remove starts disabled and is switched on by a click on a user entry, while Edit follows the
    // selection.
    m_remove->setEnabled(false);
    // The list is filled before the signals are connected, so the state of Edit is set by hand
    // here.
    LoadHeaderList();
    UpdateEdit();

    connect(m_list, &QTableWidget::itemSelectionChanged, this, &CAppendHeader::UpdateEdit);
    connect(m_list, &QTableWidget::cellClicked, this, [this](int row, int) { OnRowClicked(row); });
    connect(m_add, &QPushButton::clicked, this, &CAppendHeader::OnAddHeader);
    connect(m_edit, &QPushButton::clicked, this, &CAppendHeader::OnEditHeader);
    connect(m_remove, &QPushButton::clicked, this, &CAppendHeader::OnRemoveHeader);
    connect(m_close, &QPushButton::clicked, this, &CAppendHeader::reject);
    connect(help, &QPushButton::clicked, this, &CAppendHeader::OnHelp);
}

CAppendHeader::~CAppendHeader() = default;

// The table itself is not cleared here, so a caller that loads again must empty it first, as
// Reload does; otherwise the rows would double.
void CAppendHeader::LoadHeaderList() {
    if (m_app.signatures.m_pMasterHeaderList) m_app.signatures.m_pMasterHeaderList->Free();
    LoadHeaderFile(m_app);
    // Without a master list after loading, the table simply stays empty.
    if (!m_app.signatures.m_pMasterHeaderList) return;
    for (HeaderEntry& e : *m_app.signatures.m_pMasterHeaderList) {
        e.m_bSelected = 1;
        // Inserting at row 0 reverses the order: entries A, B, C appear as C, B, A. A row number
        // is therefore not an index into the master list.
        const int row = m_list->InsertItem(0, Q(e.m_strName));
        m_list->SetItemText(row, 1, Q(e.m_strExtension));
        m_list->SetItemText(row, 2, QString::number(e.MaxSizeKb()));
    }
}

// Deleting the rows also drops the selection, so UpdateEdit disables Edit. The Remove button is
// not touched here.
void CAppendHeader::Reload() {
    m_list->DeleteAllItems();
    LoadHeaderList();
    UpdateEdit();
}

// Gives -1 when nothing is selected, which EntryOfRow turns into null.
int CAppendHeader::SelectedRow() const {
    const QList<QTableWidgetItem*> items = m_list->selectedItems();
    return items.isEmpty() ? -1 : items.front()->row();
}

void CAppendHeader::UpdateEdit() { m_edit->setEnabled(SelectedRow() >= 0); }

HeaderEntry* CAppendHeader::EntryOfRow(int row) {
    // A row outside the table or a missing master list gives null, so callers test the result
    // instead of the row.
    if (row < 0 || row >= m_list->GetItemCount() || !m_app.signatures.m_pMasterHeaderList) return nullptr;
    // If two entries share name and extension, both of their rows lead to the first one.
    return m_app.signatures.m_pMasterHeaderList->FindFirstEntry(U(m_list->GetItemText(row, 0)),
                                                                U(m_list->GetItemText(row, 1)));
}

void CAppendHeader::OnRowClicked(int row) {
    // The entry decides, not the row: a preset or a row without an entry switches Remove off.
    const HeaderEntry* entry = EntryOfRow(row);
    m_remove->setEnabled(entry && !entry->m_bPreset);
}

void CAppendHeader::OnAddHeader() {
    {
        // The editor appends the new entry itself. Its result is not looked at, because loading
        // the file again is right after both OK and Cancel.
        CAddHeader editor(m_app, nullptr, this);
        editor.exec();
    }
    Reload();
}

void CAppendHeader::OnEditHeader() {
    const int row = SelectedRow();
    HeaderEntry* entry = EntryOfRow(row);
    if (!entry) return;
    {
        // The editor works directly on the master entry. The inner block destroys it before Reload
        // frees that entry.
        CAddHeader editor(m_app, entry, this);
        editor.exec();
    }
    m_list->SetItemText(row, 0, Q(entry->m_strName));
    m_list->SetItemText(row, 1, Q(entry->m_strExtension));
    m_list->SetItemText(row, 2, QString::number(entry->MaxSizeKb()));
    // Brings the flag to exactly 0 or 1 before the file is written, so that a value such as 2
    // becomes 1.
    for (HeaderEntry& e : *m_app.signatures.m_pMasterHeaderList) e.m_bSelected = e.m_bSelected ? 1 : 0;
    RewriteHeaderFile(m_app);
    Reload();
}

void CAppendHeader::OnRemoveHeader() {
    const int row = SelectedRow();
    // The entry is looked up and tested again because Remove was enabled by the last click, while
    // the selection can also move by keyboard.
    const HeaderEntry* entry = EntryOfRow(row);
    if (!entry || entry->m_bPreset) return;  // presets cannot be removed
    HeaderList& master = *m_app.signatures.m_pMasterHeaderList;
    // The distance from the first element is the index: a pointer to master[2] gives 2. This
    // relies on the entries lying next to each other in memory. entry must not be used after this
    // call.
    master.RemoveAt(static_cast<size_t>(entry - &master[0]));
    RewriteHeaderFile(m_app);
    Reload();
    // Nothing is selected after the reload, so Remove waits for the next click on a user entry.
    m_remove->setEnabled(false);
}

void CAppendHeader::OnHelp() { OpenHelpContext(m_app, sigui::HELP_HEADER_LIST); }

// The dialog lives on the stack and is gone when this returns; changes were already written to the
// file as they were made.
int RunHeaderList(AppState& app, QWidget* parent) {
    CAppendHeader dlg(app, parent);
    return dlg.DoModal();
}

}  // namespace morvane
