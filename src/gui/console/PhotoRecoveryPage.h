#pragma once
// CPhotoRecovery: the "Photo Recovery" page (template 132). Like the Drive
// Recovery page without the lost-volume pane, its volume list shows every
// volume whose type text is "FIXED" or "REMOVABLE", remote and RAID volumes
// included. A click opens the option panel for FEATURE_PHOTO; a remote or
// RAID volume keeps its source kind, so its sectors are read from where it
// lives and not from the local disk with the same drive byte.
#include <QWidget>

#include <cstdint>

#include "gui/start/SourceRows.h"

class QLabel;

namespace morvane {

struct AppState;
struct DriveNode;
class CDriveListView;

// The source kind a node is read through (SOURCE_LOCAL, SOURCE_RAID or SOURCE_REMOTE).
int SourceKindOfNode(const DriveNode& node);

class CPhotoRecovery : public QWidget {
    Q_OBJECT
public:
    CPhotoRecovery(AppState& app, QWidget* parent = nullptr);

    void OnClickVolumeList(int row);
    void OnClickDiskList(int row);

    uint8_t m_bVolumeAccepted = 0;
    uint8_t m_bDiskAccepted = 0;
    CDriveListView* m_listVolumes = nullptr;  // 1035
    CDriveListView* m_listDisks = nullptr;    // 1036

public slots:
    void RefreshDriveLists();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void OpenPanel(int selection);
    AppState& m_app;
    QLabel* m_captionVolumes = nullptr;  // 1048
    QLabel* m_captionDisks = nullptr;    // 1049
    CSourceRows m_volumeRows, m_diskRows;  // what each row of the lists stands for
};

}  // namespace morvane
