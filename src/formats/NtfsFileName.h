#pragma once
// The one reader of NTFS $FILE_NAME values, for the NTFS engine, the
// lost-volume candidate check and the RAID rating. The value is taken from
// kResidentValueStart bytes into its attribute (where the value of an
// unnamed resident attribute begins), as every reader of it always has.
//
// $FILE_NAME value (also the key of a directory index entry):
//   0 parent record (u64, record number in the low 48 bits)   8 created
//   16 modified   24 record changed   32 accessed   40 allocated size
//   48 data size   56 file attributes (u32)   64 name length (u8, UTF-16
//   units)   65 namespace (u8: 0 POSIX, 1 Win32, 2 DOS, 3 both)
//   66 name (UTF-16LE)
//
// What a name that does not fit its record does (cut at the record's end,
// or refused) stays with each caller.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "formats/NtfsAttributes.h"
#include "platform/ByteReader.h"

namespace morvane::ntfs {

inline constexpr size_t kFnParent = 0;  // u64; the engine keeps the low 32 bits
inline constexpr size_t kFnCreated = 8;
inline constexpr size_t kFnModified = 16;
inline constexpr size_t kFnDataSize = 48;
inline constexpr size_t kFnFileAttributes = 56;  // u32
inline constexpr size_t kFnNameLength = 64;      // u8, in UTF-16 units
inline constexpr size_t kFnNamespace = 65;       // u8
inline constexpr size_t kFnName = 66;            // the fixed part ends here
inline constexpr uint8_t kNamespaceWin32 = 1;
inline constexpr uint8_t kNamespaceDos = 2;
inline constexpr uint8_t kNamespaceWin32AndDos = 3;

// Where the value of the $FILE_NAME attribute at attr begins.
constexpr size_t FileNameValueAt(size_t attr) { return attr + kResidentValueStart; }

// The fixed fields a reader looks at first.
struct FileNameFields {
    uint8_t units = 0;  // the stored name length
    uint8_t nameSpace = 0;
    size_t charsAt = 0;  // where the name's characters begin
};

// Of the value at `value` (the key of an index entry, or FileNameValueAt of
// an attribute).
constexpr FileNameFields ReadFileNameValue(std::span<const uint8_t> bytes, size_t value) {
    return {bytes::U8(bytes, value + kFnNameLength), bytes::U8(bytes, value + kFnNamespace), value + kFnName};
}
// Of the resident $FILE_NAME attribute at attr.
constexpr FileNameFields ReadFileNameFields(std::span<const uint8_t> record, size_t attr) {
    return ReadFileNameValue(record, FileNameValueAt(attr));
}

// Units of the name that lie wholly inside the record (at most the stored
// length): a damaged length never reads past the record.
constexpr size_t FileNameUnitsInside(std::span<const uint8_t> record, const FileNameFields& f) {
    const size_t avail = f.charsAt < record.size() ? (record.size() - f.charsAt) / 2 : 0;
    return f.units < avail ? f.units : avail;
}

// Whether all the stored units lie inside the record.
constexpr bool FileNameFits(std::span<const uint8_t> record, const FileNameFields& f) {
    return bytes::Fits(record, f.charsAt, size_t{f.units} * 2);
}

// `units` characters of the name as stored (characters outside the record
// read as 0), into `name` (whose buffer a hot loop keeps).
inline void AssignFileNameChars(std::u16string& name, std::span<const uint8_t> record, const FileNameFields& f,
                                size_t units) {
    name.assign(units, u'\0');
    for (size_t i = 0; i < units; ++i) name[i] = static_cast<char16_t>(bytes::Le16(record, f.charsAt + 2 * i));
}
inline std::u16string ReadFileNameChars(std::span<const uint8_t> record, const FileNameFields& f, size_t units) {
    std::u16string name;
    AssignFileNameChars(name, record, f, units);
    return name;
}

}  // namespace morvane::ntfs
