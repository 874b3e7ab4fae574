/*
 * Serves positioned reads of one file through a block source, dropping to sector reads when a read
 * of the whole range fails. Open sets the source, the size and the record of bad sectors together
 * and Close drops them together, so ReadAt may use the record without testing it once it has seen
 * a source. ReadAt fills that record under its mutex, and ReadExact, Unreadable and
 * UnreadableSectors answer from it.
 */
#include "pst/PstFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "device/SpanRead.h"

namespace morvane::pst {

// The sectors found unreadable, shared by the reads of several threads.
struct PstFile::Unread {
    // A mutex cannot be moved, so keeping it behind a pointer is what lets PstFile be moved.
    std::mutex mutex;
    UnreadableSet counted;
    std::set<uint64_t> sectors;
};

PstFile::~PstFile() { Close(); }

PstFile::PstFile(PstFile&& other) noexcept
    : m_source(std::move(other.m_source)),
      m_size(std::exchange(other.m_size, 0)),
      m_unread(std::move(other.m_unread)) {}

PstFile& PstFile::operator=(PstFile&& other) noexcept {
    // Without this test, Close would drop the very source about to be taken.
    if (this != &other) {
        Close();
        m_source = std::move(other.m_source);
        m_size = std::exchange(other.m_size, 0);
        m_unread = std::move(other.m_unread);
    }
    return *this;
}

bool PstFile::Open(const std::string& path, std::string* error, const ImageOpener& open) {
    Close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The descriptor serves only to get the open error, the file type and the size; the reads go
    // through the source opened below.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        if (error) *error = path + ": not a regular file";
        return false;
    }
    m_source = open ? open(path) : MakeImageFileSource(path);
    if (!m_source) {
        if (error) *error = path + ": cannot be read";
        return false;
    }
    m_size = static_cast<uint64_t>(st.st_size);
    m_unread = std::make_shared<Unread>();
    return true;
}

void PstFile::Close() {
    m_source.reset();
    m_size = 0;
    m_unread.reset();
}

size_t PstFile::ReadAt(uint64_t offset, void* buffer, size_t bytes) const {
    if (!m_source || offset >= m_size || bytes == 0) return 0;
    // The minimum is taken in 64 bits before narrowing: with a size of 1300, 200 bytes at 1200
    // become 100.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, m_size - offset));
    if (m_source->ReadPartial(offset, buffer, n) == static_cast<int64_t>(n)) return n;
    // Sector by sector where the whole cannot be read: the file's whole
    // sectors through the span read, its last, short one by its bytes.
    auto* out = static_cast<uint8_t*>(buffer);
    // With a size of 1300, 700 bytes at 500 give first 0, last 2 and wholeEnd 2: sectors 0 and 1
    // go through the span read, and the tail is the 276 bytes from 1024.
    const uint64_t first = offset / 512, last = (offset + n - 1) / 512, wholeEnd = m_size / 512;
    std::vector<uint8_t> sectors((last - first + 1) * 512, 0);
    // Held across the device reads, since the span read is handed the shared set; fallback reads
    // therefore run one at a time.
    std::lock_guard lock(m_unread->mutex);
    if (first < wholeEnd) {
        const uint64_t count = std::min(last + 1, wholeEnd) - first;
        const SpanRead read = ReadSpan(*m_source, first, count, sectors.data(), 1, m_unread->counted, wholeEnd);
        for (uint64_t i = 0; i < count; ++i)
            if (!read.UnitRead(static_cast<size_t>(i))) m_unread->sectors.insert(first + i);
    }
    if (last >= wholeEnd && m_size % 512 != 0) {
        const size_t tail = static_cast<size_t>(m_size % 512);
        uint8_t* into = sectors.data() + (wholeEnd - first) * 512;
        if (m_source->ReadPartial(wholeEnd * 512, into, tail) != static_cast<int64_t>(tail)) {
            // A failed read may have left some bytes here, and callers are promised zeros.
            std::memset(into, 0, tail);
            m_unread->counted.Add(wholeEnd, 1);
            m_unread->sectors.insert(wholeEnd);
        }
    }
    std::memcpy(out, sectors.data() + (offset - first * 512), n);
    return n;
}

bool PstFile::ReadExact(uint64_t offset, void* buffer, size_t bytes) const {
    // ReadAt must run first, as it records the sectors that Unreadable then looks up; it has
    // released the mutex by then.
    return ReadAt(offset, buffer, bytes) == bytes && !Unreadable(offset, bytes);
}

bool PstFile::Unreadable(uint64_t offset, size_t bytes) const {
    if (!m_unread || bytes == 0) return false;
    std::lock_guard lock(m_unread->mutex);
    // The first recorded sector at or after the start decides: 100 bytes at 1000 span sectors 1 to
    // 2, so a recorded 3 does not count.
    const auto it = m_unread->sectors.lower_bound(offset / 512);
    return it != m_unread->sectors.end() && *it <= (offset + bytes - 1) / 512;
}

uint64_t PstFile::UnreadableSectors() const {
    if (!m_unread) return 0;
    std::lock_guard lock(m_unread->mutex);
    return m_unread->sectors.size();
}

}  // namespace morvane::pst
