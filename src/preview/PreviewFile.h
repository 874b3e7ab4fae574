#pragma once
// The found-file byte reader that every preview reads through, and the
// description of one found file that a preview gets (PreviewFileInfo).
//
// A preview reads a found file straight from the scanned source, through the
// engine that found it (FAT, exFAT, NTFS) or the optical medium: offsets
// count from the file's first byte. The source of a found file maps them to
// clusters or optical sectors, serves data kept inside an NTFS file record or
// a UDF file entry and decodes NTFS-compressed data, and applies an optical
// file's data offset inside its first sector. Callers ask for a few bytes at
// a time (a header, a name); the source reads ahead in pieces of
// kPreviewReadAhead bytes and keeps the last few pieces, so walking a
// file's headers costs one device read per piece, not one per header.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

class EngineContext;    // scan/EngineDispatch.h
class FoundList;        // scan/FoundList.h
struct DriveNode;       // device/DriveRecords.h
struct FoundItem;
struct OpticalContext;  // optical/OpticalContext.h

// How the entries of a file's list are numbered (PreviewFileInfo::nKind).
inline constexpr uint8_t PFI_KIND_FAT = 1;           // FAT and exFAT clusters, hex preview
inline constexpr uint8_t PFI_KIND_FAT_VOLUME = 2;    // FAT clusters
inline constexpr uint8_t PFI_KIND_EXFAT_VOLUME = 3;  // exFAT clusters
inline constexpr uint8_t PFI_KIND_NTFS = 7;          // NTFS clusters (absolute numbers)
inline constexpr uint8_t PFI_KIND_OPTICAL = 25;      // optical sectors

// Bytes a source reads at once, and pieces it keeps.
inline constexpr uint32_t kPreviewReadAhead = 64 * 1024;
inline constexpr uint32_t kPreviewCachedPieces = 8;

// Where a preview reads a found file's bytes from.
class PreviewByteSource {
public:
    virtual ~PreviewByteSource() = default;
    // Bytes of the file: no read reaches past them.
    virtual uint64_t Size() const = 0;
    // count bytes at offset into buffer. Bytes at or past Size() and bytes
    // that could not be read are zeros; false when any byte of the range was
    // not read. Any count: the source splits it as it needs.
    virtual bool Read(uint64_t offset, uint8_t* buffer, size_t count) = 0;
    // Reads made on the device or image file so far (the benchmarks' count).
    virtual uint64_t DeviceReads() const { return 0; }
};

// A file's bytes held in memory: tests, fuzzers and data already read.
std::shared_ptr<PreviewByteSource> MemoryPreviewSource(std::vector<uint8_t> bytes);

// The description of one found file that the loaders build and the viewers
// read. The source does the reading; the other fields say what the file is.
struct PreviewFileInfo {
    uint64_t llSize = 0;                        // bytes to show; a folder in hex: its clusters' bytes
    uint8_t nKind = 0;                          // PFI_KIND_*
    uint16_t nSectorsPerUnit = 0;               // sectors per cluster; optical: sectors per list entry
    uint32_t nEntries = 0;                      // clusters (optical: sectors) that hold the file
    uint16_t nDataOffset = 0;                   // optical: where the data starts in its first sector
    int bImageFile = 0;                         // the engine reads an image file, not a device
    int nInlineData = 0;                        // the data is kept inside an NTFS file record or a UDF file entry
    bool bRawUnits = false;                     // optical: 2352-byte units (audio tracks, Mode 2 data)
    std::string sourcePath;                     // the image file read from ("" for a device or a saved scan)
    std::shared_ptr<PreviewByteSource> source;  // none: nothing can be read
};

// The description of a file held in memory (its size and a memory source).
PreviewFileInfo MemoryPreviewFile(std::vector<uint8_t> bytes);

// count bytes at offset of the file that info describes; non-zero when all
// of them were read (the rest of buffer is zeros).
int ReadRecoveredFileBytes(const PreviewFileInfo& info, uint64_t offset, void* buffer, size_t count);

// The results a preview reads found items from, as the caller holds them
// (they must outlive the descriptions made from them): the optical context
// when one is live, else the engine context, with the found list and the
// scanned source.
struct PreviewScanResults {
    OpticalContext* optical = nullptr;
    EngineContext* engine = nullptr;
    const FoundList* found = nullptr;  // for the folder holding an item
    const DriveNode* drive = nullptr;  // the source the engine scanned
    bool savedScan = false;            // results of saved scan information: no image path is given
};

// The description of a found item of the results: the optical context when
// one is live, else the engine context. forHex: a folder (an item with both
// the folder and the file bit) is described by its clusters, llSize their
// bytes. Without results, or when the engine has nothing for the item, the
// info has no source.
PreviewFileInfo MakePreviewFileInfo(const PreviewScanResults& results, const FoundItem& item, bool forHex);

// The whole file, at most limit bytes, for the viewers that take a buffer
// (pictures, RTF, text); nullopt when not one byte could be read.
std::optional<std::vector<uint8_t>> ReadWholePreviewFile(const PreviewFileInfo& info, uint64_t limit);

// The private folder of the previews' temporary copies (documents to
// convert, media samples): made once per process under the system's
// temporary folder ($TMPDIR, else /tmp), readable by the user only, and
// removed with what it holds when the program ends. Empty when it cannot be
// made. Viewers delete their copies when their preview closes.
std::filesystem::path PreviewTempFolder();

// Deletes a preview's temporary file; false when it cannot be deleted. The
// caller keeps the path in m_strPreviewTempPath and, on false, sets
// m_bPreviewTempDeleted to 0 so that the console tries again later.
bool DeletePreviewTempFile(const std::string& path);

}  // namespace morvane
