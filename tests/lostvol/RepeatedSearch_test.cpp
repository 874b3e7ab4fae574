// A lost-volume search answers from the disk alone: run again over the same
// disk it lists nothing new and changes nothing, and a deep search after a
// quick one lists what a deep search alone would (the quick search's finds
// are not listed twice). Disks: those the fuzz target found giving another
// answer the second time (a FAT boot sector at sector 0 and a sector with the
// exFAT signature at sector 1: listed at once, the FAT volume hid the sector
// after it; listed before, it did not), and disks of every kind of find.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "LostDeepTestSupport.h"
#include "LostVolumeTestSupport.h"
#include "device/DriveRecords.h"
#include "lostvol/LostVolumeSearch.h"

namespace morvane {
namespace {

using lvtest::MemDisk;
using lvtest::PutLe;
using lvtest::RecordingLostProgress;
using lvtest::SearchApp;
using lvtest::Sector;

// A lost volume as the list shows it and as a scan reads it.
using Listed = std::tuple<uint8_t, uint64_t, uint8_t, uint64_t, uint32_t, uint32_t, uint8_t, std::string>;

std::vector<Listed> ListOf(const SearchApp& s) {
    std::vector<Listed> out;
    for (const DriveNode* n : s.LostNodes()) {
        const VolumeDetail& v = *n->Volume();
        out.emplace_back(n->kind, v.startSector, v.fsCode, v.sectorCount, v.sectorsPerFat, v.sectorsPerCluster,
                         v.ntfsSectorsPerCluster, v.rootPath);
    }
    return out;
}

// What a volume is, whatever search listed it and under which name.
std::set<std::tuple<uint64_t, uint8_t>> VolumesOf(const SearchApp& s) {
    std::set<std::tuple<uint64_t, uint8_t>> out;
    for (const DriveNode* n : s.LostNodes()) out.emplace(n->Volume()->startSector, n->Volume()->fsCode);
    return out;
}

std::vector<DriveNode*> Search(SearchApp& s, const MemDisk& disk, bool deep) {
    RecordingLostProgress progress;
    lvtest::MakeSearch(s, progress, disk, deep)->Run();
    return progress.found;
}

// A FAT12 boot sector of a volume larger than the disk.
Sector Fat12Boot() {
    Sector s = lvtest::FatBoot(FAT_KIND_FAT12, 4, 1, 4);
    PutLe(&s[19], 20000, 2);
    return s;
}

// A sector that holds the exFAT signature and begins as a FAT does, so that
// it is both a boot sector and the FAT it names (FAT offset 0).
Sector ExfatOverFatStart(bool signature) {
    Sector s = lvtest::ExfatBoot(100000, 0, 100, 10000, 4, signature);
    s[0] = 0xF8;
    s[1] = 0xFF;
    s[2] = 0xFF;
    return s;
}

struct DiskCase {
    const char* what;
    MemDisk disk;
};

std::vector<DiskCase> Disks() {
    std::vector<DiskCase> cases;
    for (const bool signature : {true, false}) {
        MemDisk d(2);
        d.Put(0, Fat12Boot());
        d.Put(1, ExfatOverFatStart(signature));
        cases.push_back(
            {signature ? "FAT at 0, exFAT over its FAT at 1" : "FAT at 0, unsigned exFAT at 1", std::move(d)});
    }
    {
        // Volumes found by their boot sectors, by an NTFS backup boot
        // sector alone, and a FAT volume rebuilt from its directory clusters.
        MemDisk d(400000);
        lvtest::PlaceFat16(d, 63);
        lvtest::PlaceExfat(d, 2048);
        lvtest::PlaceNtfs(d, 16065, 100000);
        lvtest::PlaceNtfs(d, 180224, 20479);  // its backup just before a 1 MiB step
        d.Put(180224, Sector{});
        const lvdeeptest::FatLayout fat{300000, 1, 64, 32, 4};
        lvdeeptest::PlaceFatLayout(d, fat, {3, 7, 12, 20, 33});
        cases.push_back({"volumes of every kind of find", std::move(d)});
    }
    return cases;
}

TEST(RepeatedSearch, ASecondSearchOfTheSameDiskListsNothingNew) {
    for (DiskCase& c : Disks()) {
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (deep ? ", deep" : ", quick"));
            SearchApp s(c.disk.Sectors());
            Search(s, c.disk, deep);
            const std::vector<Listed> first = ListOf(s);
            EXPECT_TRUE(Search(s, c.disk, deep).empty());
            EXPECT_EQ(ListOf(s), first);
        }
    }
}

TEST(RepeatedSearch, ADeepSearchAfterAQuickOneListsWhatADeepSearchAloneWould) {
    for (DiskCase& c : Disks()) {
        SCOPED_TRACE(c.what);
        SearchApp deepAlone(c.disk.Sectors());
        Search(deepAlone, c.disk, true);
        SearchApp quickAlone(c.disk.Sectors());
        Search(quickAlone, c.disk, false);

        SearchApp both(c.disk.Sectors());
        Search(both, c.disk, false);
        const std::vector<DriveNode*> added = Search(both, c.disk, true);
        std::set<std::tuple<uint64_t, uint8_t>> want = VolumesOf(deepAlone);
        const auto quick = VolumesOf(quickAlone);
        want.insert(quick.begin(), quick.end());
        EXPECT_EQ(VolumesOf(both), want);
        EXPECT_EQ(added.size(), want.size() - quick.size());
    }
}

}  // namespace
}  // namespace morvane
