#pragma once
// A PST file opened read-only for one run: positioned reads that never move
// a shared file position (safe from several threads), and the file's size,
// against which every offset taken from the file is checked. A read that
// fails is read again through the span read: every sector that can be read
// is, those that cannot are zeros and kept, so that a block in them is told
// as unreadable rather than as damaged or absent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/BlockSource.h"

namespace morvane::pst {

class PstFile {
public:
    PstFile() = default;
    ~PstFile();
    PstFile(const PstFile&) = delete;
    PstFile& operator=(const PstFile&) = delete;
    PstFile(PstFile&& other) noexcept;
    PstFile& operator=(PstFile&& other) noexcept;

    // Opens path read-only, its sectors read from open(path) (an image file
    // source when none is given); false, with the reason in error, when it
    // cannot.
    bool Open(const std::string& path, std::string* error = nullptr, const ImageOpener& open = {});
    void Close();
    bool IsOpen() const { return m_source != nullptr; }
    uint64_t Size() const { return m_size; }

    // Reads up to bytes at offset; the count read (short at the end of the
    // file, 0 past it). Bytes in sectors that cannot be read are zeros and
    // count as read (Unreadable tells them).
    size_t ReadAt(uint64_t offset, void* buffer, size_t bytes) const;
    // Reads exactly bytes at offset; false when the file ends before or a
    // sector of them cannot be read.
    bool ReadExact(uint64_t offset, void* buffer, size_t bytes) const;
    // Whether a sector of [offset, offset + bytes) was found unreadable by a
    // read so far.
    bool Unreadable(uint64_t offset, size_t bytes) const;
    // Sectors of the file found unreadable so far, each counted once.
    uint64_t UnreadableSectors() const;

private:
    struct Unread;
    std::shared_ptr<BlockSource> m_source;
    uint64_t m_size = 0;
    std::shared_ptr<Unread> m_unread;
};

}  // namespace morvane::pst
