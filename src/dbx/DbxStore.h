#pragma once
// The message store that a "save as DBX" imports into: one new folder per
// DBX file of the save, each message streamed into it and committed. The
// calls and their failure points follow the store's namespace and folder
// interfaces; DbxFileStore keeps each folder as an Outlook Express folder
// file of its own in the store root.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbx/DbxEngine.h"
#include "platform/FilePlacement.h"

namespace morvane::dbx {

class DbxStore {
public:
    virtual ~DbxStore() = default;
    // Opens the store whose root folder is `root`.
    virtual bool Initialize(const std::string& root) = 0;
    // A new top-level folder, kept as "<name>.dbx" in the store root.
    virtual bool CreateFolder(const std::string& name) = 0;
    virtual bool OpenFolder() = 0;
    // One new message: an empty stream, its text, the commit.
    virtual bool CreateStream() = 0;
    virtual bool Write(const std::string& text) = 0;
    virtual bool CommitStream() = 0;
    // Ends the folder; false when what was committed could not be kept.
    virtual bool Release() = 0;
    // Why the last call that failed did, when the store knows (the system's
    // reason for a file that could not be made, written or put in place);
    // empty otherwise.
    virtual std::string LastError() const { return std::string(); }
};

// The two Outlook Express identities of a store save: the temporary one whose
// store root is the output folder, and the user's, current before the save.
// Both as Outlook Express writes them (a GUID in braces).
struct DbxStoreIdentity {
    std::string tempId;
    std::string userId;
};

// Registry paths of the identities (under HKEY_CURRENT_USER).
inline constexpr const char* kDbxIdentitiesKey = "Identities";
inline constexpr const char* kDbxLastUserIdValue = "Last User ID";
inline constexpr const char* kDbxCompactCheckValue = "Compact Check Count";
inline constexpr const char* kDbxStoreRootValue = "Store Root";
// "Identities\<id>\Software\Microsoft\Outlook Express\5.0"
std::string DbxIdentityMailKey(const std::string& identityId);

// The folder file. Every committed message is a chain of live blocks (self,
// size 0x200, used bytes, next, 512 text bytes) from the first block on;
// releasing adds a message-info record per message and the index tree over
// them (0x27C-byte nodes), then the header (signature, file size, message
// count, index root), so that readers that go through the index find every
// message. The file is written under a temporary name in the root and takes
// its own name only when it is released whole (PendingFile, which works on
// FAT and exFAT sticks too), so an interrupted save, or one whose writes
// failed (a full disk), leaves no half-written folder file behind a real
// name, and an existing file of that name is never replaced.
class DbxFileStore : public DbxStore {
public:
    DbxFileStore() = default;
    // With identities, Initialize first makes the temporary identity current
    // and clears the compaction counter of both, then takes the store root
    // of the current identity from the registry.
    explicit DbxFileStore(DbxStoreIdentity identity);
    DbxFileStore(const DbxFileStore&) = delete;
    DbxFileStore& operator=(const DbxFileStore&) = delete;
    ~DbxFileStore() override;

    bool Initialize(const std::string& root) override;
    bool CreateFolder(const std::string& name) override;
    bool OpenFolder() override;
    bool CreateStream() override;
    bool Write(const std::string& text) override;
    bool CommitStream() override;
    bool Release() override;
    std::string LastError() const override { return m_error; }

    const std::string& Root() const { return m_root; }
    const std::string& FolderPath() const { return m_finalPath; }

    // Entries one index node holds.
    static constexpr uint32_t kNodeEntries = 0x33;
    // Index nodes written for `values` messages.
    static uint64_t IndexNodeCount(uint64_t values);

protected:
    bool WriteAt(uint64_t offset, const void* bytes, size_t n);

private:
    // One committed message as its index record describes it.
    struct MessageInfo {
        uint8_t fields = 0;         // entries of the record's field index
        std::vector<uint8_t> body;  // field index and data, padded to 4 bytes
    };
    void Abandon();
    bool WriteIndex();

    DbxStoreIdentity m_identity;
    std::string m_root;
    std::string m_folderName;
    std::string m_finalPath;
    PendingFile m_file;          // the folder file until it is released
    std::string m_error;         // LastError
    bool m_writeFailed = false;  // a write to the folder file failed
    bool m_open = false;
    bool m_streaming = false;
    std::string m_stream;
    uint64_t m_end = 0;
    uint64_t m_recordBytes = 0;
    std::vector<MessageInfo> m_infos;
};

// A Date header value ("Tue, 15 Dec 2026 13:40:00 +0100") as a FILETIME
// (100 ns units since 1601, UTC); nullopt when it does not read as a date.
std::optional<uint64_t> DbxStoreFileTime(std::string_view date);

// A factory for CDbxEngine::SetToStore that makes folder-file stores of the
// given identities.
DbxStoreFactory DbxFileStoreFactory(DbxStoreIdentity identity);

}  // namespace morvane::dbx
