#include "save/RemoteDestination.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "app/AppState.h"
#include "app/Codes.h"
#include "device/SectorIO.h"
#include "engines/exfat/ExfatData.h"
#include "engines/exfat/ExfatEngineContext.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "engines/ntfs/NtfsData.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsLayout.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsVolume.h"
#include "remote/RemoteAgentClient.h"
#include "save/SaveCodes.h"
#include "save/SaveSource.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

// One copy request never asks for more than this: the agent answers each
// within a couple of seconds, and consecutive clusters still travel as one run.
constexpr uint64_t kMaxRunBytes = 1u << 20;

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The volume the results come from, as the saver needs it on the agent.
struct RemoteVolume {
    uint8_t driveByte = 0;
    uint64_t startSector = 0;  // on the agent's disk
    uint64_t sectors = 0;      // 0 when unknown
    uint32_t sectorsPerCluster = 0;
};

// The live context of each engine (null when another engine or none holds the results).
template <class Context>
Context* ContextOf(const AppState& app, EngineKind kind) {
    if (!app.scan.m_pEngineContext || app.scan.m_pEngineContext->Kind() != kind) return nullptr;
    return static_cast<Context*>(app.scan.m_pEngineContext.get());
}

bool VolumeOf(const AppState& app, RemoteVolume& v) {
    if (const FatEngineContext* fat = ContextOf<FatEngineContext>(app, EngineKind::Fat)) {
        const FatEngineContext& c = *fat;
        v = {c.DriveByte, c.StartSector, c.SectorCount, c.SectorsPerCluster};
        return true;
    }
    if (const NtfsEngineContext* ntfs = ContextOf<NtfsEngineContext>(app, EngineKind::Ntfs)) {
        const NtfsEngineContext& c = *ntfs;
        v = {c.DriveByte, c.StartSector, c.TotalSectors, c.SectorsPerCluster};
        return true;
    }
    if (const ExfatEngineContext* exfat = ContextOf<ExfatEngineContext>(app, EngineKind::Exfat)) {
        const ExfatEngineContext& c = *exfat;
        v = {c.DriveByte, c.StartSector, 0, c.SectorsPerCluster};
        return true;
    }
    return false;
}

class RemoteOutputFile : public ISaveOutputFile {
public:
    explicit RemoteOutputFile(CRemoteAgentClient& client) : m_client(client) {}
    ~RemoteOutputFile() override {
        if (m_open) m_client.CloseFile();
    }
    // The bytes of a file never travel to the agent.
    bool Write(const uint8_t*, size_t) override {
        m_error = "data cannot be sent to the remote agent";
        return false;
    }
    bool Close() override {
        if (!m_open) return true;
        m_open = false;
        if (!m_client.CloseFile()) {
            m_error = "the connection to the remote agent failed";
            return false;
        }
        return true;
    }
    std::string Error() const override {
        return m_error.empty() ? std::string("the remote agent did not confirm every write") : m_error;
    }

private:
    CRemoteAgentClient& m_client;
    bool m_open = true;
    std::string m_error;
};

class RemoteDestination : public ISaveDestination {
public:
    RemoteDestination(AppState& app, std::string root) : m_app(app), m_root(std::move(root)) {}
    ~RemoteDestination() override {
        // Leave the agent where the walk started from.
        if (m_app.remote.m_pAgentClient)
            for (size_t i = 1; i < m_texts.size(); ++i) m_app.remote.m_pAgentClient->ChangeToParentDirectory();
    }

    bool Open(std::string& error) override {
        CRemoteAgentClient* client = m_app.remote.m_pAgentClient;
        if (!client || client->m_socket < 0) {
            error = "the remote agent is not connected";
            return false;
        }
        // The agent copies from its own disk: only results read from it can be saved there.
        RemoteVolume v;
        if (m_app.source.m_nSourceKind != SOURCE_REMOTE || !VolumeOf(m_app, v)) {
            error = "the recovered files were not read from the remote agent's disk";
            return false;
        }
        // The agent copies from the disk of the most recent sector request:
        // read one sector of the volume so that this is the scanned disk.
        std::vector<uint8_t> sector(512, 0);
        if (!ReadWriteSectors(m_app.source.m_nSourceKind, false, 512, v.driveByte, v.startSector, sector.data(),
                              nullptr)) {
            error = "the remote agent's disk cannot be read";
            return false;
        }
        std::string root = m_root;
        if (root.empty()) {
            error = "no folder on the remote agent machine was chosen";
            return false;
        }
        if (root.back() != '\\') root.push_back('\\');
        std::string answer;
        if (!client->MakeDirectory(root, answer)) {
            error = root;
            return false;
        }
        m_texts.push_back(FolderFromAnswer(answer, root));
        return true;
    }
    bool EnterFolder(const std::string& name) override {
        CRemoteAgentClient* client = m_app.remote.m_pAgentClient;
        if (!client || m_texts.empty()) return false;
        std::string answer;
        if (!client->MakeDirectory(name, answer)) return false;
        m_texts.push_back(FolderFromAnswer(answer, m_texts.back() + name));
        return true;
    }
    void LeaveFolder() override {
        if (m_texts.size() <= 1) return;
        m_texts.pop_back();
        if (m_app.remote.m_pAgentClient) m_app.remote.m_pAgentClient->ChangeToParentDirectory();
    }
    std::string FolderText() const override { return m_texts.empty() ? std::string() : m_texts.back(); }
    bool Exists(const std::string& name, uint64_t& size) override {
        size = 0;
        return m_app.remote.m_pAgentClient && m_app.remote.m_pAgentClient->FileExists(name, &size);
    }
    std::unique_ptr<ISaveOutputFile> CreateFile(const std::string& name, bool overwrite, std::string& error) override {
        CRemoteAgentClient* client = m_app.remote.m_pAgentClient;
        if (!client) {
            error = "the remote agent is not connected";
            return nullptr;
        }
        uint64_t size = 0;
        if (!overwrite && client->FileExists(name, &size)) {
            error = "the file exists";
            return nullptr;
        }
        if (!client->CreateFile(name)) {
            error = "the remote agent could not create the file";
            return nullptr;
        }
        return std::make_unique<RemoteOutputFile>(*client);
    }
    std::string PathOf(const std::string& name) const override { return FolderText() + name; }
    bool SetModifiedTime(const std::string&, int64_t) override { return false; }
    bool FreeBytes(uint64_t& bytes) const override {
        if (!m_app.remote.m_pAgentClient || m_app.remote.m_pAgentClient->m_llRemoteFree == 0) return false;
        bytes = m_app.remote.m_pAgentClient->m_llRemoteFree;
        return true;
    }

private:
    // The agent answers with the folder's path; an empty or odd answer falls
    // back to the path as this side knows it.
    static std::string FolderFromAnswer(const std::string& answer, const std::string& fallback) {
        std::string text = answer.empty() ? fallback : answer;
        if (text.size() > 1024) text = fallback;
        if (text.empty() || text.back() != '\\') text.push_back('\\');
        return text;
    }

    AppState& m_app;
    std::string m_root;
    std::vector<std::string> m_texts;
};

// Sends the copy requests of one file in order, joining consecutive
// clusters into runs.
class RemoteWriter {
public:
    RemoteWriter(CThreadForSavingFiles& thread, CRemoteAgentClient& client, CopyContext& ctx, uint32_t spc)
        : m_thread(thread), m_client(client), m_ctx(ctx), m_spc(spc) {}

    bool Failed() const { return m_ctx.writeFailed; }

    // The stop prompt before a unit of work; false when the copy must end now.
    bool StopCheck() {
        if (!m_thread.App().scan.m_bAbort.load()) return true;
        if (!Flush()) return false;
        m_ctx.abortAnswer = m_thread.AskAbortSaving(m_ctx.displayName);
        if (m_ctx.abortAnswer == ABORT_IMMEDIATELY) {
            m_ctx.complete = false;
            m_ctx.stopped = true;
            return false;
        }
        return true;
    }

    // `length` bytes of the agent's disk from absolute `sector`.
    bool Copy(uint64_t sector, uint64_t length) {
        if (length == 0) return true;
        if (m_pendingLength > 0 && m_pendingSector + m_pendingLength / 512 == sector && m_pendingLength % 512 == 0 &&
            m_pendingLength + length <= kMaxRunBytes)
            m_pendingLength += length;
        else {
            if (!Flush()) return false;
            m_pendingSector = sector;
            m_pendingLength = length;
        }
        return true;
    }

    // `length` (at most 512) zero bytes.
    bool Zero(uint64_t length) {
        if (!Flush()) return false;
        return Send(0, length, static_cast<uint16_t>(m_spc), true, false);
    }

    // A compression unit: `sectors` stored sectors at absolute `sector`,
    // which the agent decompresses into the file.
    bool Unit(uint64_t sector, uint64_t sectors) {
        if (!Flush()) return false;
        return Send(sector, sectors, static_cast<uint16_t>(m_spc), false, true);
    }

    bool Flush() {
        if (m_pendingLength == 0) return !m_ctx.writeFailed;
        const uint64_t sector = m_pendingSector, length = m_pendingLength;
        m_pendingLength = 0;
        if (!Send(sector, length, 0, false, false)) return false;
        m_ctx.written += length;
        return true;
    }

private:
    bool Send(uint64_t sector, uint64_t length, uint16_t count, bool zero, bool compressed) {
        if (m_ctx.writeFailed) return false;
        if (!m_client.WriteSectorsToFile(static_cast<int64_t>(sector), static_cast<int64_t>(length), count, zero,
                                         compressed)) {
            m_ctx.writeFailed = true;
            m_ctx.complete = false;
            return false;
        }
        if (zero) m_ctx.written += length;
        return true;
    }

    CThreadForSavingFiles& m_thread;
    CRemoteAgentClient& m_client;
    CopyContext& m_ctx;
    uint32_t m_spc;
    uint64_t m_pendingSector = 0;
    uint64_t m_pendingLength = 0;
};

// Clusters in list order until the size is reached. toSector gives a
// cluster's absolute sector on the agent's disk, or false when the cluster
// lies outside the volume.
template <class ToSector>
void CopyClusterList(CThreadForSavingFiles& thread, RemoteWriter& w, CopyContext& ctx,
                     const std::vector<uint32_t>& clusters, uint32_t spc, ToSector toSector) {
    const uint64_t cb = uint64_t(spc) * 512;
    IScanProgress& progress = thread.Progress();
    progress.SetSecondRange(0, static_cast<int64_t>(clusters.size()));
    progress.SetSecondStep(1);
    if (cb == 0) return;
    for (uint32_t cluster : clusters) {
        if (ctx.remaining == 0 || w.Failed()) break;
        if (!w.StopCheck()) break;
        const uint64_t length = std::min(ctx.remaining, cb);
        uint64_t sector = 0;
        if (!toSector(cluster, sector)) {
            // Nothing the agent could copy lies there: the file stays short.
            ctx.complete = false;
            break;
        }
        if (!w.Copy(sector, length)) break;
        ctx.remaining -= length;
        progress.StepSecond();
    }
    w.Flush();
}

// n sectors of zeros, 512 bytes per request, until the size is reached.
bool ZeroFill(RemoteWriter& w, CopyContext& ctx, uint64_t sectors) {
    for (uint64_t i = 0; i < sectors && ctx.remaining > 0; ++i) {
        const uint64_t length = std::min<uint64_t>(ctx.remaining, 512);
        if (!w.Zero(length)) return false;
        ctx.remaining -= length;
    }
    return !w.Failed();
}

// An ordinary NTFS run table: data runs as cluster copies, sparse runs as
// zero fills.
void CopyNtfsRunTable(CThreadForSavingFiles& thread, RemoteWriter& w, CopyContext& ctx, const NtfsEngineContext& c,
                      const std::vector<uint8_t>& tableBytes) {
    const uint32_t spc = c.SectorsPerCluster;
    const uint64_t cb = uint64_t(spc) * 512;
    if (cb == 0) return;
    std::vector<ntfs::NtfsRunEntry> rows(tableBytes.size() / sizeof(ntfs::NtfsRunEntry));
    if (!rows.empty()) std::memcpy(rows.data(), tableBytes.data(), rows.size() * sizeof(ntfs::NtfsRunEntry));
    const uint64_t volumeClusters = c.TotalSectors / spc;
    for (const ntfs::ResolvedRun& run : ntfs::NtfsResolveRuns(rows)) {
        if (ctx.remaining == 0 || w.Failed()) break;
        if (!w.StopCheck()) return;
        for (uint32_t k = 0; k < run.Length && ctx.remaining > 0; ++k) {
            if (!w.StopCheck()) return;
            const uint64_t length = std::min(ctx.remaining, cb);
            if (run.HasLcn && run.Lcn + k < volumeClusters) {
                if (!w.Copy(c.StartSector + (run.Lcn + k) * spc, length)) return;
                ctx.remaining -= length;
            } else {
                // A sparse run, or a run pointing past the volume's end (zeros, and incomplete).
                if (run.HasLcn) ctx.complete = false;
                if (!ZeroFill(w, ctx, spc)) return;
            }
            thread.Progress().StepSecond();
        }
    }
    w.Flush();
}

// The raw mapping-pair value of `width` bytes as a signed distance.
int64_t SignedDistance(uint32_t raw, uint8_t width) {
    if (width == 0 || width > 4) return 0;
    if (width == 4) return static_cast<int32_t>(raw);
    const uint32_t bits = 8u * width;
    const uint32_t value = raw & ((1u << bits) - 1);
    if (value & (1u << (bits - 1))) return static_cast<int64_t>(value) - (int64_t(1) << bits);
    return value;
}

// A compressed file's table: each compression unit is handed to the agent
// whole (it reads and decompresses the stored clusters), uncompressed
// clusters are copied, sparse units are zero-filled. The remaining count
// follows the file position (each unit covers the clusters of its rows), so
// the copies and zero fills after a unit are cut at the file's size.
void CopyNtfsCompressedTable(CThreadForSavingFiles& thread, RemoteWriter& w, CopyContext& ctx,
                             const NtfsEngineContext& c, const std::vector<uint8_t>& tableBytes, bool compressed) {
    const uint32_t spc = c.SectorsPerCluster;
    const uint64_t cb = uint64_t(spc) * 512;
    if (cb == 0) return;
    std::vector<ntfs::NtfsCompressedRunEntry> rows(tableBytes.size() / sizeof(ntfs::NtfsCompressedRunEntry));
    if (!rows.empty()) std::memcpy(rows.data(), tableBytes.data(), rows.size() * sizeof(ntfs::NtfsCompressedRunEntry));
    const int64_t volumeSectors = static_cast<int64_t>(c.TotalSectors);
    int64_t p = 0, p0 = 0;
    bool forward = true;
    for (const ntfs::NtfsCompressedRunEntry& e : rows) {
        if (ctx.remaining == 0 || w.Failed()) break;
        if (!w.StopCheck()) return;
        if (e.Width != 0) p0 = p;
        if (e.Kind == ntfs::RUN_KIND_START) {
            p = int64_t(e.Offset) * spc;
        } else if (e.Width >= 1 && e.Width <= 4) {
            const int64_t d = SignedDistance(e.Offset, e.Width);
            p += d * spc;
            forward = d >= 0;
        }
        const uint64_t span = uint64_t(e.Length) * cb;
        if (e.Offset != 0 && e.CompressedUnit && compressed) {
            const int64_t s = e.Width != 0 ? p
                                           : (forward ? p0 + int64_t(e.Offset) * spc : p0 - int64_t(e.Offset) * spc);
            const int64_t sectors = int64_t(e.Length) * spc;
            if (s < 0 || s + sectors > volumeSectors) {
                ctx.complete = false;  // a unit outside the volume: nothing to decompress there
            } else if (!w.Unit(c.StartSector + static_cast<uint64_t>(s), static_cast<uint64_t>(sectors))) {
                return;
            }
            ctx.remaining -= std::min(ctx.remaining, span);
            thread.Progress().StepSecond();
        } else if (e.Offset != 0) {
            // A unit row of a file that is not compressed continues its run
            // the way a unit would.
            const int64_t base = (e.Width != 0 || !e.CompressedUnit)
                                     ? p
                                     : (forward ? p0 + int64_t(e.Offset) * spc : p0 - int64_t(e.Offset) * spc);
            for (uint32_t k = 0; k < e.Length && ctx.remaining > 0; ++k) {
                const int64_t sector = base + int64_t(k) * spc;
                const uint64_t length = std::min(ctx.remaining, cb);
                if (sector < 0 || sector + spc > volumeSectors) {
                    ctx.complete = false;
                    if (!ZeroFill(w, ctx, spc)) return;
                } else {
                    if (!w.Copy(c.StartSector + static_cast<uint64_t>(sector), length)) return;
                    ctx.remaining -= length;
                }
                thread.Progress().StepSecond();
            }
        } else if (e.Sparse || !compressed) {
            // A sparse run (in a sparse file that is not compressed, also the
            // rest of a unit after its stored clusters).
            if (!ZeroFill(w, ctx, uint64_t(e.Length) * spc)) return;
        } else {
            // The tail of a compression unit: the unit's output already covers it.
            ctx.remaining -= std::min(ctx.remaining, span);
        }
    }
    w.Flush();
}

// Whether the item's unnamed $DATA attribute is really compressed (flag
// 0x0001). Sparse files written with a compression unit size are listed like
// compressed ones, but their stored clusters hold plain data. True when the
// record cannot tell.
bool DataAttributeCompressed(NtfsEngineContext& c, const FoundItem& item) {
    uint8_t rec[1024] = {};
    if (!ntfs::NtfsReadMftRecord(c, static_cast<uint32_t>(item.itemId), rec)) return true;
    if (std::memcmp(rec, "FILE", 4) != 0) return true;
    uint32_t at = uint32_t(rec[20]) | (uint32_t(rec[21]) << 8);
    for (int guard = 0; guard < 64 && at + 16 <= sizeof rec; ++guard) {
        const uint32_t type = Le32(rec + at);
        const uint32_t length = Le32(rec + at + 4);
        if (type == 0xFFFFFFFFu || length < 16 || at + length > sizeof rec) break;
        if (type == 0x80 && rec[at + 9] == 0) return (rec[at + 12] & 0x01) != 0;
        at += length;
    }
    return true;
}

void CopyNtfsItem(CThreadForSavingFiles& thread, CRemoteAgentClient& client, RemoteWriter& w, const FoundItem& found,
                  CopyContext& ctx, NtfsEngineContext& c) {
    FoundItem item = found;
    const uint32_t spc = c.SectorsPerCluster;
    const uint64_t volumeClusters = spc ? c.TotalSectors / spc : 0;
    if (item.flags & FOUND_FLAG_RAW) {
        uint32_t listBytes = 0;
        const std::vector<uint32_t> clusters = ntfs::NtfsGetRawFileClusters(c, static_cast<uint32_t>(item.start),
                                                                            listBytes, item.size);
        CopyClusterList(thread, w, ctx, clusters, spc, [&](uint32_t cluster, uint64_t& sector) {
            if (cluster >= volumeClusters) return false;
            sector = c.StartSector + uint64_t(cluster) * spc;
            return true;
        });
        return;
    }
    if (item.extra & FOUND_NTFS_LOGFILE_RUNS) {
        thread.Progress().SetSecondRange(0, 0);
        thread.Progress().SetSecondStep(1);
        for (const ntfs::NtfsLogFileRunlist& n : c.LogFileRunlists) {
            if (n.RecordNumber != static_cast<uint32_t>(item.itemId)) continue;
            if (item.flags & FOUND_FLAG_COMPRESSED)
                CopyNtfsCompressedTable(thread, w, ctx, c, n.RunData, DataAttributeCompressed(c, item));
            else CopyNtfsRunTable(thread, w, ctx, c, n.RunData);
            return;
        }
        ctx.hasData = false;
        return;
    }
    uint32_t clusterCount = 0, tableBytes = 0;
    std::vector<uint8_t> resident;
    const std::vector<uint8_t> table = ntfs::NtfsGetFileRunlist(clusterCount, item, c, tableBytes, &resident);
    if (!table.empty()) {
        thread.Progress().SetSecondRange(0, clusterCount);
        thread.Progress().SetSecondStep(1);
        if (item.flags & FOUND_FLAG_COMPRESSED)
            CopyNtfsCompressedTable(thread, w, ctx, c, table, DataAttributeCompressed(c, item));
        else CopyNtfsRunTable(thread, w, ctx, c, table);
        return;
    }
    if (tableBytes == 0) {
        ctx.hasData = false;  // the record gave nothing to copy
        return;
    }
    // Resident data: the agent reads the record from its own disk and writes
    // the attribute's value.
    if (tableBytes + 16 >= 1024) return;  // no value inside the record: the file stays short
    uint64_t second = 0;
    uint64_t recordSector = 0;
    if (!c.RecordIndex.empty()) recordSector = item.start;
    else recordSector = ntfs::NtfsRecordToSector(second, c, static_cast<uint32_t>(item.itemId));
    if (recordSector == 0) return;
    if (!client.WriteResidentData(static_cast<int64_t>(recordSector), static_cast<int64_t>(second), tableBytes,
                                  static_cast<int64_t>(c.StartSector))) {
        ctx.writeFailed = true;
        ctx.complete = false;
        return;
    }
    // What the agent wrote is checked against the size when the file is closed.
    ctx.written += resident.size();
    ctx.remaining = 0;
}

}  // namespace

std::unique_ptr<ISaveDestination> MakeRemoteDestination(AppState& app, const std::string& root) {
    return std::make_unique<RemoteDestination>(app, root);
}

std::string MakeRemoteSafeName(const std::string& safeComponent) {
    std::string out = safeComponent;
    for (char& ch : out)
        if (std::strchr("<>:\"|?*\\/", ch) != nullptr && ch != '\0') ch = '_';
    // The agent's file system drops trailing dots and blanks; keep the name as saved.
    if (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.back() = '_';
    return out.empty() ? std::string("_") : out;
}

bool IsRemoteRefusedNtfsName(const std::string& name) {
    static const char* const kRefused[] = {"$attrdef", "$badclus", "$bitmap",  "$boot",  "$volume", "$logfile",
                                           "$upcase",  "$mft",     "$mftmirr", "$quota", "$secure", "$extend",
                                           "$objid",   "$reparse", "$usnjrnl", "ntldr"};
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* r : kRefused)
        if (lower == r) return true;
    return false;
}

void RemoteCopyItem(CThreadForSavingFiles& thread, const FoundItem& item, bool folderDeleted, CopyContext& ctx) {
    AppState& app = thread.App();
    CRemoteAgentClient* client = app.remote.m_pAgentClient;
    if (!client) {
        ctx.writeFailed = true;
        ctx.complete = false;
        return;
    }
    if (FatEngineContext* fat = ContextOf<FatEngineContext>(app, EngineKind::Fat)) {
        FatEngineContext& c = *fat;
        RemoteWriter w(thread, *client, ctx, c.SectorsPerCluster);
        uint32_t bytes = 0;
        const auto first = static_cast<uint32_t>(item.start);
        std::vector<uint32_t> clusters;
        if ((item.flags & (FOUND_FLAG_RAW | FOUND_FLAG_DELETED)) || c.FatMode == FAT_MODE_CONTIGUOUS || folderDeleted)
            clusters = FatGetFileClusters(bytes, &c, first, item.size, 1);
        else clusters = FatFollowChain(bytes, &c, first);
        CopyClusterList(thread, w, ctx, clusters, c.SectorsPerCluster, [&](uint32_t cluster, uint64_t& sector) {
            if (cluster < 2) return false;
            const uint64_t rel = FatClusterToSector(&c, cluster);
            if (c.SectorCount != 0 && rel + c.SectorsPerCluster > c.SectorCount) return false;
            sector = c.StartSector + rel;
            return true;
        });
        return;
    }
    if (NtfsEngineContext* ntfs = ContextOf<NtfsEngineContext>(app, EngineKind::Ntfs)) {
        NtfsEngineContext& c = *ntfs;
        RemoteWriter w(thread, *client, ctx, c.SectorsPerCluster);
        CopyNtfsItem(thread, *client, w, item, ctx, c);
        w.Flush();
        return;
    }
    if (ExfatEngineContext* exfat = ContextOf<ExfatEngineContext>(app, EngineKind::Exfat)) {
        ExfatEngineContext& c = *exfat;
        RemoteWriter w(thread, *client, ctx, c.SectorsPerCluster);
        CopyClusterList(thread, w, ctx, ExfatItemClusters(&c, item, folderDeleted), c.SectorsPerCluster,
                        [&](uint32_t cluster, uint64_t& sector) {
                            if (cluster < 2 || (c.ClusterCount != 0 && cluster - 2 >= c.ClusterCount)) return false;
                            sector = c.StartSector + ExfatClusterToSector(&c, cluster);
                            return true;
                        });
        return;
    }
    ctx.hasData = false;
}

void RemoteFinishFile(CThreadForSavingFiles& thread, const FoundItem& item, const std::string& outName,
                      CopyContext& ctx, std::string& error) {
    AppState& app = thread.App();
    CRemoteAgentClient* client = app.remote.m_pAgentClient;
    if (!client) {
        ctx.writeFailed = true;
        error = "the remote agent is not connected";
        return;
    }
    // Raw finds carry no times.
    if ((item.flags & FOUND_FLAG_RAW) == 0) {
        int kind = 0;
        if (app.scan.m_pEngineContext) {
            switch (app.scan.m_pEngineContext->Kind()) {
            case EngineKind::Fat: kind = 1; break;    // DOS time, then DOS date
            case EngineKind::Ntfs: kind = 2; break;   // FILETIME halves
            case EngineKind::Exfat: kind = 3; break;  // halves of the exFAT field
            }
        }
        if (kind != 0)
            client->SetFileTimes(outName, Le32(item.created), Le32(item.created + 4), Le32(item.modified),
                                 Le32(item.modified + 4), kind);
    }
    // The agent answers every copy request, but a resident value, a
    // compression unit or a lost connection can still leave the file other
    // than the item: its size on the agent decides.
    uint64_t size = 0;
    if (!client->FileExists(outName, &size)) {
        ctx.writeFailed = true;
        ctx.complete = false;
        error = "the remote agent does not list the saved file";
        return;
    }
    if (size != item.size) {
        ctx.writeFailed = true;
        ctx.complete = false;
        error = "the remote agent's file holds " + std::to_string(size) + " of " + std::to_string(item.size) + " bytes";
    }
}

}  // namespace morvane
