#pragma once
// Codes of the save request, the saving thread and its prompts. The numbers
// are the ones the destination dialogs store and the prompts return.
#include <cstdint>

namespace morvane {

// m_nSaveDestKind
inline constexpr uint8_t SAVE_DEST_LOCAL = 0;   // local or network folder
inline constexpr uint8_t SAVE_DEST_FTP = 1;     // FTP server
inline constexpr uint8_t SAVE_DEST_REMOTE = 2;  // folder on the remote agent machine

// m_nSaveOption
inline constexpr uint8_t SAVE_OPTION_EXCLUDE_DELETED = 0;
inline constexpr uint8_t SAVE_OPTION_INCLUDE_DELETED = 1;
inline constexpr uint8_t SAVE_OPTION_ONLY_DELETED = 2;

// m_nZipMode
inline constexpr uint8_t ZIP_EACH_FILE = 0;    // one archive per file, "%s.zip"
inline constexpr uint8_t ZIP_SINGLE_FILE = 1;  // "Recovered Data.zip"

// CThreadForSavingFiles::m_nEngineKind
inline constexpr uint32_t SAVE_ENGINE_FAT = 0;
inline constexpr uint32_t SAVE_ENGINE_NTFS = 1;
inline constexpr uint32_t SAVE_ENGINE_EXFAT = 2;
inline constexpr uint32_t SAVE_ENGINE_OPTICAL = 3;

// The result of a save run (CThreadForSavingFiles::Run, SaveAllFound and the
// headless driver's exit status).
inline constexpr int SAVE_RESULT_COMPLETE = 0;    // every file recovered
inline constexpr int SAVE_RESULT_INCOMPLETE = 1;  // every file written or skipped by an answer, but some
                                                  // only partly recovered, skipped, or the user stopped
inline constexpr int SAVE_RESULT_FAILED = 2;      // some file not written, or the destination unusable

// CThreadForSavingFiles::m_nSelectMode
inline constexpr uint32_t SAVE_SELECT_MARKED = 0;
inline constexpr uint32_t SAVE_SELECT_BY_OPTION = 1;

// Answers of the read-error prompt (optical saver).
inline constexpr uint8_t READERR_CANCEL = 0;
inline constexpr uint8_t READERR_CONTINUE = 10;
inline constexpr uint8_t READERR_CONTINUE_ALL = 11;
inline constexpr uint8_t READERR_IGNORE = 20;
inline constexpr uint8_t READERR_IGNORE_ALL = 21;

// Answers of the "Abort saving" prompt.
inline constexpr int ABORT_NONE = -1;
inline constexpr int ABORT_CONTINUE_SAVING = 0;
inline constexpr int ABORT_SAVE_FILE = 1;
inline constexpr int ABORT_IMMEDIATELY = 2;

// The common result of every non-default prompt button.
inline constexpr int PROMPT_RESULT_OTHER = 5;

// Prompts of the saving thread go through IQuestionSink::Ask with these
// styles; the answer is the id of the button pressed (2 for Esc).
//   SAVE_STYLE_FILE_EXISTS: "File Already Exists" (dialog 197).
//   SAVE_STYLE_ABORT: "Abort saving" (dialog 1059).
inline constexpr int SAVE_STYLE_FILE_EXISTS = 197;
inline constexpr int SAVE_STYLE_ABORT = 1059;
// The "Read Error" question of the optical saver (dialog 273; string 415
// with the sector number); the answer is a READERR_* code (Continue, Ignore,
// either "for all files", or Cancel).
inline constexpr int SAVE_STYLE_READ_ERROR = 273;
// Buttons of "File Already Exists".
inline constexpr int FILE_EXIST_RENAME = 1;
inline constexpr int FILE_EXIST_RENAME_ALL = 1059;
inline constexpr int FILE_EXIST_OVERWRITE = 1131;
inline constexpr int FILE_EXIST_OVERWRITE_ALL = 1067;
inline constexpr int FILE_EXIST_SKIP = 1073;
inline constexpr int FILE_EXIST_SKIP_ALL = 1132;
inline constexpr int FILE_EXIST_ESC = 2;
// Buttons of "Abort saving".
inline constexpr int ABORT_BUTTON_CONTINUE = 1;
inline constexpr int ABORT_BUTTON_SAVE_FILE = 1061;
inline constexpr int ABORT_BUTTON_IMMEDIATELY = 2;

// Controls of the saving progress dialog that the thread writes.
inline constexpr int IDC_SAVE_FOLDER_TEXT = 1231;
inline constexpr int IDC_SAVE_FILE_TEXT = 1232;

// The six remembered answers of "File Already Exists" (each button sets one
// and clears the other five; the thread clears all six when a save starts).
struct FileExistAnswers {
    uint8_t m_bExistRename = 0;
    uint8_t m_bExistRenameAll = 0;
    uint8_t m_bExistOverwrite = 0;
    uint8_t m_bExistOverwriteAll = 0;
    uint8_t m_bExistSkip = 0;
    uint8_t m_bExistSkipAll = 0;

    void Clear() { *this = FileExistAnswers{}; }
    // Sets the flag of a button (FILE_EXIST_*); Esc changes nothing.
    void Apply(int button);
};

}  // namespace morvane
