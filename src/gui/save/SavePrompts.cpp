/*
 * Shows the questions that arise during a save and carries the answers back to the thread that
 * asked. The two dialogs write their answer through references supplied by the caller and then
 * close. SaveQuestionSink picks a dialog by the style code and runs it through RunOnGui, which
 * queues the call to the GUI thread and blocks the asking thread until an answer or a cancel
 * arrives. One mutex guards the cancel flag, the pending answers and the last new name. A cancel
 * is final, since nothing here clears the flag.
 */
#include "gui/save/SavePrompts.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include <cstdlib>
#include <filesystem>

#include "gui/save/FileExistDlg.h"
#include "gui/save/SaveDlgCommon.h"
#include "gui/ui/DialogScaler.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"

namespace morvane {

// ------------------------------------------------------------ CAbortSaving ----

CAbortSaving::CAbortSaving(const std::string& fileName, int& result, QWidget* parent)
    : CGradientDialog(parent), m_result(result) {
    SetUpSaveDialog(this, 1059, 250, 110);
    m_group = new QGroupBox(QStringLiteral("Abort saving"), this);
    m_group->setObjectName(SaveControlName(1036));
    m_group->setFont(SaveFontBold16());
    m_group->setGeometry(DluToPixels(7, 26, 236, 78));
    m_text = new QLabel(SaveQ8(fileName) + SaveStr(IDS_NOT_SAVED_COMPLETELY), this);
    m_text->setObjectName(SaveControlName(1060));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setGeometry(DluToPixels(15, 42, 220, 32));
    struct B {
        int id;
        const char* text;
        int x;
    };
    // "&&" is a literal ampersand in a button text.
    for (const B& b :
         {B{ABORT_BUTTON_CONTINUE, "Continue Saving", 15}, B{ABORT_BUTTON_SAVE_FILE, "Save File && Abort", 89},
          B{ABORT_BUTTON_IMMEDIATELY, "Abort Immediately", 163}}) {
        auto* button = new QPushButton(QString::fromLatin1(b.text), this);
        button->setObjectName(SaveControlName(b.id));
        button->setGeometry(DluToPixels(b.x, 82, 70, 14));
        // An auto-default button becomes the default when it gets the focus; switching that off
        // leaves Continue as the default.
        button->setAutoDefault(false);
        if (b.id == ABORT_BUTTON_CONTINUE) button->setDefault(true);
        // The handler needs its own copy of the id, because b refers to a temporary list that is
        // gone by the time the button is clicked.
        const int id = b.id;
        connect(button, &QPushButton::clicked, this, [this, id] { OnButton(id); });
    }
}

void CAbortSaving::OnButton(int id) {
    // The answer is stored before done ends the dialog. SaveQuestionSink reads this stored value,
    // not the code passed to done. Ids other than the first two count as an immediate abort.
    switch (id) {
    case ABORT_BUTTON_CONTINUE:
        m_result = ABORT_CONTINUE_SAVING;
        done(IDOK);
        break;
    case ABORT_BUTTON_SAVE_FILE:
        m_result = ABORT_SAVE_FILE;
        done(PROMPT_RESULT_OTHER);
        break;
    default:
        m_result = ABORT_IMMEDIATELY;
        done(IDCANCEL);
        break;
    }
}

void CAbortSaving::keyPressEvent(QKeyEvent* e) {
    // Esc and Enter are sent through OnButton so that m_result is set; the base dialog's own
    // handling of Esc would close without storing an answer.
    if (e->key() == Qt::Key_Escape) {
        OnButton(ABORT_BUTTON_IMMEDIATELY);
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        OnButton(ABORT_BUTTON_CONTINUE);
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

// ----------------------------------------------------------------- CInfoDlg ----

CInfoDlg::CInfoDlg(uint8_t& action, const std::string& message, uint8_t& forAll, QWidget* parent)
    : CGradientDialog(parent), m_action(action), m_forAll(forAll) {
    SetUpSaveDialog(this, 273, 250, 130);
    m_group = new QGroupBox(QStringLiteral("Read Error"), this);
    m_group->setObjectName(SaveControlName(1324));
    m_group->setFont(SaveFontBold14());
    m_group->setGeometry(DluToPixels(7, 26, 236, 98));
    m_text = new QLabel(SaveQ8(message), this);
    m_text->setObjectName(SaveControlName(1323));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setGeometry(DluToPixels(15, 40, 220, 48));
    m_checkAll = new QCheckBox(QStringLiteral("Do this for all files"), this);
    m_checkAll->setObjectName(SaveControlName(1322));
    m_checkAll->setGeometry(DluToPixels(15, 90, 150, 10));
    auto* cont = new QPushButton(QStringLiteral("Continue"), this);
    cont->setObjectName(SaveControlName(1));
    cont->setGeometry(DluToPixels(100, 104, 64, 14));
    cont->setDefault(true);
    auto* ignore = new QPushButton(QStringLiteral("Ignore"), this);
    ignore->setObjectName(SaveControlName(1059));
    ignore->setGeometry(DluToPixels(170, 104, 64, 14));
    ignore->setAutoDefault(false);
    connect(cont, &QPushButton::clicked, this, [this] { OnButton(1); });
    connect(ignore, &QPushButton::clicked, this, [this] { OnButton(1059); });
}

void CInfoDlg::OnButton(int id) {
    // The check box is reported with each answer and also picks the code: Ignore gives
    // READERR_IGNORE, or READERR_IGNORE_ALL with the box ticked. Cancel has one code for both
    // states.
    const bool all = m_checkAll->isChecked();
    m_forAll = all ? 1 : 0;
    if (id == 1) {
        m_action = all ? READERR_CONTINUE_ALL : READERR_CONTINUE;
        done(IDOK);
    } else if (id == 1059) {
        m_action = all ? READERR_IGNORE_ALL : READERR_IGNORE;
        done(PROMPT_RESULT_OTHER);
    } else {
        m_action = READERR_CANCEL;
        done(IDCANCEL);
    }
}

void CInfoDlg::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        // No button has the id 2; it leads OnButton to its last branch, which stores
        // READERR_CANCEL.
        OnButton(2);
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

// -------------------------------------------------------- SaveQuestionSink ----

bool ParseFileExistsText(const std::string& text, std::string& name, uint64_t& existingSize, uint64_t& currentSize) {
    // The first blank line ends the name, and the labels are searched from there on, so a name
    // that contains a label's words is not mistaken for a size.
    const size_t cut = text.find("\n\n");
    // On this return the output arguments are untouched, which is why Ask fills them beforehand
    // with the whole text and zeros.
    if (cut == std::string::npos) return false;
    name = text.substr(0, cut);
    auto numberAfter = [&](const std::string& label, uint64_t& value) {
        const size_t at = text.find(label, cut);
        if (at == std::string::npos) return false;
        // strtoull skips blanks before the digits and stops at the first other character, so text
        // after the number does no harm. A label without digits gives 0.
        value = std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
        return true;
    };
    existingSize = currentSize = 0;
    return numberAfter(LoadString(IDS_FILE_EXISTS), existingSize) &&
           numberAfter(LoadString(IDS_CURRENT_FILE_SIZE), currentSize);
}

SaveQuestionSink::SaveQuestionSink(QWidget* owner) : m_owner(owner) {}

SaveQuestionSink::~SaveQuestionSink() { Cancel(); }

void SaveQuestionSink::Cancel() {
    // Setting the flag under the mutex keeps a waiting thread from testing it just before the
    // change and then sleeping through the notification.
    std::lock_guard lock(m_mutex);
    m_bCancelled = true;
    m_cv.notify_all();
}

std::string SaveQuestionSink::LastRenameName() const {
    std::lock_guard lock(m_mutex);
    return m_lastRename;
}

int SaveQuestionSink::RunOnGui(std::function<int()> question) {
    // On the sink's own thread the question runs directly: queueing it and then waiting would
    // block the thread that has to run it. Without an application object there is no GUI event
    // loop to queue it to.
    if (!QCoreApplication::instance() || QThread::currentThread() == thread()) return question();
    // Shared with the queued call because a cancel can end the wait while the dialog is still
    // open. The call then stores its result after this function has returned, so the state must
    // not live on this stack.
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(m_mutex);
        if (m_bCancelled) return IDCANCEL;
    }
    QMetaObject::invokeMethod(
        this,
        [this, pending, question] {
            {
                std::lock_guard lock(m_mutex);
                // The cancel may have come after queueing; the asker already has IDCANCEL, so no
                // dialog should appear.
                if (m_bCancelled) return;
            }
            // The question runs without the mutex, otherwise Cancel would block for as long as the
            // dialog is open.
            const int result = question();
            std::lock_guard lock(m_mutex);
            pending->result = result;
            pending->done = true;
            m_cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(m_mutex);
    // The condition covers an answer given before the wait began as well as wakeups without a
    // cause. If both an answer and a cancel are there, the answer counts.
    m_cv.wait(lock, [&] { return pending->done || m_bCancelled; });
    return pending->done ? pending->result : IDCANCEL;
}

int SaveQuestionSink::FileExistOnGui(const std::string& name, uint64_t existingSize, uint64_t currentSize,
                                     std::string& newName, const std::string* proposal) {
    std::function<bool(const std::string&)> exists;
    // The sink can test names itself only on a local destination with a known folder. In the other
    // cases the dialog receives an empty function.
    if (!proposal && m_nDestKind == SAVE_DEST_LOCAL && m_currentFolder) {
        const std::string folder = m_currentFolder();
        exists = [folder](const std::string& candidate) {
            std::error_code ec;
            // Links are not followed, so a dangling link counts as a taken name. An error such as
            // denied access also counts as taken, because its type is not not_found.
            return std::filesystem::symlink_status(std::filesystem::path(folder) / candidate, ec).type() !=
                   std::filesystem::file_type::not_found;
        };
    }
    FileExistAnswers answers;
    CFileExistDlg dlg(newName, existingSize, currentSize, name, m_nDestKind, exists, answers, m_owner);
    if (proposal) {
        // The caller searched the free name on its destination already.
        newName = *proposal;
        dlg.m_editNewName->setText(SaveQ8(*proposal));
    }
    dlg.DoModal();
    return dlg.Button();
}

int SaveQuestionSink::Ask(const std::string& text, int picture, int style) {
    if (style == SAVE_STYLE_FILE_EXISTS) {
        std::string name = text;
        uint64_t existing = 0, current = 0;
        ParseFileExistsText(text, name, existing, current);
        // Shared for the same reason as Pending: after a cancel, the dialog may still write the
        // typed name when Ask has already returned.
        auto typed = std::make_shared<std::string>();
        const int button = RunOnGui([this, name, existing, current, typed] {
            return FileExistOnGui(name, existing, current, *typed, nullptr);
        });
        if (button == FILE_EXIST_RENAME) {
            std::lock_guard lock(m_mutex);
            m_lastRename = *typed;
        }
        return button;
    }
    if (style == SAVE_STYLE_READ_ERROR) {
        return RunOnGui([this, text] {
            // The starting value is the answer when the dialog closes without passing through
            // OnButton. forAll is not handed on, since the returned code already tells the two
            // cases apart.
            uint8_t action = READERR_CANCEL, forAll = 0;
            CInfoDlg dlg(action, text, forAll, m_owner);
            dlg.DoModal();
            return int{action};
        });
    }
    if (style == SAVE_STYLE_ABORT) {
        std::string name = text;
        const std::string& tail = LoadString(IDS_NOT_SAVED_COMPLETELY);
        // CAbortSaving appends this sentence itself, so it is cut off here to keep it from
        // appearing twice. With a sentence of 20 bytes, a text of 25 is cut to 5. The size test
        // keeps the subtraction from wrapping below zero.
        if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
            name.resize(name.size() - tail.size());
        return RunOnGui([this, name] {
            int result = ABORT_IMMEDIATELY;
            CAbortSaving dlg(name, result, m_owner);
            dlg.DoModal();
            // The dialog stores a result code, while the asker receives button ids, so the one is
            // mapped to the other.
            return result == ABORT_CONTINUE_SAVING ? ABORT_BUTTON_CONTINUE
                   : result == ABORT_SAVE_FILE     ? ABORT_BUTTON_SAVE_FILE
                                                   : ABORT_BUTTON_IMMEDIATELY;
        });
    }
    return RunOnGui([this, text, picture, style] {
        return SaveMessage(m_owner, SaveQ8(text), static_cast<unsigned>(picture), static_cast<unsigned>(style));
    });
}

int SaveQuestionSink::AskFileExists(const std::string& name, uint64_t existingSize, uint64_t currentSize,
                                    const std::string& proposal, std::string& newName) {
    auto typed = std::make_shared<std::string>(proposal);
    const int button = RunOnGui([this, name, existingSize, currentSize, proposal, typed] {
        return FileExistOnGui(name, existingSize, currentSize, *typed, &proposal);
    });
    // The typed name is read after a Rename answer alone. After a cancel the dialog may still be
    // writing to it, and the caller gets the proposal.
    newName = button == FILE_EXIST_RENAME ? *typed : proposal;
    if (button == FILE_EXIST_RENAME) {
        std::lock_guard lock(m_mutex);
        m_lastRename = *typed;
    }
    return button;
}

}  // namespace morvane
