#pragma once
// CDRecovery: the "CD DVD Recovery" page of the start screen (template 131),
// "Select Optical Media to Recover". It builds the application's optical
// drive list (the drives of the machine, then the disc images the user
// opened as media) and lists every medium whose capacity could be read:
// number, label, file system, profile, disc type and size. A click on a
// medium with data stores the choice in the application object and opens
// the option panel for the optical scan. Without any medium the list gives
// way to the "no optical media" text; "Open Disc Image..." lets a user
// without a drive add an ISO, IMG or CUE image as a medium.
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;

namespace morvane {

class CZOKRAApp;
class CXColorListCtrl;
struct AppState;
struct OpticalDriveList;
struct OpticalMedia;

// Control ids of the page.
enum : int {
    IDC_OPTICAL_MEDIA_LIST = 1040,
    IDC_OPTICAL_HEADING = 1047,
};

// Size in bytes above which a clicked medium has data to scan (a blank disc
// reports one 2048-byte sector).
inline constexpr uint64_t kOpticalMinScanBytes = 2048;

// The texts of a medium's row as the list shows them (columns 0 to 6).
std::vector<QString> OpticalMediaRowTexts(const OpticalMedia& media);

class CDRecovery : public QWidget {
    Q_OBJECT
public:
    CDRecovery(CZOKRAApp& app, QWidget* parent = nullptr);
    // Frees the application's drive list when this page built it, unless a
    // task screen (the optical scan) is about to use it.
    ~CDRecovery() override;

    void OnInitDialog();
    // Frees and rebuilds the application's optical drive list: the drives,
    // then every image of optical.m_opticalImages (an image that no longer
    // reads as a disc image is dropped from that list, with a log line), and
    // refills the page.
    void RefreshDriveList();
    // Copies the list's media count into the application object and lists
    // the media whose capacity is known; with none, shows the note instead.
    void FillMediaList();
    // A row of the list clicked by the user (-1: no row).
    void OnClickMediaList(int row);
    // "Open Disc Image...": asks for an image file and adds it as a medium.
    void OnOpenImage();

    CXColorListCtrl* MediaList() const { return m_list; }
    QLabel* Heading() const { return m_heading; }
    QLabel* NoMediaNote() const { return m_noMedia; }
    QPushButton* OpenImageButton() const { return m_openImage; }
    uint8_t MediaCount() const { return m_nMediaCount; }
    // The size text of the row clicked last.
    const std::string& MediaSize() const { return m_strMediaSize; }

    // The open-file dialog of "Open Disc Image..." (tests answer it): returns
    // the chosen path, or an empty string when cancelled.
    using OpenFileHook = std::function<QString(QWidget* parent, const QString& filter)>;
    static void SetOpenFileHook(OpenFileHook hook);

public slots:
    // The machine reported a device change.
    void RefreshDriveLists();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void Build();
    void Relayout();
    void SizeColumns();
    QRect FrameRect() const;

    CZOKRAApp& m_app;
    AppState& m_state;
    // The list this page put in the application object.
    std::weak_ptr<OpticalDriveList> m_builtList;
    // Images dropped by the last refresh, with the reason each gave.
    std::vector<std::pair<std::string, std::string>> m_droppedImages;
    uint8_t m_nMediaCount = 0;
    std::string m_strMediaSize;
    QLabel* m_heading = nullptr;         // 1047
    CXColorListCtrl* m_list = nullptr;   // 1040
    QLabel* m_noMedia = nullptr;         // shown in the list's place without media
    QPushButton* m_openImage = nullptr;  // "Open Disc Image..."
};

}  // namespace morvane
