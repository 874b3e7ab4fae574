#pragma once
// Codes of the task the program runs (the application state's m_nScanMode)
// and the Advance Recovery "Scan As" choice (m_nAdvanceFsChoice). The
// numbers are shared with saved files and with the screens, so they never
// change.

namespace morvane {

// Task codes, m_nScanMode.
inline constexpr int SCAN_IDLE = 500;             // no task
inline constexpr int SCAN_RAW = 502;              // Raw Recovery
inline constexpr int SCAN_QUICK = 504;            // Quick Recovery
inline constexpr int SCAN_DELETED = 505;          // Deleted Recovery
inline constexpr int SCAN_ADVANCED = 506;         // Advance Recovery
inline constexpr int SCAN_LOST_VOLUME = 507;      // Search Lost Volume
inline constexpr int SCAN_SAVED_INFO = 511;       // recovery from saved scan information
inline constexpr int SCAN_IMAGING_DISK = 512;     // image creation running on a whole disk
inline constexpr int SCAN_IMAGING_VOLUME = 513;   // image creation running on any other node
inline constexpr int SCAN_DISK_IMAGE = 514;       // a hard-disk image chosen on the resume page
inline constexpr int SCAN_VOLUME_IMAGE = 515;     // a logical-volume image chosen on the resume page
inline constexpr int SCAN_REMOVABLE_IMAGE = 516;  // a removable-media image chosen on the resume page
inline constexpr int SCAN_OPTICAL = 520;          // optical media recovery
inline constexpr int SCAN_IMAGE_BACK = 521;       // image window left with Back (tools tab)
inline constexpr int SCAN_IMAGE_DONE = 522;       // image window left with Continue (resume tab)
inline constexpr int SCAN_CLONE_DONE = 523;       // cloning window returned (tools tab)
// 517 to 519 are not used.

// Scan As codes, m_nAdvanceFsChoice; 0 means no choice was made.
inline constexpr int SCAN_AS_NONE = 0;
inline constexpr int SCAN_AS_FAT = 1;
inline constexpr int SCAN_AS_NTFS = 2;
inline constexpr int SCAN_AS_EXFAT = 3;

}  // namespace morvane
