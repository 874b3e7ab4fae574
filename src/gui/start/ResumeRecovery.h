#pragma once
// CResumeRecovery: the page of the start screen's Resume Recovery tab
// (template 184). It lists the saved items of the history (scan
// information, lost-volume lists, drive images), newest first, and takes a
// file from that list, from Browse or typed into the path edit. What opens
// depends on the kind in the file's trailer: scan information goes to the
// option panel for a load by the scan worker; a lost-volume list and a
// drive image fill the volume list, whose rows are the sources of an
// ordinary scan. The page writes the history back when it is destroyed.
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

#include "gui/start/SourceRows.h"
#include "scaninfo/ScanInfo.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace morvane {

class CZOKRAApp;
class CHTMLListCtrl;
class CXColorListCtrl;
struct AppState;
struct DriveNode;
struct HtmlListNotify;

// Control ids of the page.
enum : int {
    IDC_RESUME_SAVED_LIST = 5123,
    IDC_RESUME_VOLUME_LIST = 1172,
    IDC_RESUME_CAPTION = 1173,
    IDC_RESUME_HINT = 1174,
    IDC_RESUME_PATH = 1034,
    IDC_RESUME_BROWSE = 1033,
    IDC_RESUME_SEARCH_LOST = 1059,
};

class CResumeRecovery : public QWidget {
    Q_OBJECT
public:
    CResumeRecovery(CZOKRAApp& app, QWidget* parent = nullptr);
    ~CResumeRecovery() override;

    // The open-file dialog of Browse: returns the chosen path or "" when
    // cancelled. Tests answer it.
    using OpenFileHook = std::function<QString(QWidget* parent, const QString& filter)>;
    static void SetOpenFileHook(OpenFileHook hook);

    // The text of a saved item as the list shows it (tags of DrawHtmlText);
    // sizeIndent: pixels before the size line's text.
    static QString SavedItemText(const SavedItem& item, int sizeIndent = 350);
    // A path the page opens: absolute and ending in ".img" in any case.
    static bool IsOpenablePath(const QString& path);

    void OnInitDialog();
    // Rebuilds the saved-item list from the history index.
    void LoadHistory();
    void OnBrowse();
    void OnPathEdited(const QString& text);
    // Reads the trailer kind of the path in the edit and opens the file.
    void OnPathChanged();
    void OpenSavedItem(uint8_t kind);
    // A volume row chosen (-1: none).
    void OnVolumeRowSelected(int row);

    // Search Lost Volume (shown for an opened disk image): runs the
    // lost-volume window over the image, whose lost volumes then join the
    // volume list.
    void OnSearchLostVolume();
    // Appends a disk node (kind 6) for the disk image at path, made from the
    // source disk its trailer records, and makes it the current drive; its
    // sector count is that of the image's data, without the trailer. Null
    // when the image cannot be read or did not come from a fixed disk.
    DriveNode* AddDiskImageNode(const std::string& path);
    // After a search in a disk image: a row "IMG_Sector_<start>" /
    // "FIXED_IMG_LOST" for every lost volume found in the image.
    void AddImageLostVolumeRows();
    // Forgets the lost volumes found in the last disk image: their nodes
    // leave the drive list and their rows the volume list.
    void DropImageLostVolumes();

    enum class Layout { List, Volume };
    void SetLayout(Layout layout);
    Layout CurrentLayout() const { return m_layout; }

    const std::vector<SavedItem>& Items() const { return m_items; }
    CHTMLListCtrl* SavedList() const { return m_list; }
    CXColorListCtrl* VolumeList() const { return m_volumeList; }
    QLineEdit* PathEdit() const { return m_editPath; }
    QPushButton* BrowseButton() const { return m_btnBrowse; }
    QPushButton* SearchLostButton() const { return m_btnSearchLost; }
    QLabel* Caption() const { return m_caption; }
    // The node a volume row stands for (null when gone from the drive list).
    DriveNode* RowNode(int row) const;

public slots:
    // The drive list was rebuilt (a device came or went): the volume rows
    // stood for nodes that went with the old list, so what was opened is
    // opened again over the new one, with its chosen row and scroll.
    void RefreshDriveLists();

public:
    QString m_strPath;      // text of the path edit
    QString m_strPathCopy;  // the second copy the path changes keep
    uint8_t m_bRecoverable = 0;
    uint8_t m_nOpenedKind = 0;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void Build();
    void Relayout();
    // Refills the saved-item list from m_items for the list's width.
    void FillSavedList();
    void OnSavedListNotify(const HtmlListNotify& notice);
    // Inserts the node's row at row (-1: at the end).
    void AddVolumeRow(DriveNode* node, int image, int row = 0);
    void AddRemovableImageRow(DriveNode* node);
    void ClearVolumeList();
    void OpenDiskImage(const std::string& path);
    // The partitions of the disk image at path as the volume list's rows.
    void ListDiskImage(const std::string& path);
    void ListPartitionScan(const std::string& path);
    void OpenImageFile(uint8_t kind, const std::string& path);
    void ShowOptions(uint8_t selection);
    void CloseOptions();

    CZOKRAApp& m_app;
    AppState& m_state;
    std::vector<SavedItem> m_items;
    std::vector<QImage> m_itemImages;  // 0 drive images, 1 scan files and lost-volume lists
    std::vector<DriveNode*> m_rowNodes;
    CSourceRows m_rows;  // what each volume row stands for, by identity
    Layout m_layout = Layout::List;
    int m_nFilledWidth = -1;                  // list width the item texts were made for
    CHTMLListCtrl* m_list = nullptr;          // 5123
    CXColorListCtrl* m_volumeList = nullptr;  // 1172
    QLabel* m_caption = nullptr;              // 1173
    QLabel* m_hint = nullptr;                 // 1174
    QLineEdit* m_editPath = nullptr;          // 1034
    QPushButton* m_btnBrowse = nullptr;       // 1033
    QPushButton* m_btnSearchLost = nullptr;   // 1059
};

}  // namespace morvane
