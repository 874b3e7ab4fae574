#pragma once
// The option panel that slides out beside the start screen's content
// dialog: it names the chosen source and shows only the actions that make
// sense for it (ShowOptions), with "Learn More" links. The action buttons'
// handlers are the task routing (TaskRouting.cpp).
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class QGroupBox;
class QRadioButton;

namespace morvane {

struct AppState;
class CZOKRAApp;
class CZOKRADlg;
class CXBitmapButton;

// Codes of ShowOptions.
enum : uint8_t {
    FEATURE_DRIVE = 0,
    FEATURE_OPTICAL = 1,
    FEATURE_PHOTO = 2,
    FEATURE_IMAGE = 4,
    FEATURE_CLONE = 5,
    FEATURE_DISK_STATUS = 6,
    FEATURE_RESUME = 7,
    FEATURE_RAID = 8,
    FEATURE_REMOTE = 9,
};
enum : uint8_t { SELECT_VOLUME = 0, SELECT_DISK = 1, SELECT_SAVED_SCAN = 2 };
enum : uint8_t { TAB_RECOVERY = 0, TAB_RESUME = 1, TAB_TOOLS = 2 };

// Control ids of the panel.
enum : int {
    IDC_PANEL_QUICK = 1008,
    IDC_PANEL_DELETED = 1009,
    IDC_PANEL_ADVANCE = 1010,
    IDC_PANEL_RAW = 1011,
    IDC_PANEL_LOST_VOLUME = 1012,
    IDC_PANEL_SCAN_NOW = 1013,
    IDC_PANEL_IMAGING = 1014,
    IDC_PANEL_CLONING = 1015,
    IDC_PANEL_SCAN_DISK = 1016,
    IDC_PANEL_RADIO1 = 1017,
    IDC_PANEL_RADIO2 = 1018,
    IDC_PANEL_LINK1 = 1019,
    IDC_PANEL_LINK2 = 1020,
    IDC_PANEL_LINK3 = 1021,
    IDC_PANEL_LINK4 = 1022,
    IDC_PANEL_FILE_TYPE = 1023,
    IDC_PANEL_SELECT_RANGE = 1024,
    IDC_PANEL_TITLE = 1025,
    IDC_PANEL_MEDIA = 1026,
    IDC_PANEL_HINT = 1027,
    IDC_PANEL_DECOR1 = 1028,
    IDC_PANEL_DECOR2 = 1029,
    IDC_PANEL_DECOR3 = 1030,
    IDC_PANEL_DECOR4 = 1031,
    IDC_PANEL_GROUP = 1032,
};

// What ShowOptions shows for a (feature, selection, tab) and a source.
struct OptionLayout {
    std::vector<int> visible;        // control ids shown
    unsigned titleId = 0;            // string id of the title 1025 (0: unchanged)
    QString mediaLine;               // text of 1026
    unsigned groupTextId = 0;        // text of group box 1032 (389 or 388)
    QString radio1Text, radio2Text;  // empty: unchanged
    int checkRadio = 0;              // 1017, 1018 or 0 (unchanged)
    std::map<int, QRect> moves;      // controls moved (pixels)
};
OptionLayout ComputeOptionLayout(const AppState& app, uint8_t feature, uint8_t selection, uint8_t tab);
// The help context of a "Learn More" link for the panel's codes; 0: none.
int LinkHelpContext(int linkId, uint8_t feature, uint8_t selection, uint8_t tab);

// A static text that reports clicks (the panel's and the About box's links).
class CLinkLabel : public QLabel {
    Q_OBJECT
public:
    CLinkLabel(const QString& text, QWidget* parent, int controlId);
signals:
    void clicked();
protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
    // In the Tab chain: Space and Enter click it; the focus is drawn round it.
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
};

// A text over as many lines as its height holds: wrapped at word
// boundaries, inside a word that is wider than a line (a path, an image
// file's name). Only a text that needs more lines ends in an ellipsis;
// textElided tells whether it does. text() keeps the whole text.
class CWrappingLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(bool textElided READ TextElided)
public:
    CWrappingLabel(const QString& text, QWidget* parent);
    // The lines as drawn in a label of width w and h pixels.
    QStringList Lines(int w, int h, bool* elided = nullptr) const;
    // How many lines the whole text takes at width w.
    int LinesNeeded(int w) const;
    bool TextElided() const;

protected:
    void paintEvent(QPaintEvent*) override;
};

class CSliderOptionDlg : public QDialog {
    Q_OBJECT
public:
    CSliderOptionDlg(CZOKRAApp& app, CZOKRADlg* parent);
    ~CSliderOptionDlg() override;

    // Creates the panel's controls (hidden until it slides out).
    void CreatePanel();
    void ShowOptions(uint8_t feature, uint8_t selection, uint8_t tab);
    void HideAllControls();
    // Shows the "Selected Media" line over the lines it needs (at most
    // kMediaLines) and the hint right below it.
    void PlaceMediaLine(const QString& text);
    static constexpr int kMediaLines = 3;

    void SlideOut();
    void SlideIn();
    void FollowMainDialog();

    // Action buttons (task routing).
    void OnQuickRecovery();
    void OnDeletedRecovery();
    void OnAdvanceRecovery();
    void OnRawRecovery();
    void OnSearchLostVolume();
    void OnScanNow();
    void OnStartImaging();
    void OnStartCloning();
    void OnScanDisk();
    void OnLink(int linkId);
    void OnClose();

    // The keyboard comes to the panel (Tab from the source list `from`): its
    // first action button shown takes the focus; Tab past the panel's last
    // control (or Shift+Tab before its first) gives it back to `from`. False
    // when no action is shown.
    bool FocusFirstAction(QWidget* from);

    // True while one of the panel's handlers runs (it may sit in a modal
    // question or file dialog). A panel closed meanwhile is deleted only
    // once its handlers have returned.
    bool HandlerRunning() const { return m_nHandlersRunning > 0; }
    void DeleteWhenHandlersEnd() { m_bDeleteWhenIdle = true; }

    QWidget* Control(int id) const;
    CXBitmapButton* Button(int id) const;
    QRadioButton* Radio1() const { return m_radio1; }
    QRadioButton* Radio2() const { return m_radio2; }

    CZOKRADlg* m_pParentDlg;
    int m_nSlideSide = 1;
    int m_nSlideDelay = 3;
    QRect m_rcMain;
    QRect m_rcPanel;
    uint8_t m_nFeature = 0, m_nSelection = 0, m_nTab = 0;
    int m_bPhotoTypesChosen = 0;
    int m_bSubDialogOpen = 0;

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool focusNextPrevChild(bool next) override;

private:
    void PlaceAt(int x);
    // The common end of the actions that leave the start screen.
    void HandOver(std::function<void(CZOKRAApp&)> taskMembersAndScreen);
    void StartConsoleTask(int scanMode);
    // Runs a button's or link's handler with the panel kept alive meanwhile.
    void RunHandler(const std::function<void()>& handler);

    CZOKRAApp& m_app;
    std::map<int, QWidget*> m_controls;
    std::map<int, QRect> m_homeRects;
    QRadioButton* m_radio1 = nullptr;
    QRadioButton* m_radio2 = nullptr;
    QGroupBox* m_group = nullptr;
    int m_nHandlersRunning = 0;
    bool m_bDeleteWhenIdle = false;
    QPointer<QWidget> m_returnFocus;  // where Tab out of the panel goes
};

}  // namespace morvane
