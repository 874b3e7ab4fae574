// The found-file byte reader over real volumes: every live file of the
// fixture volumes (FAT12, FAT16, FAT32, NTFS with data in the file record,
// compressed and sparse files, exFAT) read in uneven steps equals the
// manifest's bytes; reading backwards gives the same bytes; optical files of
// ISO 9660, UDF and HFS images equal the files written into them (zisofs
// files decompressed), and so do layouts of a disc held in memory; the
// read-ahead bounds
// the device reads; unreadable clusters read as zeros, report failure and
// are not asked for twice; the descriptions MakePreviewFileInfo fills; the
// memory source, whole-file reads and the temporary-file rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "../optical/MemoryDisc.h"
#include "../save/SaveTestSupport.h"
#include "FileBytes.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalRecords.h"
#include "optical/OpticalScan.h"
#include "optical/SimulatedMmcDrive.h"
#include "platform/Text.h"
#include "preview/PreviewClass.h"
#include "preview/PreviewFile.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// The results the previews read, as app holds them.
PreviewScanResults ResultsOf(AppState& app) {
    return {app.optical.m_pOpticalContext.get(), app.scan.m_pEngineContext.get(), app.scan.m_pFoundList.get(),
            app.source.m_pCurrentDrive, app.scan.m_nScanMode == SCAN_SAVED_INFO};
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Path from the volume root ("Documents/a.txt") of every file record.
std::map<std::string, FoundItem> FilesByPath(AppState& app, bool liveOnly) {
    FoundList& list = FoundListOf(app);
    const int32_t rootId = list.Record(list.Head()).itemId;
    std::map<std::string, FoundItem> out;
    for (FoundHandle h = 2; h <= list.Count(); ++h) {
        const FoundItem r = list.Record(h);
        if (IsFolder(r) || !(r.attr & FOUND_ATTR_FILE)) continue;
        if (liveOnly && (r.flags & (FOUND_FLAG_DELETED | FOUND_FLAG_RAW))) continue;
        std::string path = Utf16ToUtf8(list.Name(h));
        int32_t parent = r.parentId;
        bool reached = parent == rootId;
        for (int depth = 0; depth < 64 && !reached; ++depth) {
            const FoundHandle p = list.FirstFolderByItemId(parent);
            if (p == kNoFound) break;
            const FoundItem folder = list.Record(p);
            if (liveOnly && (folder.flags & FOUND_FLAG_DELETED)) break;
            path = Utf16ToUtf8(list.Name(p)) + "/" + path;
            parent = folder.parentId;
            reached = parent == rootId;
        }
        if (reached) out.emplace(path, r);
    }
    return out;
}

// The whole file through ReadRecoveredFileBytes in steps of the given sizes
// (in turn); ok is cleared when a read inside the file failed.
std::vector<uint8_t> ReadInSteps(const PreviewFileInfo& info, const std::vector<size_t>& steps, bool& ok) {
    std::vector<uint8_t> bytes(static_cast<size_t>(info.llSize));
    ok = true;
    size_t k = 0;
    for (uint64_t at = 0; at < info.llSize; ++k) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(steps[k % steps.size()], info.llSize - at));
        if (!ReadRecoveredFileBytes(info, at, bytes.data() + at, n)) ok = false;
        at += n;
    }
    return bytes;
}

const std::vector<size_t> kUnevenSteps = {1, 7, 511, 513, 70000, 65536 - 9, 3};

// ---- fixture volumes ----

class PreviewFixture : public testing::TestWithParam<const char*> {};

TEST_P(PreviewFixture, EveryLiveFileReadsAsTheManifestSays) {
    const std::string name = GetParam();
    const fs::path image = FixtureImage(name + ".img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason(name + ".img");
    const std::vector<ManifestRow> manifest = ReadSaveManifest(image.parent_path() / (name + ".manifest.tsv"));
    // The volume's cluster size and how its entries are numbered, plain and in hex.
    uint64_t clusterBytes = 0;
    for (const auto& row : ReadTsvRows(image.parent_path() / (name + ".info.tsv")))
        if (row.size() == 2 && row[0] == "cluster_bytes") clusterBytes = std::stoull(row[1]);
    const uint8_t kind = name == "ntfs" ? PFI_KIND_NTFS : name == "exfat" ? PFI_KIND_EXFAT_VOLUME : PFI_KIND_FAT_VOLUME;
    const uint8_t hexKind = name == "ntfs" ? PFI_KIND_NTFS : PFI_KIND_FAT;
    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, SCAN_QUICK));
    const std::map<std::string, FoundItem> files = FilesByPath(app, true);
    size_t checked = 0, inline_ = 0;
    std::string largest;
    uint64_t largestSize = 0;
    for (const ManifestRow& m : manifest) {
        if (m.state != "live" || m.type != "f") continue;
        SCOPED_TRACE(m.path);
        const auto it = files.find(m.path);
        ASSERT_NE(it, files.end()) << "not found by the scan";
        const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), it->second, false);
        ASSERT_TRUE(info.source);
        EXPECT_EQ(info.llSize, m.size);
        EXPECT_EQ(info.source->Size(), m.size);
        EXPECT_EQ(info.nKind, kind);
        EXPECT_EQ(info.nSectorsPerUnit, clusterBytes / 512);
        EXPECT_EQ(info.sourcePath, "");  // an attached image is read as a disk
        bool ok = false;
        const std::vector<uint8_t> bytes = ReadInSteps(info, kUnevenSteps, ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(Sha256Hex(bytes), m.sha256);
        // Nothing past the end: zeros and a failed read.
        uint8_t past[2] = {0xAA, 0xAA};
        EXPECT_EQ(ReadRecoveredFileBytes(info, m.size, past, 2), 0);
        EXPECT_EQ(past[0], 0);
        if (m.size > 0) {
            EXPECT_EQ(ReadRecoveredFileBytes(info, m.size - 1, past, 2), 0);
            EXPECT_EQ(past[0], bytes.back());
            EXPECT_EQ(past[1], 0);
        }
        // Data kept in the file record is marked for the hex viewer.
        const PreviewFileInfo hex = MakePreviewFileInfo(ResultsOf(app), it->second, true);
        EXPECT_EQ(hex.nKind, hexKind);
        if (hex.nInlineData) {
            ++inline_;
            EXPECT_EQ(hex.nKind, PFI_KIND_NTFS);
            EXPECT_EQ(hex.nEntries, 0u);
        }
        if (m.size > largestSize) largestSize = m.size, largest = m.path;
        ++checked;
    }
    EXPECT_GT(checked, 10u);
    if (name == "ntfs") {
        EXPECT_GT(inline_, 0u) << "no file kept in its record";
    }

    // The largest file backwards, one piece at a time, each read straddling
    // the piece before.
    SCOPED_TRACE(largest);
    const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), files.at(largest), false);
    bool ok = false;
    const std::vector<uint8_t> forward = ReadInSteps(info, {kPreviewReadAhead}, ok);
    std::vector<uint8_t> backward(forward.size());
    for (uint64_t end = forward.size(); end > 0;) {
        const uint64_t at = end > kPreviewReadAhead + 100 ? end - kPreviewReadAhead - 100 : 0;
        EXPECT_NE(ReadRecoveredFileBytes(info, at, backward.data() + at, static_cast<size_t>(end - at)), 0);
        end = at;
    }
    EXPECT_TRUE(backward == forward);
}

INSTANTIATE_TEST_SUITE_P(Volumes, PreviewFixture, testing::Values("fat12", "fat16", "fat32", "ntfs", "exfat"));

TEST(PreviewFixtureNtfs, CompressedAndSparseFilesAndTheDescription) {
    const fs::path image = FixtureImage("ntfs.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("ntfs.img");
    const std::vector<ManifestRow> manifest = ReadSaveManifest(image.parent_path() / "ntfs.manifest.tsv");
    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, SCAN_QUICK));
    const std::map<std::string, FoundItem> files = FilesByPath(app, true);
    for (const char* path : {"Compressed/compressible.txt", "Sparse/sparse.bin", "Fragmented/fragmented-file.bin"}) {
        SCOPED_TRACE(path);
        const auto row = std::find_if(manifest.begin(), manifest.end(),
                                      [&](const ManifestRow& m) { return m.path == path && m.state == "live"; });
        ASSERT_NE(row, manifest.end());
        const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), files.at(path), false);
        ASSERT_TRUE(info.source);
        EXPECT_EQ(info.nKind, PFI_KIND_NTFS);
        EXPECT_EQ(info.nSectorsPerUnit, 8);
        EXPECT_GT(info.nEntries, 0u);
        EXPECT_EQ(info.nInlineData, 0);
        // Backwards in pieces: the compressed stream runs again, sparse runs read as zeros.
        std::vector<uint8_t> bytes(static_cast<size_t>(info.llSize));
        for (uint64_t end = bytes.size(); end > 0;) {
            const uint64_t at = end > 40000 ? end - 40000 : 0;
            EXPECT_NE(ReadRecoveredFileBytes(info, at, bytes.data() + at, static_cast<size_t>(end - at)), 0);
            end = at;
        }
        EXPECT_EQ(Sha256Hex(bytes), row->sha256);
    }
}

TEST(PreviewFixtureFat, DescriptionOfFilesAndFolders) {
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, SCAN_QUICK));
    const std::map<std::string, FoundItem> files = FilesByPath(app, true);
    const FoundItem& item = files.at("Sizes/large-a.bin");
    const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), item, false);
    EXPECT_EQ(info.nKind, PFI_KIND_FAT_VOLUME);
    EXPECT_EQ(info.nSectorsPerUnit, 4);  // 2 KiB clusters
    EXPECT_EQ(info.nEntries, 1048576u / 2048);
    EXPECT_EQ(info.nDataOffset, 0);
    EXPECT_EQ(info.bImageFile, 0);  // attached as a disk
    EXPECT_EQ(MakePreviewFileInfo(ResultsOf(app), item, true).nKind, PFI_KIND_FAT);

    // A folder in hex (its row has the file bit too): the bytes of its clusters.
    FoundList& list = FoundListOf(app);
    FoundItem folder{};
    for (FoundHandle h = 2; h <= list.Count(); ++h)
        if (IsFolder(list.Record(h)) && list.Name(h) == u"Sizes") folder = list.Record(h);
    ASSERT_NE(folder.itemId, 0);
    folder.attr |= FOUND_ATTR_FILE;
    const PreviewFileInfo hex = MakePreviewFileInfo(ResultsOf(app), folder, true);
    ASSERT_TRUE(hex.source);
    EXPECT_GT(hex.nEntries, 0u);
    EXPECT_EQ(hex.llSize, uint64_t{hex.nEntries} * 2048);
    std::vector<uint8_t> first(32);
    ASSERT_NE(ReadRecoveredFileBytes(hex, 0, first.data(), first.size()), 0);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 11), ".          ");  // the "." entry
    // A folder found by signature has no clusters to show.
    folder.flags |= FOUND_FLAG_RAW;
    EXPECT_EQ(MakePreviewFileInfo(ResultsOf(app), folder, true).llSize, 0u);
}

// Reading a contiguous 1 MiB file 512 bytes at a time costs one device read
// a piece (and a spare), not one a sector.
TEST(PreviewFixtureFat, ReadAheadBoundsTheDeviceReads) {
    const fs::path image = FixtureImage("fat32.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat32.img");
    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, SCAN_QUICK));
    const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), FilesByPath(app, true).at("Sizes/large-a.bin"), false);
    ASSERT_EQ(info.llSize, 1048576u);
    std::vector<uint8_t> buffer(512);
    for (uint64_t at = 0; at < info.llSize; at += 512)
        ASSERT_NE(ReadRecoveredFileBytes(info, at, buffer.data(), buffer.size()), 0) << at;
    EXPECT_LE(info.source->DeviceReads(), 1048576u / kPreviewReadAhead + 1);
    // Pieces still kept cost nothing.
    const uint64_t before = info.source->DeviceReads();
    ASSERT_NE(ReadRecoveredFileBytes(info, info.llSize - 512, buffer.data(), buffer.size()), 0);
    EXPECT_EQ(info.source->DeviceReads(), before);
}

// A FAT volume cut short: clusters past the image's end cannot be read. They
// read as zeros, the read says so, and the same piece is not asked for twice.
TEST(PreviewFixtureFat, UnreadableClustersAreZerosAndAskedForOnce) {
    REQUIRE_TOOL("mkfs.vfat");
    REQUIRE_TOOL("mcopy");
    TempDir dir;
    const fs::path image = dir.path() / "cut.img";
    std::vector<uint8_t> content(900000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + (i >> 9) + 1);
    WriteBytes(dir.path() / "data.bin", content);
    ASSERT_TRUE(Shell("mkfs.vfat -F 16 -s 4 -C " + ShellQuote(image.string()) + " 32768"));
    ASSERT_TRUE(Shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + ShellQuote(image.string()) + " " +
                      ShellQuote((dir.path() / "data.bin").string()) + " ::DATA.BIN"));
    // Where the file's data starts in the image: its first bytes are unique.
    const std::vector<uint8_t> whole = ReadBytes(image);
    const auto found = std::search(whole.begin(), whole.end(), content.begin(), content.begin() + 64);
    ASSERT_NE(found, whole.end());
    const uint64_t dataAt = static_cast<uint64_t>(found - whole.begin());
    // Keep the first 450 048 bytes of the file (a whole number of sectors).
    const uint64_t keep = 450048;
    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, SCAN_QUICK));
    // The device loses its end after the scan (the engine drops files that
    // lie past the end of a source it scans).
    fs::resize_file(image, dataAt + keep);
    const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), FilesByPath(app, true).at("DATA.BIN"), false);
    ASSERT_EQ(info.llSize, content.size());
    std::vector<uint8_t> head(1000);
    EXPECT_NE(ReadRecoveredFileBytes(info, 0, head.data(), head.size()), 0);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), content.begin()));
    // The piece that holds the cut: the kept part reads, the rest is zeros.
    const uint64_t pieceStart = (keep / kPreviewReadAhead) * kPreviewReadAhead;
    std::vector<uint8_t> piece(kPreviewReadAhead, 0xAA);
    EXPECT_EQ(ReadRecoveredFileBytes(info, pieceStart, piece.data(), piece.size()), 0);
    for (uint64_t i = 0; i < piece.size(); ++i) {
        const uint64_t at = pieceStart + i;
        ASSERT_EQ(piece[i], at < keep ? content[at] : 0) << at;
    }
    EXPECT_NE(ReadRecoveredFileBytes(info, pieceStart, piece.data(), keep - pieceStart), 0);
    // Asking again for the failed bytes costs no device read.
    const uint64_t reads = info.source->DeviceReads();
    EXPECT_EQ(ReadRecoveredFileBytes(info, keep + 10, piece.data(), 100), 0);
    EXPECT_EQ(info.source->DeviceReads(), reads);
    // A piece past the cut costs at most one read for the piece, one a
    // cluster and one a sector (4 sectors a cluster), once.
    const uint64_t pieces = (content.size() + kPreviewReadAhead - 1) / kPreviewReadAhead;
    const uint64_t firstDead = keep / kPreviewReadAhead + 1;
    std::vector<uint8_t> bytes(kPreviewReadAhead);
    auto readPieces = [&](uint64_t from, uint64_t to) {
        for (uint64_t p = from; p < to; ++p) {
            const uint64_t at = p * kPreviewReadAhead;
            const auto n = static_cast<size_t>(std::min<uint64_t>(kPreviewReadAhead, content.size() - at));
            EXPECT_EQ(ReadRecoveredFileBytes(info, at, bytes.data(), n) != 0, at + n <= keep) << p;
        }
    };
    readPieces(0, pieces);
    EXPECT_LE(info.source->DeviceReads() - reads, (pieces - firstDead) * (1 + 32 + 128) + firstDead);
    // Nor after their pieces left the cache: the readable pieces are read
    // again, the failed ones never.
    readPieces(0, firstDead);
    const uint64_t known = info.source->DeviceReads();
    readPieces(firstDead, pieces);
    EXPECT_EQ(info.source->DeviceReads(), known);
    // The whole-file read keeps what could be read.
    const std::optional<std::vector<uint8_t>> all = ReadWholePreviewFile(info, UINT64_MAX);
    ASSERT_TRUE(all);
    EXPECT_TRUE(std::equal(all->begin(), all->begin() + keep, content.begin()));
    EXPECT_EQ(std::count(all->begin() + keep, all->end(), 0), static_cast<long>(content.size() - keep));
}

// ---- optical images ----

struct OpticalImageCase {
    const char* what;
    const char* options;
    int reader;  // OPTFS_*: the reader whose files are compared at least
};

// Scans an ISO image as the CD DVD Recovery page scans a medium.
void ScanOpticalImage(AppState& app, const fs::path& iso) {
    auto list = std::make_shared<OpticalDriveList>();
    std::string error;
    ASSERT_TRUE(AddImageMedium(*list, iso.string(), &error)) << error;
    list->selectedMedia = 0;
    app.optical.m_pOpticalDrives = list;
    app.scan.m_nScanMode = SCAN_OPTICAL;
    RegisterOpticalScan();
    NullScanProgress progress;
    RecordingQuestionSink questions(ANSWER_NO);
    ScanThreadOptions options;
    options.questions = &questions;
    ScanThreadProc(app, progress, options);
    ASSERT_TRUE(app.optical.m_pOpticalContext);
}

TEST(PreviewOptical, FilesOfIsoUdfAndHfsImagesEqualTheFilesWritten) {
    REQUIRE_TOOL("genisoimage");
    const OpticalImageCase cases[] = {
        {"ISO 9660", "-R -J", OPTFS_ISO9660},
        {"UDF", "-udf", OPTFS_UDF},
        {"HFS hybrid", "-hfs -part", OPTFS_HFS},
    };
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "sub");
    std::map<std::string, std::vector<uint8_t>> written;
    const std::pair<const char*, size_t> sizes[] = {{"one.bin", 1},          {"sector.bin", 2048},   {"past.bin", 2049},
                                                    {"sub/big.bin", 200000}, {"sub/small.txt", 100}, {"empty.bin", 0}};
    for (size_t f = 0; f < std::size(sizes); ++f) {
        std::vector<uint8_t> data(sizes[f].second);
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 31 + f * 7 + (k >> 11));
        WriteBytes(tree / sizes[f].first, data);
        written[fs::path(sizes[f].first).filename().string()] = data;
    }
    for (const OpticalImageCase& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path iso = dir.path() / "image.iso";
        ASSERT_TRUE(Shell("genisoimage -quiet " + std::string(c.options) + " -V PREVIEW -o " +
                          ShellQuote(iso.string()) + " " + ShellQuote(tree.string())));
        AppState app;
        ASSERT_NO_FATAL_FAILURE(ScanOpticalImage(app, iso));

        FoundList& found = FoundListOf(app);
        size_t compared = 0, offsetFiles = 0;
        std::map<int, size_t> byReader;  // files compared per reader (low nibble of the kind byte)
        for (FoundHandle h = 2; h <= found.Count(); ++h) {
            const FoundItem item = found.Record(h);
            const std::string name = Utf16ToUtf8(found.Name(h));
            if (IsFolder(item) || !written.count(name)) continue;
            SCOPED_TRACE(name);
            const std::vector<uint8_t>& want = written.at(name);
            const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), item, false);
            ASSERT_TRUE(info.source);
            EXPECT_EQ(info.nKind, PFI_KIND_OPTICAL);
            EXPECT_EQ(info.nDataOffset, item.dataOffset);
            EXPECT_EQ(info.llSize, want.size());
            bool ok = false;
            EXPECT_TRUE(ReadInSteps(info, kUnevenSteps, ok) == want);
            EXPECT_TRUE(ok);
            offsetFiles += item.dataOffset != 0;
            ++byReader[item.extra & 0x0F];
            ++compared;
        }
        EXPECT_GE(compared, written.size());
        // Each reader's files, the hybrid's HFS volume's included.
        EXPECT_GE(byReader[c.reader], written.size()) << testing::PrintToString(byReader);
        if (offsetFiles) std::printf("note: %zu %s files start inside their first sector\n", offsetFiles, c.what);
    }
}

// Files compressed by zisofs (xorriso's filter, and mkzftree with
// genisoimage -z) preview as the files written, a text and a picture of
// several compressed blocks, in every tree (ISO 9660, Rock Ridge, Joliet
// names) and in hex; the image holds them compressed. A compressed block
// overwritten on the disc reads as zeros and fails; the blocks after it
// read right.
TEST(PreviewOptical, ZisofsFilesPreviewDecompressed) {
    REQUIRE_TOOL("xorriso");
    REQUIRE_TOOL("genisoimage");
    REQUIRE_TOOL("mkzftree");
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "sub");
    std::string text;
    for (int k = 0; text.size() < 150000; ++k) text += "line " + std::to_string(k * 7919 % 1000) + " of the notes\n";
    // A 160 x 120 24-bit BMP with a gradient.
    std::vector<uint8_t> picture = {'B', 'M'};
    const uint32_t pixels = 160 * 120 * 3;
    for (uint32_t v : {54 + pixels, 0u, 54u, 40u, 160u, 120u})
        AppendBytes(picture, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    AppendBytes(picture, {1, 0, 24, 0, 0, 0, 0, 0});
    AppendBytes(picture, {uint8_t(pixels), uint8_t(pixels >> 8), uint8_t(pixels >> 16), 0});
    picture.resize(54, 0);
    for (uint32_t k = 0; k < pixels; ++k)
        picture.push_back(static_cast<uint8_t>((k / 3) % 160 + (k % 3) * 40 + k / 480));
    const std::map<std::string, std::vector<uint8_t>> written = {
        {"notes.txt", std::vector<uint8_t>(text.begin(), text.end())}, {"picture.bmp", picture}};
    WriteBytes(tree / "notes.txt", written.at("notes.txt"));
    WriteBytes(tree / "sub" / "picture.bmp", picture);
    struct Case {
        const char* what;
        std::string make;  // writes image.iso in the test's folder
    };
    const fs::path iso = dir.path() / "image.iso", zipped = dir.path() / "zipped";
    const Case cases[] = {
        {"xorriso zisofs filter", "xorriso -outdev " + ShellQuote(iso.string()) + " -joliet on -map " +
                                      ShellQuote(tree.string()) + " / -set_filter_r --zisofs / -- -commit"},
        {"mkzftree and genisoimage -z", "mkzftree " + ShellQuote(tree.string()) + " " + ShellQuote(zipped.string()) +
                                            " && genisoimage -quiet -R -J -z -o " + ShellQuote(iso.string()) + " " +
                                            ShellQuote(zipped.string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(iso);
        ASSERT_TRUE(Shell(c.make));
        const std::vector<uint8_t> image = ReadBytes(iso);
        ASSERT_TRUE(std::search(image.begin(), image.end(), text.begin(), text.begin() + 2000) == image.end())
            << "the text is not compressed in the image";
        AppState app;
        ASSERT_NO_FATAL_FAILURE(ScanOpticalImage(app, iso));
        FoundList& found = FoundListOf(app);
        size_t compared = 0;
        FoundItem notes{};
        for (FoundHandle h = 2; h <= found.Count(); ++h) {
            const FoundItem item = found.Record(h);
            std::string name = Utf16ToUtf8(found.Name(h));
            if (IsFolder(item)) continue;
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (!written.count(name)) continue;
            SCOPED_TRACE(name);
            const std::vector<uint8_t>& want = written.at(name);
            for (const bool hex : {false, true}) {
                const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), item, hex);
                ASSERT_TRUE(info.source);
                EXPECT_EQ(info.llSize, want.size());
                bool ok = false;
                EXPECT_TRUE(ReadInSteps(info, kUnevenSteps, ok) == want);
                EXPECT_TRUE(ok);
                const auto whole = ReadWholePreviewFile(info, kPicturePreviewLimit);
                ASSERT_TRUE(whole);
                EXPECT_TRUE(*whole == want);
            }
            if (name == "notes.txt") notes = item;
            ++compared;
        }
        EXPECT_EQ(compared, 6u);  // two files under the ISO 9660, Rock Ridge and Joliet names
        ASSERT_NE(notes.size, 0u);

        // The text's first compressed block overwritten (its data follows
        // the 16-byte header and the pointers of its five blocks).
        const uint8_t magic[] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
        std::vector<uint8_t> damaged = image;
        const auto header = static_cast<size_t>(notes.start) * 2048;
        ASSERT_TRUE(std::equal(std::begin(magic), std::end(magic), damaged.begin() + header));
        std::fill_n(damaged.begin() + header + 16 + 6 * 4 + 100, 64, uint8_t{0xA5});
        WriteBytes(iso, damaged);
        AppState hurt;
        ASSERT_NO_FATAL_FAILURE(ScanOpticalImage(hurt, iso));
        const FoundList& hurtList = FoundListOf(hurt);
        FoundHandle at = 2;
        while (at <= hurtList.Count() && Utf16ToUtf8(hurtList.Name(at)) != "notes.txt") ++at;
        ASSERT_LE(at, hurtList.Count());
        const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(hurt), hurtList.Record(at), false);
        std::vector<uint8_t> bytes(text.size(), 0xAA);
        EXPECT_EQ(ReadRecoveredFileBytes(info, 0, bytes.data(), 32768), 0);
        EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 32768, 0), 32768);
        EXPECT_EQ(ReadRecoveredFileBytes(info, 32768, bytes.data() + 32768, text.size() - 32768), 1);
        EXPECT_TRUE(std::equal(bytes.begin() + 32768, bytes.end(), text.begin() + 32768));
    }
}

// Layouts of optical files on a disc held in memory, whose every byte tells
// its sector and place: extent lists, data that starts inside the first
// sector (HFS), data kept in a UDF file entry, audio tracks (raw sectors),
// Mode 2 Form 2 payloads, and a sector that cannot be read.

TEST(PreviewOptical, LayoutsOfADiscInMemory) {
    struct Case {
        const char* what;
        SimTrackKind kind;
        FoundItem item;
        std::vector<OpticalFileExtents> extents;
        std::vector<uint8_t> want;
        uint32_t unit;  // bytes a sector delivers
    };
    std::vector<uint8_t> twoExtents = MemoryDiscBytes(10, 0, 2048);
    AppendBytes(twoExtents, MemoryDiscBytes(11, 0, 2048));
    AppendBytes(twoExtents, MemoryDiscBytes(40, 0, 1000));
    std::vector<uint8_t> hfs = MemoryDiscBytes(5, 1536, 512);
    AppendBytes(hfs, MemoryDiscBytes(6, 0, 2048));
    AppendBytes(hfs, MemoryDiscBytes(7, 0, 440));
    std::vector<uint8_t> audio, form2;
    for (uint32_t s = 4; s < 34; ++s) AppendBytes(audio, MemoryDiscBytes(s, 0, 2352));
    for (uint32_t s = 3; s < 6; ++s) AppendBytes(form2, MemoryDiscBytes(s, 0, 2324));
    std::vector<uint8_t> longer;
    for (uint32_t s = 31; s < 64; ++s) AppendBytes(longer, MemoryDiscBytes(s, 0, 2048));
    FoundItem audioItem = MemoryDiscFile(4, audio.size(), 0);
    audioItem.attr |= FOUND_ATTR_AUDIO_TRACK;
    FoundItem form2Item = MemoryDiscFile(3, form2.size(), OPTFS_ISO9660);
    form2Item.dataMode = OPTICAL_MODE_2_FORM2;
    // A hole (recorded nowhere) reads as zeros, whatever the disc holds.
    std::vector<uint8_t> withHole = MemoryDiscBytes(10, 0, 2048);
    AppendBytes(withHole, std::vector<uint8_t>(3000, 0));
    AppendBytes(withHole, MemoryDiscBytes(40, 0, 1000));
    OpticalFileExtents holeList{6048, 10, {2048, 3000, 1000}, {10, 0, 40}};
    holeList.holes = {false, true, false};
    // Pieces of 512-byte blocks that begin inside their sectors, one longer
    // than a read and than a preview piece.
    std::vector<uint8_t> inside;
    AppendBytes(inside, MemoryDiscBytes(12, 512, 1536));
    for (uint32_t s = 13; s < 49; ++s) AppendBytes(inside, MemoryDiscBytes(s, 0, 2048));
    AppendBytes(inside, MemoryDiscBytes(49, 0, 512));
    AppendBytes(inside, MemoryDiscBytes(50, 1536, 512));
    AppendBytes(inside, MemoryDiscBytes(51, 0, 100));
    OpticalFileExtents insideList{37 * 2048u + 612, 12, {37 * 2048u, 612}, {12, 50}};
    insideList.offsets = {512, 1536};
    const Case cases[] = {
        {"a hole between two extents",
         SimTrackKind::Mode1,
         MemoryDiscFile(10, withHole.size(), OPTFS_UDF | 0x40),
         {holeList},
         withHole,
         2048},
        {"extents inside their sectors",
         SimTrackKind::Mode1,
         MemoryDiscFile(12, inside.size(), OPTFS_UDF | 0x40, 512),
         {insideList},
         inside,
         2048},
        {"two extents",
         SimTrackKind::Mode1,
         MemoryDiscFile(10, 5096, OPTFS_UDF | 0x40),
         {{5096, 10, {4096, 1000}, {10, 40}}},
         twoExtents,
         2048},
        {"data 1536 bytes into the first sector",
         SimTrackKind::Mode1,
         MemoryDiscFile(5, 3000, OPTFS_HFS, 1536),
         {},
         hfs,
         2048},
        {"small file inside its first sector",
         SimTrackKind::Mode1,
         MemoryDiscFile(20, 100, OPTFS_HFS, 1536),
         {},
         MemoryDiscBytes(20, 1536, 100),
         2048},
        {"data inside its UDF file entry",
         SimTrackKind::Mode1,
         MemoryDiscFile(30, 50, OPTFS_UDF | 0x10),
         {},
         MemoryDiscBytes(30, 176, 50),
         2048},
        {"33 sectors in a row",
         SimTrackKind::Mode1,
         MemoryDiscFile(31, longer.size(), OPTFS_ISO9660),
         {},
         longer,
         2048},
        {"audio track: its raw sectors", SimTrackKind::Audio, audioItem, {}, audio, 2352},
        {"Mode 2 Form 2 payloads", SimTrackKind::Mode2Form2, form2Item, {}, form2, 2324},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sector 30: the File Entry (tag 261) of a regular file (ICB file
        // type 5) that holds its 50 bytes itself, after no extended attributes.
        const SimulatedDisc disc = MemoryDisc(c.kind, 64, c.unit, [&](std::vector<uint8_t>& data) {
            if (!(c.item.extra & 0x30)) return;
            uint8_t* fe = data.data() + 30 * c.unit;
            fe[0] = 0x05;
            fe[1] = 0x01;
            fe[27] = 5;
            std::memset(fe + 168, 0, 8);
            fe[172] = 50;
        });
        AppState app;
        app.optical.m_pOpticalContext = MakeContext<OpticalContext>();
        OpticalContext& ctx = *app.optical.m_pOpticalContext;
        ctx.drive = std::make_shared<SimulatedMmcDrive>(disc);
        ctx.reader = std::make_unique<OpticalSectorReader>(ctx.drive.get(), MEDIA_CD);
        ctx.mediaFamily = ctx.media.mediaFamily = MEDIA_CD;
        ctx.media.sectorCount = 64;
        ctx.fileExtents = c.extents;
        const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), c.item, false);
        ASSERT_TRUE(info.source);
        EXPECT_EQ(info.nKind, PFI_KIND_OPTICAL);
        EXPECT_EQ(info.nSectorsPerUnit, 1);
        EXPECT_EQ(info.llSize, c.want.size());
        EXPECT_EQ(info.nInlineData, (c.item.extra >> 4) & 3);
        EXPECT_EQ(info.bRawUnits, (c.item.attr & FOUND_ATTR_AUDIO_TRACK) != 0);
        // The hex viewer reads Mode 2 sectors whole.
        EXPECT_EQ(MakePreviewFileInfo(ResultsOf(app), c.item, true).bRawUnits, c.unit != 2048);
        bool ok = false;
        const std::vector<uint8_t> got = ReadInSteps(info, kUnevenSteps, ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(got == c.want);
        uint8_t past = 0xAA;
        EXPECT_EQ(ReadRecoveredFileBytes(info, c.want.size(), &past, 1), 0);
        EXPECT_EQ(past, 0);
    }
}

TEST(PreviewOptical, UnreadableSectorIsZerosAndAskedForOnce) {
    SimulatedDisc disc = MemoryDisc(SimTrackKind::Mode1, 64, 2048);
    disc.failingSectors = {12};
    AppState app;
    app.optical.m_pOpticalContext = MakeContext<OpticalContext>();
    OpticalContext& ctx = *app.optical.m_pOpticalContext;
    ctx.drive = std::make_shared<SimulatedMmcDrive>(disc);
    ctx.reader = std::make_unique<OpticalSectorReader>(ctx.drive.get(), MEDIA_CD);
    ctx.mediaFamily = ctx.media.mediaFamily = MEDIA_CD;
    FoundItem item{};
    item.attr = FOUND_ATTR_FILE;
    item.start = 10;
    item.size = 5 * 2048;
    item.dataMode = OPTICAL_MODE_1;
    const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), item, false);
    std::vector<uint8_t> bytes(static_cast<size_t>(item.size), 0xAA);
    EXPECT_EQ(ReadRecoveredFileBytes(info, 0, bytes.data(), bytes.size()), 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const uint32_t sector = 10 + static_cast<uint32_t>(i / 2048);
        ASSERT_EQ(bytes[i], sector == 12 ? 0 : MemoryDiscByte(sector, i % 2048)) << i;
    }
    // The sectors around it read; the bad one fails again without a read.
    EXPECT_NE(ReadRecoveredFileBytes(info, 0, bytes.data(), 4096), 0);
    EXPECT_NE(ReadRecoveredFileBytes(info, 3 * 2048, bytes.data(), 4096), 0);
    const uint64_t reads = info.source->DeviceReads();
    EXPECT_EQ(ReadRecoveredFileBytes(info, 4096 + 100, bytes.data(), 10), 0);
    EXPECT_EQ(info.source->DeviceReads(), reads);
}

// ---- memory source, whole files, temporary files ----

TEST(PreviewMemory, ReadsInsideAndPastTheEnd) {
    std::vector<uint8_t> bytes(1000);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    PreviewFileInfo info;
    info.llSize = bytes.size();
    info.source = MemoryPreviewSource(bytes);
    struct Case {
        uint64_t offset;
        size_t count;
        bool ok;
        size_t valid;  // bytes of the file in the answer
    };
    const Case cases[] = {{0, 1000, true, 1000}, {999, 1, true, 1},         {990, 20, false, 10},
                          {1000, 5, false, 0},   {UINT64_MAX, 4, false, 0}, {UINT64_MAX - 2, 8, false, 0},
                          {500, 0, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<uint8_t> out(c.count + 1, 0xEE);
        EXPECT_EQ(ReadRecoveredFileBytes(info, c.offset, out.data(), c.count) != 0, c.ok);
        for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(out[i], i < c.valid ? bytes[c.offset + i] : 0) << i;
        EXPECT_EQ(out[c.count], 0xEE);  // nothing written past the buffer
    }
    // No source: nothing can be read.
    PreviewFileInfo none;
    none.llSize = 10;
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(ReadRecoveredFileBytes(none, 0, b, 4), 0);
    EXPECT_EQ(b[0], 0);
    EXPECT_FALSE(ReadWholePreviewFile(none, 100));
}

TEST(PreviewMemory, WholeFileIsBoundedByTheLimitAndTheSize) {
    std::vector<uint8_t> bytes(200000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    PreviewFileInfo info;
    info.llSize = bytes.size();
    info.source = MemoryPreviewSource(bytes);
    EXPECT_EQ(*ReadWholePreviewFile(info, UINT64_MAX), bytes);
    EXPECT_EQ(*ReadWholePreviewFile(info, 70000), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 70000));
    // A size larger than the source holds: only the source's bytes.
    info.llSize = 1ull << 40;
    EXPECT_EQ(ReadWholePreviewFile(info, UINT64_MAX)->size(), bytes.size());
    info.llSize = 0;
    EXPECT_TRUE(ReadWholePreviewFile(info, 100)->empty());
}

TEST(PreviewTempFile, DeletedOrLeftForLater) {
    TempDir dir;
    const fs::path file = dir.path() / "copy.tmp";
    WriteBytes(file, {1, 2, 3});
    EXPECT_TRUE(DeletePreviewTempFile(file.string()));
    EXPECT_FALSE(fs::exists(file));
    // A path that cannot be removed (a folder that is not empty).
    const fs::path busy = dir.path() / "busy";
    fs::create_directories(busy / "inside");
    EXPECT_FALSE(DeletePreviewTempFile(busy.string()));
    EXPECT_TRUE(fs::exists(busy));
}

TEST(PreviewInfo, NoResultsNoSource) {
    AppState app;
    FoundItem item{};
    item.attr = FOUND_ATTR_FILE;
    item.size = 100;
    const PreviewFileInfo info = MakePreviewFileInfo(ResultsOf(app), item, false);
    EXPECT_FALSE(info.source);
    EXPECT_EQ(info.llSize, 0u);
}

}  // namespace
}  // namespace morvane::test
