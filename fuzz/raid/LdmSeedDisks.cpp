// Writes the LDM seeds of fuzz_ldm with the tests' dynamic-disk generator
// (checked against ldmtool there): member disks of a RAID 5 set, of a
// striped set and of a GPT RAID 5 set, and the database records of the
// first set on their own. The first volume of each MBR set holds VOLUME (a
// file system image of at most 64 KiB), split over the members as the set
// stripes it. Each disk ends after its last database record (an MBR disk)
// or its private header (a GPT disk): the zeros of the database's unused
// space would only slow the target down. The RAID 5 set's member disks are
// also written whole to WHOLEDIR, for ldmtool to read.
//   ldm-seed-disks OUTDIR VOLUME WHOLEDIR
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "LdmImage.h"

using namespace morvane;
using namespace morvane::test;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ldm-seed-disks OUTDIR VOLUME WHOLEDIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1], whole = argv[3];
    const std::string volume = argv[2];
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(whole);
    constexpr uint64_t kSector = 512;
    // An MBR disk's database is its last 2048 sectors; the volumes lie before.
    constexpr uint64_t kMbrDisk = kLdmImageConfigSectors + 256;
    struct Set {
        const char* name;
        LdmDiskSetSpec spec;
        int members;  // member disks written
    };
    std::vector<Set> sets(3);
    sets[0].name = "raid5";
    sets[0].spec.diskSectors = kMbrDisk;
    sets[0].spec.volumes = {{"Volume1", "raid5", 128, 64, volume}};
    sets[0].members = 2;
    sets[1].name = "striped";
    sets[1].spec.members = 2;
    sets[1].spec.diskSectors = kMbrDisk;
    sets[1].spec.volumes = {{"Volume1", "gen", 128, 64, volume}, {"Volume2", "gen", 64, 32, ""}};
    sets[1].members = 1;
    sets[2].name = "gpt-raid5";
    sets[2].spec.diskSectors = 4096;
    sets[2].spec.gpt = true;
    sets[2].spec.dataStart = 2048;
    sets[2].spec.parityOrder = PARITY_ORDER_RIGHT_SYNC;
    sets[2].spec.volumes = {{"Volume1", "raid5", 1024, 128, ""}};
    sets[2].members = 1;
    for (const Set& s : sets) {
        std::vector<std::vector<uint8_t>> disks = MakeLdmMembers(s.spec);
        // The records follow the VMDB at the database's sector 18: a group,
        // the disks, and per volume the volume, its component and partitions.
        const uint64_t records = 1 + s.spec.members + s.spec.volumes.size() * (2 + s.spec.members);
        const uint64_t database = s.spec.diskSectors - kLdmImageConfigSectors + 18;
        const uint64_t keep = s.spec.gpt ? kLdmImageGptPrivHead + 1
                                         : database + (records * 128 + kSector - 1) / kSector;
        for (int i = 0; i < s.members; ++i) {
            if (&s == &sets[0]) WriteBytes(whole / ("member-" + std::to_string(i)), disks[i]);
            disks[i].resize(keep * kSector);
            WriteBytes(out / (std::string(s.name) + "-member-" + std::to_string(i)), disks[i]);
        }
        if (&s == &sets[0])
            WriteBytes(out / "raid5-database",
                       std::vector<uint8_t>(disks[0].begin() + database * kSector, disks[0].begin() + keep * kSector));
    }
    return 0;
}
