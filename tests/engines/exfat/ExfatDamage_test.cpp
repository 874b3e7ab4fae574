// Damage that leaves an exFAT volume looking whole, on volumes mkfs.exfat
// made and exfat-fuse filled with two files written in turns (so their
// clusters interleave): a FAT entry bent into the other file's chain, a
// fragmented file whose first FAT entry is free, a boot sector whose cluster
// heap offset is one sector low. Every byte the engine delivers must be the
// file's own, and a file it cannot deliver whole is reported so.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "ExfatTestSupport.h"
#include "FileBytes.h"
#include "SavedItemBytes.h"
#include "SavedScanMemory.h"
#include "formats/ExfatBootSector.h"
#include "formats/ExfatDirectory.h"
#include "platform/ByteReader.h"
#include "preview/PreviewFile.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace exfat_damage {

std::vector<uint8_t> RandomBytes(uint32_t seed, size_t n) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// "a.bin" of nine clusters (the last one partly used) and "b.bin" of eight,
// written in turns.
std::vector<FileInTurns> TwoFiles(uint32_t clusterKib) {
    const size_t cb = size_t{clusterKib} * 1024;
    return {{"a.bin", RandomBytes(1, 8 * cb + 100)}, {"b.bin", RandomBytes(2, 8 * cb)}};
}

std::vector<uint8_t> Head(const std::filesystem::path& image, size_t n) {
    std::vector<uint8_t> all = ReadBytes(image);
    all.resize(std::min(all.size(), n));
    return all;
}

// The file's bytes as icat reads them (its inode number from fls).
std::vector<uint8_t> Icat(const std::filesystem::path& image, const std::string& name) {
    const CommandRun fls = RunShell("fls '" + image.string() + "'");
    const size_t at = fls.output.find(":\t" + name + "\n");
    const size_t from = fls.output.rfind(' ', at);
    if (at == std::string::npos || from == std::string::npos) return {};
    const std::string inode = fls.output.substr(from + 1, at - from - 1);
    std::vector<uint8_t> out;
    FILE* p = popen(("icat '" + image.string() + "' " + inode).c_str(), "r");
    if (!p) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

void Patch(const std::filesystem::path& image, uint64_t offset, std::span<const uint8_t> bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void SetFatEntry(const std::filesystem::path& image, uint32_t fatOffset, uint32_t cluster, uint32_t value) {
    uint8_t v[4];
    Put32(v, value);
    Patch(image, uint64_t{fatOffset} * 512 + 4 * uint64_t{cluster}, v);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

enum class Mode { Quick, Advance };

// Scans the image and reads back each file by its name, wherever it is listed.
struct ReadBack {
    std::vector<uint8_t> data;
    bool complete = false;
};
std::map<std::string, ReadBack> ScanAndRead(const std::filesystem::path& image, Mode mode, ExfatRun* keep = nullptr) {
    std::unique_ptr<ExfatRun> own;
    ExfatRun* run = keep;
    if (!run) {
        own = std::make_unique<ExfatRun>(image);
        run = own.get();
    }
    const int ok = mode == Mode::Quick ? exfat::ExfatQuickScan(run->ctx(), 0) : exfat::ExfatAdvancedScan(run->ctx(), 0);
    EXPECT_EQ(ok, 1) << run->LogText();
    std::map<std::string, ReadBack> out;
    for (const auto& f : run->Entries()) {
        if (f.folder()) continue;
        const std::string name = f.path.substr(f.path.rfind('/') + 1);
        SavedItem saved = SaveItemBytes(*run->ctx(), f.item, f.folderDeleted);
        ReadBack r;
        r.data = std::move(saved.bytes);
        r.complete = saved.whole;
        out[name] = std::move(r);
    }
    return out;
}

// Every byte delivered is the file's own; a file not delivered whole is
// reported incomplete.
void ExpectOwnBytes(const std::map<std::string, ReadBack>& got, const std::vector<FileInTurns>& files) {
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const auto it = got.find(f.name);
        ASSERT_NE(it, got.end());
        const ReadBack& r = it->second;
        ASSERT_LE(r.data.size(), f.data.size());
        EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), f.data.begin())) << "bytes of another file";
        if (r.data.size() < f.data.size()) {
            EXPECT_FALSE(r.complete);
        }
    }
}

struct Volume {
    TempDir dir;
    std::vector<FileInTurns> files;
    std::filesystem::path image;
    uint32_t fatOffset = 0, heapOffset = 0;
    std::map<std::string, std::vector<uint32_t>> chains;  // of the sound volume
    std::string why;

    Volume(uint32_t clusterKib, uint64_t mib) : files(TwoFiles(clusterKib)) {
        image = MakeExfatInTurns(dir.path(), mib, clusterKib, files, why);
        if (image.empty()) return;
        const std::vector<uint8_t> boot = Head(image, 512);
        fatOffset = exfatboot::ReadBoot(boot).fatOffset;
        heapOffset = exfatboot::ReadBoot(boot).heapOffset;
        ExfatRun run(image);
        EXPECT_EQ(exfat::ExfatQuickScan(run.ctx(), 0), 1);
        for (const auto& f : run.Entries()) chains[f.path] = ExfatItemClusters(run.ctx(), f.item, f.folderDeleted);
    }
    // A copy of the sound image to damage.
    std::filesystem::path Copy(const std::string& name) const {
        const auto path = dir.path() / name;
        std::filesystem::copy_file(image, path, std::filesystem::copy_options::overwrite_existing);
        return path;
    }
};

// Two live files sharing clusters: a's FAT entry after its sixth cluster is
// bent into b's chain at b's sixth cluster, so both chains still end where
// their sizes say. Neither can be told right from the FAT alone: each is
// read up to the shared cluster and reported partly recovered. A file whose
// first FAT entry is free goes on in the clusters the other file does not
// claim: here its own, every byte right, but a guess past its first
// cluster, so it too is reported partly recovered.
TEST(ExfatDamage, SharedAndFreedChainsNeverDeliverAnotherFilesBytes) {
    struct Case {
        uint32_t clusterKib;
        uint64_t mib;
    };
    if (!HaveTool("fls") || !HaveTool("icat")) SKIP_UNLESS_CI() << "The Sleuth Kit is not installed";
    for (const Case c : {Case{4, 16}, Case{32, 16}, Case{128, 32}}) {
        SCOPED_TRACE(std::to_string(c.clusterKib) + " KiB clusters");
        Volume v(c.clusterKib, c.mib);
        if (v.image.empty()) SKIP_UNLESS_CI() << v.why;
        const auto& a = v.chains["a.bin"];
        const auto& b = v.chains["b.bin"];
        ASSERT_EQ(a.size(), 9u);
        ASSERT_EQ(b.size(), 8u);
        ASSERT_NE(a[1], a[0] + 1) << "written in turns: the files interleave";
        for (const auto& f : v.files) EXPECT_EQ(Icat(v.image, f.name), f.data) << "icat: " << f.name;

        const auto bent = v.Copy("bent.img");
        SetFatEntry(bent, v.fatOffset, a[5], b[5]);
        const auto freed = v.Copy("freed.img");
        SetFatEntry(freed, v.fatOffset, a[0], 0);
        for (Mode mode : {Mode::Quick, Mode::Advance}) {
            SCOPED_TRACE(mode == Mode::Quick ? "Quick" : "Advance");
            const auto gotBent = ScanAndRead(bent, mode);
            ExpectOwnBytes(gotBent, v.files);
            EXPECT_FALSE(gotBent.at("a.bin").complete) << "two files share clusters";
            EXPECT_EQ(gotBent.at("a.bin").data.size(), 6u * c.clusterKib * 1024);

            const auto gotFreed = ScanAndRead(freed, mode);
            ExpectOwnBytes(gotFreed, v.files);
            for (const auto& f : v.files) EXPECT_EQ(gotFreed.at(f.name).data, f.data) << f.name;
            EXPECT_FALSE(gotFreed.at("a.bin").complete) << "a guess past its first cluster";
            EXPECT_TRUE(gotFreed.at("b.bin").complete);
        }
    }
}

// What the user sees: saving the volume with the bent chain ends with "some
// file only partly recovered" (exit status 1), and the log names the
// shared cluster.
TEST(ExfatDamage, SavingSharedChainsIsReportedPartlyRecovered) {
    Volume v(4, 16);
    if (v.image.empty()) SKIP_UNLESS_CI() << v.why;
    const auto bent = v.Copy("bent.img");
    SetFatEntry(bent, v.fatOffset, v.chains["a.bin"][5], v.chains["b.bin"][5]);
    for (const char* mode : {"quick", "advance"}) {
        SCOPED_TRACE(mode);
        const auto out = v.dir.path() / (std::string("saved-") + mode);
        const CommandRun r = RunShell(Quote(SCAN_IMAGE_PATH) + " " + Quote(bent.string()) + " --mode " + mode +
                                      " --log --save " + Quote(out.string()));
        EXPECT_EQ(WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, 1) << r.output;
        EXPECT_NE(r.output.find("is also claimed by"), std::string::npos) << r.output;
    }
}

// A live file whose chain is broken from its first FAT entry on, written in
// turns with another live file and a deleted one: past its first cluster
// the clusters are a guess (here the deleted file's, or with both live
// files' first entries free, each other's). Saving says partly recovered
// (exit status 1) and the log names why, in Quick and Advance.
TEST(ExfatDamage, BrokenChainsAreSavedAsPartlyRecovered) {
    const std::vector<FileInTurns> files = {{"a.bin", RandomBytes(1, 8 * 4096 + 100)},
                                            {"gone.bin", RandomBytes(3, 8 * 4096), true},
                                            {"b.bin", RandomBytes(2, 8 * 4096)}};
    TempDir dir;
    std::string why;
    const auto image = MakeExfatInTurns(dir.path(), 16, 4, files, why);
    if (image.empty()) SKIP_UNLESS_CI() << why;
    const uint32_t fatOffset = exfatboot::ReadBoot(Head(image, 512)).fatOffset;
    std::map<std::string, uint32_t> first;
    {
        ExfatRun run(image);
        ASSERT_EQ(exfat::ExfatQuickScan(run.ctx(), 0), 1);
        for (const auto& f : run.Entries()) first[f.path] = static_cast<uint32_t>(f.item.start);
    }
    const std::string reason = "is free: its chain is broken";
    const std::vector<std::vector<std::string>> cases = {{"a.bin"}, {"a.bin", "b.bin"}};
    for (const std::vector<std::string>& freed : cases) {
        const auto damaged = dir.path() / ("freed-" + std::to_string(freed.size()) + ".img");
        std::filesystem::copy_file(image, damaged, std::filesystem::copy_options::overwrite_existing);
        for (const std::string& name : freed) SetFatEntry(damaged, fatOffset, first.at(name), 0);
        for (const char* mode : {"quick", "advance"}) {
            SCOPED_TRACE(std::to_string(freed.size()) + " freed, " + mode);
            const auto got = ScanAndRead(damaged, std::string(mode) == "quick" ? Mode::Quick : Mode::Advance);
            for (const std::string name : {"a.bin", "b.bin"}) {
                const bool broken = std::find(freed.begin(), freed.end(), name) != freed.end();
                EXPECT_EQ(got.at(name).complete, !broken) << name;
            }
            const auto out = dir.path() / (std::string("saved-") + mode + std::to_string(freed.size()));
            const CommandRun r = RunShell(Quote(SCAN_IMAGE_PATH) + " " + Quote(damaged.string()) + " --mode " + mode +
                                          " --log --save " + Quote(out.string()));
            EXPECT_EQ(WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, 1) << r.output;
            for (const std::string& name : freed) {
                // The file's own log line, then why it is only partly recovered.
                const size_t at = r.output.find("/" + name, r.output.find("Recovering File"));
                ASSERT_NE(at, std::string::npos) << r.output;
                const size_t why = r.output.find(reason, at);
                EXPECT_LT(why, r.output.find("[Partially Recovered]", at)) << r.output;
            }
        }
    }
}

// One field of the main boot sector damaged, its checksum left stale or
// rewritten to match: the cluster heap offset one sector low, or the FAT
// offset moved (where the FAT's first entries are not). The backup region
// is taken, and every file reads back with its own bytes in Quick and
// Advance.
TEST(ExfatDamage, DamagedMainBootSectorTakesTheBackupRegion) {
    Volume v(4, 16);
    if (v.image.empty()) SKIP_UNLESS_CI() << v.why;
    struct Field {
        const char* what;
        size_t offset;
        uint32_t value;
    };
    const Field fields[] = {{"heap offset - 1", exfatboot::kHeapOffset, v.heapOffset - 1},
                            {"FAT offset + 1", exfatboot::kFatOffset, v.fatOffset + 1},
                            {"FAT offset - 1", exfatboot::kFatOffset, v.fatOffset - 1},
                            {"FAT offset + 8", exfatboot::kFatOffset, v.fatOffset + 8},
                            {"FAT offset - 64", exfatboot::kFatOffset, v.fatOffset - 64}};
    for (const Field& field : fields) {
        for (bool rewriteChecksum : {false, true}) {
            SCOPED_TRACE(std::string(field.what) + (rewriteChecksum ? ", checksum rewritten" : ", checksum left"));
            const auto damaged = v.Copy("damaged.img");
            std::vector<uint8_t> region = Head(damaged, 12 * 512);
            Put32(region.data() + field.offset, field.value);
            if (rewriteChecksum) {
                const uint32_t sum = exfatboot::BootChecksum(region, 512);
                for (size_t i = 11 * 512; i < 12 * 512; i += 4) Put32(region.data() + i, sum);
            }
            EXPECT_EQ(exfatboot::BootRegionChecksumHolds(region, 512), rewriteChecksum);
            Patch(damaged, 0, region);
            for (Mode mode : {Mode::Quick, Mode::Advance}) {
                SCOPED_TRACE(mode == Mode::Quick ? "Quick" : "Advance");
                ExfatRun run(damaged);
                const auto got = ScanAndRead(damaged, mode, &run);
                EXPECT_EQ(ExfatDataStartSector(run.ctx()), v.heapOffset);
                EXPECT_EQ(run.ctx()->FatOffset, v.fatOffset);
                EXPECT_NE(run.LogText().find("backup boot region is used"), std::string::npos);
                for (const auto& f : v.files) {
                    ASSERT_TRUE(got.count(f.name)) << f.name;
                    EXPECT_TRUE(got.at(f.name).complete) << f.name;
                    EXPECT_EQ(got.at(f.name).data, f.data) << f.name;
                }
            }
        }
    }
}

// The scan of a volume whose main boot sector's heap offset is one cluster
// low (checksum stale) reads by the backup region; saved and loaded again,
// the scan still reads by it, not by the main boot sector that merely fits
// the rest of the saved geometry: every file saved with its own bytes.
TEST(ExfatDamage, ReloadedScanReadsByTheRegionTheScanChose) {
    for (const uint32_t clusterKib : {4u, 32u}) {
        SCOPED_TRACE(std::to_string(clusterKib) + " KiB clusters");
        Volume v(clusterKib, 16);
        if (v.image.empty()) SKIP_UNLESS_CI() << v.why;
        const auto damaged = v.Copy("damaged.img");
        uint8_t heap[4];
        Put32(heap, v.heapOffset - clusterKib * 2);
        Patch(damaged, exfatboot::kHeapOffset, heap);
        const auto scan = v.dir.path() / "scan.info";
        const auto out = v.dir.path() / ("saved-" + std::to_string(clusterKib));
        const std::string img = Quote(damaged.string());
        CommandRun r = RunShell(Quote(SCAN_IMAGE_PATH) + " " + img + " --mode quick --save-scan " +
                                Quote(scan.string()));
        ASSERT_EQ(WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, 0) << r.output;
        r = RunShell(Quote(SCAN_IMAGE_PATH) + " " + img + " --load-scan " + Quote(scan.string()) + " --save " +
                     Quote(out.string()));
        EXPECT_EQ(WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, 0) << r.output;
        for (const auto& f : v.files) EXPECT_EQ(ReadBytes(out / f.name), f.data) << f.name;
    }
}

// A file whose valid data length is below its size (as Windows leaves a file
// extended without writing it): the file system gives its size, and zeros
// from the valid length on whatever its clusters hold. A volume mkfs.exfat
// made and exfat-fuse filled; the set of "short.bin" (98 304 bytes) then
// says 49 252 are valid, its checksum rewritten. Every mode saves the size
// (icat's) with the valid bytes (icat's) and zeros past them, and so does a
// loaded scan.
TEST(ExfatDamage, BytesPastTheValidDataLengthAreZeros) {
    for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse"}) REQUIRE_TOOL(tool);
    constexpr uint64_t kValid = 49252;
    TempDir dir;
    std::string why;
    const std::vector<FileInTurns> files = {{"short.bin", RandomBytes(5, 98304)}, {"whole.bin", RandomBytes(6, 5000)}};
    const std::filesystem::path image = MakeExfatInTurns(dir.path(), 16, 4, files, why);
    if (image.empty()) SKIP_UNLESS_CI() << why;
    {
        // The set: its name entry holds "short.bin"; the stream extension
        // before it, the file entry before that.
        std::vector<uint8_t> bytes = ReadBytes(image);
        const std::u16string name = u"short.bin";
        std::vector<uint8_t> utf16;
        for (char16_t c : name) utf16.insert(utf16.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
        const auto at = std::search(bytes.begin(), bytes.end(), utf16.begin(), utf16.end());
        ASSERT_NE(at, bytes.end());
        const size_t file = static_cast<size_t>(at - bytes.begin()) - 2 - 64;
        ASSERT_EQ(bytes[file], 0x85);
        ASSERT_EQ(bytes[file + 32], 0xC0);
        ASSERT_EQ(bytes::Le64(bytes, file + 32 + exfatdir::kValidDataLength), files[0].data.size());
        bytes::PutLe64(bytes, file + 32 + exfatdir::kValidDataLength, kValid);
        const size_t setBytes = 32 * (1 + size_t{bytes[file + 1]});
        bytes::PutLe16(bytes, file + exfatdir::kSetChecksum,
                       exfatdir::SetChecksum(std::span<const uint8_t>(bytes).subspan(file, setBytes), false));
        Patch(image, file, std::span<const uint8_t>(bytes).subspan(file, setBytes));
    }
    std::vector<uint8_t> want(files[0].data.begin(), files[0].data.begin() + kValid);
    want.resize(files[0].data.size(), 0);
    // The peer gives the size and the valid bytes; past the valid length it
    // reads what the clusters still hold, where the file system gives zeros.
    if (HaveTool("icat")) {
        const std::vector<uint8_t> peer = Icat(image, "short.bin");
        ASSERT_EQ(peer.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + kValid, peer.begin()));
    }

    for (Mode mode : {Mode::Quick, Mode::Advance}) {
        SCOPED_TRACE(mode == Mode::Quick ? "Quick" : "Advance");
        ExfatRun run(image);
        const auto got = ScanAndRead(image, mode, &run);
        ASSERT_TRUE(got.count("short.bin"));
        EXPECT_EQ(got.at("short.bin").data, want);
        EXPECT_TRUE(got.at("short.bin").complete);
        EXPECT_EQ(got.at("whole.bin").data, files[1].data);

        // A saved scan loaded again reads it the same.
        std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
        MemoryOut out;
        ASSERT_TRUE(run.engine().WriteScanInfo(header, out));
        header[scaninfo_header::kSourceKind] = run.node().kind;
        header[scaninfo_header::kNoDiskSearch] = 1;
        ExfatRun load(image);
        MemoryIn in(out.bytes);
        ASSERT_EQ(load.engine().ReadScanInfo(header, in), 1);
        EXPECT_EQ(in.Remaining(), 0u);
        for (const ExfatFound& f : run.Entries()) {
            if (f.path != "short.bin") continue;
            EXPECT_EQ(f.item.size, files[0].data.size());
            const SavedItem loaded = SaveItemBytes(*load.ctx(), f.item);
            EXPECT_EQ(loaded.bytes, want);
            EXPECT_TRUE(loaded.whole);
            // The preview shows the same bytes.
            PreviewScanResults results;
            results.engine = &run.engine();
            const std::optional<std::vector<uint8_t>> shown = ReadWholePreviewFile(
                MakePreviewFileInfo(results, f.item, false), UINT64_MAX);
            ASSERT_TRUE(shown.has_value());
            EXPECT_EQ(*shown, want);
        }
    }
    // What the user saves, every file recovered (exit status 0).
    const auto out = dir.path() / "saved";
    const CommandRun r = RunShell(Quote(SCAN_IMAGE_PATH) + " " + Quote(image.string()) + " --mode quick --save " +
                                  Quote(out.string()));
    EXPECT_EQ(WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, 0) << r.output;
    EXPECT_EQ(ReadBytes(out / "short.bin"), want);
}

}  // namespace exfat_damage
}  // namespace morvane::test
