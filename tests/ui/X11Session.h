#pragma once
// A private X server (Xvfb, no window manager) and a second run of the test
// program that shows windows on it, for the tests that must see what a real
// X server draws (window stacking, shapes, where a dialog lies over another
// window). The screen is read from Xvfb's own framebuffer (-fbdir), not
// through xwd.
//
// The helper is a DISABLED_ test of the same program, started on the xcb
// platform with DISPLAY pointing at the private server and an environment
// variable naming a folder the two runs share (ready files, grabs).
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "XwdImage.h"

namespace morvane::uitest {

// Lets events run for ms milliseconds.
void Pump(int ms);
// Waits until every window is exposed on the server (at most ms).
bool WaitExposed(const std::vector<QWidget*>& windows, int ms);

// The program's path on PATH, or "".
std::string FindOnPath(const std::string& name);
// A text file's end (the last `limit` characters).
std::string ReadText(const std::filesystem::path& path, size_t limit = 4000);

// Ends a process this test started: TERM, then KILL after 5 s.
void StopProcess(pid_t pid);

// A private Xvfb of width x height on the first free display, its
// framebuffer in dir.
class Xvfb {
public:
    Xvfb(const std::string& program, const std::filesystem::path& dir, int width, int height);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool Running() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    std::string Display() const { return ":" + std::to_string(m_display); }
    XwdResult Screen() const { return ReadXwdFile(m_fb.string()); }

private:
    pid_t m_pid = -1;
    int m_display = -1;
    std::filesystem::path m_fb;
    std::string m_error;
};

// This test program again, running only the test named helperTest (with
// --gtest_also_run_disabled_tests) on display, with dirVar=dir.
class Helper {
public:
    Helper(const std::string& display, const std::filesystem::path& dir, const std::string& helperTest,
           const std::string& dirVar);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Waits for the file ready; false (with the helper's log) when the helper
    // ended or took longer than ms.
    bool WaitReady(const std::filesystem::path& ready, std::string& why, int ms = 30000);

private:
    pid_t m_pid = -1;
    std::filesystem::path m_log;
};

// The helper's side: the shared folder from dirVar when this run is the
// helper on the xcb platform, else "" (the test then skips itself).
std::filesystem::path HelperFolder(const std::string& dirVar);

// Writes a file whole under its final name (a ready file the other run
// polls for never shows half written).
void WriteFileAtOnce(const std::filesystem::path& path, const std::string& text);

// Pixels of picture placed at `at` on the screen that differ from it
// (alpha ignored), over the part of picture inside `area` (picture
// coordinates; the whole picture when empty).
struct ScreenDiff {
    int checked = 0;
    int wrong = 0;
    QPoint first;
    QRgb want = 0;
    QRgb got = 0;
    std::string Text() const;
};
ScreenDiff CompareWithScreen(const QImage& screen, const QImage& picture, QPoint at, QRect area = {});

}  // namespace morvane::uitest
