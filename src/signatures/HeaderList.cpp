/*
 * Holds file signatures in memory, moves them to and from the signature file, and derives from a
 * master list the active list that a scan searches for. Loading appends decoded records in file
 * order; saving encodes entries again, either as a whole new file or as one appended record. The
 * builders empty the active list, then copy entries into it by selected byte or type code. Some
 * paths also empty the master list, so it has to be loaded again before another build.
 */
#include "signatures/HeaderList.h"

#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

// An index past the end is ignored. A valid one moves the later entries down by one, so indexes
// held for them go stale.
void HeaderList::RemoveAt(size_t index) {
    if (index < m_entries.size()) m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
}

size_t HeaderList::FindFirst(std::u16string_view name, std::u16string_view extension) const {
    for (size_t i = 0; i < m_entries.size(); ++i) {
        // The comparison is exact, case included, and among duplicates the lowest index wins.
        if (m_entries[i].m_strExtension == extension && m_entries[i].m_strName == name) return i;
    }
    return npos;
}

// The pointer goes into the vector's storage, so a later Append, RemoveAt or Free can leave it
// dangling.
HeaderEntry* HeaderList::FindFirstEntry(std::u16string_view name, std::u16string_view extension) {
    const size_t i = FindFirst(name, extension);
    return i == npos ? nullptr : &m_entries[i];
}

// ---- the signature file ----------------------------------------------------------

void ParseHeaderRecords(const uint8_t* data, size_t bytes, HeaderList& list) {
    // off never exceeds bytes, so the unsigned subtraction cannot wrap: 2200 bytes give records at
    // 0 and 1071, and the last 58 bytes stay unread.
    for (size_t off = 0; bytes - off >= kHeaderEntrySize; off += kHeaderEntrySize) {
        list.Append(ReadHeaderEntry(std::span<const uint8_t, kHeaderEntrySize>(data + off, kHeaderEntrySize)));
    }
}

bool ReadHeaderFile(const std::filesystem::path& file, HeaderList& list) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    // Record by record, so a huge or growing file never needs one big buffer.
    std::array<uint8_t, kHeaderEntrySize> record{};
    // A short last read puts the stream in a failed state, which ends the loop before the partly
    // filled buffer is decoded.
    while (in.read(reinterpret_cast<char*>(record.data()), kHeaderEntrySize) &&
           in.gcount() == static_cast<std::streamsize>(kHeaderEntrySize)) {
        list.Append(ReadHeaderEntry(record));
    }
    return true;  // a short remainder is ignored
}

namespace {

// write may take fewer bytes than offered, so the loop advances by what was taken; a call
// interrupted by a signal is repeated.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool WriteHeaderFile(const std::filesystem::path& file, const HeaderList& list) {
    // Written beside the old file and renamed over it, so a failed write
    // never leaves a truncated signature file behind.
    std::filesystem::path tmp = file;
    // mkstemp needs the six X at the end and replaces them in tmpName, which then serves rename
    // and remove. Staying in the same folder lets rename replace the old file in one step.
    tmp += ".tmp-XXXXXX";
    std::string tmpName = tmp.string();
    const int fd = ::mkstemp(tmpName.data());
    if (fd < 0) return false;
    bool ok = true;
    for (const HeaderEntry& e : list) {
        const auto rec = EncodeHeaderEntry(e);
        if (!WriteAll(fd, rec.data(), rec.size())) {
            ok = false;
            break;
        }
    }
    // The data is flushed before the rename, so the name does not switch to a file whose contents
    // are still only in memory.
    if (ok && ::fsync(fd) != 0) ok = false;
    // mkstemp creates the file readable by its owner alone; this opens it to other readers.
    if (::fchmod(fd, 0644) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok) {
        std::error_code ec;
        std::filesystem::rename(tmpName, file, ec);
        ok = !ec;
    }
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(tmpName, ec);
    }
    return ok;
}

bool AppendHeaderRecord(const std::filesystem::path& file, const HeaderEntry& entry) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Keep the file a whole number of records: a torn earlier append would
    // shift every later record.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    bool ok = size >= 0;
    if (ok && size % static_cast<off_t>(kHeaderEntrySize) != 0) {
        // With 2242 bytes the remainder is 100, so the file is cut to 2142 and O_APPEND places the
        // new record there.
        ok = ::ftruncate(fd, size - size % static_cast<off_t>(kHeaderEntrySize)) == 0;
    }
    if (ok) {
        const auto rec = EncodeHeaderEntry(entry);
        ok = WriteAll(fd, rec.data(), rec.size()) && ::fsync(fd) == 0;
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

bool InstallHeaderFile(const std::filesystem::path& file) {
    std::error_code ec;
    // An existing file is kept whatever it contains, so user entries survive a repeated install.
    if (std::filesystem::exists(file, ec)) return true;
    if (!std::filesystem::is_directory(file.parent_path(), ec)) return false;
    return WriteHeaderFile(file, BuiltInHeaderList());
}

// ---- type codes -------------------------------------------------------------------

namespace {
constexpr size_t kProbeTableSize = kLastProbeTypeCode - kFirstProbeTypeCode + 1;
constexpr std::array<uint8_t, kProbeTableSize> MakeProbeTable() {
    std::array<uint8_t, kProbeTableSize> t{};
    // The zero fill above would read as PROBE_JPEG, so codes without a probe need PROBE_NONE
    // written explicitly.
    for (auto& k : t) k = PROBE_NONE;
    auto set = [&t](uint16_t code, ProbeKind kind) { t[code - kFirstProbeTypeCode] = kind; };
    set(14, PROBE_JPEG);
    set(15, PROBE_TIFF);
    set(16, PROBE_TIFF);
    set(17, PROBE_BMP);
    set(18, PROBE_GIF);
    set(19, PROBE_PNG);
    set(48, PROBE_RAR);
    set(52, PROBE_ZIP);
    set(57, PROBE_AU);
    for (uint16_t c : {113, 114, 115, 128, 132, 135, 136, 137, 176, 177}) set(c, PROBE_OFFICE);
    for (uint16_t c : {139, 140, 141, 143}) set(c, PROBE_HTML);
    set(165, PROBE_AVI);
    set(62, PROBE_MP4);
    set(66, PROBE_MP3);
    set(67, PROBE_WAV);
    set(73, PROBE_MP4);
    set(111, PROBE_PDF);
    return t;
}
}  // namespace

const std::array<uint8_t, kLastProbeTypeCode - kFirstProbeTypeCode + 1> kProbeKindTable = MakeProbeTable();

ProbeKind ProbeKindForTypeCode(uint16_t typeCode) {
    // The range check guards the index: 113 maps to slot 99, while 13 would give -1.
    if (typeCode < kFirstProbeTypeCode || typeCode > kLastProbeTypeCode) return PROBE_NONE;
    return static_cast<ProbeKind>(kProbeKindTable[typeCode - kFirstProbeTypeCode]);
}

bool IsPhotoTypeCode(uint16_t c) { return c >= 1 && c <= 44; }
bool IsPhotoFallbackTypeCode(uint16_t c) { return c >= 14 && c <= 20; }
// Membership does not imply a probe: 121 is in this set, yet its table slot holds PROBE_NONE.
bool IsDefaultSetTypeCode(uint16_t c) {
    if (c >= 14 && c <= 19) return true;
    switch (c) {
    case 48:
    case 52:
    case 66:
    case 67:
    case 73:
    case 111:
    case 113:
    case 114:
    case 121:
    case 128:
    case 132:
    case 165: return true;
    default: return false;
    }
}

// ---- builders -------------------------------------------------------------------------

void BuildDefaultHeaderList(HeaderList& master, HeaderList& active, int setRaw) {
    active.Free();
    if (setRaw != 0) return;
    for (const HeaderEntry& e : master) {
        if (IsDefaultSetTypeCode(e.m_nTypeCode)) active.Append(e);
    }
    master.Free();
}

void BuildSelectedHeaderList(HeaderList& master, HeaderList& active, int setRaw) {
    active.Free();
    for (const HeaderEntry& e : master) {
        if (e.m_bSelected) active.Append(e);
    }
    // Reached only when no entry is selected, after the loop over master has ended, because the
    // fallback may free that list.
    if (active.empty()) BuildDefaultHeaderList(master, active, setRaw);
}

bool BuildPhotoHeaderList(HeaderList& master, HeaderList& active, bool noFallback) {
    active.Free();
    for (const HeaderEntry& e : master) {
        if (e.m_bSelected && IsPhotoTypeCode(e.m_nTypeCode)) active.Append(e);
    }
    bool result = true;
    if (active.empty()) {
        if (noFallback) {
            result = false;
        } else {
            for (const HeaderEntry& e : master) {
                if (IsPhotoFallbackTypeCode(e.m_nTypeCode)) active.Append(e);
            }
        }
    }
    master.Free();
    return result;
}

void SelectHeaderEntry(HeaderList& master, std::u16string_view name, std::u16string_view extension, int newState) {
    // Only state 2 selects; other values clear the byte. Of several equal entries the first alone
    // changes, and an unknown pair changes nothing.
    if (HeaderEntry* e = master.FindFirstEntry(name, extension)) e->m_bSelected = newState == 2 ? 1 : 0;
}

}  // namespace morvane
