#pragma once
// CDataRecovery: the "Drive Recovery" page (template 130): the volume list
// (fixed volumes, then removable ones, then lost volumes as
// "Disk_<n>_Sec_<start>" with "FIXED_LOST"), and the hard-disk list in a
// pane opened by the caption "Click Here to Search Lost Volumes". A click
// makes the row the source and opens the option panel (FEATURE_DRIVE).
#include <QWidget>

#include <cstdint>

#include "gui/start/SourceRows.h"

class QLabel;
class QFrame;
class QToolButton;

namespace morvane {

struct AppState;
struct DriveNode;
class CDriveListView;

class CDataRecovery : public QWidget {
    Q_OBJECT
public:
    CDataRecovery(AppState& app, QWidget* parent = nullptr);

    void OnInitDialog();
    void FillDriveLists();
    void AddLostVolumeRow(DriveNode* node);
    // Invokable by name: the lost-volume window closes the pane on its way back.
    Q_INVOKABLE void ShowLostVolumePane(bool open);
    void OnClickVolumeList(int row);
    void OnClickDiskList(int row);
    void OnToggleLostPane();

    uint8_t m_bVolumeAccepted = 0;
    uint8_t m_bDiskAccepted = 0;
    uint8_t m_bLostPaneOpen = 0;
    CDriveListView* m_listVolumes = nullptr;  // 1041
    CDriveListView* m_listDisks = nullptr;    // 1042
    QLabel* m_captionVolumes = nullptr;       // 1045
    QLabel* m_captionDisks = nullptr;         // 1046
    QToolButton* m_btnLostPane = nullptr;     // 1179
    QFrame* m_frameVolumes = nullptr;         // 1181
    QFrame* m_frameDisks = nullptr;           // 1182

public slots:
    void RefreshDriveLists();

protected:
    void paintEvent(QPaintEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    AppState& m_app;
    CSourceRows m_volumeRows, m_diskRows;  // what each row of the lists stands for
};

// Rows of the volume list written by FillDriveLists and AddLostVolumeRow
// (g_nVolumeRows).
extern int g_nVolumeRows;

// The disk row's cells of a disk node (shared with the photo page).
QStringList DiskRowCells(const DriveNode& node);
QStringList VolumeRowCells(const DriveNode& node);
// The disk-list click rule: the first matching node for the cells.
DriveNode* MatchDiskRow(AppState& app, const QString& diskNo, const QString& physicalDrive);

}  // namespace morvane
