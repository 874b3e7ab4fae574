#pragma once
// CMediaViewer: plays a found audio or video file in the preview pane. The
// file's first bytes (1 MiB of audio, 3 MiB of video) are copied as a sample
// into a fresh folder inside PreviewTempFolder() and played from there with
// QMediaPlayer; video is drawn in a QVideoWidget over the movie's rectangle
// in the view (MediaDestRect), audio gets a status line and a Play/Stop
// button. The player loads the sample in the background while the window
// goes on; a sample that it cannot load is given up (loadFailed: the pane
// then shows the file in hex). The sample and its folder go when the
// preview closes or the load fails.
#include <QFrame>
#include <QMediaPlayer>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "preview/PreviewFile.h"

class QAudioOutput;
class QLabel;
class QPushButton;
class QTimer;
class QVideoWidget;

namespace morvane {

struct AppState;

// The media kinds the viewer plays.
struct MediaKind {
    bool video = false;
    uint64_t sampleSize = 0;        // bytes of the file copied into the sample
    std::u16string_view extension;  // the sample's extension, with the dot, lower case
};
inline constexpr uint64_t kVideoSampleSize = 3145728;  // 3 MiB
inline constexpr uint64_t kAudioSampleSize = 1048576;  // 1 MiB

// The kind of an extension (without the dot, any case): video for avi asf
// wmv mpg mpeg, audio for mp3 wav au wma midi mid rmi; nullopt for others.
std::optional<MediaKind> MediaKindOf(std::u16string_view extension);

// Where a movie of sourceWidth x sourceHeight is drawn in a view of
// viewWidth x viewHeight: at natural size, centred, when it fits inside;
// else as large as the view allows with its aspect kept, centred on the
// other axis. Halves are truncated.
struct MediaRect {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const MediaRect&) const = default;
};
MediaRect MediaDestRect(int viewWidth, int viewHeight, int sourceWidth, int sourceHeight);

// Copies the file's first min(size, sampleSize) bytes into target in
// 1024-byte reads; a failed read ends the copy. The bytes written, nullopt
// when target cannot be written.
std::optional<uint64_t> CopyMediaSample(const PreviewFileInfo& info, uint64_t sampleSize,
                                        const std::filesystem::path& target);

// Whether a Qt multimedia backend plugin is there to load (the one that
// QT_MEDIA_BACKEND names, else any). Qt ends the program when a player is
// made without one, so no player is made then.
bool MediaBackendPresent();

class CMediaViewer : public QFrame {
    Q_OBJECT
public:
    explicit CMediaViewer(AppState& app, QWidget* parent = nullptr);
    ~CMediaViewer() override;

    // Copies the sample of the file and starts loading it, to play it once
    // loaded; false (the sample deleted) for an extension outside the kinds,
    // data kept inside a file record, a sample that cannot be written, no
    // multimedia backend, or media the player refuses at once. Media that
    // the player cannot load, or not within loadTimeoutMs, end in
    // loadFailed() (the sample deleted first).
    bool ShowFile(const PreviewFileInfo& info, const std::u16string& name, const std::u16string& extension,
                  int loadTimeoutMs = 3000);
    // Stops the player and deletes the sample and its folder.
    void Close();

    QMediaPlayer* Player() const { return m_player; }
    QVideoWidget* Video() const { return m_video; }
    QLabel* Status() const { return m_status; }
    QPushButton* PlayButton() const { return m_play; }
    const std::filesystem::path& SamplePath() const { return m_samplePath; }
    // Where the movie is drawn in the view (empty before its size is known).
    MediaRect MovieRect() const { return m_movieRect; }
    // Whether the player has loaded the sample (and plays it).
    bool Loaded() const { return m_loaded; }

signals:
    void loadFailed();

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    bool OpenMedia(const PreviewFileInfo& info, const MediaKind& kind, int loadTimeoutMs);
    void PlaceMovie();
    void OnPlayClicked();
    void UpdateButton();
    void DeleteSample();
    void OnMediaStatus(QMediaPlayer::MediaStatus status);
    void OnLoaded();
    void OnLoadFailed();

    AppState& m_app;
    QMediaPlayer* m_player = nullptr;
    QAudioOutput* m_audio = nullptr;
    QVideoWidget* m_video = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_play = nullptr;
    std::u16string m_name;
    std::filesystem::path m_sampleFolder;
    std::filesystem::path m_samplePath;
    MediaRect m_movieRect;
    QTimer* m_loadTimer = nullptr;
    bool m_opening = false;  // inside OpenMedia: a failure is its result, not a signal
    bool m_loaded = false;
    bool m_failed = false;
};

}  // namespace morvane
