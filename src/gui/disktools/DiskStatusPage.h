#pragma once
// CDiskStatus: the "Disk Status" page of the Disk Tools tab (template 136).
// It lists the fixed physical disks of the drive list with make, model,
// serial number, size and SMART state, and for the selected disk its SMART
// attributes with a fitness percentage each, a one-line SMART summary, the
// firmware and temperature, and the volumes that lie on it. Everything comes
// from the drive list's DiskIdentity and SmartAttribute records; the page
// reads nothing from a disk. Choosing a disk stores it as the selected disk
// (source.m_nSelectedDiskNo) and opens the option panel whose Scan Disk
// button runs the surface scan on it. Disks that cannot report SMART (image
// files and loop devices attached as disks, drives without ATA pass-through
// or without the SMART feature set) show "not available", and so does the
// free space of a volume that is not mounted.
#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

class QLabel;

namespace morvane {

class CZOKRAApp;
class CXColorListCtrl;
struct AppState;
struct DriveNode;
struct VolumeDetail;

// Control ids of the page.
enum : int {
    IDC_STATUS_VOLUME_LIST = 1037,
    IDC_STATUS_DISK_LIST = 1038,
    IDC_STATUS_SMART_LIST = 1039,
    IDC_STATUS_DISK_HEADING = 1052,
    IDC_STATUS_SMART_HEADING = 1053,
    IDC_STATUS_VOLUME_HEADING = 1054,
    IDC_STATUS_DISK_DETAILS = 1055,  // firmware and temperature of the selected disk
};

// The fitness percentage of an attribute from its worst value and threshold:
// 100 for a threshold of 100 or more, else (worst - threshold) x 100 /
// (100 - threshold), kept within 0..100 (a worst value below the threshold,
// as a failing attribute has, gives 0). Computed in 64 bits, so no record
// value overflows it.
int ComputeFitness(uint32_t worst, uint32_t threshold);

// The status texts: "OK", "WARNING", "FAIL" for SMART_STATUS_OK / _WARNING /
// _FAILED, empty for anything else.
QString SmartStatusText(uint8_t status);

// "%d °C (%d °F)" of a temperature in Celsius.
QString TemperatureText(uint32_t celsius);

// The free-space column: "%.2f GB" from 2^30 bytes, "%.2f MB" from 2^20,
// "%.2f KB" below.
QString FreeSpaceText(uint64_t freeBytes);

class CDiskStatus : public QWidget {
    Q_OBJECT
public:
    CDiskStatus(CZOKRAApp& app, QWidget* parent = nullptr);

    void OnInitDialog();
    // Fills the disk list and shows the first disk, or with keepSelected the
    // selected disk while it is listed (an empty drive list leaves the
    // details and the selected disk as they were).
    void FillDiskList(bool keepSelected = false);
    // Fills the SMART heading, the details line, the attribute list and the
    // volume list for the selected disk.
    void ShowDiskDetails();
    // A row of the disk list chosen by the user (-1: no row).
    void OnDiskClicked(int row);
    // A click on the attribute or the volume list.
    void OnDetailsClicked();

    CXColorListCtrl* DiskList() const { return m_listDisks; }
    CXColorListCtrl* SmartList() const { return m_listSmart; }
    CXColorListCtrl* VolumeList() const { return m_listVolumes; }
    QLabel* SmartHeading() const { return m_headingSmart; }
    QLabel* DetailsLine() const { return m_details; }

public slots:
    // The drive list was rebuilt (a device came or went): the selected disk
    // stays shown while it is listed.
    void RefreshDriveLists();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void Build();
    void Relayout();
    void SizeColumns();
    // Whether the disk can report SMART at all: not an image file or loop
    // device attached as a disk, and with an identity record.
    bool HasSmartSource(const DriveNode& disk) const;
    QString DiskStatusText(const DriveNode& disk) const;
    void AddAttributeRows(const DriveNode& disk);
    void AddVolumeRow(const VolumeDetail& v);

    CZOKRAApp& m_app;
    AppState& m_state;
    std::vector<int> m_rowDisks;               // disk number per disk row
    QLabel* m_headingDisks = nullptr;          // 1052
    QLabel* m_headingSmart = nullptr;          // 1053
    QLabel* m_headingVolumes = nullptr;        // 1054
    QLabel* m_details = nullptr;               // 1055
    CXColorListCtrl* m_listDisks = nullptr;    // 1038
    CXColorListCtrl* m_listSmart = nullptr;    // 1039
    CXColorListCtrl* m_listVolumes = nullptr;  // 1037
};

}  // namespace morvane
