#pragma once
// Saving the items of an optical scan (ISO 9660, Joliet, UDF and HFS files,
// audio tracks) through the saving thread: the items are read sector by
// sector from the scanned medium (the drive or disc image the scan opened),
// audio tracks are written as .wav files (a 44-byte PCM header, then the raw
// sectors), Mode 2 Form 2 files with their 2324-byte payloads, and an
// unreadable sector asks the user whether to go on with the file or ignore
// it. The thread does the rest (name check, file creation, outcome lines,
// times); the optical dates are decoded in save/FileTimes.h.
#include <cstdint>
#include <memory>
#include <string>

namespace morvane {

struct FoundItem;
struct SaveJob;
class CThreadForSavingFiles;
class SaveSource;

// Sectors read at once by the optical saver.
inline constexpr uint32_t kOpticalSectorsPerRead = 1;

// The name an optical item is saved under: an audio track gets ".wav"
// appended (the name check sees that name), other items keep theirs.
std::string OpticalSavedName(const FoundItem& item, const std::string& name);

// The saving thread's source over the medium of the optical scan held in
// job.optical; null when there is none. The source sets
// the thread's m_bFileIgnored when the user ignores a file at an unreadable
// sector, and keeps the read-error answers in m_nReadErrorAnswer and
// m_bReadErrorForAll for the rest of the run.
std::unique_ptr<SaveSource> MakeOpticalSaveSource(const SaveJob& job, CThreadForSavingFiles& thread);

}  // namespace morvane
