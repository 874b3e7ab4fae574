#pragma once
// Format probes of raw recovery. When a raw scan matches the signature of an
// entry whose type code names a probe, the engine hands the candidate's start
// sector to the probe, which reads the file's own structure, decides whether
// it really is a file of that format, and returns its size (and, for
// pictures, a name and the date the picture was taken).
//
// Two layers:
//  - the probes proper, over a ProbeSource (a sector reader with the source's
//    length and the stop flag), testable with plain buffers;
//  - the engines' entry points (the block source the engine's probes read
//    and its stop flag, RawProbeContext&, FoundItem&, start sector, ...) that
//    build the ProbeSource and write the found item.
//
// A probe returns 1 to accept and 0 to reject and never reports an error. It
// never reads outside its buffers, never reports a size that reaches past the
// end of the source, and every walk over headers, chunks or segments is
// bounded.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane {

class BlockSource;
struct FoundItem;

inline constexpr uint32_t kProbeSectorSize = 512;

// The probe object of one engine context: created when a raw-capable scan
// starts, freed with the engine context. One probe call at a time.
struct RawProbeContext {
    // Work fields of ProbeOfficeFile.
    uint32_t m_nOleSectorCount = 0;
    uint32_t m_nOleByteBound = 0;
    std::vector<uint32_t> m_arrFatSectors;
    // Work fields of ProbeZipFile: parts seen in the archive.
    uint8_t m_bZipWord = 0;
    uint8_t m_bZipPpt = 0;
    uint8_t m_bZipXl = 0;
    uint8_t m_bZipPlain = 0;
    // Sectors on the source, counted from sector 0 of the numbering the
    // engine passes; 0 = unknown (the block source's size is used then).
    uint64_t m_llSourceSectors = 0;
    // Picture name written by the last accepting picture/HTML probe (UTF-16;
    // empty when none). The found record only holds handles, so the engine
    // takes the name from here.
    std::u16string m_strProbeName;
    // The extension the last accepting probe gave its find from the file's
    // own brand (an ISO base media file's "ftyp": "heic", "m4a", "mov" ...);
    // empty: the matched entry's.
    std::u16string m_strProbeExtension;
};

// Result of ProbeOfficeFile; the caller zeroes it.
struct OfficeProbeResult {
    uint8_t m_nKind = 0;                   // OFFICE_KIND_*
    uint32_t m_nSize = 0;                  // bytes; 0 when not found
    std::array<char16_t, 264> m_szText{};  // not used by the probe
    uint32_t m_nStatus = 0;                // OFFICE_STATUS_*
    uint8_t m_nPackage = 0;                // OFFICE_PACKAGE_*: what holds kinds 1..3
};
enum OfficeKind : uint8_t {
    OFFICE_KIND_NONE = 0,
    OFFICE_KIND_WORD = 1,
    OFFICE_KIND_EXCEL = 2,
    OFFICE_KIND_POWERPOINT = 3,
    OFFICE_KIND_PUBLISHER = 4,
    OFFICE_KIND_ZIP = 5,
};
// INCOMPLETE: a package whose end record was not found, or that goes on
// past the source: the find is cut.
enum OfficeStatus : uint32_t { OFFICE_STATUS_BROKEN = 0, OFFICE_STATUS_COMPLETE = 1, OFFICE_STATUS_INCOMPLETE = 2 };
// The container of a document: a compound file, an Office Open XML or an
// OpenDocument package (ZIP).
enum OfficePackage : uint8_t { OFFICE_PACKAGE_NONE = 0, OFFICE_PACKAGE_OOXML = 1, OFFICE_PACKAGE_ODF = 2 };
// The extension an engine gives an Office find of kinds 1..3 with a non-zero
// status: "DOC", "XLS", "PPT" for compound files, "DOCX", "XLSX", "PPTX"
// for Office Open XML, "ODT", "ODS", "ODP" for OpenDocument; nullptr to
// keep the entry's extension.
const char16_t* OfficeExtension(const OfficeProbeResult& result);

// ---- the probes proper -----------------------------------------------------------

// Reads absolute 512-byte sectors. read(sector, buffer, bytes) fills bytes
// (a multiple of 512) and returns true only when all were read.
struct ProbeSource {
    std::function<bool(uint64_t sector, uint8_t* buffer, uint32_t bytes)> read;
    uint64_t sectorCount = 0;                 // 0 = unknown
    const std::atomic<int>* abort = nullptr;  // the user's stop request

    bool Aborted() const { return abort && abort->load(std::memory_order_relaxed) != 0; }
    // Bytes from sector start to the source's end; UINT64_MAX when unknown.
    uint64_t BytesLeft(uint64_t start) const;
    // Reads a window of bytes at sector. The part past the source's end is
    // zero-filled; false when nothing of it lies on the source or the read
    // fails.
    bool ReadWindow(uint64_t sector, uint8_t* buffer, uint32_t bytes) const;
};

// What a probe found.
struct ProbeOutcome {
    uint64_t size = 0;
    std::u16string name;   // picture name (may be empty)
    bool hasTime = false;  // DOS time and date of the picture
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint8_t skipFlag = 0;  // JPEG: 1 when accepted
    // The file's own structure goes on past size: damaged, overwritten, or
    // cut by the source's end or the type's largest size.
    bool cut = false;
    // The extension the file's brand gives it; empty: the entry's.
    std::u16string extension;
};

// maxSize: the type's largest size (the matched entry's); 0: the probe's own.
// The probes of WAV, AVI, MP3, MP4/MOV, PDF and ZIP accept with size 0 when
// the file's structure gives no end: the engine sizes the find then.
int ProbeAuFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out);
int ProbeAviFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize);
int ProbeRarFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out);
int ProbeZipFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize);
int ProbeHtmlFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out);
void ProbeOfficeFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, OfficeProbeResult& result);
int ProbeJpegFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out,
                  uint64_t maxSize = 0);
int ProbeTiffFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out);
int ProbeBmpFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out);
int ProbeGifFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out);
int ProbePngFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out);
int ProbeWavFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize);
int ProbeMp3File(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize);
int ProbeMp4File(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize);
int ProbePdfFile(RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize);

// Runs the probe of a type code (see ProbeKindForTypeCode in HeaderList.h).
// Office kinds fill office and always return 1. Returns 0 for codes without
// a probe.
int RunProbe(uint16_t typeCode, RawProbeContext& ctx, const ProbeSource& src, uint64_t start, ProbeOutcome& out,
             uint64_t maxSize, OfficeProbeResult* office);

// A ProbeSource over a byte buffer whose first byte is sector 0.
ProbeSource MakeBufferProbeSource(const uint8_t* data, size_t bytes, const std::atomic<int>* abort = nullptr);

// ---- helpers shared by the probes (exposed for tests) ----------------------------------

uint32_t ReadU32Endian(const uint8_t* bytes, int bigEndian);
uint16_t ReadU16Endian(const uint8_t* bytes, int bigEndian);
// Base-2 digits of value, most significant first ("0" for 0).
std::string FormatBinaryDigits(uint32_t value);
// Splits a metadata date text ("2012:05:03 14:22:10") into year, month, day,
// hour, minute, second; false when fewer than 14 digits remain after removing
// blanks, '-' and ':' (only the first 32 characters are looked at).
bool SplitDateTimeString(const std::string& text, int fields[6]);
// The picture name: "(m-d-Y H-M-S)" + text + "(WxH)", each part when present.
// Also gives the DOS time and date of the date text when it is a valid date.
std::u16string BuildPictureName(const std::string& dateText, const std::string& textPart, uint32_t width,
                                uint32_t height, ProbeOutcome* timeOut);

// ---- the engines' entry points -------------------------------------------------------
// The engine's side: the block source its probes read (at the sector numbers
// the engine passes; its SectorCount() bounds the sizes, 0: unknown) and its
// stop flag. Each accepting probe
// writes the found item's size (and for pictures its modification time: DOS
// time in the low 4 bytes, DOS date in the high 4 bytes) and marks a cut
// find (FOUND_RAW_CUT); the picture name goes to ctx.m_strProbeName.
struct ProbeDrive {
    BlockSource* source = nullptr;
    const std::atomic<int>* abort = nullptr;
};

// Reads bytes (a multiple of 512) at sector from the drive's source.
// Non-zero on success.
int ProbeReadSectors(const ProbeDrive& drive, void* buffer, uint32_t bytes, uint64_t sector);
// The ProbeSource the entry points use.
ProbeSource MakeProbeSource(RawProbeContext& ctx, const ProbeDrive& drive);

int ProbeAuFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector);
int ProbeAviFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector, uint64_t maxSize);
int ProbeRarFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector);
int ProbeZipFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector, uint64_t maxSize);
int ProbeHtmlFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector);
void ProbeOfficeFile(const ProbeDrive& drive, RawProbeContext& ctx, uint64_t sector, OfficeProbeResult& result);
// skipFlag: set to 0 first, 1 when the probe accepted.
int ProbeJpegFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector, uint8_t& skipFlag,
                  uint64_t maxSize = 0);
int ProbeTiffFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector);
int ProbeBmpFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector);
int ProbeGifFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector);
int ProbePngFile(const ProbeDrive& drive, RawProbeContext& ctx, FoundItem& item, uint64_t sector);

// One call for a matched entry: runs the probe of typeCode with the engine's
// arguments. Returns 1 when the probe accepted (Office: always 1, with the
// result filled), 0 when it rejected or the code has no probe.
int RunProbe(const ProbeDrive& drive, RawProbeContext& ctx, uint16_t typeCode, FoundItem& item, uint64_t sector,
             uint64_t maxSize, OfficeProbeResult* office);

}  // namespace morvane
