#pragma once
// CEmailRecovery: the "Email Recovery" page of the start screen (template
// 133). The user picks the mail client (Microsoft Outlook: a PST file;
// Outlook Express: a DBX file), names the file with "Select PST..." /
// "Select DBX..." or finds it with "Find PST..." / "Find DBX..." (the
// search dialog CFindDBXPST), and presses Start Recovery.
//
// Start Recovery makes a private working folder (mode 0700) and, for a PST,
// runs the analysis dialog over the page; once the file is analysed (or at
// once for a DBX file) it asks the screen navigator for the PST or the
// Outlook Express recovery screen and closes the start screen. What the
// screens need is left in the e-mail session (EmailScreens.h).
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace morvane {

class CZOKRAApp;
class CFindDBXPST;
struct EmailSession;

namespace pst {
struct PstRecoveryState;
}

// Control ids of the page.
enum : int {
    IDC_EMAIL_TITLE = 1366,
    IDC_EMAIL_CLIENT_GROUP = 1367,
    IDC_EMAIL_OUTLOOK = 1364,
    IDC_EMAIL_OUTLOOK_EXPRESS = 1365,
    IDC_EMAIL_PROMPT = 1368,
    IDC_EMAIL_PATH = 1363,
    IDC_EMAIL_SELECT = 1059,
    IDC_EMAIL_FIND = 1067,
    IDC_EMAIL_HINT = 1369,
    IDC_EMAIL_START = 1131,
};

class CEmailRecovery : public QWidget {
    Q_OBJECT
public:
    CEmailRecovery(CZOKRAApp& app, EmailSession& session, QWidget* parent = nullptr);

    void OnInitDialog();
    void OnMicrosoftOutlook();
    void OnOutlookExpress();
    void OnSelectFile();
    void OnFindFile();
    void OnStartRecovery();

    // The chosen path as a PST / a DBX (or MBX) file: the extension is
    // checked without regard to letter case; an accepted file fills the
    // session and enables Start Recovery. False (nothing else changed) for
    // another extension. A PST path is the analysis' source even then.
    bool AcceptPstFile(const QString& path);
    bool AcceptDbxFile(const QString& path);

    // The folder the DBX open-file dialog starts in: the Outlook Express
    // store root of the default identity, else the Windows Mail store root
    // (only when the Identities key exists), when it names an existing
    // folder; otherwise the home folder.
    QString DbxStartFolder() const;

    // ---- what tests and other parts replace ----------------------------
    // The open-file dialog: parent, filter ("PST Files (*.PST *.pst)"),
    // start folder; returns the chosen path or an empty string.
    using ChooseFileHook = std::function<QString(QWidget* parent, const QString& filter, const QString& startFolder)>;
    static void SetChooseFileHook(ChooseFileHook hook);
    // Runs the search dialog; returns its result (by default DoModal()).
    using FindDialogHook = std::function<int(CFindDBXPST& dialog)>;
    static void SetFindDialogHook(FindDialogHook hook);
    // Runs the PST analysis over state.m_strPstSource; IDOK when the file
    // can be listed (by default the analysis dialog CAnalyzePST).
    using AnalyzeHook = std::function<int(pst::PstRecoveryState& state, QWidget* parent, QWidget* panel)>;
    static void SetAnalyzeHook(AnalyzeHook hook);
    // Whether an Outlook Express window is open (there is none on this
    // system: false by default).
    using OutlookExpressOpenHook = std::function<bool()>;
    static void SetOutlookExpressOpenHook(OutlookExpressOpenHook hook);

    uint8_t m_bPstMode = 1;  // 1 Microsoft Outlook (PST), 0 Outlook Express (DBX)
    QString m_strPstFilePath;
    QString m_strDbxFilePath;

    QRadioButton* OutlookRadio() const { return m_radioPst; }
    QRadioButton* OutlookExpressRadio() const { return m_radioDbx; }
    QLineEdit* PathEdit() const { return m_path; }
    QLabel* Prompt() const { return m_prompt; }
    QLabel* Hint() const { return m_hint; }
    QPushButton* SelectButton() const { return m_select; }
    QPushButton* FindButton() const { return m_find; }
    QPushButton* StartButton() const { return m_start; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void Build();
    void ShowMode();
    // The private working folder with leaf inside it; reused while it exists.
    std::filesystem::path MakeWorkingFolder(const char* leaf);
    // Hands over to the next screen and closes the start screen.
    void HandOver(bool pst);

    CZOKRAApp& m_app;
    EmailSession& m_session;
    QLabel* m_title = nullptr;
    QGroupBox* m_group = nullptr;
    QRadioButton* m_radioPst = nullptr;
    QRadioButton* m_radioDbx = nullptr;
    QButtonGroup* m_radios = nullptr;
    QLabel* m_prompt = nullptr;
    QLineEdit* m_path = nullptr;
    QPushButton* m_select = nullptr;
    QPushButton* m_find = nullptr;
    QLabel* m_hint = nullptr;
    QPushButton* m_start = nullptr;
};

}  // namespace morvane
