#pragma once
// The message store that a "save as DBX" imports into: one new folder per
// DBX file of the save, each message streamed into it and committed. The
// calls and their failure points follow the store's namespace and folder
// interfaces; DbxFileStore keeps each folder as an Outlook Express folder
// file of its own in the store root.
#include <cstdint>
#include <memory>
#include <string>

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
};

// The folder file: the signature and an empty header area up to the first
// block, then every committed message as a chain of live blocks (self,
// size 0x200, used bytes, next, 512 text bytes), the message count in the
// header. The file is written under a temporary name in the root and takes
// its own name only when it is released, so an interrupted save leaves no
// half-written folder file behind a real name.
class DbxFileStore : public DbxStore {
public:
    DbxFileStore() = default;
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

    const std::string& FolderPath() const { return m_finalPath; }
    uint32_t MessageCount() const { return m_count; }

protected:
    bool WriteAt(uint64_t offset, const void* bytes, size_t n);

private:
    void Abandon();

    std::string m_root;
    std::string m_finalPath;
    std::string m_tempPath;
    int m_fd = -1;
    bool m_open = false;
    bool m_streaming = false;
    std::string m_stream;
    uint64_t m_end = 0;
    uint32_t m_count = 0;
};

}  // namespace morvane::dbx
