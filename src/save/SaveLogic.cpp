/*
 * Takes a save from the user's choices to a running thread. AcceptSaveRecovery checks the chosen
 * destination against the source of the results and returns a filled SaveRequest without storing
 * it; StartSaving later reads such a request from the SaveJob, compares the needed bytes with the
 * free space and hands the settings to the saving thread. The mask functions edit a list owned by
 * the caller. Apart from constant tables nothing is kept here between calls, and messages to the
 * user go through the question sink passed in.
 */
#include "save/SaveLogic.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "device/DriveRecords.h"
#include "device/SourcePlacement.h"
#include "platform/ByteSize.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SafeName.h"
#include "save/SaveCodes.h"
#include "save/SaveDestination.h"
#include "save/SaveJob.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

std::string SaveLogTime(std::time_t when) {
    // Month names come from this table and not from strftime, so the log reads the same in every
    // locale.
    static const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    localtime_r(&when, &t);
    // Hours 0 and 12 both show as 12: 00:05 gives "12:05 AM" and 13:05 gives "01:05 PM".
    const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    char text[64];
    std::snprintf(text, sizeof text, " %s %02d %04d , %02d:%02d %s", kMonths[t.tm_mon % 12], t.tm_mday,
                  t.tm_year + 1900, hour12, t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
    return text;
}

std::string ProposeFreeName(const std::string& name, const std::function<bool(const std::string&)>& exists) {
    std::string candidate;
    for (int n = 1; n <= 9999; ++n) {
        // Each try starts from the original name, so prefixes do not pile up. The name is only
        // tested, not reserved: another program can still take it before the file is created.
        candidate = ComposeSafeName(LoadString(IDS_COPY) + std::to_string(n) + "_", name, "");
        if (!exists(candidate)) break;
    }
    return candidate;
}

std::string FileExistsQuestionText(const std::string& name, uint64_t existingSize, uint64_t currentSize) {
    return name + "\n\n" + LoadString(IDS_FILE_EXISTS) + std::to_string(existingSize) + " Bytes" +
           LoadString(IDS_CURRENT_FILE_SIZE) + std::to_string(currentSize) + " Bytes";
}

// ---------------------------------------------------- destination dialog ----

bool HasInvalidDestinationChars(const std::string& path, uint8_t destKind) {
    for (char ch : path) {
        // The unsigned cast matters: where char is signed, the bytes of a non-ASCII UTF-8
        // character would be negative and be refused as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
        switch (c) {
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|': return true;
        case '\\':
            if (destKind != SAVE_DEST_LOCAL && destKind != SAVE_DEST_REMOTE) return true;
            break;
        default: break;
        }
    }
    return false;
}

std::string InvalidCharactersText() { return LoadString(IDS_INVALID_NAME_CHARACTERS) + "\n\n \\ / : * ? \" < > | "; }

bool VolumeReadFromImageFile(const DriveNode& node) {
    return node.kind == NODE_VOLUME && !DrivesHoldingImageFiles(SourceOf(node)).paths.empty();
}

std::string AgentConnectionLostText() {
    return "The connection to the remote agent was lost: nothing can be saved on the remote machine now.\n\n"
           "Click Re-Connect to connect to the agent again, then choose the destination folder.";
}

bool SavesOntoSourceDrive(const SourceLocation& where, const std::string& destination, uint8_t destKind) {
    if (destKind == SAVE_DEST_FTP) return false;
    // A source counts as named when it has an agent root or at least one non-empty path. Without
    // either there is nothing to compare the destination with.
    bool named = !where.agentRoot.empty();
    for (const std::string& path : where.paths) named = named || !path.empty();
    if (!named) return true;  // what cannot be told apart is warned of
    const Destination kind = destKind == SAVE_DEST_REMOTE ? Destination::AgentFolder : Destination::LocalFolder;
    if (DestinationOnSource(where, destination, kind)) return true;
    if (kind != Destination::LocalFolder) return false;
    // The destination may miss the source itself and still share a drive with the image file
    // behind it, so the drives holding such files are compared too. This is done for local folders
    // only.
    const SourceLocation holders = DrivesHoldingImageFiles(where);
    return !holders.paths.empty() && DestinationOnSource(holders, destination, kind);
}

// The checks run from cheap refusals to questions, and the first one that fails ends the call.
// Results returned before the request is built carry no request, so the caller's current one stays
// valid.
SaveOkOutcome AcceptSaveRecovery(const DriveNode* source, const SaveRequest& current, const SaveRecoveryChoices& c,
                                 IQuestionSink& questions) {
    // FTP and agent folders share remotePath; only a local destination reads localPath.
    const std::string& text = c.destChoice == SAVE_DEST_LOCAL ? c.localPath : c.remotePath;
    if (c.destChoice == SAVE_DEST_REMOTE && c.agentLost) {
        questions.Ask(AgentConnectionLostText(), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return {SaveOkResult::AgentLost, std::nullopt};
    }
    if (c.destChoice != SAVE_DEST_LOCAL && !c.bDestSettingsOk) return {SaveOkResult::NotConfirmed, std::nullopt};
    // Blanks and tabs alone count as empty, but text that passes is stored untrimmed.
    if (text.find_first_not_of(" \t") == std::string::npos) return {SaveOkResult::Empty, std::nullopt};
    // With no source node there is nothing to compare with, so both the same-volume error and the
    // source warning are skipped.
    if (const DriveNode* node = source) {
        // A local folder can lie on a local volume, a folder on the agent
        // machine on the agent's volume; a folder on an FTP server on neither.
        const bool placed = c.destChoice == SAVE_DEST_LOCAL || c.destChoice == SAVE_DEST_REMOTE;
        const Destination kind = c.destChoice == SAVE_DEST_LOCAL ? Destination::LocalFolder : Destination::AgentFolder;
        const bool volume = node->kind == NODE_VOLUME || node->kind == NODE_REMOTE_VOLUME;
        // A hard refusal for volumes, with no way for the user to override it. It uses the node's
        // own location, not the one the caller may have supplied.
        if (volume && placed && DestinationOnSource(SourceOf(*node), text, kind)) {
            questions.Ask(LoadString(IDS_SAME_SOURCE_AND_DESTINATION), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
            return {SaveOkResult::SameVolume, std::nullopt};
        }
        // The caller's location wins when given, since one node cannot name every disk of a RAID
        // set.
        const SourceLocation where = c.sourceLocation ? *c.sourceLocation : SourceOf(*node);
        // The order of the conditions matters: the question stands last, so the user is asked only
        // when the source kind and the destination both call for it. Any answer but Yes declines.
        if ((!volume || VolumeReadFromImageFile(*node)) && SavesOntoSourceDrive(where, text, c.destChoice) &&
            questions.Ask(LoadString(IDS_ASK_SAVE_ON_SOURCE_DRIVE), MSGBOX_PICTURE_QUESTION, MSGBOX_STYLE_YES_NO) !=
                ANSWER_YES)
            return {SaveOkResult::Declined, std::nullopt};
    }
    // Starts from a copy of the current request, so fields not assigned below, such as
    // m_bSaveByOption, keep their values.
    SaveOkOutcome out{SaveOkResult::Accepted, current};
    SaveRequest& r = *out.request;
    // ZIP output exists for local folders only; a ZIP choice left over from another destination is
    // dropped.
    r.m_bSaveZip = c.destChoice == SAVE_DEST_LOCAL ? c.bZip : 0;
    r.m_bSaveConfirmed = 1;
    r.m_szSaveDestPath = text;
    r.m_nSaveOption = c.optionChoice;
    r.m_nSaveDestKind = c.destChoice;
    r.m_nZipMode = c.zipChoice;
    // A folder on the agent machine is a Windows path of at most 259 characters.
    const size_t maxLength = c.destChoice == SAVE_DEST_REMOTE ? 259 : 4095;
    // Checked after the request is filled, because this refusal still returns the request, with
    // the confirmation cleared so that it does not count as accepted.
    if (HasInvalidDestinationChars(text, c.destChoice) || text.size() > maxLength) {
        questions.Ask(InvalidCharactersText(), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        r.m_bSaveConfirmed = 0;
        out.result = SaveOkResult::InvalidCharacters;
    }
    return out;
}

namespace {

// The totals of the live engine context; none without one.
std::optional<EngineTotals> ActiveEngineTotals(const EngineContext* engine) {
    EngineTotals t;
    if (!engine || !engine->GetTotals(t)) return std::nullopt;
    return t;
}

}  // namespace

bool SaveByOptionApplies(const SaveJob& job) {
    const std::optional<EngineTotals> t = ActiveEngineTotals(job.engine);
    if (!t || t->deletedOnly || !job.found) return false;
    FoundList& list = *job.found;
    const int view = list.CurrentView();
    // A view outside 0 to 2 has no marked counts and is taken as 0 bytes.
    const uint64_t marked = view >= 0 && view <= 2 ? list.MarkedCountsOf(view).bytes : 0;
    // Equal byte totals stand for "everything is marked": with 500 bytes found, 500 marked shows
    // the option and 499 does not.
    return marked == t->totalBytes;
}

// -------------------------------------------------------------- filter ----

const std::vector<FileMaskPreset>& FileMaskPresets() {
    // Built once on first use. The order is part of the interface, as AddFileMasks takes a
    // position in this list.
    static const std::vector<FileMaskPreset> presets = {
        {249, {"*.doc", "*.dot", "*.xls", "*.xlw", "*.ppt", "*.docx", "*.xlsx", "*.xlwx", "*.pptx", "*.accdb"}},
        {250, {"*.html", "*.htm", "*.htx", "*.asp", "*.stm", "*.shtml"}},
        {251, {"*.bmp", "*.gif", "*.jpg", "*.jpeg", "*.png", "*.tif", "*.ico", "*.cur"}},
        {252, {"*.zip", "*.rar", "*.tar", "*.lzh", "*.cab"}},
        {253, {"*.c", "*.cpp", "*.h", "*.cxx", "*.rc", "*.dsw", "*.dsp"}},
    };
    return presets;
}

int AddFileMasks(std::vector<std::string>& list, const std::string& comboText, int presetIndex) {
    int added = 0;
    auto add = [&](const std::string& mask) {
        // The comparison is exact, including case: "*.JPG" is added beside "*.jpg", although both
        // match the same names.
        if (std::find(list.begin(), list.end(), mask) != list.end()) return;
        list.push_back(mask);
        ++added;
    };
    const auto& presets = FileMaskPresets();
    // An index outside the presets, not just -1, falls through to the typed text.
    if (presetIndex >= 0 && static_cast<size_t>(presetIndex) < presets.size()) {
        for (const std::string& m : presets[presetIndex].masks) add(m);
    } else if (comboText.find_first_not_of(' ') != std::string::npos) {
        add(comboText.substr(0, 259));
    }
    return added;
}

bool RemoveFileMask(std::vector<std::string>& list, const std::string& text) {
    // Needs the text exactly as it was added, case and blanks included.
    auto it = std::find(list.begin(), list.end(), text);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

void CutFileMaskList(std::vector<std::string>& list, size_t count) {
    // AddFileMasks appends at the end, so cutting to the size noted earlier drops just the later
    // additions, provided no older mask was removed in between. The size test keeps resize from
    // padding the list with empty masks.
    if (list.size() > count) list.resize(count);
}

// ------------------------------------------------------------ starting ----

uint64_t SaveRequiredBytes(FoundList& list, int byOption, uint8_t option) {
    const int view = list.CurrentView();
    if (!byOption) return view >= 0 && view <= 2 ? list.MarkedCountsOf(view).bytes : 0;
    uint64_t total = 0;
    // Held for the whole walk, as the ...Locked calls below rely on it; the walk ends at the first
    // handle that is not valid.
    auto lock = list.Lock();
    for (FoundHandle h = 2; list.ValidLocked(h); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        if (IsFolder(r) || !(r.attr & FOUND_ATTR_FILE)) continue;
        const bool deleted = (r.flags & FOUND_FLAG_DELETED) != 0;
        // With 100 bytes in existing files and 50 in deleted ones, excluding deleted gives 100,
        // only deleted gives 50, and any other option gives 150.
        if ((option == SAVE_OPTION_EXCLUDE_DELETED && deleted) || (option == SAVE_OPTION_ONLY_DELETED && !deleted))
            continue;
        total += r.size;
    }
    return total;
}

std::string InsufficientSpaceText(uint64_t required, uint64_t available) {
    return LoadString(IDS_INSUFFICIENT_SPACE) + "\n\n" + LoadString(IDS_REQUIRED_SPACE) + " " +
           FormatByteSize(required) + "\n" + LoadString(IDS_AVAILABLE_SPACE) + " " + FormatByteSize(available);
}

// job.found must be set, as it is used without a test. `thread` is touched only once the space
// check has passed, so a return of 0 leaves the caller's pointer as it was.
int StartSaving(const SaveJob& job, std::unique_ptr<CThreadForSavingFiles>& thread, IScanProgress& progress,
                IQuestionSink& questions) {
    const SaveRequest& request = job.request;
    const std::string& destination = request.m_szSaveDestPath;
    const uint8_t destKind = request.m_nSaveDestKind;
    // Only the value 1 selects by option; anything else saves the marked files, and the option is
    // then forced to 0.
    const int byOption = request.m_bSaveByOption == 1 ? 1 : 0;
    const uint8_t option = byOption ? request.m_nSaveOption : 0;
    FoundList& list = *job.found;
    const uint64_t required = SaveRequiredBytes(list, byOption, option);
    uint64_t available = 0;
    // Only local folders are checked. When the free space cannot be found out the save goes ahead,
    // and an exact fit is accepted.
    if (destKind == SAVE_DEST_LOCAL && LocalFreeBytes(destination, available) && required > available) {
        questions.Ask(InsufficientSpaceText(required, available), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        if (job.abort) *job.abort = 1;
        return 0;
    }
    // The assignment destroys whatever thread object the caller's pointer held before.
    thread = std::make_unique<CThreadForSavingFiles>(job, progress, questions);
    CThreadForSavingFiles& t = *thread;
    // All settings are written before Start, while no second thread can be reading them.
    t.m_szDestPath = destination;
    t.m_bZipOutput = destKind == SAVE_DEST_LOCAL && request.m_bSaveZip ? 1 : 0;
    t.m_nDestKind = destKind;
    t.m_nZipKind = request.m_nZipMode;
    t.m_nSelectMode = byOption ? SAVE_SELECT_BY_OPTION : SAVE_SELECT_MARKED;
    t.m_nOption = byOption ? option : 0;
    t.m_bRootDeleted = 0;
    const int view = list.CurrentView();
    if (byOption) {
        EngineCounters counters;
        // Without an engine, or when it gives no counters, the count starts at 0.
        int32_t files = job.engine && job.engine->GetCounters(counters) ? static_cast<int32_t>(counters.foundFiles) : 0;
        const int32_t deleted = list.CountDeletedFiles(view);
        // With 120 files found and 30 of them deleted, only deleted gives 30, excluding deleted
        // gives 90, and otherwise all 120 count. The two numbers come from different places, so
        // the difference is kept from going below 0.
        if (option == SAVE_OPTION_ONLY_DELETED) files = deleted;
        else if (option == SAVE_OPTION_EXCLUDE_DELETED) files = std::max(0, files - deleted);
        t.m_nFileCount = files;
    } else {
        t.m_nFileCount = list.CountCheckedFiles(view);
    }
    t.Start();
    return 1;
}

}  // namespace morvane
