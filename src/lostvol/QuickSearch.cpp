// The quick lost-volume search: boot-sector candidates at the alignments
// partitioning tools use (63-sector tracks below the first cylinder, sector
// 2048, whole cylinders of 16065 sectors, 1 MiB steps of 2048 sectors, and
// 1008-sector steps), each offered to the volume checks.
#include "lostvol/LostVolumeSearch.h"

#include <algorithm>
#include <array>
#include <string>

#include "device/DriveRecords.h"
#include "formats/BootSector.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

constexpr uint64_t kQuickCylinder = 16065;  // 255 heads x 63 sectors
constexpr uint64_t kQuickTrack = 63;
constexpr uint64_t kQuickSmallStep = 1008;  // 16 heads x 63 sectors
constexpr uint64_t kQuickFirstSmallStep = 16 * kQuickSmallStep;
constexpr uint64_t kQuickMiBStep = 2048;  // 1 MiB: where partitions start since the cylinder grid went out of use

using QuickSector = std::array<uint8_t, 512>;

bool QuickHasSignature(const QuickSector& b) { return b[510] == 0x55 && b[511] == 0xAA; }
void QuickSetSignature(QuickSector& b) {
    b[510] = 0x55;
    b[511] = 0xAA;
}
bool QuickIsNtfs(const QuickSector& b) { return ClassifyBootSector(b).fs == BootFs::Ntfs; }
bool QuickIsExfat(const QuickSector& b) { return ClassifyBootSector(b).fs == BootFs::Exfat; }

// Offers b (read from sector s) to the check its OEM name selects; toNtfs
// tells whether it went to the NTFS check. When a check appended a volume it
// is counted, named and reported.
int QuickTestSector(CThreadForSearchVolume& t, const QuickSector& b, uint64_t s, bool* toNtfs = nullptr) {
    const uint8_t kind = t.QuickKind();
    int accepted = 0;
    if (toNtfs != nullptr) *toNtfs = false;
    if (QuickIsNtfs(b)) {
        if (toNtfs != nullptr) *toNtfs = true;
        accepted = CheckNtfsCandidate(b.data(), t, s, kind);
    } else if (QuickIsExfat(b)) {
        accepted = CheckExfatCandidate(t, b.data(), s, kind);
    } else {
        accepted = CheckFatCandidate(t, b.data(), s, kind);
    }
    if (accepted != 0) {
        if (DriveNode* node = t.ListTail()) t.VolumeAccepted(*node);
    }
    return accepted;
}

// The second try at p + 1: exFAT or FAT only, whatever its signature.
int QuickTestNextSector(CThreadForSearchVolume& t, const QuickSector& b, uint64_t s) {
    const uint8_t kind = t.QuickKind();
    const int accepted = QuickIsExfat(b) ? CheckExfatCandidate(t, b.data(), s, kind)
                                         : CheckFatCandidate(t, b.data(), s, kind);
    if (accepted != 0) {
        if (DriveNode* node = t.ListTail()) t.VolumeAccepted(*node);
    }
    return accepted;
}

}  // namespace

void CThreadForSearchVolume::QuickVolumeSearch() {
    BeginSearch();
    const uint64_t range64 = m_llSectors / kQuickSmallStep + m_llSectors / kQuickCylinder +
                             m_llSectors / kQuickMiBStep + 255;
    const uint32_t range = static_cast<uint32_t>(std::min<uint64_t>(range64, UINT32_MAX));
    m_progress.SetRange(range);
    ScanVolumeCandidates();
    LogSearchEnd();
    m_progress.SetPos(range);
    m_progress.ShowProgress(false);
    m_progress.HideStop();
    *m_running = 0;
    *m_abort = 0;
}

void CThreadForSearchVolume::ScanVolumeCandidates() {
    const uint64_t n = m_llSectors;
    const std::string ofText = " " + LoadString(IDS_OF) + " " + std::to_string(n);
    // Status, progress and the stop test at the start of every position.
    auto visit = [this, &ofText](uint64_t position) {
        m_progress.Status(LoadString(IDS_READING_SECTOR) + std::to_string(position) + ofText);
        m_progress.Step();
        return !Aborted();
    };

    QuickSector cur{};
    QuickSector other{};
    QuickSector after{};

    // Pass 1: the track positions of the first cylinder, and sector 2048 (1 on removable disks).
    // A sector that cannot be read is no candidate.
    for (uint64_t p = 0; p < kQuickCylinder; p += kQuickTrack) {
        if (!visit(p)) return;
        const bool curRead = ReadSectors(p, 1, cur.data());
        if (p == 0) {
            const uint64_t first = m_request.removable ? 1 : 2048;
            if (ReadSectors(first, 1, other.data())) {
                QuickSetSignature(other);
                QuickTestSector(*this, other, first);
            }
        }
        if (!curRead) continue;
        if (p == kQuickTrack) QuickSetSignature(cur);
        if (!QuickHasSignature(cur)) continue;
        bool toNtfs = false;
        if (QuickTestSector(*this, cur, p, &toNtfs) != 0 || toNtfs) continue;
        if (ReadSectors(p + 1, 1, other.data())) QuickTestNextSector(*this, other, p + 1);
    }

    // One position W of the grids after pass 1: W + 63 (on the cylinder
    // grids only), W, then the sector before W as an NTFS backup boot sector
    // (W - 1; W - 8 for a volume of 4 KiB sectors, whose backup fills its
    // last one). A volume that ends at W is tested whatever starts there.
    // A sector that cannot be read is no candidate: when the sectors before
    // W cannot be read together, the two tested are read each on its own.
    std::array<uint8_t, 8 * 512> before{};
    auto testPosition = [this, &cur, &other, &after, &before](uint64_t w, bool trackAfter) {
        const bool curRead = ReadSectors(w, 1, cur.data());
        const uint64_t backBy = std::min<uint64_t>(w, 8);
        const bool beforeRead = ReadSectors(w - backBy, static_cast<uint32_t>(backBy), before.data());
        bool found = false;
        if (trackAfter && ReadSectors(w + kQuickTrack, 1, after.data()))
            found = QuickHasSignature(after) && QuickTestSector(*this, after, w + kQuickTrack) != 0;
        if (!found && curRead && QuickHasSignature(cur)) found = QuickTestSector(*this, cur, w) != 0;
        for (const uint64_t back : {uint64_t{1}, uint64_t{8}}) {
            if (back > backBy) break;
            if (beforeRead)
                std::copy_n(before.begin() + static_cast<std::ptrdiff_t>((backBy - back) * 512), 512, other.begin());
            else if (!ReadSectors(w - back, 1, other.data())) continue;
            if (!QuickHasSignature(other) || !QuickIsNtfs(other)) continue;
            if (back == 8 && ClassifyBootSector(other).ntfs.bytesPerSector != 4096) continue;
            if (CheckNtfsCandidate(other.data(), *this, w - back, QuickKind()) != 0) {
                if (DriveNode* node = ListTail()) VolumeAccepted(*node);
                return true;
            }
        }
        return found;
    };

    // Pass 2: whole cylinders.
    bool foundOnCylinders = false;
    for (uint64_t w = kQuickCylinder; w < n; w += kQuickCylinder) {
        if (!visit(w)) return;
        if (testPosition(w, true)) foundOnCylinders = true;
    }

    // The 1 MiB grid, whatever the cylinders held: a disk partitioned by
    // today's tools has its volumes there (a volume that fills its partition
    // leaves its NTFS backup boot sector just before the next step).
    for (uint64_t w = kQuickMiBStep; w < n; w += kQuickMiBStep) {
        if (!visit(w)) return;
        testPosition(w, false);
    }
    if (foundOnCylinders) return;

    // Pass 3: the 1008-sector steps, only when no cylinder held a volume.
    for (uint64_t w = kQuickFirstSmallStep; w < n; w += kQuickSmallStep) {
        if (!visit(w)) return;
        testPosition(w, true);
    }
}

}  // namespace morvane
