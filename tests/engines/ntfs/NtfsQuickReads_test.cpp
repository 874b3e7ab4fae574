// What the Quick scan reads: each MFT record once, in runs of records. The
// folder walk reads the folders' records and index blocks, and the records
// their entries name in runs that take the deleted records between them too;
// the sweep after it reads the records the walk did not reach and keeps what
// placing them needs, so that posting a deleted file reads its record no
// more. The claims table reads the live records in runs as well. Counted through the image's source
// on a volume ntfs-3g fills here: a few hundred files in several folders,
// some deleted, one folder removed with its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NtfsHarness.h"
#include "NtfsPeerScan.h"
#include "TestPaths.h"
#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "engines/ntfs/NtfsClaims.h"
#include "engines/ntfs/NtfsScans.h"
#include "engines/ntfs/NtfsVolume.h"
#include "scan/VolumePlacement.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

// The image file's source, keeping every read (first sector, sectors).
class QuickReadsSource final : public BlockSource {
public:
    QuickReadsSource(std::shared_ptr<BlockSource> inner, std::vector<std::pair<uint64_t, uint64_t>>& reads)
        : m_inner(std::move(inner)), m_reads(reads) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        m_reads.emplace_back(sector, (uint64_t{byteCount} + 511) / 512);
        return m_inner->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return m_inner->SectorCount(); }
    uint32_t SectorSize() const override { return m_inner->SectorSize(); }
    bool Present() const override { return m_inner->Present(); }
    std::string LocalPath() const override { return m_inner->LocalPath(); }

private:
    std::shared_ptr<BlockSource> m_inner;
    std::vector<std::pair<uint64_t, uint64_t>>& m_reads;
};

// Six folders of 60 files; one file in ten deleted, and the last folder
// removed whole.
constexpr const char* kQuickReadsTree =
    "for d in 0 1 2 3 4 5; do mkdir d$d; for f in $(seq 0 59); do echo \"file $d $f\" > d$d/f$f.txt; done; done"
    " && rm -f d?/f*0.txt && rm -r d5";

// The regular files fls lists in use, by path.
std::set<std::string> QuickReadsPeerLive(const fs::path& image) {
    std::set<std::string> out;
    const std::string listing = RunCommand("fls -r -p -u " + Quote(image.string()));
    const std::regex line(R"(^r/r \d+-\d+-\d+:\t(.*)$)");
    std::istringstream in(listing);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line) && m[1].str().rfind('$', 0) != 0) out.insert(m[1]);
    return out;
}

}  // namespace

TEST(NtfsQuickReads, EachMftRecordIsReadOnce) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "mountpoint", "fls"}) REQUIRE_TOOL(tool);
    TempDir dir;
    const fs::path image = dir.path() / "many.img";
    const std::string why = MakeNtfs3gVolume(image, "16M", "", kQuickReadsTree);
    if (!why.empty()) SKIP_UNLESS_CI() << why;

    std::vector<std::pair<uint64_t, uint64_t>> reads;
    NtfsHarness h(image, SCAN_QUICK);
    const ImageOpener counting = [&reads](const std::string& path) -> std::shared_ptr<BlockSource> {
        return std::make_shared<QuickReadsSource>(MakeImageFileSource(path), reads);
    };
    h.ctx().SetVolume(
        OpenVolume(PlaceVolume(EngineKind::Ntfs, ScanTask::Quick, &h.node, true, false), nullptr, counting));
    ASSERT_EQ(h.engine().QuickScan(0), 1);

    // What was listed: the live files as fls lists them, the deleted ones
    // (ntfs-3g leaves them no name) beside them.
    std::set<std::string> live;
    size_t deleted = 0;
    std::set<uint32_t> folders;
    for (const PostedItem& p : h.Items()) {
        if (p.item.attr == FOUND_ATTR_FOLDER) folders.insert(static_cast<uint32_t>(p.item.itemId));
        else if (p.item.flags & FOUND_FLAG_DELETED) ++deleted;
        else if (p.path.rfind('$', 0) != 0) live.insert(p.path);  // the file system's own files aside
    }
    EXPECT_EQ(live, QuickReadsPeerLive(image));
    EXPECT_EQ(live.size(), 5u * 54);
    EXPECT_GE(deleted, 5u * 6 + 60);  // the deleted files, those of d5 among them

    // Which record each sector of the $MFT holds.
    const NtfsEngineContext& ctx = h.ctx();
    std::map<uint64_t, uint32_t> recordAt;
    for (uint32_t r = 0; r < ctx.MftRecords(); ++r) {
        uint64_t second = 0;
        const uint64_t first = ntfs::NtfsRecordToSector(second, ctx, r);
        ASSERT_NE(first, 0u) << r;
        const uint32_t half = ctx.RecordSectors() / 2;
        for (uint32_t s = 0; s < ctx.RecordSectors(); ++s)
            recordAt[s >= half && second != 0 ? second + (s - half) : first + s] = r;
    }
    // Sectors of the $MFT read, and how often each record was; reads that
    // take records.
    uint64_t mftSectorsRead = 0, mftReads = 0;
    std::map<uint32_t, std::map<uint64_t, int>> sectorReads;
    for (const auto& [sector, count] : reads) {
        bool records = false;
        for (uint64_t s = sector; s < sector + count; ++s) {
            const auto it = recordAt.find(s);
            if (it == recordAt.end()) continue;
            records = true;
            ++mftSectorsRead;
            ++sectorReads[it->second][s];
        }
        mftReads += records ? 1 : 0;
    }
    const uint64_t mftBytes = uint64_t{ctx.MftSectors} * 512;
    EXPECT_LE(mftSectorsRead * 512, mftBytes + mftBytes / 4) << "of " << mftBytes << " bytes of $MFT";
    // The records are read in runs of up to 64, whatever files were deleted
    // between the live ones (each read a request of its own to a remote
    // agent): not one read for each stretch of live records and another for
    // each deleted one. A folder's record may take one of its own, as may a
    // deleted file beside it, and the volume's first records a few.
    const uint64_t runs = (ctx.MftRecords() + 63) / 64;
    EXPECT_LE(mftReads, runs + 2 * folders.size() + 8) << "reads of " << ctx.MftRecords() << " records";
    // A folder's index blocks that lie back to back are read together too:
    // beside the boot sector, about a read for each folder.
    EXPECT_LE(reads.size() - mftReads, folders.size() + 3) << "reads of index blocks and boot sectors";
    // Past the file system's own records, a record is read once; a folder the
    // walk read may come again inside a run of records the sweep reads.
    std::set<uint32_t> readAgain;
    for (const auto& [record, sectors] : sectorReads) {
        if (record < 16 || folders.count(record)) continue;
        for (const auto& [sector, times] : sectors)
            if (times > 1) readAgain.insert(record);
    }
    EXPECT_EQ(readAgain, std::set<uint32_t>{});

    // The table of what live items claim (made when a deleted file is first
    // saved) reads the live records in runs too, not one read each.
    reads.clear();
    ASSERT_NE(ntfs::NtfsClusterUseOf(h.ctx()), nullptr);
    uint64_t claimReads = 0;
    for (const auto& [sector, count] : reads) {
        bool records = false;
        for (uint64_t s = sector; s < sector + count && !records; ++s) records = recordAt.count(s) != 0;
        claimReads += records ? 1 : 0;
    }
    EXPECT_GT(claimReads, 0u);
    EXPECT_LE(claimReads, runs + 2 * folders.size() + 8) << "reads of " << ctx.MftRecords() << " records";

    // Telling which deleted files are overwritten, after the scan, reads
    // their records in runs as well, not one read (or two) for each deleted
    // file.
    reads.clear();
    h.engine().MarkOverwrittenItems();
    uint64_t markReads = 0;
    for (const auto& [sector, count] : reads) {
        bool records = false;
        for (uint64_t s = sector; s < sector + count && !records; ++s) records = recordAt.count(s) != 0;
        markReads += records ? 1 : 0;
    }
    EXPECT_GT(markReads, 0u);
    // (Records ten apart, as the deleted ones lie here, are too far apart to
    // join one run each time; a read takes a few of them.)
    EXPECT_LT(markReads * 2, deleted) << "reads of " << deleted << " deleted files' records";
}
