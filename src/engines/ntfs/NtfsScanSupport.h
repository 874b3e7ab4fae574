#pragma once
// What the NTFS scans share: the stop flag, the scan dialog's progress and
// texts, the log frame of each stage, and posting an item to the console
// with the counters and progress that go with it.
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/ntfs/NtfsEngineContext.h"
#include "scan/FoundItem.h"

namespace morvane::ntfs {

// Item ids of the synthetic folders.
inline constexpr int32_t kQuickLostRootId = 0xFFFFFF;     // Quick and Advance "Lost folder(s)"
inline constexpr int32_t kDeletedLostRootId = 0xFFFFFFF;  // Deleted "Lost Folder(s)"

// The progress, log and stop helpers are the engine base's
// (scan/EngineDispatch.h).

// A text of the string table (UTF-8).
const std::string& Str(unsigned id);

// Before the first item: progress range, the root counted, the tree root.
void FirstPostSetup(NtfsEngineContext& ctx, int64_t range, bool setPos = false);
// Posts an item: EntryCount + 1, filing, progress step, status line and the
// entries text. Returns the stored record's handle.
FoundHandle PostItem(NtfsEngineContext& ctx, FoundItem& item, std::u16string_view name);
// A synthetic folder (attribute 0x10, no size, no times).
FoundHandle PostFolder(NtfsEngineContext& ctx, int32_t itemId, int32_t parentId, uint64_t start,
                       std::u16string_view name);

void SetTime(uint8_t (&field)[8], uint64_t filetime);
std::u16string U16(std::string_view utf8);
// The name of a deleted file whose names are all gone ("File" and its record
// number, as a folder known only by its number is "Folder" and that number).
std::u16string NamelessFileName(uint32_t record);

// The folder list and its lookup.
void AddFolder(NtfsEngineContext& ctx, uint32_t record, int32_t itemId);
// Item id of the first folder node with this record (nullptr: none).
const int32_t* FindFolder(const NtfsEngineContext& ctx, uint32_t record);
void ClearFolders(NtfsEngineContext& ctx);

}  // namespace morvane::ntfs
