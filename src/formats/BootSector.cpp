#include "formats/BootSector.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace morvane {

BootSectorInfo ClassifyBootSector(std::span<const uint8_t> sector) {
    // A sector of 512 bytes, zeros where the span ends short.
    std::array<uint8_t, fatboot::kSectorBytes> s{};
    std::copy_n(sector.begin(), std::min(sector.size(), s.size()), s.begin());

    BootSectorInfo info;
    info.signature = fatboot::HasBootSignature(s);
    info.jump = s[fatboot::kJump] == 0xEB || s[fatboot::kJump] == 0xE9;
    info.msOemId = s[fatboot::kOemId] == 'M' && s[fatboot::kOemId + 1] == 'S';
    info.fatTypeText = std::memcmp(&s[fatboot::kTypeText16], "FAT", 3) == 0 ||
                       std::memcmp(&s[fatboot::kTypeText32], "FAT", 3) == 0;
    info.ntfs = ntfsboot::ReadBoot(s);
    info.exfat = exfatboot::ReadBoot(s);
    info.bpb = fatboot::ReadBpb(s);
    info.fatPlausible = ClassifyFatBootSector(info.fat, s.data()) != 0;
    if (ntfsboot::HasOemId(s)) {
        info.fs = BootFs::Ntfs;
        info.fullOemId = ntfsboot::HasOemId(s, true);
        info.sectorBytes = info.ntfs.SectorBytes();
    } else if (exfatboot::HasOemId(s)) {
        info.fs = BootFs::Exfat;
        info.fullOemId = exfatboot::HasOemId(s, true);
        const size_t stated = exfatboot::SectorBytes(info.exfat);
        info.sectorBytes = stated != 0 ? static_cast<uint32_t>(stated) : 512;
    } else if (info.fatPlausible) {
        info.fs = BootFs::Fat;
        info.sectorBytes = static_cast<uint32_t>(fatboot::StatedSectorBytes(info.bpb));
    }
    return info;
}

}  // namespace morvane
