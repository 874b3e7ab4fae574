#pragma once
// CRaidRecovery: the "Raid Recovery" page of the recovery feature bar
// (template 137), the entry to the RAID screens. It lists the volumes of the
// virtual RAID disk (the volumes found when a layout was applied and, after
// a lost-volume search of that disk, the lost volumes found on it) and the
// virtual RAID disk itself. A click on a row makes that volume or disk the
// current source and opens the option panel for the RAID feature;
// "Reconstruct RAID" opens the RAID set description and "Load Constructed
// RAID" shows the layouts of the last search again.
//
// The page keeps nothing of its own: its rows are refilled from the drive
// list. Every event the page or one of its controls handles (and a light
// timer while the page is shown) checks the application's RAID flags: the
// "Load Constructed RAID" button follows m_bRaidConstructed, and a set
// m_bRaidListsStale is cleared and refills the lists.
#include <QImage>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "gui/start/SourceRows.h"

class QLabel;
class QPushButton;
class QFrame;

namespace morvane {

class CZOKRAApp;
class CXColorListCtrl;
struct AppState;
struct DriveNode;

// Control ids of the page.
enum : int {
    IDC_RAID_VOLUME_CAPTION = 1330,
    IDC_RAID_VOLUME_LIST = 1331,
    IDC_RAID_DISK_CAPTION = 1332,
    IDC_RAID_DISK_LIST = 1333,
    IDC_RAID_RECONSTRUCT = 1059,
    IDC_RAID_LOAD_CONSTRUCTED = 1067,
};

// Row icons of both lists (image 0 the disk and lost volumes, 1 the volumes).
enum : int { RAID_ICON_DISK = 0, RAID_ICON_VOLUME = 1 };

// The name a lost volume of the RAID disk is listed under:
// "Disk_<disk byte - 128>_Sec_<first sector>", the sector in full.
QString RaidLostVolumeName(uint8_t diskByte, uint64_t startSector);

class CRaidRecovery : public QWidget {
    Q_OBJECT
public:
    explicit CRaidRecovery(CZOKRAApp& app, QWidget* parent = nullptr);
    ~CRaidRecovery() override;

    void OnInitDialog();
    // Empties and refills both lists from the drive list.
    void RefreshLists();
    // A click on the volume / disk list: the row hit, -1 for a click beside the rows.
    void OnClickRaidList(int row);
    void OnClickDiskList(int row);
    void OnReconstructRaid();
    void OnLoadConstructedRaid();

    CXColorListCtrl* VolumeList() const { return m_listVolumes; }
    CXColorListCtrl* DiskList() const { return m_listDisks; }
    QPushButton* ReconstructButton() const { return m_btnReconstruct; }
    QPushButton* LoadConstructedButton() const { return m_btnLoadConstructed; }
    const std::vector<QImage>& RowIcons() const { return m_icons; }

    // The outcome of the last click on each list.
    bool m_bVolumeChosen = false;
    bool m_bDiskChosen = false;

public slots:
    // The drive list changed (a device change, the end of a lost-volume search).
    void RefreshDriveLists();

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void Build();
    void Relayout();
    void SizeColumns();
    // The check every handled event runs (see the file comment).
    void CheckRaidState();
    void AddRaidDiskRow(int row, const DriveNode& node);
    void AddRaidVolumeRow(const DriveNode& node);
    void AddLostPartitionRow(DriveNode& node);
    void OpenOptions(uint8_t selection);
    void CloseOptions();

    CZOKRAApp& m_app;
    AppState& m_state;
    std::vector<QImage> m_icons;
    int m_nVolumeRows = 0;  // the volume row counter of one refresh
    CSourceRows m_volumeRows, m_diskRows;  // what each row stands for, by identity
    int m_nCheckTimer = 0;
    bool m_bChecking = false;
    QFrame* m_frameVolumes = nullptr;
    QFrame* m_frameDisks = nullptr;
    QLabel* m_captionVolumes = nullptr;           // 1330
    QLabel* m_captionDisks = nullptr;             // 1332
    CXColorListCtrl* m_listVolumes = nullptr;     // 1331
    CXColorListCtrl* m_listDisks = nullptr;       // 1333
    QPushButton* m_btnReconstruct = nullptr;      // 1059
    QPushButton* m_btnLoadConstructed = nullptr;  // 1067
};

}  // namespace morvane
