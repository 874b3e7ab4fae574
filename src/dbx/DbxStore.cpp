#include "dbx/DbxStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dbx/DbxEngine.h"

namespace morvane::dbx {

namespace {

constexpr uint8_t kDbxStoreSignature[] = {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F, 0x66, 0xE3,
                                          0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0, 0x4F, 0xA3, 0x09, 0xD4};
constexpr uint64_t kDbxStoreCountOffset = 0xC4;  // the folder's message count

void DbxStorePut32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool DbxStoreNameIsPlain(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

}  // namespace

DbxFileStore::~DbxFileStore() { Abandon(); }

bool DbxFileStore::Initialize(const std::string& root) {
    struct stat st {};
    if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    m_root = root;
    if (m_root.back() != '/') m_root += '/';
    return true;
}

bool DbxFileStore::CreateFolder(const std::string& name) {
    if (m_root.empty() || m_fd >= 0 || !DbxStoreNameIsPlain(name)) return false;
    m_finalPath = m_root + name + ".dbx";
    struct stat st {};
    if (::lstat(m_finalPath.c_str(), &st) == 0) return false;
    std::string temp = m_root + ".dbxstore-XXXXXX";
    m_fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (m_fd < 0) return false;
    m_tempPath = temp;
    std::vector<uint8_t> header(kDbxFirstBlock, 0);
    std::memcpy(header.data(), kDbxStoreSignature, sizeof kDbxStoreSignature);
    if (!WriteAt(0, header.data(), header.size())) {
        Abandon();
        return false;
    }
    m_end = kDbxFirstBlock;
    m_count = 0;
    return true;
}

bool DbxFileStore::OpenFolder() {
    m_open = m_fd >= 0;
    return m_open;
}

bool DbxFileStore::CreateStream() {
    if (!m_open || m_streaming) return false;
    m_stream.clear();
    m_streaming = true;
    return true;
}

bool DbxFileStore::Write(const std::string& text) {
    if (!m_streaming) return false;
    m_stream += text;
    return true;
}

bool DbxFileStore::CommitStream() {
    if (!m_streaming) return false;
    m_streaming = false;
    const size_t blocks = std::max<size_t>(1, (m_stream.size() + kDbxLiveText - 1) / kDbxLiveText);
    if (m_end + blocks * kDbxBlockStride > 0xFFFFFFFFull) return false;  // offsets are 32-bit
    std::vector<uint8_t> chain(blocks * kDbxBlockStride, 0);
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* b = chain.data() + i * kDbxBlockStride;
        const uint32_t self = static_cast<uint32_t>(m_end + i * kDbxBlockStride);
        const size_t from = i * kDbxLiveText;
        const size_t used = from < m_stream.size() ? std::min(kDbxLiveText, m_stream.size() - from) : 0;
        DbxStorePut32(b, self);
        DbxStorePut32(b + 4, kDbxLiveSize);
        DbxStorePut32(b + 8, static_cast<uint32_t>(used));
        DbxStorePut32(b + 12, i + 1 < blocks ? self + kDbxBlockStride : 0);
        if (used > 0) std::memcpy(b + kDbxLiveHeader, m_stream.data() + from, used);
    }
    if (!WriteAt(m_end, chain.data(), chain.size())) return false;
    m_end += chain.size();
    ++m_count;
    m_stream.clear();
    return true;
}

bool DbxFileStore::Release() {
    if (m_fd < 0) return true;
    uint8_t count[4];
    DbxStorePut32(count, m_count);
    bool ok = WriteAt(kDbxStoreCountOffset, count, sizeof count) && ::fsync(m_fd) == 0;
    ok = ::fchmod(m_fd, 0644) == 0 && ok;
    ok = ::close(m_fd) == 0 && ok;
    m_fd = -1;
    m_open = false;
    // link() never replaces a file that appeared under the name meanwhile.
    ok = ok && ::link(m_tempPath.c_str(), m_finalPath.c_str()) == 0;
    ::unlink(m_tempPath.c_str());
    m_tempPath.clear();
    return ok;
}

bool DbxFileStore::WriteAt(uint64_t offset, const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(m_fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void DbxFileStore::Abandon() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_open = false;
    if (!m_tempPath.empty()) ::unlink(m_tempPath.c_str());
    m_tempPath.clear();
}

}  // namespace morvane::dbx
