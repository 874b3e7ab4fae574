#pragma once
// A PST file opened read-only for one run: positioned reads that never move
// a shared file position (safe from several threads), and the file's size,
// against which every offset taken from the file is checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane::pst {

class PstFile {
public:
    PstFile() = default;
    ~PstFile();
    PstFile(const PstFile&) = delete;
    PstFile& operator=(const PstFile&) = delete;
    PstFile(PstFile&& other) noexcept;
    PstFile& operator=(PstFile&& other) noexcept;

    // Opens path read-only; false, with the reason in error, when it cannot.
    bool Open(const std::string& path, std::string* error = nullptr);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    uint64_t Size() const { return m_size; }

    // Reads up to bytes at offset; the count read (short at the end of the
    // file, 0 past it or on an error).
    size_t ReadAt(uint64_t offset, void* buffer, size_t bytes) const;
    // Reads exactly bytes at offset; false when the file ends before.
    bool ReadExact(uint64_t offset, void* buffer, size_t bytes) const;

private:
    int m_fd = -1;
    uint64_t m_size = 0;
};

}  // namespace morvane::pst
