#pragma once
// CPreviewPane: the console's preview area (inside its frame 1069). It shows
// the placeholder (the picture 1271, the hint 1269 "Click the file to
// preview" and the link 1270) or the preview of one found file, picked by
// ShowPreview from the extension of its name: the archive list 8990, the
// backup list 8997, the table list 8995 (for a SQL Server data file with the
// table box 1268 and its label 1267 above it), a registered viewer, or the
// hex viewer 8993 for everything that none of them shows.
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "preview/PreviewFile.h"
#include "preview/TableList.h"
#include "scan/FoundItem.h"

class QComboBox;
class QLabel;
class QStackedLayout;
class QTableView;

namespace morvane {

struct AppState;
class CHexViewer;
class CPreviewPane;
class MdfReader;
class PreviewRowsModel;

// A text of the string table.
QString PreviewText(unsigned id);

// The results the previews read from, as app holds them.
PreviewScanResults PreviewResultsOf(AppState& app);
// Deletes a preview's temporary copy; one that cannot be deleted is left
// for the console to retry (m_strPreviewTempPath, m_bPreviewTempDeleted).
void DeletePreviewCopy(AppState& app, const std::string& path);

// What a registered viewer is asked to show.
struct PreviewRequest {
    AppState& app;
    FoundHandle handle = kNoFound;
    FoundItem item{};
    std::u16string name;
    std::u16string extension;
    int previewClass = 0;
};

// A viewer of one preview class (pictures, documents, media, RTF, text):
// shows the file inside pane.ViewerHost() and returns whether it did; a
// file it does not show goes to the hex viewer.
using PreviewViewer = std::function<bool(CPreviewPane& pane, const PreviewRequest& request)>;
// Registers the viewer of a class (an empty function removes it).
void RegisterPreviewViewer(int previewClass, PreviewViewer viewer);
bool HasPreviewViewer(int previewClass);

class CPreviewPane : public QWidget {
    Q_OBJECT
public:
    enum class View { Placeholder, Hex, Archive, Backup, Table, Viewer };

    explicit CPreviewPane(AppState& app, QWidget* parent = nullptr);
    ~CPreviewPane() override;

    // The placeholder's picture (the console draws it from its icons).
    void SetPlaceholderPicture(const QPixmap& picture);
    // Ends the current preview: the MDF reader, the lists' rows, the hex
    // viewer's file and a registered viewer's widgets are freed, the table
    // box and its label hidden, m_bHexPreviewShown cleared, the placeholder
    // shown.
    void ClosePreview();

    // Previews the found file h: a folder (an item with the file bit too) in
    // hex as its clusters; else by the class of its name's extension, and in
    // hex when no viewer shows it, when asHex or m_bPreviewAsHex is set, or
    // when the name has no dot. m_bPreviewAsHex lasts for this call only.
    // False (and nothing shown) for a handle that is not a file.
    bool ShowPreview(FoundHandle h, bool asHex = false);

    View CurrentView() const { return m_view; }
    CHexViewer* HexViewer() const { return m_hex; }
    QTableView* ArchiveList() const { return m_archiveList; }
    QTableView* BackupList() const { return m_backupList; }
    QTableView* TableList() const { return m_tableList; }
    QComboBox* TableBox() const { return m_tableBox; }
    QLabel* TableLabel() const { return m_tableLabel; }
    QLabel* Hint() const { return m_hint; }
    // The texts of a list's rows (tests and the status of the lists).
    PreviewRowsModel* ArchiveRows() const { return m_archiveRows; }
    PreviewRowsModel* BackupRows() const { return m_backupRows; }
    PreviewRowsModel* TableRows() const { return m_tableRows; }
    // The table box's entries, in the box's order.
    const std::vector<MdfTableBoxEntry>& TableBoxEntries() const { return m_boxEntries; }

    // For registered viewers: the widget their view goes in, shown by
    // ShowViewerHost; and a step run when the preview is closed.
    QWidget* ViewerHost() const { return m_viewerHost; }
    void ShowViewerHost();
    void SetViewerCloser(std::function<void()> closer) { m_viewerCloser = std::move(closer); }

    // For viewers that finish after ShowPreview has returned (a document's
    // conversion, a media file's load): the number of the preview shown,
    // which changes whenever a preview is closed, and the way to give up on
    // it: the viewer is closed and the file shown in hex, as for a viewer
    // that returned false. A preview closed since `serial` is left alone.
    unsigned PreviewSerial() const { return m_serial; }
    void ViewerFailed(unsigned serial);

    // The table box's selection changed: the list shows that table's columns.
    void OnTableBoxChanged(int position);

signals:
    void helpLinkClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void Show(View view);
    void ShowHex(const PreviewFileInfo& info);
    bool ShowArchive(const PreviewFileInfo& info, const std::u16string& name);
    bool ShowBackup(const PreviewFileInfo& info, const std::u16string& name);
    bool ShowTable(const PreviewFileInfo& info, const std::u16string& name);
    void SetTableView(const TableView& table);
    bool RunViewer(const PreviewRequest& request);
    void DropViewer();

    AppState& m_app;
    QStackedLayout* m_stack = nullptr;
    View m_view = View::Placeholder;
    QWidget* m_placeholder = nullptr;
    QLabel* m_picture = nullptr;  // 1271
    QLabel* m_hint = nullptr;     // 1269
    QLabel* m_link = nullptr;     // 1270
    CHexViewer* m_hex = nullptr;  // 8993
    PreviewRowsModel* m_archiveRows = nullptr;
    PreviewRowsModel* m_backupRows = nullptr;
    PreviewRowsModel* m_tableRows = nullptr;
    QTableView* m_archiveList = nullptr;  // 8990
    QTableView* m_backupList = nullptr;   // 8997
    QWidget* m_tablePage = nullptr;
    QWidget* m_tableBar = nullptr;
    QLabel* m_tableLabel = nullptr;     // 1267
    QComboBox* m_tableBox = nullptr;    // 1268
    QTableView* m_tableList = nullptr;  // 8995
    QWidget* m_viewerHost = nullptr;
    std::function<void()> m_viewerCloser;
    unsigned m_serial = 0;
    FoundItem m_shownItem{};  // the file of the preview shown
    std::unique_ptr<MdfReader> m_mdf;
    std::vector<MdfTableBoxEntry> m_boxEntries;
};

}  // namespace morvane
