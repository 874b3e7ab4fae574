#pragma once
// The logic behind the saving screens, as plain functions the screens call:
// the destination dialog's OK (validation, the same-volume check, the save
// request), the save filter's mask list, the free-name proposal of "File
// Already Exists", the free-space check and the start of the saving thread.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/SourcePlacement.h"
#include "save/SaveJob.h"

namespace morvane {

struct DriveNode;
struct SaveJob;
class FoundList;
class IScanProgress;
class IQuestionSink;
class CThreadForSavingFiles;

// " %b %d %Y , %I:%M %p" in the C locale (the time of the log frame).
std::string SaveLogTime(std::time_t when);

// "Copy<N>_<name>" for the first N from 1 whose name `exists` denies; the
// search stops after 9999 tries (then that last name).
std::string ProposeFreeName(const std::string& name, const std::function<bool(const std::string&)>& exists);
// The text of "File Already Exists" (strings 416 and 417 with both sizes).
std::string FileExistsQuestionText(const std::string& name, uint64_t existingSize, uint64_t currentSize);

// ---- the destination dialog (CSaveRecovery) ----

// Characters a destination may not hold: * ? " < > | and control
// characters; also '\' in an FTP folder. (Linux paths need '/'; a folder on
// the agent machine is a Windows path, where '\' and ':' belong.)
bool HasInvalidDestinationChars(const std::string& path, uint8_t destKind);
// The text of string 329 with its list of characters.
std::string InvalidCharactersText();

// The staged choices of CSaveRecovery when OK is pressed.
struct SaveRecoveryChoices {
    std::string localPath;   // edit 1034
    std::string remotePath;  // edit 1169
    int bZip = 0;
    uint8_t destChoice = 0;    // SAVE_DEST_*
    uint8_t zipChoice = 0;     // ZIP_*
    uint8_t optionChoice = 1;  // SAVE_OPTION_*
    int bDestSettingsOk = 0;   // FTP settings / remote browser confirmed
    // A folder on the agent machine: the connection to the agent is lost
    // (the dialog asks the client when OK is pressed).
    bool agentLost = false;
    // Where the results' bytes are read from, when the caller knows more than
    // SourceOf tells of the source node (the members of a RAID set).
    std::optional<SourceLocation> sourceLocation;
};
enum class SaveOkResult {
    Accepted,           // the request is filled; end the dialog with IDOK
    NotConfirmed,       // FTP or remote without confirmed settings: nothing happens
    Empty,              // no destination text
    Declined,           // the source warning (328) was answered No
    SameVolume,         // 318 shown
    InvalidCharacters,  // 329 shown; m_bSaveConfirmed cleared
    AgentLost,          // a folder on the agent, whose connection is lost: AgentConnectionLostText shown
};
// Why a folder on the agent machine cannot be used now, and what to do.
std::string AgentConnectionLostText();
// What the dialog's OK decided, and the save request it made: set for
// Accepted and InvalidCharacters (then with m_bSaveConfirmed 0); the caller
// stores it as the dialog's request.
struct SaveOkOutcome {
    SaveOkResult result = SaveOkResult::NotConfirmed;
    std::optional<SaveRequest> request;
};
// Whether saving to `destination` (a folder of kind destKind) writes onto
// the drive the results are read from, which warning 328 asks about: the
// folder lies on the source's disk or device, or on the drive holding an
// image file the source reads (the file behind a loop device included). A
// source `where` names nothing of (a remote disk, an optical drive) is always
// warned of; an FTP folder never is.
bool SavesOntoSourceDrive(const SourceLocation& where, const std::string& destination, uint8_t destKind);
// Whether a volume's sectors are read from an image file (a volume of an
// image attached as a disk): saving onto the disk that holds the file is
// warned of (328) as for a disk or a lost volume.
bool VolumeReadFromImageFile(const DriveNode& node);

// CSaveRecovery::OnOK for every destination (local folder, FTP, folder on
// the agent machine), in one order: the connection to the agent (a folder on
// the agent machine is never accepted, nor silently refused, once it is
// lost), confirmed settings, same-volume error
// 318 (a volume, never saved into the file or device it is read from) and
// source warning 328 (a disk, a lost volume, a volume of an image file,
// where the destination lies on their drive: SavesOntoSourceDrive),
// then the request and the character check 329
// (at most 4095 characters, 259 on the agent machine). `source` is the
// source of the results (null: none); `current` is the request so far (what
// the dialog does not choose is kept). Questions go through `questions`.
SaveOkOutcome AcceptSaveRecovery(const DriveNode* source, const SaveRequest& current,
                                 const SaveRecoveryChoices& choices, IQuestionSink& questions);
// Whether the "Recovery Option" group shows: the marked total of the
// current view equals the engine's total and the scan was not deleted-only.
bool SaveByOptionApplies(const SaveJob& job);

// ---- the save filter (CAddFileFilter) ----
struct FileMaskPreset {
    unsigned labelId;  // string id of the combo entry
    std::vector<std::string> masks;
};
const std::vector<FileMaskPreset>& FileMaskPresets();
// Add: the masks of preset presetIndex (0..4), or the typed text as one mask
// when presetIndex is -1 (only when it holds a non-blank character). Equal
// masks are never added twice. Returns the number added.
int AddFileMasks(std::vector<std::string>& list, const std::string& comboText, int presetIndex);
// Remove: the first mask equal to text; true when one was removed.
bool RemoveFileMask(std::vector<std::string>& list, const std::string& text);
// Cancel: back to the first `count` masks.
void CutFileMaskList(std::vector<std::string>& list, size_t count);

// ---- starting a save (CRecoveryConsole::StartSaving) ----
// Bytes a save needs: the marked bytes of the current view, or with
// byOption the files the option selects.
uint64_t SaveRequiredBytes(FoundList& list, int byOption, uint8_t option);
// The text of strings 324, 325 and 326 with both sizes.
std::string InsufficientSpaceText(uint64_t required, uint64_t available);
// Saves as job.request asks (its destination, ZIP choice and, when
// m_bSaveByOption is 1, its recovery option): checks the free space of a
// local destination (telling the user and setting the job's stop flag when
// it is short), then makes and starts the saving thread into `thread`. 1
// when started, 0 when nothing was started.
int StartSaving(const SaveJob& job, std::unique_ptr<CThreadForSavingFiles>& thread, IScanProgress& progress,
                IQuestionSink& questions);

}  // namespace morvane
