#pragma once
// The header lists (master: every record of HeaderFile.cfg; active: what the
// next raw scan searches for), the signature file, the built-in preset list,
// and the builders that derive the active list.
//
// List order is file order: it is the order in which the engines try
// entries and the order of the dialogs' rows. A list owns its entries;
// appending copies.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "signatures/HeaderEntry.h"

namespace morvane {

class Settings;

inline constexpr const char* kHeaderFileName = "HeaderFile.cfg";

class HeaderList {
public:
    using Entries = std::vector<HeaderEntry>;

    bool empty() const { return m_entries.empty(); }
    size_t size() const { return m_entries.size(); }
    Entries::const_iterator begin() const { return m_entries.begin(); }
    Entries::const_iterator end() const { return m_entries.end(); }
    Entries::iterator begin() { return m_entries.begin(); }
    Entries::iterator end() { return m_entries.end(); }
    const HeaderEntry& operator[](size_t i) const { return m_entries[i]; }
    HeaderEntry& operator[](size_t i) { return m_entries[i]; }
    const HeaderEntry* Head() const { return m_entries.empty() ? nullptr : &m_entries.front(); }
    const HeaderEntry* Tail() const { return m_entries.empty() ? nullptr : &m_entries.back(); }

    void Append(const HeaderEntry& entry) { m_entries.push_back(entry); }  // a new node at the tail
    void Free() { m_entries.clear(); }                                     // frees every node
    void RemoveAt(size_t index);                                           // unlinks and frees one node

    // Index of the first entry whose name and extension equal the texts
    // exactly; npos when none.
    static constexpr size_t npos = static_cast<size_t>(-1);
    size_t FindFirst(std::u16string_view name, std::u16string_view extension) const;
    HeaderEntry* FindFirstEntry(std::u16string_view name, std::u16string_view extension);

    const Entries& entries() const { return m_entries; }

private:
    Entries m_entries;
};

// ---- the signature file ------------------------------------------------------

// Appends every whole 1071-byte record of the file to list, in file order; a
// trailing part shorter than a record is ignored. False when the file cannot
// be opened (a missing file leaves the list unchanged).
bool ReadHeaderFile(const std::filesystem::path& file, HeaderList& list);
// Parses records from a byte buffer (the same rules).
void ParseHeaderRecords(const uint8_t* data, size_t bytes, HeaderList& list);
// Creates the file anew and writes every entry, links as 0. False (and the
// old file untouched) when it cannot be written; written via a temporary
// file in the same folder and renamed over the old one.
bool WriteHeaderFile(const std::filesystem::path& file, const HeaderList& list);
// Appends one record after the last byte, creating the file when missing.
bool AppendHeaderRecord(const std::filesystem::path& file, const HeaderEntry& entry);

// ---- the built-in preset list ----------------------------------------------------

// The preset entries installed with the program (photo types first, group 1).
const HeaderList& BuiltInHeaderList();
// Writes the built-in list to file when no file exists there; true when the
// file exists afterwards.
bool InstallHeaderFile(const std::filesystem::path& file);

// ---- type codes -------------------------------------------------------------------

enum ProbeKind : uint8_t {
    PROBE_JPEG = 0,
    PROBE_TIFF = 1,
    PROBE_BMP = 2,
    PROBE_GIF = 3,
    PROBE_PNG = 4,
    PROBE_RAR = 5,
    PROBE_ZIP = 6,
    PROBE_AU = 7,
    PROBE_OFFICE = 8,
    PROBE_HTML = 9,
    PROBE_AVI = 10,
    PROBE_NONE = 11,
    // Probes that only size the file (the engine sizes what they cannot).
    PROBE_WAV = 12,
    PROBE_MP3 = 13,
    PROBE_MP4 = 14,  // and MOV
    PROBE_PDF = 15,
};
inline constexpr uint16_t kFirstProbeTypeCode = 14;
inline constexpr uint16_t kLastProbeTypeCode = 177;
// One probe kind per type code 14..177 (index = code - 14).
extern const std::array<uint8_t, kLastProbeTypeCode - kFirstProbeTypeCode + 1> kProbeKindTable;
// The probe of a type code; PROBE_NONE for codes outside 14..177 and codes without one.
ProbeKind ProbeKindForTypeCode(uint16_t typeCode);

bool IsPhotoTypeCode(uint16_t typeCode);          // 1..44
bool IsPhotoFallbackTypeCode(uint16_t typeCode);  // 14..20
bool IsDefaultSetTypeCode(uint16_t typeCode);     // 14..19, 48, 52, 66, 67, 73, 111, 113, 114, 121, 128, 132, 165

// ---- builders over plain lists (app/HeaderListApp.h wraps them on the application state) ----

// Active = copies of the selected master entries. When none was selected:
// BuildDefaultHeaderList. The master list is freed only by that fallback.
void BuildSelectedHeaderList(HeaderList& master, HeaderList& active, int setRaw);
// setRaw != 0: active left empty, master kept. setRaw == 0: active = the
// default set (whatever the selected byte), then master freed.
void BuildDefaultHeaderList(HeaderList& master, HeaderList& active, int setRaw);
// Active = selected photo types; when none: FALSE with noFallback, else the
// photo fallback set and TRUE. Master freed in every case.
bool BuildPhotoHeaderList(HeaderList& master, HeaderList& active, bool noFallback);

void SelectHeaderEntry(HeaderList& master, std::u16string_view name, std::u16string_view extension, int newState);

}  // namespace morvane
