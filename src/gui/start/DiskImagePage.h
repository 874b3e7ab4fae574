#pragma once
// CDiskImage: the "Create Drive Image" page of the Disk Tools tab (template
// 134). It lists the machine's volumes (fixed ones, then removable ones) and
// its fixed physical disks; choosing a row makes that drive the current
// source, sets the sector range and region to the whole drive, prepares the
// default image file name and opens the option panel for the image feature.
// The main content dialog refreshes it after a device change.
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "gui/start/SourceRows.h"

class QLabel;

namespace morvane {

class CZOKRAApp;
class CXColorListCtrl;
struct AppState;
struct DriveNode;

// Control ids of the page.
enum : int {
    IDC_IMAGE_VOLUME_LIST = 1043,
    IDC_IMAGE_DISK_LIST = 1044,
    IDC_IMAGE_VOLUME_HEADING = 1050,
    IDC_IMAGE_DISK_HEADING = 1051,
};

// Row icons of both lists.
enum : int { IMAGE_ICON_DISK = 0, IMAGE_ICON_FIXED_VOLUME = 1, IMAGE_ICON_REMOVABLE_VOLUME = 2 };

// The default image file name of a volume: its device name (the root text
// after its last '/'), "_Drive_", its file system, "_" and its size text; of
// a disk: its model, serial number and size text joined by "_". Characters
// that cannot stand in a file name ('/', '\\', control characters, ...) become
// '_'.
QString DefaultVolumeImageName(const DriveNode& volume);
QString DefaultDiskImageName(const DriveNode& disk);

class CDiskImage : public QWidget {
    Q_OBJECT
public:
    CDiskImage(CZOKRAApp& app, QWidget* parent = nullptr);

    void OnInitDialog();
    // Fills both lists from the drive list.
    void FillSourceLists();
    // A row of the volume / disk list chosen by the user (-1: a click on
    // empty space, which clears the range).
    void OnVolumeChosen(int row);
    void OnDiskChosen(int row);

    // Picks a row as the user does (list 0 volumes, 1 disks); false when the
    // row does not exist.
    bool SelectRow(int list, int row);
    // Picks the first volume row whose file-system column is fsName.
    bool SelectVolumeByFs(const QString& fsName);

    CXColorListCtrl* VolumeList() const { return m_listVolumes; }
    CXColorListCtrl* DiskList() const { return m_listDisks; }
    // The node a row stands for (null when it has left the drive list).
    DriveNode* VolumeRowNode(int row) const;
    DriveNode* DiskRowNode(int row) const;
    // The default name prepared by the last valid choice.
    const QString& ImageFileName() const { return m_strImageFileName; }
    // Whether the last handled row was a valid choice.
    bool LastChoiceValid() const { return m_bValidChoice != 0; }
    // The 16 x 16 row icons (disk, fixed volume, removable volume).
    const std::vector<QImage>& RowIcons() const { return m_icons; }

public slots:
    // The drive list was rebuilt (a device came or went).
    void RefreshDriveLists();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void Build();
    void Relayout();
    void SizeColumns();
    void AddVolumeRow(DriveNode* node, int icon);
    void AddDiskRow(DriveNode* node);
    bool RowIsValidChoice(const CXColorListCtrl* list, int row) const;
    void OpenOptions(uint8_t selection);
    void CloseOptions();

    CZOKRAApp& m_app;
    AppState& m_state;
    std::vector<QImage> m_icons;
    std::vector<DriveNode*> m_volumeNodes;  // per volume row
    std::vector<DriveNode*> m_diskNodes;    // per disk row
    CSourceRows m_volumeRows, m_diskRows;   // what each row stands for, by identity
    QString m_strImageFileName;
    int m_bValidChoice = 0;
    QLabel* m_headingVolumes = nullptr;        // 1050
    QLabel* m_headingDisks = nullptr;          // 1051
    CXColorListCtrl* m_listVolumes = nullptr;  // 1043
    CXColorListCtrl* m_listDisks = nullptr;    // 1044
};

}  // namespace morvane
