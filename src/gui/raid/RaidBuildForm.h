#pragma once
// "RAID Reconstruction" (dialog 138): the user describes a RAID set made of
// this computer's fixed disks: level, members in order, where the RAID data
// starts on each, block size, parity order and repetition. Values the user
// does not know can be left open with several candidates checked; BUILD
// RAID then runs the scan dialog in search mode, otherwise in analysis mode.
// A parity map shows one parity cycle of the set while it is described.
// Controls carry their numeric ids as object names.
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gui/start/SourceKeys.h"
#include "gui/ui/GradientDialog.h"
#include "raid/RaidDescription.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace morvane {

class CZOKRAApp;
class CDragTitle;
class CXBitmapButton;
class CXColorListCtrl;
class CXColorTab;
class CParityMapView;
class RaidMembers;

class CRaidBuildForm : public CGradientDialog {
    Q_OBJECT
public:
    // members: where the member disks are read for the LDM probe and the
    // scan; null = the device layer's disks.
    CRaidBuildForm(CZOKRAApp& app, QWidget* parent = nullptr,
                   std::shared_ptr<const RaidMembers> members = nullptr);
    ~CRaidBuildForm() override;

    // IDOK when the scan dialog ended with IDOK, IDCANCEL for Close / X.
    int DoModal() override;

    // Runs the scan dialog in mode 0 (analysis) or 2 (search) and returns
    // its result; by default CRaidProcess(app, mode, this, members).DoModal().
    std::function<int(uint8_t mode)> m_runProcess;

    // The screen's choices as they stand (read from the controls).
    RaidDescription Description() const;

    // Handlers, as the controls call them.
    void OnBuildRaid();
    void OnStartSectorUnknown();
    void OnAddDisk();
    void OnRemoveDisk();
    void OnMoveUp();
    void OnMoveDown();
    void OnAddSector();
    void OnBlockSizeChange();
    void OnParityOrderChange();
    void OnParityRepeatChange();
    void OnHelp();
    void OnClickChosenList(int row, int col);
    void OnLevelTabChange(int tab);
    // Rebuilds the available list for level: placeholder rows, then every
    // fixed disk of the drive list not chosen already.
    void FillAvailableDisks(uint8_t level);
    // The drive list was rebuilt: the chosen rows take their disks' numbers
    // now, and a disk that went away leaves the set with a message.
    void OnDrivesRefreshed();
    // Rewrites the application's set from the screen and draws the map
    // (empty while too few disks are chosen).
    void RedrawParityMap();

    bool m_bStartUnknown = false;
    bool m_bBlockSizeUnknown = false;
    bool m_bParityOrderUnknown = false;
    bool m_bSearchMode = false;
    bool m_bMessageShown = false;  // the search-list check already told the user what is missing
    uint8_t m_nProcessMode = 0;    // RAID_PROCESS_ANALYSIS or RAID_PROCESS_SEARCH
    uint8_t m_nLevel = RAID_LEVEL_5;

    // The controls.
    CDragTitle* m_title = nullptr;               // 1093
    CXColorTab* m_tabs = nullptr;                // 1293
    CXColorListCtrl* m_listAvailable = nullptr;  // 1265
    CXColorListCtrl* m_listChosen = nullptr;     // 1036
    QTableWidget* m_listBlockSizes = nullptr;    // 1300
    QTableWidget* m_listParityOrders = nullptr;  // 1301
    QTableWidget* m_listStartSectors = nullptr;  // 1299
    QCheckBox* m_checkStartUnknown = nullptr;    // 1303
    QComboBox* m_comboBlockSize = nullptr;       // 1294
    QComboBox* m_comboParityOrder = nullptr;     // 1295
    QComboBox* m_comboParityRepeat = nullptr;    // 1296
    QComboBox* m_comboRaid6Type = nullptr;       // 1434
    QGroupBox* m_groupRaid6Type = nullptr;       // 1435
    QGroupBox* m_groupStartSectors = nullptr;    // 1304
    QGroupBox* m_groupBlockSize = nullptr;       // 1307
    QGroupBox* m_groupParityOrder = nullptr;     // 1308
    QLabel* m_labelAddSector = nullptr;          // 1306
    QLabel* m_labelBlockSizes = nullptr;         // 1309
    QLabel* m_labelParityOrders = nullptr;       // 1310
    QLabel* m_caption = nullptr;                 // 1305
    QLineEdit* m_editSector = nullptr;           // 1034
    QPushButton* m_btnAddSector = nullptr;       // 1073
    QPushButton* m_btnBuild = nullptr;           // 1
    QPushButton* m_btnClose = nullptr;           // 2
    CParityMapView* m_map = nullptr;             // 1339
    CXBitmapButton* m_btnAdd = nullptr;          // 1059 "-->"
    CXBitmapButton* m_btnRemove = nullptr;       // 1067 "<--"
    CXBitmapButton* m_btnHelp = nullptr;         // 1314 "?"
    CXBitmapButton* m_btnUp = nullptr;           // 1131 "^"
    CXBitmapButton* m_btnDown = nullptr;         // 1167 "v"
    CXBitmapButton* m_btnMinimize = nullptr;     // 1071 "-"
    CXBitmapButton* m_btnMaximize = nullptr;     // 1074 "[]"
    CXBitmapButton* m_btnCloseX = nullptr;       // 1072 "X"

    // Rectangles of groups 1307 and 1308 at opening (relative to the dialog).
    QRect m_rcBlockSizeGroup;
    QRect m_rcParityGroup;

    // The caption shown where the start sector group lies while it is hidden.
    static QString CaptionText();

private:
    void Build();
    void OnInitDialog();
    void InitLists();
    bool PrepareRaidBuild(bool displayOnly);
    void MoveChosenRow(int from, int to);
    void EndChosenEdit();
    int FirstSelectedRow(const QTableWidget* list) const;
    void ShowUnknownList(bool show, QGroupBox* group, const QRect& saved, QWidget* label, QWidget* list);
    // The index of key in m_diskKeys (added when new), and the chosen row of
    // that disk (-1: none).
    int KeyIndex(const DiskKey& key);
    int ChosenRowOf(const DiskKey& key) const;
    // Renumbers the chosen rows by their disks' identities in the device map
    // of the moment; false (with a message) when one went away and left.
    bool FindChosenDisksAgain();

    CZOKRAApp& m_app;
    std::shared_ptr<const RaidMembers> m_members;
    std::vector<DiskKey> m_diskKeys;  // the disks rows stand for (see the rows' key role)
};

}  // namespace morvane
