#pragma once
// The source pages of the start screen's feature bars: each lists the disks
// and volumes of the drive list that its feature works on; picking one
// stores it as the current source and opens the option panel for it. The
// resume tab's page is CResumeRecovery (ResumeRecovery.h), the disk image
// page CDiskImage (DiskImagePage.h). Pages of other
// parts of the program (with their own lists and controls) replace these
// through SetStartPageFactory.
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

#include "gui/start/SourceRows.h"

class QTreeWidget;
class QTreeWidgetItem;
class QComboBox;
class QLabel;

namespace morvane {

struct AppState;

class CZOKRAApp;
struct DriveNode;

enum class StartPage {
    Drive,
    Optical,
    Photo,
    Email,
    Raid,
    Resume,
    Image,
    Clone,
    Status,
    Remote,
};
inline constexpr int kStartPageCount = 10;

// A factory for a page (its parent is the feature bar or the page area).
// Pages may offer a slot "RefreshDriveLists()" that the device-change
// refresh calls.
using StartPageFactory = std::function<QWidget*(CZOKRAApp& app, QWidget* parent)>;
void SetStartPageFactory(StartPage page, StartPageFactory factory);
QWidget* CreateStartPage(StartPage page, CZOKRAApp& app, QWidget* parent);

// The E-mail Recovery page, which the Email source page shows inside itself
// (set by the e-mail screens' registration; while unset, the source page
// shows a note and a button instead).
using EmailPageFactory = std::function<QWidget*(CZOKRAApp& app, QWidget* parent)>;
void SetEmailPageFactory(EmailPageFactory factory);

// Text of a disk row, as the list shows it.
QString DiskRowText(const DriveNode& node);

// The drive list's local disk numbered diskNo (drive byte 0x80 + diskNo),
// null when there is none.
const DriveNode* LocalDiskNumbered(const AppState& app, int diskNo);

// Helpers of the source pages: the local volume kinds (volumes, lost volumes,
// RAW volumes), and the option panel opened for a chosen source.
bool IsLocalVolumeKind(uint8_t kind);
void OpenSourceOptions(uint8_t feature, uint8_t selection, uint8_t tab);

// Registers the dialogs the start screen runs over itself (the sector range
// dialog) with the task routing, unless a screen is registered already.
// CreateStartPage calls it.
void RegisterStartScreenDialogs();

// The built-in page: up to two lists (volumes, disks) of the drive list, or a
// note and a button for features whose screens come from elsewhere.
class CSourcePage : public QWidget {
    Q_OBJECT
public:
    CSourcePage(CZOKRAApp& app, StartPage kind, QWidget* parent);

    StartPage Kind() const { return m_kind; }
    QTreeWidget* VolumeList() const { return m_volumes; }
    QTreeWidget* DiskList() const { return m_disks; }

    // Picks a row as the user does (list 0 volumes, 1 disks).
    bool SelectRow(int list, int row);
    // Picks the first volume whose file-system name is fsName.
    bool SelectVolumeByFs(const QString& fsName);

public slots:
    void RefreshDriveLists();

private:
    void Build();
    void OnVolumeClicked(QTreeWidgetItem* item);
    void OnDiskClicked(QTreeWidgetItem* item);
    void OnCloneChosen();
    uint8_t Feature() const;
    uint8_t Tab() const;
    bool ListsVolume(const DriveNode& node) const;
    bool ListsDisk(const DriveNode& node) const;

    CZOKRAApp& m_app;
    StartPage m_kind;
    QTreeWidget* m_volumes = nullptr;
    QTreeWidget* m_disks = nullptr;
    CSourceRows m_volumeRows, m_diskRows;
    QComboBox* m_cloneSource = nullptr;
    QComboBox* m_cloneDest = nullptr;
    QLabel* m_note = nullptr;
};

}  // namespace morvane
