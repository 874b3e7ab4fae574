#pragma once
// Where a found file ends, read from its own structure: one small reader per
// format, over the probe cursor of the candidate (offset 0 is the file's
// first byte). Each reader is bounded by the source's end (the cursor's
// BytesLeft) and by the type's largest size (maxBytes; 0: the reader's own
// bound), and tells where the file ends and whether its structure goes on
// past that point: damaged, overwritten, or cut by the end of the medium or
// by the largest size. What a cut find becomes is the caller's policy.
//
// Where a record's length does not fit, a file of many small records (PNG
// chunks, MP3 frames, ZIP and PDF sections) ends before that record; a file
// whose bulk is one record (the RIFF chunk, a movie's media box) keeps what
// the medium holds of it.
#include <cstdint>
#include <functional>
#include <string>

#include "signatures/ProbeCursor.h"

namespace morvane::probe {

struct FileEnd {
    uint64_t size = 0;  // bytes from the file's start; 0: the structure gives no end
    bool cut = false;   // the file's structure goes on past size
};

// The largest sizes the readers take when the caller gives none.
inline constexpr uint64_t kMaxJpegBytes = 30ull << 20;
inline constexpr uint64_t kMaxRiffBytes = 0xFFFFFFFFull + 8;

// JPEG from the marker at `from` (the first one after SOI and the segments
// the caller has read): segments by their lengths, the entropy-coded data
// of each scan to the next marker (stuffed FF 00, fill bytes and restart
// markers RST0..RST7 are data), up to EOI. A thumbnail inside an APPn
// segment is stepped over with its segment. A Multi-Picture Format index
// (APP2 "MPF") places further images after the primary one's EOI: the file
// ends after the last of them, each walked to its own EOI (the first that
// fails ends the file there, cut). A marker that cannot stand there (another
// SOI, a length below 2, a reserved code) ends the file before it, cut. width and height, when given, get the frame's
// size from each frame header (SOFn) met.
FileEnd JpegEnd(ProbeCursor& cur, uint64_t from, uint64_t maxBytes, uint32_t* width = nullptr,
                uint32_t* height = nullptr);

// PNG: the chunks after the 8-byte signature (length, type, data, CRC) up
// to the end of IEND. A chunk whose type is not four letters or whose length
// does not fit (the format's 2^31 - 1 limit, the source, the largest size)
// ends the file before it, cut; one whose CRC alone differs is kept, and the
// file is reported cut (damaged) at its end. The first chunk must be a whole
// IHDR, and image data must come before IEND: else no end (size 0).
// chunk, when given, sees each whole chunk: its offset, data length and type.
using PngChunkVisitor = std::function<void(uint64_t offset, uint32_t length, const uint8_t* type)>;
FileEnd PngEnd(ProbeCursor& cur, uint64_t maxBytes, const PngChunkVisitor& chunk = {});

// RIFF (WAV, AVI): the length the RIFF header states plus its 8 bytes; an
// AVI continues with the RIFF "AVIX" chunks that follow it (files above
// 1 GiB). A length of 0 or all ones (a writer that never came back to set
// it) gives no end; one past the largest size or the medium keeps what they
// hold, cut.
FileEnd RiffEnd(ProbeCursor& cur, uint64_t maxBytes);

// AVI: the chunks of the first RIFF up to end (its length, or less), and the
// stream chunks of its "movi" list, each by its header (a name of four
// characters, a movie's stream chunk inside "movi", a length that fits).
// Where the first header that cannot stand begins; end when every one can.
uint64_t AviChunksEnd(ProbeCursor& cur, uint64_t end);

// WAV: the chunks after "WAVE" up to end (the RIFF's), each by its header,
// and the sound of PCM data sector by sector. Where a chunk after the sound
// cannot stand (zeros are padding), where integer samples turn from smooth
// to loud noise right at a sector's start (sound does not; other data put
// under the file does), or where a quarter of a sector's float samples are
// none that sound holds (not finite, far past full scale) after a sector
// whose samples all are, the file's own data ends. Returns where; end when
// nothing fails.
uint64_t WavChunksEnd(ProbeCursor& cur, uint64_t end);

// MP3: the ID3v2 tag (its header states its size), the MPEG audio frames
// that follow it (each header gives the frame's length; every frame of one
// version, layer and sample rate) to the last whole one, and an APEv2 tag
// and an ID3v1 tag of 128 bytes right after them. No end when no two frames
// follow the tag. Cut when other bytes than zeros lie between the tag and
// the first frame, when a Xing or Info frame states more frames than
// were walked, or when no tag closes the frames and more frames of the
// stream follow within 1 MiB (before another file's ID3v2 tag): the walk
// was stopped by other data among the file's own.
FileEnd Mp3End(ProbeCursor& cur, uint64_t maxBytes);

// ISO base media and QuickTime (MP4, MOV): the top-level boxes (32-bit
// size and type, or size 1 and a 64-bit size), whatever their order; a box
// of a type that is none of the top-level ones, or a second "ftyp", is
// the next file. A box that reaches past the medium or the largest size
// keeps what they hold, cut; one shorter than its header ends the file
// before it, cut.
// A file without its "moov" (or "moof") box is cut, unless it is a picture
// ("meta" and "mdat": HEIF, AVIF); so is one with a "moov" and no "mdat",
// unless the movie box holds "mvex" (an initialization segment). A last box of size 0
// ("to the end of the file") gives no end.
// The movie's sample tables (chunk offsets, sample sizes) are walked: a
// sample that is not whole in a media box found makes the file cut, and
// the first video sample whose first bytes are not its codec's (H.264 and
// HEVC length-prefixed units, MPEG-4 part 2 start codes) ends it, cut.
FileEnd BoxEnd(ProbeCursor& cur, uint64_t maxBytes);

// PDF: up to the end-of-line after the "%%EOF" that closes its last
// update. A "%%EOF" counts when the "startxref" before it names an "xref"
// or an object of the same file (so that of a PDF stored inside this one
// does not); when an object or "xref" follows it, an incremental update
// follows. A sector that begins "%PDF-" is the next file: the search ends
// there (cut, when nothing closed). When no "%%EOF" counts (a file without
// a cross-reference table), the file ends, cut, after the last one met
// that other data follows, found within 16 MiB of each other; one that
// objects follow (a linearized file's first-page trailer) ends nothing.
// Cut, keeping what was found, when the classic cross-reference table of
// the last "%%EOF" is not whole or names an object that is not where it
// says, or when a linearized file's stated length (updates aside) is not
// where a "%%EOF" ends: other data lies among the file's.
FileEnd PdfEnd(ProbeCursor& cur, uint64_t maxBytes);

// A ZIP archive's end: its end-of-central-directory record (with ZIP64,
// the record it locates) whose central directory ends where the record
// begins, plus the record's comment. Found by walking the local headers to
// the central directory while their sizes are known, else by searching
// for the record (records of archives that begin further on, stored in it
// or following it, are passed over). No end when none is found; none, and
// inside, when the first record found closes an archive that begins before
// the candidate: the candidate is one of its members, not an archive.
struct ZipEnd {
    FileEnd end;
    uint64_t directory = 0;       // the central directory's offset
    uint64_t directoryBytes = 0;  // and length
    uint64_t entries = 0;         // as the end record counts them
    bool inside = false;
};
ZipEnd ZipArchiveEnd(ProbeCursor& cur, uint64_t maxBytes);

// What a ZIP archive holds. Office Open XML: a "[Content_Types].xml" part
// (any case) and parts under "word/", "xl/" or "ppt/"; OpenDocument: a
// first entry "mimetype", stored, naming a text, spreadsheet or
// presentation document. Names come from the central directory when the
// end was found, else from the local headers that can be walked.
enum class ZipPackage : uint8_t {
    Plain,
    WordXml,
    ExcelXml,
    PowerPointXml,
    OdfText,
    OdfSpreadsheet,
    OdfPresentation,
};
ZipPackage ZipPackageOf(ProbeCursor& cur, const ZipEnd& zip);

}  // namespace morvane::probe
