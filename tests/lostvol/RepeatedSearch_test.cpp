// A lost-volume search answers from the disk alone: run again over the same
// disk it lists nothing new and changes nothing, and a deep search after a
// quick one lists what a deep search alone would (the quick search's finds
// are not listed twice). Disks: those the fuzz target found giving another
// answer the second time (a FAT boot sector at sector 0 and a sector with the
// exFAT signature at sector 1: found at once, the FAT volume hid the sector
// after it; listed by the first search, it did not), and a disk of every
// kind of find.
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <span>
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

// The disks the fuzz target found a second search listing another volume
// on, from their non-zero bytes as the target took them (input offset and
// bytes; the first byte chose the quick search, the rest is the disk): a FAT
// boot sector at sector 0 whose FAT would begin at sector 1, and at sector 1
// a sector that begins as a FAT does and bears the exFAT signature.
struct Run {
    size_t at;
    const char* hex;
};
MemDisk FuzzDisk(std::initializer_list<Run> runs) {
    std::vector<uint8_t> input(1 + 1024, 0);
    for (const Run& r : runs)
        for (size_t i = 0; r.hex[2 * i] != 0; ++i)
            input.at(r.at + i) = static_cast<uint8_t>(std::stoul(std::string(r.hex + 2 * i, 2), nullptr, 16));
    MemDisk disk(2);
    disk.Put(0, std::span<const uint8_t>(input).subspan(1));
    return disk;
}

struct DiskCase {
    const char* what;
    MemDisk disk;
};

std::vector<DiskCase> Disks() {
    std::vector<DiskCase> cases;
    cases.push_back({"fuzz input 1", FuzzDisk({{2, "04014553444f53352e300002040100020002204ef804"},
                                               {219, "02"},
                                               {511, "55aaf8ffff4558464154202020"},
                                               {585, "a08601"},
                                               {597, "64000000c80000001027"},
                                               {621, "090301"}})});
    cases.push_back({"fuzz input 2", FuzzDisk({{2, "04014553444f53352e30000204010002000200004e20"},
                                               {289, "a08601"},
                                               {301, "64000000c80000001027"},
                                               {325, "090301"},
                                               {511, "55aaf8ffff4558464154202020"},
                                               {585, "a08601"},
                                               {597, "64000000c80000001027"},
                                               {621, "090301"}})});
    cases.push_back({"fuzz input 3", FuzzDisk({{2, "04014553444f53352e300002040100020002204ef804"},
                                               {95, "ffffffffffffffff"},
                                               {182, "06"},
                                               {284, "55aa"},
                                               {322, "01"},
                                               {329, "05"},
                                               {398, "03"},
                                               {444, "464154"},
                                               {511, "55aaf8ffff4558464154202020"},
                                               {585, "a086010046"},
                                               {608, "444f53"},
                                               {673, "2a"},
                                               {697, "40"},
                                               {866, "02"}})});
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
