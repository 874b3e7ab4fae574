#pragma once
// The application object's window side: owns the QApplication and the core
// state (AppState) that every worker receives by reference, and the shared
// fonts and brushes every screen paints with.

#include <QApplication>
#include <QBrush>
#include <QFont>

#include <filesystem>
#include <memory>

#include "app/AppState.h"

namespace morvane {

class Settings;

class CZOKRAApp {
public:
    CZOKRAApp(int& argc, char** argv);
    ~CZOKRAApp();  // frees the drive list and flushes the log
    CZOKRAApp(const CZOKRAApp&) = delete;
    CZOKRAApp& operator=(const CZOKRAApp&) = delete;

    // The one application object of the process (null before and after).
    static CZOKRAApp* Instance();

    QApplication& Application() { return m_qapp; }
    AppState& State() { return m_state; }

    // Start-up up to the main window: fonts and brushes, the core start-up
    // (settings, install folder, log header, icon keys), the drive list built
    // on a worker while events keep flowing, then the run log. The caller
    // shows the main window afterwards.
    void InitInstance(std::shared_ptr<Settings> settings = {}, const std::filesystem::path& resourceFolder = {});

    // Rebuilds the drive list on a worker thread; the GUI thread keeps
    // handling its events meanwhile. Returns 1.
    int RefreshDriveList();

    // Shared fonts: Liberation Sans, metric-compatible with Arial, which the
    // dialog layouts are measured in. Heights are pixel cell heights.
    QFont m_fontBold14, m_fontItalic16, m_fontBold16, m_fontNormal16, m_fontLink14, m_fontBold20, m_fontBold22,
        m_fontBold32;
    QBrush m_brushDialog, m_brushHeader, m_brushPanel, m_brushLight, m_brushDark, m_brushWhite;
    int m_nLogPixels = 96;  // Qt scales for the screen itself

private:
    void CreateFontsAndBrushes();

    QApplication m_qapp;
    AppState m_state;
};

// Lets the calling thread's waiting events run (GUI thread only).
int PumpMessages();

}  // namespace morvane
