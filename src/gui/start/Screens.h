#pragma once
// How the screens hand over to each other, and the few calls every screen
// makes into the desktop (message boxes, file dialogs), each in one place so
// that tests can answer them.
//
// Hand-over: the start screen never runs the next screen from inside its
// own handler. It asks the navigator for the next screen and ends; the
// navigator's loop then runs that screen and, when it ends, builds a new
// start screen (unless a screen asked to quit). So the call stack never
// grows with the number of hand-overs.
#include <QString>

#include <functional>

#include "gui/ui/GradientDialog.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"

class QWidget;

namespace morvane {

class CZOKRAApp;

// A screen run by the navigator: it runs modally and returns when it ends.
using ScreenProc = std::function<void(CZOKRAApp&)>;

class CScreenNavigator {
public:
    static CScreenNavigator& Instance();

    // Runs the start screen, then whatever screen it handed over to, then a
    // new start screen, ... until the start screen is closed without a
    // hand-over or a screen called Quit(). Returns 0.
    int Run(CZOKRAApp& app);

    // The screen to run after the current one has ended (replaces an earlier
    // request that was not run yet).
    void SetNext(ScreenProc next);
    bool HasNext() const { return static_cast<bool>(m_next); }
    ScreenProc TakeNext();

    // Ends the run after the current screen (the console's Close).
    void Quit() { m_bQuit = true; }
    bool QuitRequested() const { return m_bQuit; }
    void Reset() {
        m_next = nullptr;
        m_bQuit = false;
    }

    // Builds and runs one start screen (the skinned main window); returns
    // when it has ended. Replaceable by tests.
    std::function<void(CZOKRAApp&)> m_fnRunStartScreen;

private:
    ScreenProc m_next;
    bool m_bQuit = false;
};

// ---- message boxes ----------------------------------------------------------
// Shows the program's message box (CMessageBox: picture IDB_MSG_*, style
// MSGBOX_*) and returns its answer (IDOK, IDCANCEL, IDYES, IDNO). Tests
// answer it with CMessageBox::SetAutoAnswer.
int ShowMessage(QWidget* parent, const QString& text, unsigned picture, unsigned style);
// The text of a string id as a QString.
QString StringText(unsigned id);

// ---- file and folder dialogs ------------------------------------------------
// Save-file dialog: returns the chosen path or an empty string (cancelled).
// filter is a Qt filter ("Image file (*.img *.IMG)"), defaultSuffix without dot.
using SaveFileHook = std::function<QString(QWidget* parent, const QString& filter, const QString& defaultSuffix)>;
void SetSaveFileHook(SaveFileHook hook);
QString AskSaveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                        const QString& defaultName = {});

using FolderHook = std::function<QString(QWidget* parent, const QString& title, const QString& start)>;
void SetFolderHook(FolderHook hook);
QString AskFolder(QWidget* parent, const QString& title, const QString& start);

// Opens a web address or mailto: link with the desktop; tests intercept.
using UrlHook = std::function<void(const QString& url)>;
void SetUrlHook(UrlHook hook);
void OpenExternalUrl(const QString& url);

}  // namespace morvane
