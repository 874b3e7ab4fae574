#pragma once
// What the E-mail Recovery page hands to the two recovery screens, and the
// screens' entry points. The page records the chosen file here, runs the
// PST analysis (for a PST) and then asks the screen navigator to run the
// PST screen or the Outlook Express screen in place of the start screen.
// A screen's Back ends it (the navigator then shows a new start screen);
// its Close ends the program (CScreenNavigator::Quit()).
#include <filesystem>
#include <string>
#include <vector>

#include "pst/PstRecoveryState.h"

namespace morvane {

class CZOKRAApp;

// A DBX file chosen on the page: the name shown (base name + ".dbx") and
// the file's path.
struct Filedetails {
    std::string strFileName;
    std::filesystem::path strPath;
};

struct EmailSession {
    // The PST road: m_strPstSource, the analysis' index and kind, the log.
    pst::PstRecoveryState pst;
    std::string m_strPstBaseName;                // source name without ".pst"
    std::filesystem::path m_strPstOutputPath;    // "<dir>/Recovered <base>.pst"
    std::filesystem::path m_strPstOutputFolder;  // chosen by the save dialog
    // The DBX road: the files chosen (one per choice, as the page makes it).
    std::vector<Filedetails> m_arrDbxFiles;
    // The screens' working folder: a private folder of this user (mode 0700)
    // made by the page before a screen runs ("vornDelTemp" for PST,
    // "VornOETemp" for DBX, inside a per-run mkdtemp folder); when a screen
    // ends it is deleted with that folder (ReleaseEmailWorkFolder).
    std::filesystem::path m_strEmailTempFolder;
};

// The program's session (one per process).
EmailSession& CurrentEmailSession();

// The PST recovery screen over an analysed session (pst.m_nPstKind set, its
// index filled). Returns when the screen has ended.
int RunPstRecoveryScreen(CZOKRAApp& app, EmailSession& session);

// The Outlook Express recovery screen over session.m_arrDbxFiles. Returns
// when the screen has ended.
int RunOutlookExpressScreen(CZOKRAApp& app, EmailSession& session);

// Registers the e-mail page's hand-overs with the task routing (called once
// from the program's screen registration).
void RegisterEmailScreens();

}  // namespace morvane
