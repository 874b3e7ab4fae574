/*
 * Builds a ZIP archive by streaming records into a 1 MiB buffer that is written out with
 * positioned writes. Create opens a temporary file, then AddNewFile, WriteData and CloseNewFile
 * run in turn for one entry at a time, and Close appends the central directory and puts the file
 * in place. The CRC and sizes are known only after the data has passed, so each local header
 * starts with zeros there and is patched when its entry closes. A record of each entry stays in
 * memory until Close, which writes the directory from them.
 */
#include "save/ZipUnzip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/ByteReader.h"
#include "platform/FilePlacement.h"
#include "save/SafeName.h"

namespace morvane {

namespace {

// The cast matters where char is signed: there a UTF-8 byte is negative and would never compare as
// 0x80 or above. An empty string counts as ASCII.
bool IsAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

constexpr uint16_t kVersion = 20;
// General purpose bit 11, which tells readers that the name is UTF-8; without it they may take the
// bytes for an old DOS code page.
constexpr uint16_t kUtf8NameFlag = 0x0800;
// The buffer is written out once it holds this much. An entry smaller than that often closes with
// its header still in memory, which saves a write back into the file.
constexpr size_t kFlushBytes = 1u << 20;

// The extended timestamp field (Info-ZIP "UT"): the modification time in
// whole seconds since 1970, UTC, which the DOS time (local, in 2-second
// steps) cannot give exactly. Local and central headers carry the same one.
// Written only for the times its 32 bits give back as written: readers take
// them unsigned (7-Zip) or unsigned wherever the DOS date is past 2038
// (Info-ZIP), so a time before 1970 would read as one near 2100, and one
// after 2106 does not fit.
constexpr uint16_t kExtendedTimestampTag = 0x5455;

// An empty result means no extra field at all, and its size then goes into the headers as an extra
// length of 0.
std::vector<uint8_t> ExtendedTimestamp(const std::optional<int64_t>& modified) {
    std::vector<uint8_t> field;
    if (!modified || *modified < 0 || *modified > int64_t{UINT32_MAX}) return field;
    bytes::AppendLe16(field, kExtendedTimestampTag);
    // Counts only what follows: the flag byte and the four time bytes. With tag and length the
    // whole field takes 9 bytes.
    bytes::AppendLe16(field, 5);
    field.push_back(1);  // the modification time follows
    bytes::AppendLe32(field, static_cast<uint32_t>(*modified));
    return field;
}

// What the central directory repeats about an entry. AddNewFile fills it except for crc, packed
// and plain, which stay 0 until CloseNewFile.
struct CentralEntry {
    std::string name;
    std::vector<uint8_t> extra;
    uint16_t flags = 0;
    uint16_t method = 8;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint32_t packed = 0;
    uint32_t plain = 0;
    uint32_t externalAttr = 0;
    uint32_t offset = 0;
};

}  // namespace

CZipException::CZipException(Cause cause, std::string archivePath, const std::string& what, int sysError)
    : std::runtime_error(what), m_iCause(cause), m_szFileName(std::move(archivePath)), m_iSystemError(sysError) {}

// Splits at either separator and joins the non-empty parts with "/", each passed through
// MakeSafeComponent. "C:\docs\\a.txt" loses "C:", then gives the parts "", "docs", "" and "a.txt",
// so the name becomes "docs/a.txt".
std::string ZipEntryName(std::string_view entryPath) {
    if (entryPath.size() >= 2 && entryPath[1] == ':' &&
        ((entryPath[0] >= 'A' && entryPath[0] <= 'Z') || (entryPath[0] >= 'a' && entryPath[0] <= 'z')))
        entryPath.remove_prefix(2);
    std::string out;
    size_t start = 0;
    // start may equal the size, where substr still gives an empty part; the next step moves it
    // past the end and stops the loop.
    while (start <= entryPath.size()) {
        size_t end = start;
        while (end < entryPath.size() && entryPath[end] != '\\' && entryPath[end] != '/') ++end;
        std::string_view part = entryPath.substr(start, end - start);
        if (!part.empty()) {
            if (!out.empty()) out.push_back('/');
            out += MakeSafeComponent(part);
        }
        start = end + 1;
    }
    return out;
}

// Time packs hours, minutes and two-second steps as 5, 6 and 5 bits; date packs years since 1980,
// month and day as 7, 4 and 5. 13:45:31 gives 13*2048 + 45*32 + 15 = 28079, which reads back as
// 13:45:30.
ZipDosStamp ZipDosStampOf(const std::tm& t) {
    const int year = t.tm_year + 1900;
    // Outside the years the field holds, its first or its last moment.
    if (year < 1980) return {0, (1 << 5) | 1};
    if (year > 2107) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
    return {static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2)),
            static_cast<uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday)};
}

// The state of the archive and of its one open entry. The buffer covers the file range from
// fileEnd - pending.size() up to fileEnd, and Flush, Append and CloseNewFile all rely on that.
struct ZipUnzip::Impl {
    PendingFile file;  // the archive under a temporary name until Close
    std::string path;
    uint64_t fileEnd = 0;          // bytes handed to the file (flushed or buffered)
    std::vector<uint8_t> pending;  // not yet written, ends at fileEnd
    std::vector<CentralEntry> entries;
    bool entryOpen = false;
    bool stored = false;
    uint64_t headerOffset = 0;
    z_stream zs{};
    bool zsActive = false;
    uint32_t crc = 0;
    uint64_t plainBytes = 0;
    uint64_t packedBytes = 0;
    std::vector<uint8_t> outChunk = std::vector<uint8_t>(64 * 1024);
    std::function<std::tm()> clock;

    // Throws without cleaning up. Close drops the archive itself; after a throw from another
    // method, an archive that was open stays open until Discard or the destructor.
    [[noreturn]] void Fail(CZipException::Cause cause, const std::string& what, int err = 0) {
        throw CZipException(cause, path, err != 0 ? what + ": " + std::strerror(err) : what, err);
    }
    // Writes at explicit offsets, so a Patch elsewhere in the file cannot disturb where the buffer
    // lands. Short writes go on from where they stopped, and fileEnd stays put because it already
    // counted these bytes.
    void Flush() {
        size_t done = 0;
        const uint64_t base = fileEnd - pending.size();
        while (done < pending.size()) {
            ssize_t n = ::pwrite(file.Fd(), pending.data() + done, pending.size() - done,
                                 static_cast<off_t>(base + done));
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes sets no errno, so it is reported as a full disk.
            if (n <= 0) Fail(CZipException::fileError, "cannot write " + path, n < 0 ? errno : ENOSPC);
            done += static_cast<size_t>(n);
        }
        pending.clear();
    }
    void Append(const uint8_t* p, size_t n) {
        pending.insert(pending.end(), p, p + n);
        fileEnd += n;
        if (pending.size() >= kFlushBytes) Flush();
    }
    void Append(const std::vector<uint8_t>& v) { Append(v.data(), v.size()); }
    // Overwrites bytes that were appended earlier, so fileEnd does not move.
    void Patch(uint64_t offset, const uint8_t* p, size_t n) {
        Flush();
        if (::pwrite(file.Fd(), p, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
            Fail(CZipException::fileError, "cannot position in " + path, errno);
    }
    // Feeds one piece of input to zlib and appends what comes out, chunk by chunk. Z_BUF_ERROR
    // only means that no progress was possible, as when the previous call filled the chunk exactly
    // and nothing was left, so it is no failure.
    void Deflate(const uint8_t* data, size_t length, int flush) {
        zs.next_in = const_cast<Bytef*>(data);
        zs.avail_in = static_cast<uInt>(length);
        for (;;) {
            zs.next_out = outChunk.data();
            zs.avail_out = static_cast<uInt>(outChunk.size());
            const int rc = deflate(&zs, flush);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                Fail(CZipException::compressorError, "deflate failed in " + path);
            const size_t produced = outChunk.size() - zs.avail_out;
            Append(outChunk.data(), produced);
            packedBytes += produced;
            // Finishing ends only at Z_STREAM_END. Otherwise a full chunk may hide more output, so
            // input used up is not enough: the chunk must also have room left.
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return;
            } else if (zs.avail_in == 0 && zs.avail_out != 0) {
                return;
            }
        }
    }
    // May be called repeatedly; zsActive keeps deflateEnd from running on a stream that was never
    // started or has already ended.
    void EndStream() {
        if (zsActive) deflateEnd(&zs);
        zsActive = false;
    }
    // Also runs from the destructor, whatever state the archive is in, including never opened or
    // already closed.
    void Drop() {
        EndStream();
        file.Discard();
        pending.clear();
        entries.clear();
        entryOpen = false;
    }
};

ZipUnzip::ZipUnzip() : m(std::make_unique<Impl>()) {}
ZipUnzip::~ZipUnzip() { m->Drop(); }

void ZipUnzip::SetClock(std::function<std::tm()> clock) { m->clock = std::move(clock); }
bool ZipUnzip::IsOpen() const { return m->file.IsOpen(); }

// Counts an entry from the moment it is opened, not from when it is closed.
size_t ZipUnzip::EntryCount() const { return m->entries.size(); }

void ZipUnzip::Create(const std::string& archivePath, const void*) {
    if (IsOpen()) return;
    m->path = archivePath;
    // Written under a temporary name in the archive's folder (never through
    // a link planted at the archive's place); Close puts it in place.
    if (const int err = m->file.CreateForPath(archivePath))
        m->Fail(CZipException::fileError, "cannot create " + archivePath, err);
    // The same object can write one archive after another, so what the last one left is reset
    // here.
    m->fileEnd = 0;
    m->pending.clear();
    m->entries.clear();
    m->entryOpen = false;
}

bool ZipUnzip::OpenInFolder(const std::string&) { return IsOpen(); }

// The checks and the deflate setup come before the header is appended, so a refusal or a throw
// from them leaves the archive's bytes and entry list as they were.
bool ZipUnzip::AddNewFile(const std::string& entryPath, const ZipEntryInfo* info) {
    if (!info || !IsOpen() || m->entryOpen || m->entries.size() >= kMaxEntries) return false;
    std::string name = ZipEntryName(entryPath);
    if (name.empty()) return false;
    // Checked on the converted name, since that is the one whose length must fit the header's
    // 16-bit field.
    if (name.size() > 65535) m->Fail(CZipException::nameTooLong, "entry name too long in " + m->path);
    if (info->size > kMaxEntryBytes) return false;
    // The header's offset is stored in 32 bits in the central directory, so an entry cannot start
    // beyond that.
    if (m->fileEnd > 0xFFFFFFFFull) m->Fail(CZipException::tooLarge, m->path + " passed 4 GiB");

    // The file's own time where the saver gives one, else the time of the save.
    std::tm when{};
    if (info->modified) {
        const std::time_t t = static_cast<std::time_t>(*info->modified);
        localtime_r(&t, &when);
    } else if (m->clock) {
        when = m->clock();
    } else {
        const std::time_t t = std::time(nullptr);
        localtime_r(&t, &when);
    }
    CentralEntry e;
    e.name = std::move(name);
    e.extra = ExtendedTimestamp(info->modified);
    e.flags = IsAscii(e.name) ? 0 : kUtf8NameFlag;
    e.method = (info->attr & 0x10) ? 0 : 8;
    const ZipDosStamp dos = ZipDosStampOf(when);
    e.dosTime = dos.time;
    e.dosDate = dos.date;
    e.externalAttr = info->attr;
    e.offset = static_cast<uint32_t>(m->fileEnd);

    if (e.method == 8) {
        m->zs = z_stream{};
        // The negative window size asks for raw deflate, without the zlib header and trailer, as
        // ZIP entries require.
        if (deflateInit2(&m->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            m->Fail(CZipException::compressorError, "deflateInit2 failed for " + m->path);
        m->zsActive = true;
    }
    std::vector<uint8_t> h;
    bytes::AppendLe32(h, 0x04034B50);
    bytes::AppendLe16(h, kVersion);
    bytes::AppendLe16(h, e.flags);
    bytes::AppendLe16(h, e.method);
    bytes::AppendLe16(h, e.dosTime);
    bytes::AppendLe16(h, e.dosDate);
    // These three fields start 14 bytes into the header (4 for the signature and five 2-byte
    // fields), the position CloseNewFile patches.
    bytes::AppendLe32(h, 0);  // CRC-32, sizes: written when the entry closes
    bytes::AppendLe32(h, 0);
    bytes::AppendLe32(h, 0);
    bytes::AppendLe16(h, static_cast<uint16_t>(e.name.size()));
    bytes::AppendLe16(h, static_cast<uint16_t>(e.extra.size()));
    h.insert(h.end(), e.name.begin(), e.name.end());
    h.insert(h.end(), e.extra.begin(), e.extra.end());
    // Taken before Append, which moves fileEnd past the header.
    m->headerOffset = m->fileEnd;
    m->Append(h);
    m->stored = e.method == 0;
    m->crc = 0;
    m->plainBytes = 0;
    m->packedBytes = 0;
    // The open entry is the last one in the list, which is how CloseNewFile finds it.
    m->entries.push_back(std::move(e));
    m->entryOpen = true;
    return true;
}

int ZipUnzip::WriteData(const void* data, uint32_t length, uint32_t) {
    if (!m->entryOpen || length == 0 || !data) return 1;
    const auto* p = static_cast<const uint8_t*>(data);
    // The CRC runs over the plain bytes, before compression, and starts from the 0 set in
    // AddNewFile.
    m->crc = static_cast<uint32_t>(crc32(m->crc, p, length));
    m->plainBytes += length;
    // The size given to AddNewFile was only an announcement, so the real count is checked here,
    // before the bytes are added.
    if (m->plainBytes > kMaxEntryBytes) m->Fail(CZipException::tooLarge, "an entry of " + m->path + " passed 4 GiB");
    if (m->stored) {
        m->Append(p, length);
        m->packedBytes += length;
    } else {
        m->Deflate(p, length, Z_NO_FLUSH);
    }
    return 1;
}

bool ZipUnzip::CloseNewFile() {
    if (!m->entryOpen) return false;
    m->entryOpen = false;
    if (!m->stored) {
        // No more input: this drains what zlib still holds and writes the final block. An entry
        // that got no data also becomes a valid empty stream this way.
        m->Deflate(nullptr, 0, Z_FINISH);
        m->EndStream();
    }
    // Must come before the casts below, which would silently cut a larger size to 32 bits.
    if (m->packedBytes > 0xFFFFFFFFull || m->fileEnd > 0xFFFFFFFFull)
        m->Fail(CZipException::tooLarge, m->path + " passed 4 GiB");
    CentralEntry& e = m->entries.back();
    e.crc = m->crc;
    e.packed = static_cast<uint32_t>(m->packedBytes);
    e.plain = static_cast<uint32_t>(m->plainBytes);
    uint8_t fields[12];
    bytes::PutLe32(fields, 0, e.crc);
    bytes::PutLe32(fields, 4, e.packed);
    bytes::PutLe32(fields, 8, e.plain);
    const uint64_t at = m->headerOffset + 14;
    // The header may still sit in the buffer: patch it there, else on disk.
    const uint64_t bufferStart = m->fileEnd - m->pending.size();
    // With fileEnd 5000 and 2000 bytes buffered, the buffer starts at 3000; a header at 3500 has
    // its fields at 3514, index 514 in the buffer. The fields are never split between buffer and
    // disk, since a header is appended in one piece and Flush empties the whole buffer.
    if (at >= bufferStart) std::memcpy(m->pending.data() + (at - bufferStart), fields, sizeof fields);
    else m->Patch(at, fields, sizeof fields);
    return true;
}

void ZipUnzip::Discard() { m->Drop(); }

void ZipUnzip::Close(bool replace, const std::function<std::string()>& nextName) {
    if (!IsOpen()) return;
    try {
        if (m->entryOpen) CloseNewFile();
        // Taken after the last entry is closed, because closing can still append compressed bytes.
        const uint64_t dirOffset = m->fileEnd;
        if (dirOffset > 0xFFFFFFFFull) m->Fail(CZipException::tooLarge, m->path + " passed 4 GiB");
        std::vector<uint8_t> d;
        for (const CentralEntry& e : m->entries) {
            bytes::AppendLe32(d, 0x02014B50);
            bytes::AppendLe16(d, kVersion);  // made by: MS-DOS, 2.0
            bytes::AppendLe16(d, kVersion);
            bytes::AppendLe16(d, e.flags);
            bytes::AppendLe16(d, e.method);
            bytes::AppendLe16(d, e.dosTime);
            bytes::AppendLe16(d, e.dosDate);
            bytes::AppendLe32(d, e.crc);
            bytes::AppendLe32(d, e.packed);
            bytes::AppendLe32(d, e.plain);
            bytes::AppendLe16(d, static_cast<uint16_t>(e.name.size()));
            bytes::AppendLe16(d, static_cast<uint16_t>(e.extra.size()));
            // Comment length, disk number and internal attributes, all zero.
            bytes::AppendLe16(d, 0);
            bytes::AppendLe16(d, 0);
            bytes::AppendLe16(d, 0);
            bytes::AppendLe32(d, e.externalAttr);
            bytes::AppendLe32(d, e.offset);
            d.insert(d.end(), e.name.begin(), e.name.end());
            d.insert(d.end(), e.extra.begin(), e.extra.end());
        }
        // Measured before the end record goes into the same buffer, as the size must cover the
        // directory alone.
        const uint32_t dirSize = static_cast<uint32_t>(d.size());
        bytes::AppendLe32(d, 0x06054B50);
        bytes::AppendLe16(d, 0);
        bytes::AppendLe16(d, 0);
        // The entry count appears twice, for this disk and for the whole archive. AddNewFile's
        // limit of kMaxEntries keeps it within 16 bits.
        bytes::AppendLe16(d, static_cast<uint16_t>(m->entries.size()));
        bytes::AppendLe16(d, static_cast<uint16_t>(m->entries.size()));
        bytes::AppendLe32(d, dirSize);
        bytes::AppendLe32(d, static_cast<uint32_t>(dirOffset));
        bytes::AppendLe16(d, 0);
        m->Append(d);
        // Append writes out only a full buffer, so the tail must be flushed before the file is
        // synced and named.
        m->Flush();
        // Synced first: an archive whose bytes did not reach the disk is not kept.
        if (const int err = m->file.Place(replace, true, nextName))
            m->Fail(CZipException::fileError, "cannot put " + m->path + " in place", err);
    } catch (...) {
        // Whatever failed, an exception from nextName included, the temporary file is given up
        // before the caller sees the error.
        m->Drop();
        throw;
    }
    m->entries.clear();
}

}  // namespace morvane
