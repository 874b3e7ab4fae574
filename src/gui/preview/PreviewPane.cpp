/*
 * Decides how one found file is shown and keeps one page of a stacked layout in front. ShowPreview
 * closes what was open, classifies the file by its extension, then tries a built-in list or table,
 * or a viewer from the registry; what none of them shows ends on the hex page. Viewers have to be
 * registered before files of their class are opened; they put their widgets into the viewer host
 * and leave a closer that DropViewer runs. They share the preview record in AppState with the
 * pane, and a serial number ties a late failure report to the preview it came from.
 */
#include "gui/preview/PreviewPane.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QTableView>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "gui/preview/HexViewer.h"
#include "gui/preview/PreviewRowsModel.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "preview/ArchiveList.h"
#include "preview/BackupList.h"
#include "preview/MdfReader.h"
#include "preview/PreviewClass.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"

namespace morvane {
namespace {

// The map is built on the first call, so a registration made during static initialisation finds it
// ready, whatever the order of the source files.
std::map<int, PreviewViewer>& Viewers() {
    static std::map<int, PreviewViewer> viewers;
    return viewers;
}

// The wait cursor while a preview is read.
struct BusyCursor {
    // Qt stacks override cursors, so each one set needs one restore. The destructor gives it on
    // every return path of ShowPreview, and the deleted copies prevent a second restore for the
    // same cursor.
    BusyCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

std::vector<PreviewColumn> ColumnsOf(const TableView& table) {
    std::vector<PreviewColumn> columns;
    columns.reserve(table.columns.size());
    for (const TableColumn& c : table.columns)
        columns.push_back(
            {QString::fromUtf16(c.title.data(), static_cast<qsizetype>(c.title.size())), c.width, c.rightAligned});
    return columns;
}

}  // namespace

QString PreviewText(unsigned id) { return QString::fromStdString(LoadString(id)); }

// The result borrows pointers from the app and owns nothing, so it is built anew for each use
// instead of being stored; after a new scan a kept copy could point at freed objects.
PreviewScanResults PreviewResultsOf(AppState& app) {
    PreviewScanResults results;
    results.optical = app.optical.m_pOpticalContext.get();
    results.engine = app.scan.m_pEngineContext.get();
    results.found = app.scan.m_pFoundList.get();
    results.drive = app.source.m_pCurrentDrive;
    results.savedScan = app.scan.m_nScanMode == SCAN_SAVED_INFO;
    return results;
}

// The path is recorded before the attempt, whatever its outcome. The flag is only lowered here: a
// successful delete leaves it as it was, so one failure is not hidden by a later success.
void DeletePreviewCopy(AppState& app, const std::string& path) {
    app.preview.m_strPreviewTempPath = path;
    if (!DeletePreviewTempFile(path)) app.preview.m_bPreviewTempDeleted = 0;
}

void RegisterPreviewViewer(int previewClass, PreviewViewer viewer) {
    // An empty viewer takes the class out of the map, so that HasPreviewViewer answers false and
    // RunViewer does not call something that cannot be called.
    if (viewer) Viewers()[previewClass] = std::move(viewer);
    else Viewers().erase(previewClass);
}

bool HasPreviewViewer(int previewClass) { return Viewers().count(previewClass) != 0; }

// The pages are built once; later previews refill them and switch between them. Widgets and models
// get a parent here, so Qt deletes them with the pane.
CPreviewPane::CPreviewPane(AppState& app, QWidget* parent) : QWidget(parent), m_app(app) {
    setObjectName(QStringLiteral("1266"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColorRef(0xF1FFF4));
    setPalette(pal);
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(1, 1, 1, 1);

    // The placeholder: the picture, the hint right of it and the link below.
    m_placeholder = new QWidget(this);
    m_picture = new QLabel(m_placeholder);
    m_picture->setObjectName(QStringLiteral("1271"));
    m_picture->setGeometry(5, 5, 300, 224);
    m_hint = new QLabel(QStringLiteral("Click the file to preview"), m_placeholder);
    m_hint->setObjectName(QStringLiteral("1269"));
    m_hint->setWordWrap(true);
    QFont big = font();
    big.setBold(true);
    big.setPixelSize(26);
    m_hint->setFont(big);
    QPalette hp = m_hint->palette();
    hp.setColor(QPalette::WindowText, ColorRef(0x005E1F));
    m_hint->setPalette(hp);
    m_link = new QLabel(QStringLiteral("List of available preview"), m_placeholder);
    m_link->setObjectName(QStringLiteral("1270"));
    QFont lf = font();
    lf.setPixelSize(12);
    lf.setUnderline(true);
    m_link->setFont(lf);
    QPalette lp = m_link->palette();
    lp.setColor(QPalette::WindowText, ColorRef(0xFF0000));
    m_link->setPalette(lp);
    m_link->setCursor(LoadHandCursor());
    m_link->installEventFilter(this);
    // The filter moves m_hint and m_link when the placeholder is resized, so it is installed after
    // both exist.
    m_placeholder->installEventFilter(this);
    m_stack->addWidget(m_placeholder);

    m_hex = new CHexViewer(this);
    m_stack->addWidget(m_hex);

    m_archiveRows = new PreviewRowsModel(this);
    m_archiveList = MakePreviewList(this, m_archiveRows, 8990);
    m_stack->addWidget(m_archiveList);
    m_backupRows = new PreviewRowsModel(this);
    m_backupList = MakePreviewList(this, m_backupRows, 8997);
    m_stack->addWidget(m_backupList);

    // The table page: the box and its label in a 30-pixel bar over the list,
    // shown for data files only.
    m_tablePage = new QWidget(this);
    auto* tableLayout = new QVBoxLayout(m_tablePage);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    tableLayout->setSpacing(0);
    m_tableBar = new QWidget(m_tablePage);
    m_tableBar->setFixedHeight(30);
    auto* barLayout = new QHBoxLayout(m_tableBar);
    barLayout->setContentsMargins(5, 3, 5, 3);
    m_tableLabel = new QLabel(PreviewText(IDS_SELECT_MDF_TABLE), m_tableBar);
    m_tableLabel->setObjectName(QStringLiteral("1267"));
    m_tableBox = new QComboBox(m_tableBar);
    m_tableBox->setObjectName(QStringLiteral("1268"));
    m_tableBox->setEditable(false);
    m_tableBox->setMinimumWidth(200);
    // This policy sizes the box by its minimum length instead of its entries, so a long table name
    // cannot widen the bar.
    m_tableBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    barLayout->addWidget(m_tableLabel);
    barLayout->addWidget(m_tableBox);
    barLayout->addStretch(1);
    m_tableRows = new PreviewRowsModel(this);
    m_tableList = MakePreviewList(m_tablePage, m_tableRows, 8995);
    tableLayout->addWidget(m_tableBar);
    tableLayout->addWidget(m_tableList, 1);
    // The label and the box are hidden on their own as well as with the bar, so showing the bar
    // alone leaves it blank; ShowTable shows all three.
    m_tableBar->hide();
    m_tableLabel->hide();
    m_tableBox->hide();
    connect(m_tableBox, &QComboBox::currentIndexChanged, this, &CPreviewPane::OnTableBoxChanged);
    m_stack->addWidget(m_tablePage);

    m_viewerHost = new QWidget(this);
    // Viewers add their widget through the host's layout(), which would be null without this.
    auto* hostLayout = new QVBoxLayout(m_viewerHost);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(m_viewerHost);

    Show(View::Placeholder);
}

CPreviewPane::~CPreviewPane() {
    // The child widgets still exist at this point, because Qt deletes them in the base destructor
    // after this body, so the closer can still reach its viewer.
    if (m_viewerCloser) m_viewerCloser();
}

void CPreviewPane::SetPlaceholderPicture(const QPixmap& picture) { m_picture->setPixmap(picture); }

// The filter only watches: both events go on to their widgets, since the result comes from the
// base class.
bool CPreviewPane::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_link && e->type() == QEvent::MouseButtonRelease) emit helpLinkClicked();
    if (watched == m_placeholder && e->type() == QEvent::Resize) {
        // The hint and the link sit right of the picture.
        const int w = m_placeholder->width();
        // The picture ends at 305, so x never goes below 310. A width of 600 gives x = 450 and a
        // hint 145 wide; 400 gives x = 310 and 85. In a narrower pane the hint keeps at least 80
        // pixels and runs past the edge.
        const int x = std::max(310, w - 150);
        m_hint->setGeometry(x, 40, std::max(80, w - x - 5), 120);
        m_link->setGeometry(x, std::max(170, m_placeholder->height() - 30), 160, 16);
    }
    return QWidget::eventFilter(watched, e);
}

void CPreviewPane::Show(View view) {
    // ViewerFailed reads m_view to tell whether a viewer is still in front, so pages are switched
    // through this method and not directly on m_stack.
    m_view = view;
    QWidget* page = m_placeholder;
    switch (view) {
    case View::Placeholder: page = m_placeholder; break;
    case View::Hex: page = m_hex; break;
    case View::Archive: page = m_archiveList; break;
    case View::Backup: page = m_backupList; break;
    case View::Table: page = m_tablePage; break;
    case View::Viewer: page = m_viewerHost; break;
    }
    m_stack->setCurrentWidget(page);
}

void CPreviewPane::ShowViewerHost() { Show(View::Viewer); }

// Brings the pane back to the placeholder with no data of the last file left. ShowPreview calls it
// first, so each page starts empty and the previous viewer has let go of its file before the next
// is read.
void CPreviewPane::ClosePreview() {
    m_boxEntries.clear();
    m_mdf.reset();
    {
        // Clearing the box changes its current index, which would otherwise call OnTableBoxChanged
        // in the middle of the close.
        const QSignalBlocker block(m_tableBox);
        m_tableBox->clear();
    }
    m_tableBar->hide();
    m_tableLabel->hide();
    m_tableBox->hide();
    m_archiveRows->Clear();
    m_backupRows->Clear();
    m_tableRows->Clear();
    m_hex->Reset();
    DropViewer();
    // From here on a failure report carrying the old number no longer matches, so ViewerFailed
    // cannot replace the next preview with hex.
    ++m_serial;
    m_app.preview.m_bHexPreviewShown = 0;
    Show(View::Placeholder);
}

void CPreviewPane::DropViewer() {
    if (m_viewerCloser) {
        // The closer is moved out and the member emptied before the call, so a closer that leads
        // back here finds nothing to run a second time.
        std::function<void()> closer = std::move(m_viewerCloser);
        m_viewerCloser = nullptr;
        closer();
    }
    // A viewer's widgets leave the pane now and are deleted once control is
    // back in the event loop (the close may come from one of their own signals).
    for (QWidget* w : m_viewerHost->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Hidden before losing its parent, since a widget without a parent counts as a window of
        // its own.
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
    }
}

// Lets a viewer that has already returned true give up later, for instance when loading goes on in
// the background. The hex page then replaces it, and as m_view is no longer Viewer, a second
// report with the same serial is ignored.
void CPreviewPane::ViewerFailed(unsigned serial) {
    if (serial != m_serial || m_view != View::Viewer) return;
    DropViewer();
    ShowHex(MakePreviewFileInfo(PreviewResultsOf(m_app), m_shownItem, true));
}

// True means that some page shows the file, even if only in hex. False leaves the placeholder up:
// there is no list, no handle, or the record lacks the file bit. A pending m_bPreviewAsHex is used
// up in those cases too, because it is cleared before the checks.
bool CPreviewPane::ShowPreview(FoundHandle h, bool asHex) {
    BusyCursor busy;
    ClosePreview();
    PreviewRecord& state = m_app.preview;
    const bool hexAsked = asHex || state.m_bPreviewAsHex != 0;
    state.m_bPreviewAsHex = 0;  // lasts for this dispatch only
    FoundList* list = m_app.scan.m_pFoundList.get();
    if (!list || h == kNoFound) return false;
    const FoundItem item = list->Record(h);
    if (!(item.attr & FOUND_ATTR_FILE)) return false;
    // Kept for ViewerFailed, which has only the serial number and needs the record to build the
    // hex view.
    m_shownItem = item;
    if (item.attr & FOUND_ATTR_FOLDER) {
        // A folder with the file bit: its cluster chain in hex.
        ShowHex(MakePreviewFileInfo(PreviewResultsOf(m_app), item, true));
        return true;
    }
    PreviewRequest request{m_app};
    request.handle = h;
    request.item = item;
    request.name = list->Name(h);
    bool noDot = false;
    request.extension = PreviewExtensionOf(request.name, &noDot);
    // A name for which noDot was set counts the same as an explicit request for hex.
    request.previewClass = GetPreviewClass(request.extension, hexAsked || noDot);

    bool shown = false;
    switch (request.previewClass) {
    case PREVIEW_HEX: break;
    case PREVIEW_ARCHIVE: shown = ShowArchive(MakePreviewFileInfo(PreviewResultsOf(m_app), item, false), request.name); break;
    case PREVIEW_BACKUP: shown = ShowBackup(MakePreviewFileInfo(PreviewResultsOf(m_app), item, false), request.name); break;
    case PREVIEW_TABLE: shown = ShowTable(MakePreviewFileInfo(PreviewResultsOf(m_app), item, false), request.name); break;
    case PREVIEW_IMAGE:
        // After a failed picture load pictures go to hex.
        if (state.m_bTryPicturePreview) shown = RunViewer(request);
        break;
    case PREVIEW_DOCUMENT:
        if (!state.m_bDocumentPreviewOk) {
            // The last document failed: this one goes to hex, the next is tried.
            state.m_bDocumentPreviewOk = 1;
        } else if (HasPreviewViewer(PREVIEW_DOCUMENT)) {
            shown = RunViewer(request);
            if (!shown) state.m_bDocumentPreviewOk = 1;  // shown in hex now; the next one is tried again
        }
        break;
    // Classes without a case of their own depend on the registry alone: with no viewer registered,
    // RunViewer returns false and the file goes to hex.
    default: shown = RunViewer(request); break;
    }
    if (!shown) {
        // What no viewer showed: the table controls go, the hex viewer shows it.
        m_tableBar->hide();
        m_tableLabel->hide();
        m_tableBox->hide();
        // The file info is built again because its last argument differs: true for the hex page,
        // as for folders and in ViewerFailed, but false for the lists, tables and pictures.
        ShowHex(MakePreviewFileInfo(PreviewResultsOf(m_app), item, true));
    }
    return true;
}

bool CPreviewPane::RunViewer(const PreviewRequest& request) {
    auto it = Viewers().find(request.previewClass);
    if (it == Viewers().end()) return false;
    const PreviewViewer viewer = it->second;  // a viewer may register others while it runs
    return viewer(*this, request);
}

void CPreviewPane::ShowHex(const PreviewFileInfo& info) {
    m_hex->ShowFile(info);
    // Stays set until ClosePreview clears it, which happens at the start of the next ShowPreview
    // at the latest.
    m_app.preview.m_bHexPreviewShown = 1;
    Show(View::Hex);
}

bool CPreviewPane::ShowArchive(const PreviewFileInfo& info, const std::u16string& name) {
    // An archive is always shown, even with no entry listed.
    std::vector<ArchiveRow> rows = ListArchiveEntries(info, name);
    std::vector<std::vector<std::u16string>> cells;
    cells.reserve(rows.size());
    for (ArchiveRow& r : rows)
        cells.push_back({std::move(r.name), std::move(r.type), std::move(r.uncompressedText),
                         std::move(r.compressedText), std::move(r.ratioText), std::move(r.modifiedText)});
    // Columns and cells are matched by position, so these six headings have to keep the order in
    // which the row texts are pushed above.
    m_archiveRows->SetTable({{PreviewText(IDS_FILE_NAME), 180, false},
                             {PreviewText(IDS_TYPE), 45, false},
                             {PreviewText(IDS_UNCOMPRESSED_SIZE), 50, true},
                             {PreviewText(IDS_COMPRESSED_SIZE), 50, true},
                             {PreviewText(IDS_RATIO), 60, false},
                             {PreviewText(IDS_MODIFIED_DATE), 150, false}},
                            std::move(cells));
    Show(View::Archive);
    return true;
}

bool CPreviewPane::ShowBackup(const PreviewFileInfo& info, const std::u16string& name) {
    std::optional<std::vector<BackupRow>> rows = ListBackupSet(info, name);
    // Without a listed set nothing on the backup page has been touched yet, and ShowPreview goes
    // on to hex. A set that was read but holds no rows is still shown, as an empty list.
    if (!rows) return false;
    std::vector<std::vector<std::u16string>> cells;
    cells.reserve(rows->size());
    for (BackupRow& r : *rows)
        cells.push_back({std::move(r.name), std::move(r.sizeText), std::move(r.modifiedText), std::move(r.createdText),
                         std::move(r.accessedText)});
    m_backupRows->SetTable({{PreviewText(IDS_FILE_NAME), 160, false},
                            {PreviewText(IDS_SIZE), 80, true},
                            {PreviewText(IDS_MODIFIED_DATE), 140, false},
                            {PreviewText(IDS_CREATED_DATE), 140, false},
                            {PreviewText(IDS_LAST_ACCESS_DATE), 140, false}},
                           std::move(cells));
    Show(View::Backup);
    return true;
}

// CSV, DBF and MDF data all pass through here, each call replacing both the headings and the rows
// of the one list.
void CPreviewPane::SetTableView(const TableView& table) { m_tableRows->SetTable(ColumnsOf(table), table.rows); }

// Returns false before switching the page, so the caller can fall back to hex. CSV and DBF files
// hold a single table and need no box; an MDF file may hold several, so its names go into the box
// and the chosen one into the list.
bool CPreviewPane::ShowTable(const PreviewFileInfo& info, const std::u16string& name) {
    const int kind = TableKindOfName(name);
    if (kind == TABLE_KIND_CSV || kind == TABLE_KIND_DBF) {
        m_tableBar->hide();
        m_tableLabel->hide();
        m_tableBox->hide();
        std::optional<TableView> table = kind == TABLE_KIND_CSV ? PreviewCsvTable(info, name)
                                                                : PreviewDbfTable(info, name);
        if (!table) return false;
        SetTableView(*table);
        Show(View::Table);
        return true;
    }
    if (kind != TABLE_KIND_MDF) return false;
    // The reader stays until the preview is closed, also when it found no table.
    m_mdf = std::make_unique<MdfReader>(info, name);
    // A reader kept without tables does no harm to the box: m_boxEntries is still empty from
    // ClosePreview, so OnTableBoxChanged returns early.
    if (m_mdf->ReadMdfTables() == 0) return false;
    m_boxEntries = FillMdfTableBox(*m_mdf);
    {
        // The first item added to an empty box becomes current and would signal at once. With
        // signals blocked, the first table is read just once, by the direct call further down.
        const QSignalBlocker block(m_tableBox);
        m_tableBox->clear();
        for (const MdfTableBoxEntry& e : m_boxEntries)
            m_tableBox->addItem(QString::fromUtf16(e.name.data(), static_cast<qsizetype>(e.name.size())));
        m_tableBox->setCurrentIndex(m_boxEntries.empty() ? -1 : 0);
    }
    m_tableBar->show();
    m_tableLabel->show();
    m_tableBox->show();
    OnTableBoxChanged(m_tableBox->currentIndex());
    Show(View::Table);
    return true;
}

void CPreviewPane::OnTableBoxChanged(int position) {
    // An empty box reports -1. The position is an index into m_boxEntries and not a table number,
    // so the box and the vector have to be filled together and in the same order; position 2 loads
    // whatever table the third entry names.
    if (!m_mdf || position < 0 || static_cast<size_t>(position) >= m_boxEntries.size()) return;
    SetTableView(MdfTableColumns(*m_mdf, m_boxEntries[static_cast<size_t>(position)].table));
}

}  // namespace morvane
