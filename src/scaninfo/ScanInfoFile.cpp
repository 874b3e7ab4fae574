// Scan-information files: saving the current scan and loading a saved one
// back into the console's state.
//
// File order: 1024-byte header, the engine's data, the saved drive list, the
// source node, the item records, the 1024-byte trailer (InfoRecord kind 11).
#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "platform/ByteReader.h"
#include "platform/Settings.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveLogic.h"
#include "scan/FoundFiling.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scaninfo/ScanInfo.h"
#include "scaninfo/ScanInfoFormat.h"

namespace morvane {

// Declared with the scan worker (app/ScanWorker.cpp): the sinks of the scan
// running on app.
IScanProgress* CurrentScanProgress(const AppState& app);
IQuestionSink* CurrentQuestionSink(const AppState& app);

namespace {

namespace hdr = scaninfo_header;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- save

class FileScanOut : public SavedScanOut {
public:
    explicit FileScanOut(std::ofstream& out) : m_out(out) {}
    bool Write(std::span<const uint8_t> bytes) override {
        if (bytes.empty()) return static_cast<bool>(m_out);
        m_out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(m_out);
    }

private:
    std::ofstream& m_out;
};

// ASCII text into a fixed field, cut so that it keeps its terminating zero.
void PutAscii(std::span<uint8_t> header, size_t offset, size_t width, const std::string& text) {
    const size_t n = std::min(text.size(), width - 1);
    std::memcpy(header.data() + offset, text.data(), n);
}

// The writer's header fields (the engine filled its own before).
void FillCommonHeader(const AppState& app, std::span<uint8_t> header, size_t nodeCount) {
    header[hdr::kHeaderKind] = app.scaninfo.m_bScanInfoHasLostList ? 2 : 1;
    bytes::PutLe16(header, hdr::kNodeCount, static_cast<uint16_t>(nodeCount));
    std::memcpy(header.data() + hdr::kSignature1, kScanInfoSignature1, sizeof kScanInfoSignature1);
    std::memcpy(header.data() + hdr::kSignature2, kScanInfoSignature2, sizeof kScanInfoSignature2);

    // The source disk's identity, found by the drive byte the engine stored.
    const uint8_t driveByte = header[hdr::kDriveByte];
    size_t guard = 0;
    for (const DriveNode* n = app.source.m_pDriveList; n && guard < (1u << 20); n = n->next, ++guard) {
        const DiskDetail* disk = n->Disk();
        if (!disk || disk->driveByte != driveByte) continue;
        if (n->kind == NODE_FIXED_DISK && disk->identity) {
            PutAscii(header, hdr::kDiskModel, kModelBytes, disk->identity->model);
            PutAscii(header, hdr::kDiskSerial, kSerialBytes, disk->identity->serial);
            PutAscii(header, hdr::kDiskFirmware, kFirmwareBytes, disk->identity->firmware);
            bytes::PutLe32(header, hdr::kDiskSectors, disk->identity->totalSectors);
        } else if (n->kind == NODE_REMOVABLE_DISK || n->kind == NODE_OPTICAL_DRIVE) {
            bytes::PutLe32(header, hdr::kDiskSectors, static_cast<uint32_t>(disk->sectorCount));
        }
    }

    const DriveNode* src = app.source.m_pCurrentDrive;
    header[hdr::kSourceKind] = src->kind;
    const VolumeDetail* vol = src->Volume();
    const bool noSearch = (vol && vol->diskByte == driveByte) || src->kind == NODE_VOLUME_IMAGE ||
                          src->kind == NODE_REMOVABLE_IMAGE || src->kind == NODE_IMAGE_LOST_QUICK ||
                          src->kind == NODE_IMAGE_LOST_DEEP;
    header[hdr::kNoDiskSearch] = noSearch ? 1 : 0;
}

// A name in the target's folder that no other file has.
fs::path TemporaryPathFor(const fs::path& target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = "." + target.filename().string() + ".part";
    std::error_code ec;
    for (unsigned i = 0; i < 1000; ++i) {
        fs::path p = folder / (base + std::to_string(i));
        if (!fs::exists(p, ec)) return p;
    }
    return folder / (base + "x");
}

// The list links, tree handles and name handle of a written item record
// mean nothing outside this run's list: stored as 0, so that the same items
// give the same bytes whatever else the list held.
void ClearListHandles(std::vector<uint8_t>& record) {
    constexpr size_t kLinks = 1 + 0, kLinksEnd = 1 + 16;  // next, prev, tree item, filtered item
    constexpr size_t kName = 1 + 40;
    if (record.size() < kScanInfoItemHeader) return;
    std::fill(record.begin() + kLinks, record.begin() + kLinksEnd, 0);
    std::fill(record.begin() + kName, record.begin() + kName + 4, 0);
}

bool WriteScanInfoFile(AppState& app, std::ofstream& out, const InfoRecordBytes& record, IScanProgress* progress) {
    FileScanOut sink(out);
    std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
    // The header goes first but is complete only after the engine ran: a
    // placeholder now, the real bytes at the end.
    if (!sink.Write(header)) return false;
    if (!EngineContextWriteScanInfo(*app.scan.m_pEngineContext, header, sink)) return false;

    std::vector<uint8_t> buf;
    size_t nodes = 0;
    size_t guard = 0;
    for (const DriveNode* n = app.source.m_pDriveList; n && nodes < 0xFFFF && guard < (1u << 20);
         n = n->next, ++guard, ++nodes) {
        buf.clear();
        AppendNodeRecords(*n, buf);
        if (!sink.Write(buf)) return false;
    }
    // The source node with its detail whatever its kind, so that a loaded scan
    // of an image or lost volume keeps its geometry.
    buf.clear();
    AppendNodeRecords(*app.source.m_pCurrentDrive, buf);
    if (!sink.Write(buf)) return false;
    FillCommonHeader(app, header, nodes);

    FoundList& found = FoundListOf(app);
    if (progress) {
        EngineCounters c;
        const int64_t entries = EngineContextCounters(*app.scan.m_pEngineContext, c) && c.foundEntries > 0
                                    ? c.foundEntries
                                    : static_cast<int64_t>(found.Count());
        progress->SetMainRange(0, entries);
        progress->SetMainStep(1);
    }
    found.ResetFoundCursor();
    buf.clear();
    std::vector<uint8_t> one;
    for (;;) {
        one.clear();
        const bool more = found.WriteNextScanInfoItem(one);
        if (!one.empty()) {
            ClearListHandles(one);
            buf.insert(buf.end(), one.begin(), one.end());
        }
        if (buf.size() >= (1u << 20) || (!more && !buf.empty())) {
            if (!sink.Write(buf)) return false;
            buf.clear();
        }
        if (!more) break;
        if (progress) progress->StepMain();
    }

    std::vector<uint8_t> trailer(kSavedBlockSize, 0);
    std::copy(record.begin(), record.end(), trailer.begin());
    if (!sink.Write(trailer)) return false;
    out.seekp(0);
    if (!sink.Write(header)) return false;
    out.flush();
    return static_cast<bool>(out);
}

std::string LogTime() { return SaveLogTime(std::time(nullptr)); }

}  // namespace

ScanInfoSave SaveScanInfo(AppState& app, const std::string& path, IScanProgress* progress) {
    if (!app.scan.m_pEngineContext || !app.source.m_pCurrentDrive) return ScanInfoSave::NoScan;
    InfoRecordBytes record{};
    if (!MakeInfoRecord(app.scaninfo.m_szScanDate, path, INFO_KIND_SCAN_INFO, INFO_STATUS_COMPLETED, record))
        return ScanInfoSave::PathTooLong;

    app.AddLog(LoadString(IDS_SAVING_SCAN_INFO), true);
    app.AddLog(path);
    app.AddLog(LoadString(IDS_PROCESS_STARTED));
    app.FlushLog();

    const fs::path target(path);
    const fs::path temp = TemporaryPathFor(target);
    std::error_code ec;
    bool written = false;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return ScanInfoSave::CannotCreate;
        written = WriteScanInfoFile(app, out, record, progress);
        out.close();
        written = written && !out.fail();
    }
    if (written) {
        fs::rename(temp, target, ec);
        written = !ec;
    }
    if (!written) {
        fs::remove(temp, ec);
        app.AddLog("Scan information could not be written: " + path);
        return ScanInfoSave::WriteFailed;
    }
    app.AddLog(LoadString(IDS_PROCESS_COMPLETED));
    if (app.config.m_pSettings) app.config.m_pSettings->WriteProductString("ScanPath", path);
    AppendInfoRecord(app, record);
    return ScanInfoSave::Saved;
}

// ---------------------------------------------------------------- load

namespace {

// The file between the header and the trailer, read in order.
class FileScanIn : public SavedScanIn {
public:
    FileScanIn(std::ifstream& in, uint64_t pos, uint64_t end) : m_in(in), m_pos(pos), m_end(end) {}
    bool Read(std::span<uint8_t> bytes) override {
        if (bytes.size() > Remaining()) return false;
        if (bytes.empty()) return true;
        m_in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!m_in) return false;
        m_pos += bytes.size();
        return true;
    }
    uint64_t Remaining() const override { return m_end - m_pos; }

private:
    std::ifstream& m_in;
    uint64_t m_pos;
    uint64_t m_end;
};

bool ReadHeader(std::ifstream& in, std::vector<uint8_t>& header) {
    header.assign(kScanInfoHeaderSize, 0);
    in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    return static_cast<bool>(in);
}

bool HeaderNamesAnEngine(std::span<const uint8_t> header) {
    return header[hdr::kFatSectorsPerCluster] != 0 || bytes::Le16(header, hdr::kSectorsPerCluster16) != 0;
}

// A drive list owned until it is handed over.
struct OwnedDriveList {
    DriveNode* head = nullptr;
    ~OwnedDriveList() { FreeDriveList(head); }
};

// Empties the state of the current scan before the loaded one takes its place.
// The console's own settings (masks, signature lists) stay.
void FreeScanState(AppState& app) {
    app.source.m_pCurrentDrive = nullptr;
    app.scan.m_bScanHasResults = 0;
    // The context may point at a node of the drive list: it goes first.
    app.scan.m_pEngineContext.reset();
    app.scan.m_bEngineContextReady = 0;
    FoundListOf(app).DeleteAllFound();
    app.scan.m_pPendingRenames.clear();
    app.preview.m_pPreviewBuffer.clear();
    FreeDriveList(app.source.m_pDriveList);
    app.source.m_pDriveCursor = nullptr;
    app.source.m_pImageFileNode = nullptr;
    delete app.source.m_pExtraDrive;
    app.source.m_pExtraDrive = nullptr;
}

int RefuseLoad(AppState& app, const std::string& path, const std::string& why) {
    app.scaninfo.m_bScanInfoLoadFailed = 1;
    app.scaninfo.m_bScanInfoReadOk = 0;
    app.source.m_bDrivesChanged = 1;
    app.AddLog("Scan information not loaded (" + why + "): " + path);
    return 0;
}

}  // namespace

bool IsLoadableScanInfo(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> header;
    if (!in || !ReadHeader(in, header)) return false;
    if (!HasSavedSignatures(header) || !HeaderNamesAnEngine(header)) return false;
    const EngineEntries* e = RegisteredEngine(EngineOfHeader(header));
    return e && e->CreateContext && e->ReadScanInfo;
}

int LoadScanInfo(AppState& app, const std::string& path) {
    IScanProgress* progress = CurrentScanProgress(app);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (IQuestionSink* q = CurrentQuestionSink(app))
            q->Ask(LoadString(IDS_CANNOT_OPEN_SCAN_INFO), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return 0;
    }
    app.scan.m_bScanRunning = 1;
    app.scan.m_bAbort = 0;
    app.scaninfo.m_bScanInfoLoadFailed = 0;
    app.AddLog(LoadString(IDS_OPENING_SAVED_SCAN_INFO), true);
    app.AddLog(LoadString(IDS_PROCESS_STARTED));
    app.AddLog(LoadString(IDS_STARTED_ON) + LogTime());

    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec || size < 2 * kSavedBlockSize) return RefuseLoad(app, path, "the file is too short");
    std::vector<uint8_t> header;
    if (!ReadHeader(in, header) || !HasSavedSignatures(header)) return RefuseLoad(app, path, "not a saved scan");
    if (!HeaderNamesAnEngine(header)) return RefuseLoad(app, path, "no file system is named");
    in.seekg(static_cast<std::streamoff>(size - kSavedBlockSize + kInfoKindOffset));
    char trailerKind = 0;
    if (!in.read(&trailerKind, 1) || static_cast<uint8_t>(trailerKind) != INFO_KIND_SCAN_INFO)
        return RefuseLoad(app, path, "the file is cut short or is not a saved scan");
    in.seekg(static_cast<std::streamoff>(kScanInfoHeaderSize));

    const EngineKind kind = EngineOfHeader(header);
    const EngineEntries* e = RegisteredEngine(kind);
    if (!e || !e->CreateContext || !e->ReadScanInfo)
        return RefuseLoad(app, path, std::string("the ") + EngineName(kind) + " engine cannot load saved scans");

    // Everything is read into fresh structures first; the current scan is
    // replaced only when the whole file was accepted.
    auto source = std::make_unique<DriveNode>();
    EngineSetup setup = MakeEngineSetup(app);
    setup.node = source.get();  // filled from the file after the engine data
    std::unique_ptr<EngineContext> ctx = e->CreateContext(setup);
    if (!ctx) return RefuseLoad(app, path, "no engine context");
    FileScanIn body(in, kScanInfoHeaderSize, size - kSavedBlockSize);
    const int restored = e->ReadScanInfo(*ctx, header, body);
    if (restored == 0) return RefuseLoad(app, path, "the engine data was refused");

    OwnedDriveList drives;
    DriveNode* tail = nullptr;
    const unsigned nodeCount = bytes::Le16(header, hdr::kNodeCount);
    if (body.Remaining() < uint64_t{nodeCount} * kDriveNodeRecordSize)
        return RefuseLoad(app, path, "the drive list is cut short");
    for (unsigned i = 0; i < nodeCount; ++i) {
        auto node = std::make_unique<DriveNode>();
        if (!ReadNodeRecords(body, *node)) return RefuseLoad(app, path, "a drive record is damaged");
        DriveNode* raw = node.release();
        if (tail) tail->next = raw;
        else drives.head = raw;
        tail = raw;
    }
    if (!ReadNodeRecords(body, *source)) return RefuseLoad(app, path, "the source record is damaged");

    std::vector<uint8_t> items(static_cast<size_t>(body.Remaining()));
    if (!body.Read(items)) return RefuseLoad(app, path, "the item records cannot be read");
    size_t recordCount = 0;
    if (!ForEachItemRecord(items, nullptr, &recordCount) || recordCount == 0)
        return RefuseLoad(app, path, "the item records are damaged");
    in.close();

    // Accepted: the loaded scan takes the place of the current one.
    FreeScanState(app);
    app.source.m_pDriveList = drives.head;
    app.source.m_pDriveCursor = tail;
    drives.head = nullptr;
    app.source.m_pExtraDrive = source.release();
    app.source.m_pCurrentDrive = app.source.m_pExtraDrive;
    app.scan.m_pEngineContext = std::move(ctx);
    app.scan.m_bEngineContextReady = 1;

    EngineContext& live = *app.scan.m_pEngineContext;
    EngineCounters counters;
    const int64_t range = bytes::Le32(header, hdr::kEntryCount);
    const std::string entriesText = " " + LoadString(IDS_ENTRIES_FOUND);
    ForEachItemRecord(items, [&](const ScanInfoItem& rec) {
        ++counters.foundEntries;
        if (counters.foundEntries == 1) {
            // The root: a new classic tree; the record itself is not filed.
            ++counters.foundFolders;
            if (progress) {
                progress->SetMainRange(0, range);
                progress->SetMainStep(1);
            }
            UpdateFoundTree(app);
        } else {
            FoundItem item = rec.item;
            const bool folder = (item.attr & FOUND_ATTR_FOLDER) != 0;
            if (folder) {
                ++counters.foundFolders;
            } else if (item.attr != 0) {
                counters.foundBytes += item.size;
                ++counters.foundFiles;
            }
            if (item.attr != 0) {
                // Handles from the writer's list mean nothing here.
                item.next = item.prev = item.treeItem = item.filteredItem = item.name = 0;
                PostFoundItem(app, item, rec.name);
            }
            if (progress) {
                progress->SetText(IDC_SCAN_TEXT_1, std::to_string(counters.foundEntries) + entriesText);
                progress->StepMain();
            }
        }
        if ((counters.foundEntries & 0xFFF) == 0) {
            EngineContextSetCounters(live, counters);
            UpdateStatusLine(app, 0, counters);
        }
        return app.scan.m_bAbort == 0;
    });
    EngineContextSetCounters(live, counters);
    UpdateStatusLine(app, 0, counters);
    app.scan.m_strFinalStatusText = app.scan.m_strStatusText;

    app.scaninfo.m_bScanInfoReadOk = restored;
    if (app.scan.m_bAbort) {
        app.AddLog(LoadString(IDS_PROCESS_ABORTED_BY_USER));
        app.AddLog(LoadString(IDS_ABORTED_ON) + LogTime());
    } else {
        app.AddLog(LoadString(IDS_PROCESS_COMPLETED));
        app.AddLog(LoadString(IDS_COMPLETED_ON) + LogTime());
    }
    return restored;
}

}  // namespace morvane
