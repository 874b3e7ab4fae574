/*
 * Plays the beginning of a found file from a temporary copy. ShowFile has OpenMedia write the
 * sample and hand it to a QMediaPlayer, which loads it in the background. Player signals and a
 * timer then lead to OnLoaded or OnLoadFailed, and whichever comes first settles m_loaded or
 * m_failed and turns later ones away. A failure while ShowFile still runs becomes its false
 * result, a later one closes the viewer and emits loadFailed. Close stops the player before the
 * sample is deleted, and the registered pane callback, ShowFile and the destructor all rely on it.
 */
#include "gui/preview/MediaViewer.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoSink>
#include <QVideoWidget>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/AppState.h"
#include "gui/preview/PreviewPane.h"
#include "gui/preview/PreviewViewers.h"
#include "preview/PreviewClass.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

// The video flag chooses both the size of the sample and the controls that OpenMedia builds.
struct MediaKindRow {
    std::u16string_view extension;  // with the dot, as the sample is named
    bool video;
};

constexpr std::array<MediaKindRow, 12> kMediaKinds{{
    {u".avi", true},
    {u".asf", true},
    {u".wmv", true},
    {u".mpg", true},
    {u".mpeg", true},
    {u".mp3", false},
    {u".wav", false},
    {u".au", false},
    {u".wma", false},
    {u".midi", false},
    {u".mid", false},
    {u".rmi", false},
}};

// Folds ASCII letters only, independent of the locale, which is enough for the extensions in the
// table.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Writes all of count bytes; false on an error.
bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        // write may take only part of the bytes, so the loop goes on from where it stopped. An
        // interrupted call is repeated with nothing advanced, and a result of 0 counts as an error
        // because it would otherwise loop forever.
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Expects the extension without its dot, in any case: "MP3" matches ".mp3" and gets the audio
// sample size. An empty extension matches no row.
std::optional<MediaKind> MediaKindOf(std::u16string_view extension) {
    for (const MediaKindRow& row : kMediaKinds) {
        if (!SameNoCase(extension, row.extension.substr(1))) continue;
        return MediaKind{row.video, row.video ? kVideoSampleSize : kAudioSampleSize, row.extension};
    }
    return std::nullopt;
}

MediaRect MediaDestRect(int viewWidth, int viewHeight, int sourceWidth, int sourceHeight) {
    const int w = std::max(viewWidth, 0), h = std::max(viewHeight, 0);
    // A movie of no size yet fills the view.
    if (sourceWidth <= 0 || sourceHeight <= 0 || w == 0 || h == 0) return {0, 0, w, h};
    // A movie smaller than the view both ways keeps its size and is centred: 320x240 in 400x300
    // lands at (40, 30).
    if (sourceWidth < w && sourceHeight < h)
        return {(w - sourceWidth) / 2, (h - sourceHeight) / 2, sourceWidth, sourceHeight};
    const float viewRatio = static_cast<float>(h) / static_cast<float>(w);
    const float movieRatio = static_cast<float>(sourceHeight) / static_cast<float>(sourceWidth);
    // The movie is relatively taller than the view, so the height limits it: 1080x1920 in 400x300
    // gives a width of 300 / 1.78, cut to 168, with 116 pixels to its left. The clamp keeps float
    // rounding from going past the view.
    if (viewRatio < movieRatio) {
        const int width = std::clamp(static_cast<int>(static_cast<float>(h) / movieRatio), 0, w);
        return {(w - width) / 2, 0, width, h};
    }
    // Here the width limits it: 1920x1080 in 400x300 becomes 400x225, 37 pixels from the top.
    const int height = std::clamp(
        static_cast<int>(static_cast<float>(w) * static_cast<float>(sourceHeight) / static_cast<float>(sourceWidth)), 0,
        h);
    return {0, (h - height) / 2, w, height};
}

std::optional<uint64_t> CopyMediaSample(const PreviewFileInfo& info, uint64_t sampleSize,
                                        const std::filesystem::path& target) {
    // O_EXCL makes the call fail if the name already exists, so an existing file is never
    // overwritten. Mode 0600 leaves the recovered data readable by its owner only.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    const uint64_t end = std::min(info.llSize, sampleSize);
    uint64_t written = 0;
    bool ok = true;
    std::array<uint8_t, 1024> block{};
    while (written < end) {
        // The last block is cut to what remains: 2500 bytes go out as 1024, 1024 and 452.
        const auto n = static_cast<size_t>(std::min<uint64_t>(block.size(), end - written));
        // A failed read ends the copy but is no failure: the blocks before it stay, and their
        // count is returned. Failed writes give nullopt and leave the partial file for the caller
        // to delete.
        if (!ReadRecoveredFileBytes(info, written, block.data(), n)) break;
        if (!WriteAll(fd, block.data(), n)) {
            ok = false;
            break;
        }
        written += n;
    }
    // Some write errors are reported only on closing, so a failed close spoils the copy too.
    if (::close(fd) != 0) ok = false;
    if (!ok) return std::nullopt;
    return written;
}

bool MediaBackendPresent() {
    // The plugin folders are searched once, and the answer holds for the rest of the process. If
    // QT_MEDIA_BACKEND is set, only a plugin whose file name contains its value counts.
    static const bool present = [] {
        const QString wanted = qEnvironmentVariable("QT_MEDIA_BACKEND");
        for (const QString& path : QCoreApplication::libraryPaths()) {
            const QDir plugins(path + QStringLiteral("/multimedia"));
            for (const QString& file : plugins.entryList({QStringLiteral("*mediaplugin*")}, QDir::Files))
                if (wanted.isEmpty() || file.contains(wanted)) return true;
        }
        return false;
    }();
    return present;
}

CMediaViewer::CMediaViewer(AppState& app, QWidget* parent) : QFrame(parent), m_app(app) {
    setObjectName(QStringLiteral("8996"));
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
}

CMediaViewer::~CMediaViewer() { Close(); }

bool CMediaViewer::ShowFile(const PreviewFileInfo& info, const std::u16string& name, const std::u16string& extension,
                            int loadTimeoutMs) {
    Close();
    m_loaded = m_failed = false;
    m_name = name;
    const std::optional<MediaKind> kind = MediaKindOf(extension);
    // Data kept inside a file record is not played.
    if (!kind || info.nInlineData != 0 || !info.source) return false;
    if (OpenMedia(info, *kind, loadTimeoutMs)) return true;
    // OpenMedia can fail with the sample already on disk; this removes it.
    Close();
    return false;
}

bool CMediaViewer::OpenMedia(const PreviewFileInfo& info, const MediaKind& kind, int loadTimeoutMs) {
    // The sample goes into a folder of its own, so that nothing else can
    // stand in its place.
    const std::filesystem::path temp = PreviewTempFolder();
    if (temp.empty()) return false;
    std::string pattern = (temp / "media-XXXXXX").string();
    // mkdtemp writes the final name into pattern. m_sampleFolder is set only after it succeeds,
    // because DeleteSample removes that folder with everything in it.
    if (!::mkdtemp(pattern.data())) return false;
    m_sampleFolder = pattern;
    // The path is stored before the copy starts, so that Close also finds a sample that was only
    // partly written. The extension comes from the table: a file ending in "MP3" becomes
    // Sample.mp3.
    m_samplePath = m_sampleFolder /
                   ("Sample" + QString::fromStdU16String(std::u16string(kind.extension)).toStdString());
    if (!CopyMediaSample(info, kind.sampleSize, m_samplePath)) return false;

    if (!MediaBackendPresent()) return false;
    m_player = new QMediaPlayer(this);
    if (!m_player->isAvailable()) return false;
    m_audio = new QAudioOutput(this);
    m_player->setAudioOutput(m_audio);
    if (kind.video) {
        // The movie is placed by hand (PlaceMovie), not by the layout.
        m_video = new QVideoWidget(this);
        m_video->setAspectRatioMode(Qt::KeepAspectRatio);
        m_player->setVideoOutput(m_video);
        // Queued: the sink signals while it holds the lock that videoSize() takes.
        connect(m_video->videoSink(), &QVideoSink::videoSizeChanged, this, &CMediaViewer::PlaceMovie,
                Qt::QueuedConnection);
        PlaceMovie();
    } else {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(10, 10, 10, 10);
        m_status = new QLabel(QString::fromStdU16String(m_name), this);
        m_status->setObjectName(QStringLiteral("8996.status"));
        // Starts out as the stop button, since OnLoaded plays the sample without a click.
        m_play = new QPushButton(PreviewText(IDS_MEDIA_STOP), this);
        m_play->setObjectName(QStringLiteral("8996.play"));
        m_play->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        layout->addWidget(m_status);
        layout->addWidget(m_play);
        layout->addStretch(1);
        connect(m_play, &QPushButton::clicked, this, &CMediaViewer::OnPlayClicked);
        connect(m_player, &QMediaPlayer::playbackStateChanged, this, &CMediaViewer::UpdateButton);
    }

    // Loading runs in the background; OnMediaStatus plays the sample once it
    // is loaded, the timer gives up on a load that takes too long.
    m_loadTimer = new QTimer(this);
    m_loadTimer->setSingleShot(true);
    connect(m_loadTimer, &QTimer::timeout, this, &CMediaViewer::OnLoadFailed);
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, &CMediaViewer::OnMediaStatus);
    connect(m_player, &QMediaPlayer::errorOccurred, this, &CMediaViewer::OnLoadFailed);
    // setSource may report a failure before it returns. With this flag set OnLoadFailed only
    // records it, and no loadFailed is queued on top of the false result.
    m_opening = true;
    m_player->setSource(QUrl::fromLocalFile(QString::fromStdString(m_samplePath.string())));
    m_opening = false;
    if (m_failed || m_player->error() != QMediaPlayer::NoError) return false;
    // The load may already have finished inside setSource; the timer is for one still pending.
    if (!m_loaded) m_loadTimer->start(loadTimeoutMs);
    return true;
}

namespace {

// The later states count as well, in case the player has moved past LoadedMedia when it reports.
bool IsLoaded(QMediaPlayer::MediaStatus s) {
    return s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferingMedia || s == QMediaPlayer::BufferedMedia ||
           s == QMediaPlayer::EndOfMedia;
}

}  // namespace

void CMediaViewer::OnMediaStatus(QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::InvalidMedia) OnLoadFailed();
    else if (IsLoaded(status)) OnLoaded();
}

void CMediaViewer::OnLoaded() {
    // Only the first loaded state starts playback. Without this check a status reported again
    // later would restart a sample the user had stopped.
    if (m_loaded || m_failed || !m_player) return;
    m_loaded = true;
    if (m_loadTimer) m_loadTimer->stop();
    m_player->play();
    UpdateButton();
}

// Reached from the timer, from player errors and from InvalidMedia. One bad file can cause several
// of these, and m_failed lets only the first through.
void CMediaViewer::OnLoadFailed() {
    // Errors once the sample plays are the player's to show.
    if (m_loaded || m_failed) return;
    m_failed = true;
    if (m_loadTimer) m_loadTimer->stop();
    if (m_opening) return;  // ShowFile answers false
    // Not from inside the player's own signal: the player is stopped and the
    // sample deleted once control is back in the event loop.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The viewer is the context object of this queued call, so Qt drops the call if the
            // viewer is destroyed first.
            Close();
            emit loadFailed();
        },
        Qt::QueuedConnection);
}

void CMediaViewer::Close() {
    if (m_loadTimer) m_loadTimer->stop();
    if (m_player) {
        m_player->stop();
        // An empty source makes the player let go of the sample before the file is deleted.
        m_player->setSource(QUrl());
    }
    DeleteSample();
}

// Clearing both paths makes a repeated call do nothing, which matters because Close can run
// several times for one file. The error_code forms report file system errors without throwing, as
// the destructor also comes through here.
void CMediaViewer::DeleteSample() {
    if (!m_samplePath.empty()) {
        std::error_code ec;
        if (std::filesystem::exists(m_samplePath, ec)) DeletePreviewCopy(m_app, m_samplePath.string());
        m_samplePath.clear();
    }
    if (!m_sampleFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_sampleFolder, ec);
        m_sampleFolder.clear();
    }
}

void CMediaViewer::resizeEvent(QResizeEvent* e) {
    QFrame::resizeEvent(e);
    PlaceMovie();
}

// Runs on each resize and whenever the sink reports a new video size. Until that size is known the
// video widget fills the contents area while m_movieRect stays empty. MediaDestRect counts from
// the corner of the contents area, so its offset inside the frame is added at the end.
void CMediaViewer::PlaceMovie() {
    if (!m_video) return;
    const QRect view = contentsRect();
    const QSize movie = m_video->videoSink() ? m_video->videoSink()->videoSize() : QSize();
    m_movieRect = movie.isValid() && !movie.isEmpty()
                      ? MediaDestRect(view.width(), view.height(), movie.width(), movie.height())
                      : MediaRect{};
    const MediaRect r = movie.isValid() && !movie.isEmpty() ? m_movieRect
                                                            : MediaRect{0, 0, view.width(), view.height()};
    m_video->setGeometry(view.left() + r.left, view.top() + r.top, r.width, r.height);
}

void CMediaViewer::OnPlayClicked() {
    if (!m_player) return;
    if (m_player->playbackState() == QMediaPlayer::PlayingState) m_player->stop();
    else m_player->play();
    UpdateButton();
}

// Follows the player's own state, so the button also turns back to play when a sample ends by
// itself.
void CMediaViewer::UpdateButton() {
    if (!m_play || !m_player) return;
    m_play->setText(
        PreviewText(m_player->playbackState() == QMediaPlayer::PlayingState ? IDS_MEDIA_STOP : IDS_MEDIA_PLAY));
}

void RegisterMediaViewer() {
    RegisterPreviewViewer(PREVIEW_MEDIA, [](CPreviewPane& pane, const PreviewRequest& request) {
        auto* viewer = new CMediaViewer(request.app, pane.ViewerHost());
        if (QLayout* layout = pane.ViewerHost()->layout()) layout->addWidget(viewer);
        pane.ShowViewerHost();
        const PreviewFileInfo info = MakePreviewFileInfo(PreviewResultsOf(request.app), request.item, false);
        if (!viewer->ShowFile(info, request.name, request.extension)) {
            // Deleting the viewer also takes it out of the host's layout.
            delete viewer;
            return false;
        }
        // The closer outlives this function and may run after the viewer has been destroyed; the
        // QPointer is null by then.
        QPointer<CMediaViewer> shown(viewer);
        pane.SetViewerCloser([shown] {
            if (shown) shown->Close();
        });
        // A load that fails later: the file goes to hex, unless the preview was closed meanwhile.
        QPointer<CPreviewPane> in(&pane);
        const unsigned serial = pane.PreviewSerial();
        QObject::connect(viewer, &CMediaViewer::loadFailed, &pane, [in, serial] {
            if (in) in->ViewerFailed(serial);
        });
        return true;
    });
}

}  // namespace morvane
