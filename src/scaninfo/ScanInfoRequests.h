#pragma once
// The requests of the saved-scan and lost-list workers: what the program
// hands the scan-information code to save, load or read back (the
// application fills them from its state, app/ScanHost.h).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "device/BlockSource.h"
#include "scan/EngineDispatch.h"
#include "scan/SavedRecords.h"
#include "scaninfo/VolumeStamp.h"

namespace morvane {

struct DriveNode;  // device/DriveRecords.h
class FoundList;   // scan/FoundList.h
class IScanProgress;
class IQuestionSink;

// Reading a lost-volume list file back into the drive list
// (ReadLostVolumeList).
struct LostListReadRequest {
    std::string path;  // UTF-8
    // The drive list: its head; appending a node after tail (null: as the
    // head), the cursor moving to it; unlinking a node (after prev, null: the
    // head) and freeing it; leaving the cursor at a node.
    std::function<DriveNode*()> driveList;
    std::function<void(DriveNode* tail, DriveNode* node)> append;
    std::function<void(DriveNode* prev, DriveNode* node)> remove;
    std::function<void(DriveNode* node)> setCursor;
    std::function<void()> listSaved;  // the lost list is as its file holds it
};

// Saving the current scan to a scan-information file (SaveScanInfo).
struct ScanInfoSaveRequest {
    std::string path;                         // UTF-8
    const void* owner = nullptr;              // whose loaded scan is looked up (the state's address)
    EngineContext* context = nullptr;         // the scan's engine context (null: no scan)
    const DriveNode* driveList = nullptr;     // written with the scan; the source disk is looked up in it
    const DriveNode* currentDrive = nullptr;  // the scan's source node
    const DriveNode* extraDrive = nullptr;    // the source node a load made (null: none)
    std::function<FoundList&()> found;        // the scan's found list
    std::string scanDate;                     // "%d-%b-%Y"
    bool hasLostList = false;
    IScanProgress* progress = nullptr;  // may be null
    // The RAID set the virtual RAID disk is composed of now; a scan of it
    // records the set (null: none recorded).
    std::function<RaidSetStamp()> raidSet;
    std::function<void(std::string_view text, bool heading)> log;
    std::function<void()> flushLog;
    // The file was written: its path becomes the product value ScanPath and
    // its history record is appended.
    std::function<void(const InfoRecordBytes& record)> saved;
};

// What a load hands over when the file was accepted: it takes the place of
// the current scan (the receiver owns it all from then on).
struct LoadedScanParts {
    DriveNode* drives = nullptr;  // the saved drive list
    DriveNode* tail = nullptr;    // its last node
    DriveNode* source = nullptr;  // the scan's source node
    std::unique_ptr<EngineContext> context;
};

// Loading a scan-information file (LoadScanInfo), on the scan worker.
struct ScanInfoLoadRequest {
    std::string path;                    // UTF-8
    const void* owner = nullptr;         // whose loaded scan is kept (the state's address)
    IScanProgress* progress = nullptr;   // may be null
    IQuestionSink* questions = nullptr;  // may be null
    // The loaded context's setup (the load sets its node, and its volume
    // from the file); its sink files the items and shows the totals.
    EngineSetup setup;
    // The opener of a source kind's drive bytes (SourceOpenerFor): the load
    // reads through the route of the source its scan was made of. Null: no
    // drive is read (only an image file the scan names).
    std::function<SourceOpener(int sourceKind)> sourceFor;
    // The RAID set the virtual RAID disk is composed of now: a scan of it
    // loads only over the set it recorded (null: no set composed).
    std::function<RaidSetStamp()> raidSet;
    std::atomic<int>* running = nullptr;
    std::atomic<int>* abort = nullptr;
    std::function<void(std::string_view text, bool heading)> log;
    std::function<void()> started;  // the file is open: no failed load so far
    std::function<void()> refused;  // the file was refused: a failed load, the drive list to refresh
    // Frees the current scan's context, found items, pending renames,
    // preview bytes, drive list and source nodes, then takes the parts.
    std::function<void(LoadedScanParts parts)> replaceScan;
    std::function<void()> newRoot;  // a new classic tree for the loaded items
    // The items are filed: the final status text, and the restore result.
    std::function<void(int restored)> finished;
};

}  // namespace morvane
