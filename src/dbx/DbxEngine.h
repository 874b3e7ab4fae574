#pragma once
// Outlook Express folder files (.dbx): the block scan that finds live message
// starts and hands runs of free blocks to the deleted-message carver, and the
// mail writer that lists, previews and saves the carved messages as EML
// files. The engine reports through a DbxSink and never touches a screen.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dbx/DbxIndex.h"
#include "device/BlockSource.h"
#include "device/SpanRead.h"

namespace morvane::dbx {

class DbxStore;
using DbxStoreFactory = std::function<std::unique_ptr<DbxStore>()>;

// Layout of the blocks as the scan reads them (32-bit little-endian).
constexpr uint32_t kDbxFirstBlock = 0xEAD4;  // nothing before it is read
constexpr uint32_t kDbxBlockStride = 0x210;  // one block, header included
constexpr uint32_t kDbxLiveSize = 0x200;     // size field of a live block
constexpr uint32_t kDbxFreeSize = 0x1FC;     // size field of a free block
constexpr size_t kDbxLiveHeader = 16;        // self, size, used, next
constexpr size_t kDbxLiveText = 512;
constexpr size_t kDbxFreeHeader = 20;  // word, size, block size, next, word
constexpr size_t kDbxFreeText = 508;
constexpr size_t kDbxQuickBytes = 20;   // text bytes of the quick tests
constexpr size_t kDbxCarveBytes = 509;  // a free block's text and one more
constexpr size_t kDbxDenseBytes = 60;
constexpr int kDbxMarkerStepLimit = 1000000;  // dwords without a marker
constexpr size_t kDbxHeaderLineMax = 246;     // bytes of a copied header line
constexpr int kDbxNameLimit = 245;            // output path + name + 6
constexpr int kDbxCollisionTries = 10;
constexpr int kDbxSubFolderSize = 15000;  // messages per EML folder
constexpr int kDbxSubFolderCount = 6;

// One node of a file's found-message list: kind 1 is the first block of a
// deleted message, kind 0 a further block reached by a jump.
struct DbxFoundBlock {
    uint32_t nOffset = 0;
    int nKind = 0;
    int nNumber = 0;
};

// One listed deleted message. Texts are UTF-8 (converted from the 8-bit
// text of the message); a missing or empty value is nullopt.
struct DbxMailEntry {
    std::optional<std::string> pszFrom;
    std::optional<std::string> pszTo;
    std::optional<std::string> pszSubject;  // the file-safe subject
    std::optional<std::string> pszDate;
    int nIndex = 0;
    uint32_t nFirstBlock = 0;
    bool bChecked = true;
    bool bAttachment = false;
    // Why the message could not be read whole (its blocks run past the end
    // of the file); nullopt when it was. A save keeps what could be read
    // and counts it as partly saved.
    std::optional<std::string> pszCut;
};

// One DBX file with its found-message list and its listed messages.
struct DbxData {
    std::vector<DbxMailEntry> m_vecEntries;
    std::string m_strFileName;
    std::string m_strFilePath;
    uint64_t m_nFileSize = 0;
    bool m_bScanned = false;  // a scan stored its found-message list
    std::vector<DbxFoundBlock> m_pFoundBlocks;
};

// What the engine tells its owner. Every call is synchronous.
class DbxSink {
public:
    virtual ~DbxSink() = default;
    virtual bool StopRequested() { return false; }
    virtual void Status(const std::string* /*text*/) {}
    virtual void Progress() {}
    virtual void Done() {}
    virtual void AddRow(const DbxMailEntry& /*entry*/) {}
    virtual void LogMail(const std::string* /*subject*/) {}
    virtual void ClearPreview() {}
    virtual void ShowPreview(const std::string& /*emlPath*/) {}
    // An error the user is to see (a message box in the screen).
    virtual void Error(const std::string& /*text*/) {}
    // A message that could not be written under any name.
    virtual void WriteFailed(int /*index*/, const std::string& /*lastPath*/) {}
    // A message saved without the part of it that could not be read (the
    // entry's pszCut says why).
    virtual void PartlySaved(int /*index*/, const std::string& /*why*/) {}
};

enum class DbxRun { Listing, Save, Preview };

struct DbxSettings {
    int pauseMs = 2;  // pause after each message of a writer run
    int subFolderSize = kDbxSubFolderSize;
    // What the folder file's sectors are read from (a file on a failing
    // disk reads with gaps; tests put failing sectors in its way).
    ImageOpener openFile = MakeImageFileSource;
};

// The header values of one message text, as the listing takes them.
struct DbxHeaderValues {
    std::optional<std::string> from, to, subject, date;  // 8-bit, as in the text
    // The subject as file names take it, UTF-8: its folded lines joined, its
    // RFC 2047 encoded words decoded, then made file-safe (DbxSafeSubject).
    std::string safeSubject;
    bool attachment = false;
};

// Header-line rules, on a message text whose search ends at its first zero.
std::optional<std::string> DbxHeaderValue(std::string_view text, std::string_view keyword);
std::optional<std::string> DbxToValue(std::string_view text);
std::optional<std::string> DbxCutDate(const std::optional<std::string>& date);
std::string DbxSafeSubject(std::string_view subject);
DbxHeaderValues DbxReadHeaders(std::string_view text);

// A carved message has lost the first four bytes of its text, so a message
// that starts with its From header starts with ": <sender>". The name is put
// back when the line that remains shows which it was: the tail of one known
// name ("rn-Path: ", "ived: ", "ect: "), or, for the four-letter names, a
// value that reads as a date (Date) or holds an address (From). Any other
// text is returned as it is.
std::string DbxRestoreLostName(std::string_view text);
// The header values of a carved message: only lines of its header block
// (up to the first empty line) that start with the header's name count, so
// a "From: " quoted in a forwarded body is never taken for the sender.
DbxHeaderValues DbxReadCarvedHeaders(std::string_view text);

// Whether a message text starts as a message does: its first line is a
// header line (a field name and a colon; a carved text whose name was lost
// with its first four bytes starts with the colon), or holds an address
// with a header line after it (a "To: " or "Cc: " line lost whole). A text
// that does not is the rest of a message whose start was not found: its
// header values are not read from it (a "From: " there is quoted text).
bool DbxStartsAsMessage(std::string_view text);

// The file read through a small cache, every read at an absolute offset.
// Each cache window is read through the span read: where it cannot be read
// whole, every sector that can be read is, and those that cannot are left
// as zeros and kept, so that what lies in them is said to be lost by them
// rather than taken for what zeros would mean.
class DbxFile {
public:
    DbxFile() = default;
    DbxFile(const DbxFile&) = delete;
    DbxFile& operator=(const DbxFile&) = delete;
    ~DbxFile();
    // Opens a regular file; its sectors are read from open(path).
    bool Open(const std::string& path, const ImageOpener& open = MakeImageFileSource);
    void Close();
    bool IsOpen() const { return m_source != nullptr; }
    uint64_t Size() const { return m_size; }
    // Bytes read into buf (the rest of buf is zeroed); 0 at or past the end.
    // Bytes in sectors that could not be read count as read and are zeros:
    // UnreadableIn tells them.
    size_t Read(uint64_t offset, void* buf, size_t n);
    // The first sector (512 bytes, numbered from the file's start) of
    // [offset, offset + n) that could not be read, of those read so far.
    std::optional<uint64_t> UnreadableIn(uint64_t offset, size_t n) const;
    // Every sector of the file that could not be read since it was opened.
    const std::set<uint64_t>& UnreadableSectors() const { return m_unreadable; }
    // Reads every part of the file not read yet, so that UnreadableSectors
    // names all of them.
    void ReadRest();

private:
    bool Fill(uint64_t at);

    std::shared_ptr<BlockSource> m_source;
    uint64_t m_size = 0;
    std::vector<uint8_t> m_cache;
    uint64_t m_cacheStart = 0;
    size_t m_cacheLen = 0;
    UnreadableSet m_unreadableSet;
    std::set<uint64_t> m_unreadable;
    std::vector<bool> m_filled;  // per cache window: read once already
};

// "sector 300 of the file (at 0x25800) could not be read".
std::string DbxUnreadableText(uint64_t sector);

class CDbxEngine {
public:
    explicit CDbxEngine(DbxSink& sink, DbxSettings settings = {});
    ~CDbxEngine();
    CDbxEngine(const CDbxEngine&) = delete;
    CDbxEngine& operator=(const CDbxEngine&) = delete;

    // Scans the file of `data` (its path), stores the found-message list in
    // it and runs the listing over it.
    void ScanFile(DbxData& data);
    // The scan proper: fills the start list and the found-message list.
    void ParseDbx(const std::string& path);

    // The writer: one DBX file per call. `outputFolder` is the save's output
    // folder (save run) or the preview folder (preview run); `previewRow`
    // picks the entry of a preview. Result: true when the run reached its
    // end, false after a failure reported through the sink.
    bool SaveMessages(DbxRun run, DbxData& data, const std::string& outputFolder, int previewRow = 0);

    // Save runs from now on import into a new folder of a message store
    // rooted in the output folder instead of writing EML files. Without a
    // factory the store is a DbxFileStore; a factory that returns nothing
    // stands for a store that cannot be created.
    void SetToStore(bool toStore, DbxStoreFactory factory = {});
    // The folder name the last store save chose.
    const std::string& StoreFolderName() const { return m_strStoreFolder; }

    // The text of a live message whose first block is at `offset` (the used
    // bytes of each block of its chain). When the chain cannot be read whole
    // (a block of it lies past the end of the file, or is no message block),
    // the text holds what could be read and `cut` (when given) says why.
    std::string ReadLiveMessage(uint32_t offset, std::optional<std::string>* cut = nullptr);
    // The text of a deleted message as the writer reads it; `cut` as above.
    std::string ReadFreeMessage(uint32_t offset, std::optional<std::string>* cut = nullptr);

    const std::vector<uint32_t>& StartList() const { return m_startList; }
    const std::vector<DbxFoundBlock>& FoundBlocks() const { return m_pFoundBlocks; }
    bool OpenFailed() const { return m_bOpenFailed; }
    bool StepLimitReached() const { return m_bStepLimit; }
    const std::string& OutputFolder() const { return m_strOutputFolder; }
    const std::string& PreviewEml() const { return m_strPreviewEml; }
    int WriteFailures() const { return m_nWriteFailures; }
    // The last save run: messages written (or kept by the store), and
    // ticked messages not saved. A run that failed (its folder or its store
    // could not be made or kept) counts every ticked message it did not
    // save; a stopped run counts only the messages that could not be written.
    int SavedCount() const { return m_nSaved; }
    int NotSavedCount() const { return m_nNotSaved; }
    // The saved messages (counted in SavedCount too) that could not be read
    // whole: what could be read of each was saved.
    int PartlySavedCount() const { return m_nPartlySaved; }
    // After a scan: the messages the file's index counts that the scan could
    // not give (past the end of a file cut short, or in a part of the index
    // that cannot be read), one text each; empty when none is missing.
    const std::vector<std::string>& MissingMessages() const { return m_missing; }

    // Used by the scan; public so that the carver can be driven alone on a
    // file opened with OpenForCarving (closed by the next scan or run).
    bool OpenForCarving(const std::string& path);
    bool CarveDeleted(uint32_t& offset);
    void AddStart(uint32_t offset);
    void AddFound(uint32_t offset, int kind);

private:
    struct LiveHeader {
        uint32_t size = 0, used = 0, next = 0;
    };
    size_t ReadLiveHeader(uint64_t offset, LiveHeader& hdr);
    bool IsFreeBlock(uint64_t offset);
    bool Stop() { return m_sink.StopRequested(); }
    bool TextHasQuick(uint64_t textOffset);
    bool BlockIsDense(uint64_t textOffset);
    uint64_t RunWalk(uint64_t from);
    // Carves the run of free blocks at pos and those behind it, moving pos
    // past them; true when it met a free block.
    bool FreeLoop(uint64_t& pos);

    // The block scan's steps (ParseDbx) and the state they share.
    enum class ScanStep { Cycle, FreeBlocks, NextBlock, StartTest, Markers, EndCycle, End };
    struct ScanState {
        uint64_t cur = kDbxFirstBlock;      // the block in hand
        uint64_t rawBase = kDbxFirstBlock;  // where the marker search starts in raw mode
        uint32_t next = 0;                  // the chain pointer the next cycle follows
        uint32_t prevNext = 0;              // next of the last block passed without becoming a start
        bool rawMode = false;
        LiveHeader hdr;  // the header last read as a live block header
        std::array<uint8_t, kDbxLiveText> text{};
    };
    bool BeginScan(const std::string& path);
    void ReadIndexStarts();
    bool IndexNamesStart(uint64_t offset) const;
    void MapLiveChains();
    void FindDeletedHeads();
    void NoteMissingMessages();
    void NoteUnreadableSectors();
    void RecordStart(uint64_t offset, bool progress);
    std::string_view ReadScanText(ScanState& s, uint64_t textOffset);
    ScanStep ScanFirstBlock(ScanState& s);
    ScanStep StartBehindFreeBlocks(ScanState& s);
    ScanStep WalkChain(ScanState& s);
    ScanStep ScanNextBlock(ScanState& s);
    ScanStep TestStart(ScanState& s);
    ScanStep SearchMarkers(ScanState& s);
    uint64_t PastLiveMarker(uint64_t blk, uint64_t pos);
    std::string ReadChainText(uint32_t offset, bool live, std::optional<std::string>* cut = nullptr);
    std::string EmlPath(const std::string& folder, const std::string& name, int number) const;
    bool WriteEml(const std::string& folder, const std::string& safeName, const std::string& text, int index,
                  int& nameNo, int& collisionNo, std::string& written);
    bool RunWriter(DbxRun run, DbxData& data, const std::string& outputFolder, int previewRow);
    bool OpenStore(const DbxData& data, const std::string& root);
    bool ImportMessage(const std::string& text);
    bool StoreFailed(unsigned textId);
    bool MakeNumberedFolder(const std::string& base, int& number, bool numberFirst, std::string& made);

    DbxSink& m_sink;
    DbxSettings m_settings;
    DbxFile m_file;
    int m_nStartCount = 0;
    int m_nFoundCount = 0;
    std::string m_strDbxPath;
    std::string m_strOutputFolder;
    std::vector<uint32_t> m_startList;
    std::unordered_set<uint32_t> m_startSet;
    // The file's index, read when a scan begins: the first blocks it names
    // (live blocks only), and whether it names every message the header
    // counts, each at a live block (no other block then starts a message).
    DbxIndex m_index;
    std::unordered_set<uint32_t> m_indexStarts;
    bool m_bIndexWhole = false;
    // Blocks that two live chains name as their next: the block each
    // belongs after (the one right before it in the file), 0 when that
    // cannot be told. A chain that comes to such a block from another is
    // cut there.
    std::unordered_map<uint32_t, uint32_t> m_rightfulPrev;
    std::unordered_set<uint32_t> m_deletedStarts;  // first blocks of the deleted messages found
    // The next field of every free block the carver looked at: a deleted
    // chain's first block is the one no other free block names.
    std::unordered_map<uint32_t, uint32_t> m_freeNext;
    std::vector<std::string> m_missing;
    std::vector<DbxFoundBlock> m_pFoundBlocks;
    bool m_bOpenFailed = false;
    bool m_bIsDbx = true;
    uint64_t m_nFileSize = 0;
    int m_nFolderNo = 1;
    std::unordered_set<uint32_t> m_chainList;
    int m_nMarkerSteps = 0;
    bool m_bStepLimit = false;
    std::string m_strPreviewEml;
    int m_nWriteFailures = 0;
    int m_nSaved = 0;
    int m_nNotSaved = 0;
    int m_nPartlySaved = 0;
    bool m_bPreviewRun = false;
    bool m_bToStore = false;
    DbxStoreFactory m_storeFactory;
    std::unique_ptr<DbxStore> m_store;
    std::string m_strStoreFolder;
};

}  // namespace morvane::dbx
