#include "save/RemoteDestination.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "device/SourceKinds.h"
#include "platform/ByteReader.h"
#include "remote/RemoteAgentClient.h"
#include "save/SaveCodes.h"
#include "save/SaveJob.h"
#include "save/SaveSource.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/ItemData.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

// One copy request never asks for more than this: the agent answers each
// within a couple of seconds, and consecutive clusters still travel as one run.
constexpr uint64_t kMaxRunBytes = 1u << 20;

// The reader of the engine that holds the results (null when none does).
std::unique_ptr<ItemDataReader> ReaderOf(const SaveJob& job) {
    if (!job.engine) return nullptr;
    return job.engine->ItemData();
}

// What a file that failed on the agent leaves there: the agent cannot
// remove a file, so the reason names it.
std::string LeftOnAgent(const std::string& path, bool known = true) {
    return std::string("what was written of it ") + (known ? "stays" : "may stay") +
           " on the remote agent's machine as " + path;
}

// Why a file cannot be finished: the connection it was opened on is gone,
// and a new one has no file open.
constexpr const char* kFileConnectionLost = "the connection to the remote agent was lost while the file was written";

class RemoteOutputFile : public ISaveOutputFile {
public:
    RemoteOutputFile(CRemoteAgentClient& client, std::string path)
        : m_client(client), m_path(std::move(path)), m_session(client.m_nSession.load()) {}
    ~RemoteOutputFile() override {
        if (m_open && SameSession()) m_client.CloseFile();
    }
    // The bytes of a file never travel to the agent.
    bool Write(const uint8_t*, size_t) override {
        m_error = "data cannot be sent to the remote agent";
        return false;
    }
    bool Close() override {
        if (!m_open) return true;
        m_open = false;
        if (!SameSession()) {
            m_error = kFileConnectionLost;
            return false;
        }
        if (!m_client.CloseFile()) {
            m_error = "the connection to the remote agent failed";
            return false;
        }
        return true;
    }
    // The agent can only close the file: the part it wrote stays there.
    void Discard() override { Close(); }
    std::string Error() const override {
        std::string why = m_error;
        if (why.empty()) why = SameSession() ? "the remote agent did not confirm every write" : kFileConnectionLost;
        return why + "; " + LeftOnAgent(m_path);
    }

private:
    bool SameSession() const { return m_client.m_nSession.load() == m_session; }

    CRemoteAgentClient& m_client;
    std::string m_path;  // as the agent names it
    uint64_t m_session;  // the connection the file is open on
    bool m_open = true;
    std::string m_error;
};

class RemoteDestination : public ISaveDestination {
public:
    RemoteDestination(const SaveJob& job, std::string root) : m_job(job), m_root(std::move(root)) {}
    ~RemoteDestination() override {
        // Leave the agent where the walk started from (a new connection
        // starts elsewhere anyway).
        CRemoteAgentClient* client = m_job.agent;
        if (client && client->m_nSession.load() == m_session && client->Connected())
            for (size_t i = 1; i < m_texts.size(); ++i) client->ChangeToParentDirectory();
    }

    bool Open(std::string& error) override {
        CRemoteAgentClient* client = m_job.agent;
        if (!client || client->m_socket < 0) {
            error = "the remote agent is not connected";
            return false;
        }
        // The agent copies from its own disk: only results read from it can be saved there.
        if (m_job.sourceKind != SOURCE_REMOTE || !ReaderOf(m_job)) {
            error = "the recovered files were not read from the remote agent's disk";
            return false;
        }
        if (!SelectDisk()) {
            error = "the remote agent's disk cannot be read";
            return false;
        }
        std::string root = m_root;
        if (root.empty()) {
            error = "no folder on the remote agent machine was chosen";
            return false;
        }
        if (root.back() != '\\') root.push_back('\\');
        m_root = root;
        const uint64_t session = client->m_nSession.load();
        std::string answer;
        if (!client->MakeDirectory(root, answer)) {
            error = root;
            return false;
        }
        m_texts.push_back(FolderFromAnswer(answer, root));
        m_session = session;
        return true;
    }
    bool EnterFolder(const std::string& name) override {
        CRemoteAgentClient* client = m_job.agent;
        if (!client || m_texts.empty() || !InPlace()) return false;
        std::string answer;
        if (!client->MakeDirectory(name, answer)) return false;
        m_texts.push_back(FolderFromAnswer(answer, m_texts.back() + name));
        m_names.push_back(name);
        return true;
    }
    void LeaveFolder() override {
        if (m_texts.size() <= 1) return;
        m_texts.pop_back();
        m_names.pop_back();
        CRemoteAgentClient* client = m_job.agent;
        if (!client || !client->Connected()) return;
        // After a new connection the parent is entered from the root again.
        if (client->m_nSession.load() == m_session) client->ChangeToParentDirectory();
        else InPlace();
    }
    std::string FolderText() const override { return m_texts.empty() ? std::string() : m_texts.back(); }
    bool Exists(const std::string& name, uint64_t& size) override {
        size = 0;
        return m_job.agent && InPlace() && m_job.agent->FileExists(name, &size);
    }
    std::unique_ptr<ISaveOutputFile> CreateFile(const std::string& name, bool overwrite, std::string& error) override {
        CRemoteAgentClient* client = m_job.agent;
        if (!client) {
            error = "the remote agent is not connected";
            return nullptr;
        }
        if (!InPlace()) {
            error = NotInPlace();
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
        return std::make_unique<RemoteOutputFile>(*client, PathOf(name));
    }
    std::string PathOf(const std::string& name) const override { return FolderText() + name; }
    bool SetModifiedTime(const std::string&, int64_t) override { return false; }
    bool FreeBytes(uint64_t& bytes) const override {
        if (!m_job.agent || m_job.agent->m_llRemoteFree == 0) return false;
        bytes = m_job.agent->m_llRemoteFree;
        return true;
    }
    std::string Lost() override {
        if (!m_job.agent || !m_job.agent->Connected() || !InPlace()) return NotInPlace();
        return std::string();
    }
    bool CopiesItems() const override { return true; }
    void CopyItem(const FoundItem& item, bool folderDeleted, CopyContext& ctx, ISaveRun& saving) override;
    void FinishItem(const FoundItem& item, const std::string& name, CopyContext& ctx, std::string& error) override;

private:
    // The agent answers with the folder's path; an empty or odd answer falls
    // back to the path as this side knows it.
    static std::string FolderFromAnswer(const std::string& answer, const std::string& fallback) {
        std::string text = answer.empty() ? fallback : answer;
        if (text.size() > 1024) text = fallback;
        if (text.empty() || text.back() != '\\') text.push_back('\\');
        return text;
    }

    // The agent copies from the disk of the most recent sector request:
    // one sector of the scanned volume makes that the scanned disk (the
    // drive the scan's source names).
    bool SelectDisk() {
        const std::unique_ptr<ItemDataReader> reader = ReaderOf(m_job);
        if (!reader || !m_job.engine) return false;
        std::vector<uint8_t> sector(512, 0);
        const uint8_t driveByte = m_job.engine->Volume().Identity().driveByte;
        const std::shared_ptr<BlockSource> disk = m_job.openSource ? m_job.openSource(driveByte) : nullptr;
        return disk && disk->Read(reader->Volume().startSector, sector.data(), 512);
    }

    // Whether the agent is in the folder being written. A new connection
    // (the reconnect question answered Yes during a read) starts in the
    // agent's own folder with no file open: before anything more is written
    // the disk is chosen again and the root and each folder below it are
    // entered again, each answering with the path it answered before. Where
    // that fails nothing more is written here (m_notEntered says why).
    bool InPlace() {
        CRemoteAgentClient* client = m_job.agent;
        if (!client || m_texts.empty() || !m_notEntered.empty()) return false;
        // A read here can itself meet a lost connection and make another.
        std::string failed = m_texts.back();
        for (int attempt = 0; attempt < 3; ++attempt) {
            const uint64_t session = client->m_nSession.load();
            if (session == m_session) return true;
            if (!client->Connected()) return false;  // Lost() says why
            if (!SelectDisk()) {
                failed.clear();
                break;
            }
            std::string answer;
            bool entered = client->MakeDirectory(m_root, answer) && FolderFromAnswer(answer, m_root) == m_texts[0];
            if (!entered) failed = m_texts[0];
            for (size_t i = 0; entered && i < m_names.size(); ++i) {
                entered = client->MakeDirectory(m_names[i], answer) &&
                          FolderFromAnswer(answer, m_texts[i] + m_names[i]) == m_texts[i + 1];
                if (!entered) failed = m_texts[i + 1];
            }
            if (!entered) break;
            if (client->m_nSession.load() == session) {
                m_session = session;
                return true;
            }
        }
        if (client->Connected())
            m_notEntered = "the connection to the remote agent was made again, but " +
                           (failed.empty() ? std::string("its disk cannot be read")
                                           : "the folder " + failed + " could not be entered again");
        return false;
    }
    // Why nothing can be written in the current folder now.
    std::string NotInPlace() const {
        return m_notEntered.empty() ? std::string("the connection to the remote agent was lost") : m_notEntered;
    }

    const SaveJob& m_job;
    std::string m_root;
    std::vector<std::string> m_texts;  // the agent's answer for the root and each folder entered below it
    std::vector<std::string> m_names;  // the names of the folders entered below the root
    uint64_t m_session = 0;            // the connection the agent is in the current folder on
    std::string m_notEntered;          // why a new connection could not go back to the current folder
};

// Whether the file is still open on the agent: a read between two requests
// may have met a lost connection and made a new one, which has no file open.
bool FileStillOpen(CRemoteAgentClient& client, uint64_t session, CopyContext& ctx) {
    if (client.m_nSession.load() == session) return true;
    ctx.writeFailed = true;
    ctx.complete = false;
    return false;
}

// Sends the copy requests of one file in order, joining consecutive
// clusters into runs, on the connection the file was opened on.
class RemoteWriter {
public:
    RemoteWriter(ISaveRun& saving, CRemoteAgentClient& client, uint64_t session, CopyContext& ctx, uint32_t spc)
        : m_saving(saving), m_client(client), m_session(session), m_ctx(ctx), m_spc(spc) {}

    bool Failed() const { return m_ctx.writeFailed; }

    // The stop prompt before a unit of work; false when the copy must end now.
    bool StopCheck() {
        if (!m_saving.StopRequested()) return true;
        if (!Flush()) return false;
        m_ctx.abortAnswer = m_saving.AskAbortSaving(m_ctx.displayName);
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
        if (m_ctx.writeFailed || !FileStillOpen(m_client, m_session, m_ctx)) return false;
        if (!m_client.WriteSectorsToFile(static_cast<int64_t>(sector), static_cast<int64_t>(length), count, zero,
                                         compressed)) {
            m_ctx.writeFailed = true;
            m_ctx.complete = false;
            return false;
        }
        if (zero) m_ctx.written += length;
        return true;
    }

    ISaveRun& m_saving;
    CRemoteAgentClient& m_client;
    uint64_t m_session;
    CopyContext& m_ctx;
    uint32_t m_spc;
    uint64_t m_pendingSector = 0;
    uint64_t m_pendingLength = 0;
};

// Clusters in list order until the size is reached. toSector gives a
// cluster's absolute sector on the agent's disk, or false when the cluster
// lies outside the volume.
template <class ToSector>
void CopyClusterList(ISaveRun& saving, RemoteWriter& w, CopyContext& ctx, const std::vector<uint32_t>& clusters,
                     uint32_t spc, ToSector toSector) {
    const uint64_t cb = uint64_t(spc) * 512;
    IScanProgress& progress = saving.Progress();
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

// `length` zero bytes, 512 a request, until the size is reached.
bool ZeroBytes(RemoteWriter& w, CopyContext& ctx, uint64_t length) {
    while (length > 0 && ctx.remaining > 0) {
        const uint64_t piece = std::min<uint64_t>({length, ctx.remaining, 512});
        if (!w.Zero(piece)) return false;
        ctx.remaining -= piece;
        length -= piece;
    }
    return !w.Failed();
}

// A run table: data runs as cluster copies, sparse runs as zero fills, and
// zeros from the layout's zerosFrom on. locate gives a cluster's absolute
// sector on the agent's disk, as the engine numbers its clusters.
template <class ToSector>
void CopyRunTable(ISaveRun& saving, RemoteWriter& w, CopyContext& ctx, const AgentVolume& v, const ItemLayout& layout,
                  ToSector locate) {
    const uint32_t spc = v.sectorsPerCluster;
    const uint64_t cb = uint64_t(spc) * 512;
    if (cb == 0) return;
    uint64_t at = 0;  // the file's byte the next cluster holds
    for (const ItemRun& run : layout.runs) {
        if (ctx.remaining == 0 || w.Failed()) break;
        if (!w.StopCheck()) return;
        for (uint64_t k = 0; k < run.length && ctx.remaining > 0; ++k) {
            if (!w.StopCheck()) return;
            const uint64_t length = std::min(ctx.remaining, cb);
            uint64_t sector = 0;
            if (run.hasLcn && run.lcn + k < layout.volumeClusters && run.lcn + k <= UINT32_MAX &&
                locate(static_cast<uint32_t>(run.lcn + k), sector)) {
                // The bytes before zerosFrom are copied, the rest are zeros.
                uint64_t copy = length;
                if (layout.zerosFrom) copy = *layout.zerosFrom > at ? std::min(length, *layout.zerosFrom - at) : 0;
                if (!w.Copy(sector, copy)) return;
                ctx.remaining -= copy;
                if (copy < length && !ZeroBytes(w, ctx, length - copy)) return;
            } else {
                // A sparse run, or a run pointing past the volume's end (zeros, and incomplete).
                if (run.hasLcn) ctx.complete = false;
                if (!ZeroFill(w, ctx, spc)) return;
            }
            at += cb;
            saving.Progress().StepSecond();
        }
    }
    w.Flush();
}

// Compressed data: each compression unit is handed to the agent whole (it
// reads and decompresses the stored clusters), plain clusters are copied,
// sparse rows are zero-filled. The remaining count follows the file position
// (each unit covers the clusters of its rows), so the copies and zero fills
// after a unit are cut at the file's size.
void CopyUnitRows(ISaveRun& saving, RemoteWriter& w, CopyContext& ctx, const AgentVolume& v,
                  const std::vector<AgentUnitRow>& rows) {
    const uint32_t spc = v.sectorsPerCluster;
    const uint64_t cb = uint64_t(spc) * 512;
    if (cb == 0) return;
    const auto volumeSectors = static_cast<int64_t>(v.sectors);
    for (const AgentUnitRow& row : rows) {
        if (ctx.remaining == 0 || w.Failed()) break;
        if (!w.StopCheck()) return;
        switch (row.kind) {
        case AgentUnitRow::Kind::Unit: {
            const auto sectors = static_cast<int64_t>(row.count);
            if (row.sector < 0 || row.sector + sectors > volumeSectors) {
                ctx.complete = false;  // a unit outside the volume: nothing to decompress there
            } else if (!w.Unit(v.startSector + static_cast<uint64_t>(row.sector), row.count)) {
                return;
            }
            ctx.remaining -= std::min(ctx.remaining, row.bytes);
            saving.Progress().StepSecond();
            break;
        }
        case AgentUnitRow::Kind::Clusters:
            for (uint64_t k = 0; k < row.count && ctx.remaining > 0; ++k) {
                const int64_t sector = row.sector + static_cast<int64_t>(k) * spc;
                const uint64_t length = std::min(ctx.remaining, cb);
                if (sector < 0 || sector + spc > volumeSectors) {
                    ctx.complete = false;
                    if (!ZeroFill(w, ctx, spc)) return;
                } else {
                    if (!w.Copy(v.startSector + static_cast<uint64_t>(sector), length)) return;
                    ctx.remaining -= length;
                }
                saving.Progress().StepSecond();
            }
            break;
        case AgentUnitRow::Kind::Zero:
            if (!ZeroFill(w, ctx, row.count)) return;
            break;
        case AgentUnitRow::Kind::Tail: ctx.remaining -= std::min(ctx.remaining, row.bytes); break;
        }
    }
    w.Flush();
}

// A resident value: the agent reads the record from its own disk and writes
// the attribute's value.
void CopyResident(CRemoteAgentClient& client, uint64_t session, CopyContext& ctx, const AgentVolume& v,
                  const std::optional<AgentResidentValue>& value) {
    if (!value) return;  // no value inside the record: the file stays short
    if (!FileStillOpen(client, session, ctx)) return;
    if (!client.WriteResidentData(static_cast<int64_t>(value->recordSector), static_cast<int64_t>(value->secondSector),
                                  value->valueOffset, static_cast<int64_t>(v.startSector))) {
        ctx.writeFailed = true;
        ctx.complete = false;
        return;
    }
    // What the agent wrote is checked against the size when the file is closed.
    ctx.written += value->valueBytes;
    ctx.remaining = 0;
}

}  // namespace

std::unique_ptr<ISaveDestination> MakeRemoteDestination(const SaveJob& job, const std::string& root) {
    return std::make_unique<RemoteDestination>(job, root);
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

void RemoteDestination::CopyItem(const FoundItem& item, bool folderDeleted, CopyContext& ctx, ISaveRun& saving) {
    CRemoteAgentClient* client = m_job.agent;
    if (!client) {
        ctx.writeFailed = true;
        ctx.complete = false;
        return;
    }
    const std::unique_ptr<ItemDataReader> reader = ReaderOf(m_job);
    if (!reader) {
        ctx.hasData = false;
        return;
    }
    const AgentVolume v = reader->Volume();
    RemoteWriter w(saving, *client, m_session, ctx, v.sectorsPerCluster);
    const ItemLayout layout = reader->Layout(item, folderDeleted);
    switch (layout.kind) {
    case ItemLayout::Kind::None: ctx.hasData = false; return;
    case ItemLayout::Kind::Clusters:
        CopyClusterList(saving, w, ctx, layout.clusters, v.sectorsPerCluster, [&](uint32_t cluster, uint64_t& sector) {
            return reader->AgentClusterSector(cluster, sector);
        });
        NoteGuessedClusters(saving, layout, ctx);
        NoteCutRawFind(saving, item, ctx);
        break;
    case ItemLayout::Kind::Runs:
    case ItemLayout::Kind::Stream:
        saving.Progress().SetSecondRange(0, static_cast<int64_t>(layout.progressClusters.value_or(0)));
        saving.Progress().SetSecondStep(1);
        if (layout.kind == ItemLayout::Kind::Runs)
            CopyRunTable(saving, w, ctx, v, layout, [&](uint32_t cluster, uint64_t& sector) {
                return reader->AgentClusterSector(cluster, sector);
            });
        else CopyUnitRows(saving, w, ctx, v, reader->AgentUnits(item));
        NoteGuessedClusters(saving, layout, ctx);
        break;
    case ItemLayout::Kind::Resident: CopyResident(*client, m_session, ctx, v, reader->AgentResident(item)); break;
    }
    w.Flush();
}

void RemoteDestination::FinishItem(const FoundItem& item, const std::string& outName, CopyContext& ctx,
                                   std::string& error) {
    CRemoteAgentClient* client = m_job.agent;
    if (!client) {
        ctx.writeFailed = true;
        error = "the remote agent is not connected";
        return;
    }
    // The times and the size check name the file in its folder.
    if (!InPlace()) {
        ctx.writeFailed = true;
        ctx.complete = false;
        error = NotInPlace() + "; " + LeftOnAgent(PathOf(outName), false);
        return;
    }
    // Raw finds carry no times.
    if ((item.flags & FOUND_FLAG_RAW) == 0) {
        int kind = 0;
        if (m_job.engine) {
            switch (m_job.engine->Kind()) {
            case EngineKind::Fat: kind = 1; break;    // DOS time, then DOS date
            case EngineKind::Ntfs: kind = 2; break;   // FILETIME halves
            case EngineKind::Exfat: kind = 3; break;  // halves of the exFAT field
            }
        }
        if (kind != 0)
            client->SetFileTimes(outName, bytes::Le32(item.created, 0), bytes::Le32(item.created, 4),
                                 bytes::Le32(item.modified, 0), bytes::Le32(item.modified, 4), kind);
    }
    // The agent answers every copy request, but a resident value, a
    // compression unit or a lost connection can still leave the file other
    // than the item: its size on the agent decides.
    uint64_t size = 0;
    if (!client->FileExists(outName, &size)) {
        ctx.writeFailed = true;
        ctx.complete = false;
        error = "the remote agent does not list the saved file; " + LeftOnAgent(PathOf(outName), false);
        return;
    }
    if (size != item.size) {
        ctx.writeFailed = true;
        ctx.complete = false;
        error = "the remote agent's file holds " + std::to_string(size) + " of " + std::to_string(item.size) +
                " bytes; " + LeftOnAgent(PathOf(outName));
    }
}

}  // namespace morvane
