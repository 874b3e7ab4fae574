#pragma once
// The saving thread's other prompts and the sink through which the thread
// reaches every prompt:
//   CAbortSaving "Abort saving" (template 1059): the user stopped while a
//     file is half written.
//   CInfoDlg "Read Error" (template 273): a sector of the file being saved
//     cannot be read.
//   SaveQuestionSink: IQuestionSink (and IFileExistQuestion) for the saving
//     thread. A question from the worker is shown on the GUI thread while
//     the worker waits; the GUI thread never waits for the worker. Cancel()
//     answers every waiting and later question with Esc, so a closing
//     dialog can join its worker.
#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "gui/ui/GradientDialog.h"
#include "save/FileExistQuestion.h"
#include "scan/ScanInterfaces.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;

namespace morvane {

class CDragTitle;

class CAbortSaving : public CGradientDialog {
    Q_OBJECT
public:
    // result receives ABORT_CONTINUE_SAVING, ABORT_SAVE_FILE or ABORT_IMMEDIATELY.
    CAbortSaving(const std::string& fileName, int& result, QWidget* parent = nullptr);
    void OnButton(int id);

    QLabel* m_text = nullptr;      // 1060
    QGroupBox* m_group = nullptr;  // 1036

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    int& m_result;
};

class CInfoDlg : public CGradientDialog {
    Q_OBJECT
public:
    // action receives a READERR_* code; forAll the check state of 1322.
    CInfoDlg(uint8_t& action, const std::string& message, uint8_t& forAll, QWidget* parent = nullptr);
    void OnButton(int id);

    QLabel* m_text = nullptr;         // 1323
    QCheckBox* m_checkAll = nullptr;  // 1322
    QGroupBox* m_group = nullptr;     // 1324

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    uint8_t& m_action;
    uint8_t& m_forAll;
};

class SaveQuestionSink : public QObject, public IQuestionSink, public IFileExistQuestion {
    Q_OBJECT
public:
    explicit SaveQuestionSink(QWidget* owner);
    ~SaveQuestionSink() override;

    int Ask(const std::string& text, int picture, int style) override;
    int AskFileExists(const std::string& name, uint64_t existingSize, uint64_t currentSize, const std::string& proposal,
                      std::string& newName) override;
    void Cancel();

    // Destination kind and the folder the worker writes to (read while the
    // worker waits for the answer), for the free-name proposal.
    uint8_t m_nDestKind = 0;
    std::function<std::string()> m_currentFolder;
    // The name typed after the last Rename answer of Ask(197).
    std::string LastRenameName() const;

private:
    int RunOnGui(std::function<int()> question);
    int FileExistOnGui(const std::string& name, uint64_t existingSize, uint64_t currentSize, std::string& newName,
                       const std::string* proposal);

    struct Pending {
        bool done = false;
        int result = IDCANCEL;
    };
    QWidget* m_owner;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bCancelled = false;
    std::string m_lastRename;
};

// Splits the text the saving thread asks "File Already Exists" with (the
// name, a blank line, strings 416/417 with both sizes).
bool ParseFileExistsText(const std::string& text, std::string& name, uint64_t& existingSize, uint64_t& currentSize);

}  // namespace morvane
