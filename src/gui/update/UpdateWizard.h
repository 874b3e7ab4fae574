#pragma once
// The update wizard CUpdatePropertySheet ("Update Wizard") with its three
// pages: welcome (CUpdateStartPage, 107), the check (CUpdateProcessPage,
// 1060) and the download (CUpdateFinalPage, 1061) that runs CUpdateThread.
// Controls carry their ids as object names; the sheet's buttons are Back
// 12323, Next 12324, Finish 12325, Cancel 2 and Help 9.
//
// The download is only saved: the wizard says where, and never starts it.
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gui/ui/GradientDialog.h"
#include "update/UpdateThread.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace morvane {

struct AppState;
class CUpdatePropertySheet;

// Wizard buttons of SetWizardButtons, and the sheet's button ids.
enum : int { PSWIZB_BACK = 1, PSWIZB_NEXT = 2, PSWIZB_FINISH = 4, PSWIZB_DISABLEDFINISH = 8 };
enum : int { ID_WIZBACK = 12323, ID_WIZNEXT = 12324, ID_WIZFINISH = 12325, ID_WIZHELP = 9 };
// Help context of the wizard.
inline constexpr int kUpdateHelpContext = 147;

// Texts the string table has no entry for (failures the wizard must not
// report as "all latest updates", and where the download was saved).
extern const char* const kTextUpdateSaved;  // %1: the saved file
extern const char* const kTextChecksumMismatch;
extern const char* const kTextNoInstalledVersion;
extern const char* const kTextUnreadableAnswer;

// The status text of the check page for a result of CheckForUpdate, and
// whether Next is enabled with it.
struct CheckOutcome {
    QString status;
    bool next = false;
    bool stopAnimation = true;
};
CheckOutcome CheckResultOutcome(int result, const std::string& newVersion);
// The message after a download (empty: none) and its picture.
struct DownloadOutcome {
    QString text;
    unsigned bitmap = 0;
};
DownloadOutcome DownloadResultOutcome(int result, const std::string& installerPath);

// Colour of line `index` of a page's top band (96 DPI: 24 lines, k = 11 +
// index; otherwise 21 lines, k = 14 + index).
QColor UpdateBandLineColour(int index, bool at96Dpi);

class CUpdatePage : public QWidget {
    Q_OBJECT
public:
    CUpdatePage(CUpdatePropertySheet& sheet, unsigned templateId, int sideBarId, int titleId, int sideTextId,
                const QString& title);

    virtual void OnSetActive() {}
    virtual void OnKillActive() {}
    // True: the sheet goes on to the next / previous page.
    virtual bool OnWizardNext() { return true; }
    virtual bool OnWizardBack() { return true; }
    // True: the wizard may close.
    virtual bool OnQueryCancel() { return true; }

protected:
    void paintEvent(QPaintEvent*) override;
    // A static control at a dialog-unit rectangle of the page.
    QLabel* AddText(int id, const QString& text, int x, int y, int cx, int cy);

    CUpdatePropertySheet& m_sheet;
};

class CUpdateStartPage : public CUpdatePage {
    Q_OBJECT
public:
    explicit CUpdateStartPage(CUpdatePropertySheet& sheet);
    void OnSetActive() override;
    bool OnWizardNext() override;
};

class CUpdateProcessPage : public CUpdatePage {
    Q_OBJECT
public:
    explicit CUpdateProcessPage(CUpdatePropertySheet& sheet);
    void OnSetActive() override;
    void OnKillActive() override;
    bool OnWizardBack() override;
    void OnTimer();  // timer 103: the check itself
    int LastResult() const { return m_nResult; }

private:
    QLabel* m_status = nullptr;           // 1202
    QProgressBar* m_animation = nullptr;  // 1201
    QTimer m_timer;                       // 103
    int m_nResult = -1;
};

class CUpdateFinalPage : public CUpdatePage, public IUpdateThreadSink {
    Q_OBJECT
public:
    explicit CUpdateFinalPage(CUpdatePropertySheet& sheet);
    ~CUpdateFinalPage() override;
    void OnSetActive() override;
    bool OnQueryCancel() override;
    void OnTimer();  // timer 105: starts the worker
    bool Ended() const { return m_bEnded; }
    int Result() const { return m_nResult; }

    // IUpdateThreadSink (worker thread): kept under a lock, shown by the poll.
    void SetItemText(int id, const std::string& text) override;
    void SetProgress(uint64_t pos, uint64_t range) override;
    void OnDownloadEnded(int result) override;

private:
    void Poll();  // GUI thread: shows what the worker reported

    QProgressBar* m_progress = nullptr;  // 1207
    QTimer m_timer;                      // 105
    QTimer m_poll;
    std::unique_ptr<CUpdateThread> m_thread;
    std::mutex m_lock;
    std::map<int, std::string> m_texts;  // changed texts not yet shown
    uint64_t m_pos = 0, m_range = 0;
    bool m_progressChanged = false;
    bool m_endedPending = false;
    int m_endedResult = 0;
    bool m_bEnded = false;
    int m_nResult = -1;
};

class CUpdatePropertySheet : public CGradientDialog {
    Q_OBJECT
public:
    explicit CUpdatePropertySheet(AppState& app, QWidget* parent = nullptr);
    ~CUpdatePropertySheet() override;

    AppState& App() { return m_app; }
    void SetWizardButtons(int flags);
    void ShowBackButton(bool show);
    int ActiveIndex() const;
    CUpdatePage* ActivePage() const;
    QPushButton* Button(int id) const;

    CUpdateStartPage* m_pStartPage = nullptr;
    CUpdateProcessPage* m_pProcessPage = nullptr;
    CUpdateFinalPage* m_pFinalPage = nullptr;

    // Help goes here (context id); default: the help page of the install
    // folder with the desktop's viewer.
    using HelpHandler = std::function<void(AppState&, int contextId)>;
    static void SetHelpHandler(HelpHandler handler);

public slots:
    void reject() override;  // Cancel, Esc: asks the active page first
    void OnBack();
    void OnNext();
    void OnFinish();
    void OnHelp();

private:
    void SetActivePage(int index);

    AppState& m_app;
    QStackedWidget* m_pages = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_finish = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_help = nullptr;
};

}  // namespace morvane
