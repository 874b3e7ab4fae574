// Saving files whose recorded sizes are impossible: copies of the fixture
// images with directory entries (FAT, exFAT) or $DATA attributes (NTFS)
// rewritten to sizes far beyond what the file's clusters hold. A saved file
// never holds more than the volume holds for it (its chain, its run up to
// the volume's end, its runs), it keeps the original bytes, and it is
// logged "[Partially Recovered]" with the line that its size was impossible.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "SaveTestSupport.h"
#include "TestPaths.h"
#include "app/FoundFiling.h"
#include "app/SaveHost.h"
#include "engines/ntfs/NtfsData.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ItemData.h"
#include "update/AutoUpdater.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const fs::path& p) {
    std::error_code ec;
    Bytes data(static_cast<size_t>(fs::file_size(p, ec)));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

void WriteFile(const fs::path& p, const Bytes& data) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | static_cast<uint32_t>(Get16(b, at + 2)) << 16; }
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes Utf16Le(const std::string& text) {
    Bytes out;
    for (char16_t c : Utf8ToUtf16(text)) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

bool Equal(const Bytes& b, size_t at, const Bytes& what) {
    return at + what.size() <= b.size() && std::memcmp(b.data() + at, what.data(), what.size()) == 0;
}

// FAT: the short entry after the long-name entry that holds the name's
// first 13 units (sequence 1, live or deleted) gets `size`. Returns the
// entries rewritten.
int SetFatSize(Bytes& img, const std::string& name, uint32_t size) {
    const Bytes head = Utf16Le(name.substr(0, 13));
    int n = 0;
    for (size_t e = 0; e + 64 <= img.size(); e += 32) {
        if (img[e + 11] != 0x0F || (img[e] != 0x01 && img[e] != 0x41 && img[e] != 0xE5)) continue;
        Bytes units(img.begin() + e + 1, img.begin() + e + 11);
        units.insert(units.end(), img.begin() + e + 14, img.begin() + e + 26);
        units.insert(units.end(), img.begin() + e + 28, img.begin() + e + 32);
        if (!Equal(units, 0, head)) continue;
        const size_t entry = e + 32;
        for (int i = 0; i < 4; ++i) img[entry + 28 + i] = static_cast<uint8_t>(size >> (8 * i));
        ++n;
    }
    return n;
}

// The bytes of a FAT volume's data area (from its boot sector): the largest
// size the engine lists.
uint32_t FatDataAreaBytes(const Bytes& img) {
    const uint32_t reserved = Get16(img, 14), fats = img[16], rootEntries = Get16(img, 17);
    const uint32_t total = Get16(img, 19) ? Get16(img, 19) : Get32(img, 32);
    const uint32_t fatSize = Get16(img, 22) ? Get16(img, 22) : Get32(img, 36);
    const uint32_t dataStart = reserved + fats * fatSize + (rootEntries * 32 + 511) / 512;
    return (total - dataStart) * 512;
}

// exFAT: the entry set whose first name entry starts with the name gets
// `size` as valid data length and data length; its set checksum is
// recomputed. Returns the sets rewritten.
int SetExfatSize(Bytes& img, const std::string& name, uint64_t size) {
    const Bytes head = Utf16Le(name.substr(0, 15));
    int n = 0;
    for (size_t e = 64; e + 32 <= img.size(); e += 32) {
        if ((img[e] != 0xC1 && img[e] != 0x41) || !Equal(img, e + 2, head)) continue;
        const size_t stream = e - 32, file = e - 64;
        if ((img[stream] != 0xC0 && img[stream] != 0x40) || (img[file] != 0x85 && img[file] != 0x05)) continue;
        Put64(img, stream + 8, size);
        Put64(img, stream + 24, size);
        const size_t setBytes = (size_t{img[file + 1]} + 1) * 32;
        if (file + setBytes > img.size()) continue;
        uint16_t sum = 0;
        for (size_t i = 0; i < setBytes; ++i)
            if (i != 2 && i != 3) sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + img[file + i]);
        Put16(img, file + 2, sum);
        ++n;
    }
    return n;
}

// NTFS: the MFT record whose $FILE_NAME is the name gets `size` as data
// size and initialized size of its non-resident unnamed $DATA. The update
// sequence is undone for the edit and applied again. Returns the records
// rewritten.
int SetNtfsDataSize(Bytes& img, const std::string& name, uint64_t size) {
    constexpr size_t kRecord = 1024;
    const Bytes key = Utf16Le(name);
    int n = 0;
    for (size_t at = 0; at + kRecord <= img.size(); at += kRecord) {
        if (std::memcmp(img.data() + at, "FILE", 4) != 0) continue;
        Bytes rec(img.begin() + at, img.begin() + at + kRecord);
        const size_t usa = Get16(rec, 4), count = Get16(rec, 6);
        if (count < 2 || usa + 2 * count > kRecord) continue;
        for (size_t i = 1; i < count && i * 512 <= kRecord; ++i) {
            rec[i * 512 - 2] = rec[usa + 2 * i];
            rec[i * 512 - 1] = rec[usa + 2 * i + 1];
        }
        bool named = false, changed = false;
        for (size_t off = Get16(rec, 20); off + 24 <= kRecord;) {
            const uint32_t type = Get32(rec, off), length = Get32(rec, off + 4);
            if (type == 0xFFFFFFFF || length == 0 || off + length > kRecord) break;
            if (type == 0x30 && rec[off + 8] == 0) {
                const size_t value = off + Get16(rec, off + 20);
                named = value + 66 + key.size() <= kRecord && rec[value + 64] * 2u == key.size() &&
                        Equal(rec, value + 66, key);
            }
            if (type == 0x80 && named && rec[off + 8] == 1 && rec[off + 9] == 0 && off + 64 <= kRecord) {
                Put64(rec, off + 48, size);
                Put64(rec, off + 56, size);
                changed = true;
            }
            off += length;
        }
        if (!changed) continue;
        for (size_t i = 1; i < count && i * 512 <= kRecord; ++i) {
            rec[usa + 2 * i] = rec[i * 512 - 2];
            rec[usa + 2 * i + 1] = rec[i * 512 - 1];
            rec[i * 512 - 2] = rec[usa];
            rec[i * 512 - 1] = rec[usa + 1];
        }
        std::copy(rec.begin(), rec.end(), img.begin() + at);
        ++n;
    }
    return n;
}

enum class Kind { Fat, Exfat, Ntfs };

// A file of the fixture and the size written over its own.
struct Target {
    const char* path;  // as in the manifest
    uint64_t size;     // 0: the FAT volume's data-area bytes
    bool consecutive;  // read as a run of clusters (deleted), not a chain
};

struct BoundCase {
    const char* fixture;
    Kind kind;
    int scanMode;
    std::vector<Target> targets;
};

constexpr uint64_t kHuge = 0xEBC0000000000000ull;  // about 1.7e19

const BoundCase kCases[] = {
    // A chained live file and a deleted file in consecutive clusters.
    {"fat12",
     Kind::Fat,
     SCAN_QUICK,
     {{"Fragmented/fragmented-file.bin", 0, false}, {"Sizes/Deleted Cluster Run.bin", 0, true}}},
    {"fat32",
     Kind::Fat,
     SCAN_QUICK,
     {{"Fragmented/fragmented-file.bin", 0, false}, {"Sizes/Deleted Cluster Run.bin", 0, true}}},
    {"exfat",
     Kind::Exfat,
     SCAN_QUICK,
     {{"Fragmented/fragmented-file.bin", kHuge, false}, {"Sizes/Deleted Cluster Run.bin", kHuge, true}}},
    // The record sizes are what the Advance scan lists; a compressed file may
    // claim more than the volume, its runs may not.
    {"ntfs",
     Kind::Ntfs,
     SCAN_ADVANCED,
     {{"Documents/Quarterly Report.txt", 24u << 20, false}, {"Compressed/compressible.txt", 48u << 20, false}}},
};

class SaveBounds : public ::testing::TestWithParam<BoundCase> {};

FoundHandle FindFile(FoundList& list, const std::string& name) {
    for (FoundHandle h = 2; h <= list.Count(); ++h)
        if (!IsFolder(list.Record(h)) && Utf16ToUtf8(list.Name(h)) == name) return h;
    return kNoFound;
}

// The byte offset of the item's first cluster in the volume (0 for NTFS).
uint64_t FirstByte(AppState& app, const FoundItem& item) {
    if (!app.scan.m_pEngineContext || app.scan.m_pEngineContext->Kind() == EngineKind::Ntfs) return 0;
    const std::unique_ptr<ItemDataReader> reader = app.scan.m_pEngineContext->ItemData();
    return reader ? reader->ClusterSector(item.start) * 512 : 0;
}

}  // namespace

TEST_P(SaveBounds, ImpossibleSizeSavesOnlyWhatTheVolumeHoldsAndIsPartial) {
    const BoundCase& c = GetParam();
    const fs::path source = FixtureImage(std::string(c.fixture) + ".img");
    if (source.empty()) GTEST_SKIP() << FixtureMissingReason(c.fixture);  // <name>.skipped holds the reason
    const std::vector<ManifestRow> manifest = ReadSaveManifest(source.parent_path() /
                                                               (std::string(c.fixture) + ".manifest.tsv"));

    TempDir tmp;
    const fs::path image = tmp.path() / source.filename();
    Bytes bytes = ReadFile(source);
    const uint64_t volumeBytes = bytes.size();
    std::vector<uint64_t> sizes;
    for (const Target& t : c.targets) {
        const std::string name = fs::path(t.path).filename().string();
        const uint64_t size = t.size ? t.size : FatDataAreaBytes(bytes);
        int edited = 0;
        if (c.kind == Kind::Fat) edited = SetFatSize(bytes, name, static_cast<uint32_t>(size));
        else if (c.kind == Kind::Exfat) edited = SetExfatSize(bytes, name, size);
        else edited = SetNtfsDataSize(bytes, name, size);
        ASSERT_EQ(edited, 1) << t.path;
        sizes.push_back(size);
    }
    WriteFile(image, bytes);
    bytes = {};

    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, c.scanMode));
    FoundList& list = FoundListOf(app);
    std::vector<uint64_t> firstBytes;
    for (size_t i = 0; i < c.targets.size(); ++i) {
        const FoundHandle h = FindFile(list, fs::path(c.targets[i].path).filename().string());
        ASSERT_NE(h, kNoFound) << c.targets[i].path;
        const FoundItem item = list.Record(h);
        ASSERT_EQ(uint64_t{item.size}, sizes[i]) << "the scan lists the recorded size of " << c.targets[i].path;
        firstBytes.push_back(FirstByte(app, item));
    }

    const fs::path out = tmp.path() / "out";
    SaveRequest request;
    request.m_szSaveDestPath = out.string();
    request.m_nSaveDestKind = SAVE_DEST_LOCAL;
    NullScanProgress progress;
    ScriptedQuestions questions;
    SaveRunTotals totals;
    SaveAllFound(SaveJobOf(app, request), progress, questions, &totals);
    EXPECT_GE(totals.partial, static_cast<int>(c.targets.size()));

    const std::string log = app.m_log.LogText();
    const std::string impossible = LoadString(IDS_SIZE_BEYOND_VOLUME);
    ASSERT_FALSE(impossible.empty());
    for (size_t i = 0; i < c.targets.size(); ++i) {
        const std::string path = c.targets[i].path;
        SCOPED_TRACE(std::string(c.fixture) + ": " + path);
        const fs::path saved = out / path;
        ASSERT_TRUE(fs::is_regular_file(saved));
        const uint64_t written = fs::file_size(saved);
        // Never more than the volume; a run never past the volume's end.
        EXPECT_LE(written, volumeBytes);
        if (c.targets[i].consecutive) {
            EXPECT_LE(written, volumeBytes - firstBytes[i]);
        }
        EXPECT_LT(written, sizes[i]);
        // What the file really held is all there.
        const auto row = std::find_if(manifest.begin(), manifest.end(),
                                      [&](const ManifestRow& m) { return m.path == path; });
        ASSERT_NE(row, manifest.end());
        ASSERT_GE(written, row->size);
        const Bytes data = ReadFile(saved);
        WriteFile(tmp.path() / "head", Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(row->size)));
        EXPECT_EQ(FileSha256Hex((tmp.path() / "head").string()), row->sha256);
        // The file's own log lines: the impossible size, then partial.
        const size_t at = log.find("/" + path);
        ASSERT_NE(at, std::string::npos);
        const size_t mark = log.find("Recovered]", at);
        ASSERT_NE(mark, std::string::npos);
        const std::string lines = log.substr(at, mark + 10 - at);
        EXPECT_NE(lines.find(impossible), std::string::npos) << lines;
        EXPECT_NE(lines.find("[Partially Recovered]"), std::string::npos) << lines;
    }
}

INSTANTIATE_TEST_SUITE_P(Images, SaveBounds, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BoundCase>& info) {
                             return std::string(info.param.fixture);
                         });

// What an NTFS run list holds on a 100-cluster volume: damaged lists whose
// runs leave the volume or read it over and over end there.
TEST(SaveBoundsNtfsRuns, HeldClustersEndWhereTheRunsLeaveTheVolume) {
    using ntfs::ResolvedRun;
    const ResolvedRun sparse{0, 1000, false};
    struct Case {
        const char* what;
        std::vector<ResolvedRun> runs;
        uint64_t held;
    } cases[] = {
        {"runs inside the volume", {{10, 20, true}, {50, 5, true}}, 25},
        {"sparse runs hold zeros, whatever their length", {sparse, {95, 5, true}, sparse}, 2005},
        {"a run crossing the volume's end", {{90, 20, true}, {0, 5, true}}, 10},
        {"a run starting past the end", {{0, 4, true}, {200, 4, true}, {0, 4, true}}, 4},
        {"the volume read twice", {{0, 60, true}, {0, 60, true}, sparse}, 100},
        {"no runs", {}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ntfs::NtfsHeldClusters(c.runs, 100), c.held) << c.what;
}
