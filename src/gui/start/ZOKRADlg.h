#pragma once
// The start screen's content dialog: three tab buttons, the two feature
// bars with the source pages, the resume page, the About, Settings and
// Help buttons, the option panel that slides out beside it, and the
// refresh of the drive lists when disks come and go.
#include <QPointer>

#include <QPoint>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "gui/start/SourceKeys.h"
#include "gui/ui/TransDlg.h"

namespace morvane {

class CZOKRAApp;
class CSliderButton;
class CSliderOptionDlg;
class CXBitmapButton;
class CTButton;
class CDeviceWatcher;
enum class StartPage;

class CZOKRADlg : public CStandardDlg {
    Q_OBJECT
public:
    explicit CZOKRADlg(CZOKRAApp& app, QWidget* parent = nullptr);
    ~CZOKRADlg() override;

    // The content dialog of the start screen now shown (m_pMainDlg), or null.
    static CZOKRADlg* Current();

    void OnInitDialog() override;

    void OnTabRecovery();
    void OnTabResume();
    void OnTabTools();
    void OnAbout();
    void OnSettings();
    void OnHelp();

    void OpenOptionPanel();
    void CloseOptionPanel();
    CSliderOptionDlg* OptionPanel() const { return m_pOptionPanel; }
    bool PanelOpen() const { return m_bPanelOpen != 0; }
    // The Tools tab is the one shown.
    bool ToolsTab() const { return m_bToolsTab != 0; }

    // A volume arrived or went away. While a handler of the option panel
    // runs (it may wait in a question or a file dialog) the refresh waits
    // for it: the handler holds drive nodes and the panel that the refresh
    // would free.
    void OnDeviceChange();
    void RefreshAfterDeviceChange();
    // The last running handler of the panel has returned.
    void OnPanelHandlerEnded();
    // While a refresh after a device change refreshes the pages: how it
    // renumbered the disks (nothing moved outside a refresh).
    const DiskRenumbering& LastRenumbering() const { return m_lastRenumbering; }
    // While a refresh refreshes the pages: where in viewport the user
    // clicked while the drive list was rebuilt (the row there is held in
    // place, and the click is given to it once the pages are refreshed).
    std::optional<QPoint> HeldClickOn(const QWidget* viewport) const;

    // A disk listed for the first time is read again this long after the
    // refresh that listed it: a device just attached may not read as it is
    // yet (its file system unseen, its volume "RAW") while the kernel and
    // udev still set it up. Zero: not read again. Each content dialog starts
    // with the default (tests that refresh the lists themselves set it to 0).
    static inline std::chrono::milliseconds s_defaultSettleDelay{1500};
    std::chrono::milliseconds m_settleDelay = s_defaultSettleDelay;

    QWidget* Page(StartPage page) const;
    CSliderButton* BarRecovery() const { return m_barRecovery; }
    CSliderButton* BarTools() const { return m_barTools; }
    CDeviceWatcher* DeviceWatcher() const { return m_pWatcher; }
    CZOKRAApp& App() { return m_app; }

    uint8_t m_nCurrentTab = 0;

signals:
    // The drive list was rebuilt after a device change and the pages are
    // refreshed: what holds a disk open over the start screen (the RAID set
    // description) finds its disks again.
    void drivesRefreshed();

protected:
    void paintEvent(QPaintEvent*) override;
    void moveEvent(QMoveEvent*) override;
    // Tab from a source list while the option panel is open moves the
    // keyboard into the panel, to its first action.
    bool focusNextPrevChild(bool next) override;

private:
    void BuildBarsAndPages();
    void ShowTab(int tab);
    // Returns whether a disk not listed before is listed now.
    bool RefreshOnce();

    CZOKRAApp& m_app;
    CSliderButton* m_barRecovery = nullptr;
    CSliderButton* m_barTools = nullptr;
    std::array<QWidget*, 10> m_pages{};
    CTButton* m_btnTab1 = nullptr;
    CTButton* m_btnTab2 = nullptr;
    CTButton* m_btnTab3 = nullptr;
    CXBitmapButton* m_btnAbout = nullptr;
    CXBitmapButton* m_btnSettings = nullptr;
    CXBitmapButton* m_btnHelp = nullptr;
    QWidget* m_pPageArea = nullptr;
    CSliderOptionDlg* m_pOptionPanel = nullptr;
    int m_bPanelOpen = 0;
    int m_bToolsTab = 0;
    bool m_bRefreshDeferred = false;
    bool m_bRefreshing = false;  // RefreshAfterDeviceChange runs
    CDeviceWatcher* m_pWatcher = nullptr;
    DiskRenumbering m_lastRenumbering;
    QPointer<QWidget> m_heldClickViewport;  // the click held in the refresh running
    QPoint m_heldClickPos;
};

}  // namespace morvane
