#pragma once
// The preview screens' tests: a FAT16 image made at test time from a folder
// of files (mkfs.vfat + mcopy), scanned in-process, the found files looked up
// by name, and grabs of what the pane shows.
#include <QCoreApplication>
#include <QEvent>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../save/SaveTestSupport.h"
#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "gui/preview/PreviewPane.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {

// An 8 MiB FAT16 image labelled `label` holding the files `names` of the
// folder `files` in its root and the empty folders `dirs`; "" when it was
// made, else why not.
inline std::string MakeFatImage(const std::filesystem::path& image, const std::string& label,
                                const std::filesystem::path& files, const std::vector<std::string>& names,
                                const std::vector<std::string>& dirs = {}) {
    int status = 0;
    RunCommand("mkfs.vfat -C -F 16 -n " + label + " " + ShellQuote(image.string()) + " 16384 >/dev/null 2>&1", &status);
    if (status != 0) return "mkfs.vfat failed";
    for (const std::string& name : names) {
        RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + ShellQuote(image.string()) + " " +
                       ShellQuote((files / name).string()) + " ::" + name,
                   &status);
        if (status != 0) return "mcopy failed for " + name;
    }
    for (const std::string& dir : dirs) {
        RunCommand("MTOOLS_SKIP_CHECK=1 mmd -i " + ShellQuote(image.string()) + " ::" + dir, &status);
        if (status != 0) return "mmd failed for " + dir;
    }
    return {};
}

// The found file of a name (kNoFound, and a test failure, when none has it).
inline FoundHandle FoundFileNamed(AppState& app, std::u16string_view name) {
    FoundList& list = FoundListOf(app);
    for (FoundHandle h = 1; h <= list.Count(); ++h)
        if ((list.Record(h).attr & FOUND_ATTR_FILE) && list.Name(h) == name) return h;
    ADD_FAILURE() << QString::fromStdU16String(std::u16string(name)).toStdString() << " was not found";
    return kNoFound;
}

// Ends a test's scan: the drive list freed, the attached images let go.
inline void EndPreviewScan(AppState& app) {
    FreeDriveList(app);
    ::unsetenv("MORVANE_ATTACH_IMAGES");
}

// Saves the grab of w as screens-<name>.png in the grab folder.
inline void SaveScreenGrab(QWidget* w, const std::string& name) {
    const std::filesystem::path file = GrabDir() / ("screens-" + name + ".png");
    EXPECT_TRUE(w->grab().save(QString::fromStdString(file.string()))) << file;
}

// A test over a volume made once per test program by Make (a Volume has
// the image and, when it could not be made, a failure text), scanned into
// app before each test, with a pane over the results.
template <typename Volume, Volume (*Make)(const std::filesystem::path&)>
class PreviewVolumeTest : public ::testing::Test {
protected:
    static Volume& Made() {
        static TempDir dir;
        static Volume volume = Make(dir.path());
        return volume;
    }

    // Scans the made volume and shows a pane of that size over the results
    // (a fatal test failure when the volume or the scan failed).
    void OpenPane(int width, int height) {
        const Volume& v = Made();
        ASSERT_TRUE(v.failure.empty()) << v.failure;
        ASSERT_TRUE(ScanFixture(app, v.image, SCAN_QUICK)) << "the scan of the made volume found nothing";
        pane = std::make_unique<CPreviewPane>(app);
        pane->resize(width, height);
        pane->show();
    }

    // The pane and the scan ended, the viewers' deferred deletions done.
    void ClosePane() {
        pane.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EndPreviewScan(app);
    }

    FoundHandle File(std::u16string_view name) { return FoundFileNamed(app, name); }

    AppState app;
    std::unique_ptr<CPreviewPane> pane;
};

}  // namespace morvane::test
