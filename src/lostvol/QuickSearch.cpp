// The quick lost-volume search: boot-sector candidates at the alignments
// partitioning tools use (63-sector tracks below the first cylinder, sector
// 2048, whole cylinders of 16065 sectors, 1 MiB steps of 2048 sectors, and
// 1008-sector steps), each offered to the volume checks.
#include "lostvol/LostVolumeSearch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// How far before a grid position the NTFS backup boot sector of a volume
// that ends there lies: one sector, or one 4 KiB sector.
constexpr uint64_t kBackupReach = 8;

// The sectors one grid position tests, from kBackupReach before it to the
// position itself (to the sector after its track on the cylinder grids),
// read in one request. Where a sparse image file holds no data nothing is
// read: where its next data lies is kept, so that the positions inside one
// hole cost no request at all.
class PositionReads {
public:
    explicit PositionReads(CThreadForSearchVolume& t) : m_t(t) {}

    // Reads the sectors around w, from w - kBackupReach; false where they
    // hold no data.
    bool Load(uint64_t w, bool trackAfter) {
        const uint64_t first = w - std::min(w, kBackupReach);
        const uint64_t end = w + (trackAfter ? kQuickTrack : 0) + 1;
        if (first >= m_holeFrom && end <= m_holeEnd) return false;
        const uint64_t n = m_t.m_llSectors;
        const uint64_t data = first < n ? m_t.NextDataSector(first, n) : n;
        if (data > first) {
            m_holeFrom = first;
            m_holeEnd = data;
        }
        if (data >= std::min(end, n)) return false;
        m_first = first;
        m_read = m_t.ReadSpan(first, end - first, m_buffer.data());
        return true;
    }
    // Sector s of those loaded; none where it was not read (before sector
    // 0, past the source's end, or unreadable).
    std::optional<QuickSector> Sector(uint64_t s) const {
        if (s < m_first || !m_read.UnitRead(s - m_first)) return std::nullopt;
        QuickSector b;
        std::memcpy(b.data(), m_buffer.data() + (s - m_first) * 512, b.size());
        return b;
    }

private:
    CThreadForSearchVolume& m_t;
    std::array<uint8_t, (kBackupReach + kQuickTrack + 1) * 512> m_buffer{};
    uint64_t m_first = 0;
    SpanRead m_read;
    uint64_t m_holeFrom = 0, m_holeEnd = 0;  // sectors known to hold no data
};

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
    const std::string reading = LoadString(IDS_READING_SECTOR);
    const std::string ofText = " " + LoadString(IDS_OF) + " " + std::to_string(n);
    std::string status;
    // Status, progress and the stop test at the start of every position.
    auto visit = [&](uint64_t position) {
        status.assign(reading).append(std::to_string(position)).append(ofText);
        m_progress.Status(status);
        m_progress.Step();
        return !Aborted();
    };

    QuickSector cur{};
    QuickSector other{};

    // Pass 1: the track positions of the first cylinder, and sector 2048 (1
    // on removable disks). The first cylinder (and the sector after it) is
    // one span read; a sector that cannot be read is no candidate.
    std::vector<uint8_t> firstCylinder((kQuickCylinder + 1) * 512);
    const SpanRead cylinderRead = ReadSpan(0, kQuickCylinder + 1, firstCylinder.data());
    auto readSector = [&](uint64_t sector, QuickSector& into) {
        if (!cylinderRead.UnitRead(sector)) return false;
        std::memcpy(into.data(), firstCylinder.data() + sector * 512, into.size());
        return true;
    };
    for (uint64_t p = 0; p < kQuickCylinder; p += kQuickTrack) {
        if (!visit(p)) return;
        const bool curRead = readSector(p, cur);
        if (p == 0) {
            const uint64_t first = m_request.removable ? 1 : 2048;
            if (readSector(first, other)) {
                QuickSetSignature(other);
                QuickTestSector(*this, other, first);
            }
        }
        if (!curRead) continue;
        if (p == kQuickTrack) QuickSetSignature(cur);
        if (!QuickHasSignature(cur)) continue;
        bool toNtfs = false;
        if (QuickTestSector(*this, cur, p, &toNtfs) != 0 || toNtfs) continue;
        if (readSector(p + 1, other)) QuickTestNextSector(*this, other, p + 1);
    }
    firstCylinder = {};

    // One position W of the grids after pass 1: W + 63 (on the cylinder
    // grids only), W, then the sector before W as an NTFS backup boot sector
    // (W - 1; W - 8 for a volume of 4 KiB sectors, whose backup fills its
    // last one). A volume that ends at W is tested whatever starts there.
    // The sectors a position tests are read in one request; a sector that
    // cannot be read is no candidate.
    PositionReads reads(*this);
    auto testPosition = [this, &reads](uint64_t w, bool trackAfter) {
        if (!reads.Load(w, trackAfter)) return false;  // nothing but zeros there
        bool found = false;
        if (trackAfter) {
            const std::optional<QuickSector> after = reads.Sector(w + kQuickTrack);
            found = after && QuickHasSignature(*after) && QuickTestSector(*this, *after, w + kQuickTrack) != 0;
        }
        if (!found) {
            const std::optional<QuickSector> cur = reads.Sector(w);
            found = cur && QuickHasSignature(*cur) && QuickTestSector(*this, *cur, w) != 0;
        }
        for (const uint64_t back : {uint64_t{1}, kBackupReach}) {
            if (back > w) break;
            const std::optional<QuickSector> before = reads.Sector(w - back);
            if (!before || !QuickHasSignature(*before) || !QuickIsNtfs(*before)) continue;
            if (back == kBackupReach && ClassifyBootSector(*before).ntfs.bytesPerSector != 4096) continue;
            if (CheckNtfsCandidate(before->data(), *this, w - back, QuickKind()) != 0) {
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
    // The disk's end, where a volume that fills the disk keeps its NTFS
    // backup boot sector (a volume at sector 0 among them).
    if (Aborted()) return;
    testPosition(n, false);
    if (foundOnCylinders) return;

    // Pass 3: the 1008-sector steps, only when no cylinder held a volume.
    for (uint64_t w = kQuickFirstSmallStep; w < n; w += kQuickSmallStep) {
        if (!visit(w)) return;
        testPosition(w, true);
    }
}

}  // namespace morvane
