#include "gui/email/PstWorkers.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "app/AppState.h"
#include "gui/email/EmailScreens.h"
#include "gui/email/PstListModels.h"
#include "gui/email/PstSaveDialogs.h"
#include "gui/start/Screens.h"
#include "gui/ui/UiArt.h"
#include "pst/PstEngine.h"
#include "pst/PstKindDetect.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {
namespace pst_workers {

// A batch goes out when it holds this many events or this long after the last.
constexpr size_t kBatchEvents = 256;
constexpr auto kBatchAge = std::chrono::milliseconds(30);
// Folder item types that make special folders.
constexpr int kFirstSpecialType = pst::PST_ITEM_APPOINTMENT;  // 8
constexpr int kLastSpecialType = pst::PST_ITEM_TASK;          // 12
// The standard folders with their own icons, in the order they are tried.
constexpr const char* kSpecialNames[5] = {"Inbox", "Outbox", "Sent Items", "Deleted Items", "Drafts"};

}  // namespace pst_workers
}  // namespace

// ---- texts ---------------------------------------------------------------------------

QString PstFolderStatusText(bool recovering, const std::optional<std::string>& name) {
    if (!name) return StringText(IDS_RECOVERING_LOST_AND_FOUND);
    QString format = StringText(recovering ? IDS_RECOVERING_MAIL_FOLDER : IDS_SAVING_MAIL_FOLDER);
    return format.replace(QStringLiteral("%s"), QString::fromStdString(*name));
}

std::string PstCategoryLogLabel(int category) {
    switch (category) {
    case pst::kPstCategoryAppointment: return LoadString(IDS_MESSAGE_APPOINTMENT);
    case pst::kPstCategoryContact: return LoadString(IDS_MESSAGE_CONTACT);
    case pst::kPstCategoryJournal: return LoadString(IDS_MESSAGE_JOURNAL);
    case pst::kPstCategoryNote: return LoadString(IDS_MESSAGE_NOTES);
    case pst::kPstCategoryTask: return LoadString(IDS_MESSAGE_TASK);
    case pst::kPstCategoryDistList: return LoadString(IDS_MESSAGE_DISTLIST);
    default: return LoadString(IDS_MESSAGE_MAIL);
    }
}

std::string PstCutRowText(const std::string& text) {
    const QString wide = QString::fromStdString(text);
    if (wide.size() <= kPstRowTextLimit) return text;
    QString cut = wide.left(kPstRowTextLimit - 1);
    // Never split a surrogate pair.
    if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
    return cut.toStdString();
}

// ---- the listing sink ------------------------------------------------------------------

PstListingSink::PstListingSink(pst::PstRecoveryState& state, PstPauseGate& gate, PstEventPoster post,
                               std::function<void()> poll)
    : m_state(state),
      m_gate(gate),
      m_post(std::move(post)),
      m_poll(std::move(poll)),
      m_lastFlush(std::chrono::steady_clock::now()) {}

void PstListingSink::Post(PstScreenEvent e) {
    m_batch.push_back(std::move(e));
    MaybeFlush();
}

void PstListingSink::MaybeFlush() {
    if (m_batch.size() >= pst_workers::kBatchEvents ||
        std::chrono::steady_clock::now() - m_lastFlush >= pst_workers::kBatchAge)
        Flush();
}

void PstListingSink::Flush() {
    // Node texts last: their folders were announced before.
    for (pst::PstTreeFolder* f : m_dirty) {
        PstScreenEvent e;
        e.kind = PstScreenEvent::FolderText;
        e.folder = f;
        e.text = PstFolderItemText(QString::fromStdString(f->strName), static_cast<int>(f->nItems));
        m_batch.push_back(std::move(e));
    }
    m_dirty.clear();
    m_dirtySet.clear();
    m_lastFlush = std::chrono::steady_clock::now();
    if (m_batch.empty()) return;
    PstEventBatch out;
    out.swap(m_batch);
    if (m_post) m_post(std::move(out));
}

int PstListingSink::FolderKind(const pst::PstTreeFolder* folder) const {
    const auto it = m_kinds.find(folder);
    return it == m_kinds.end() ? PST_FOLDER_MAIL : it->second;
}

pst::PstTreeFolder* PstListingSink::FindTreeFolder(uint64_t nid) const {
    const auto it = m_byNid.find(nid);
    return it == m_byNid.end() ? nullptr : it->second;
}

void PstListingSink::AddRoot() {
    m_nSpecialCount = 0;
    std::fill(std::begin(m_special), std::end(m_special), true);
    PstScreenEvent e;
    e.kind = PstScreenEvent::Root;
    Post(std::move(e));
}

void PstListingSink::FolderAdded(const pst::PstFolderRecord& folder, const pst::PstFolderRecord* parent) {
    int image = PST_TREE_IMAGE_OTHER;
    const int type = folder.containerType;
    if (type >= pst_workers::kFirstSpecialType && type <= pst_workers::kLastSpecialType) {
        image = PST_TREE_IMAGE_CALENDAR + (type - pst_workers::kFirstSpecialType);
    } else if (m_nSpecialCount < kPstSpecialFolderLimit && folder.parentNid == kPstRootFolderNid) {
        for (int i = 0; i < 5; ++i) {
            if (m_special[i] && folder.name == pst_workers::kSpecialNames[i]) {
                image = PST_TREE_IMAGE_INBOX + i;
                m_special[i] = false;
                ++m_nSpecialCount;
                break;
            }
        }
    }
    auto record = std::make_unique<pst::PstTreeFolder>();
    record->nid = folder.nid;
    // At most 245 characters of the name.
    record->strName = QString::fromStdString(folder.name).left(245).toStdString();
    pst::PstTreeFolder* added = m_state.AppendPstFolder(std::move(record));
    if (!added) return;
    const int kind = type >= pst_workers::kFirstSpecialType && type <= pst_workers::kLastSpecialType ? type + 1
                                                                                                     : PST_FOLDER_MAIL;
    m_kinds[added] = kind;
    m_byNid.emplace(folder.nid, added);
    if (!m_state.m_pPstLostFoundFolder &&
        QString::fromStdString(added->strName).compare(StringText(IDS_LOST_AND_FOUND), Qt::CaseInsensitive) == 0)
        m_state.m_pPstLostFoundFolder = added;

    PstScreenEvent e;
    e.kind = PstScreenEvent::Folder;
    e.folder = added;
    e.parent = parent ? FindTreeFolder(parent->nid) : nullptr;
    e.image = image;
    e.kindOfFolder = kind;
    e.text = QString::fromStdString(added->strName);
    Post(std::move(e));
}

void PstListingSink::AddFolderLogRow(const std::string& name) {
    ++m_state.m_nPstLogRows;
    m_state.m_arrPstLog.push_back({LoadString(IDS_FOLDER), "", name, LoadString(IDS_RECOVERED)});
}

void PstListingSink::FolderChanged(const pst::PstFolderRecord* folder) {
    m_current = folder ? FindTreeFolder(folder->nid) : m_state.m_pPstLostFoundFolder;
    // A folder's log row comes before its first item.
    const pst::PstTreeFolder* logged = m_current;
    if (logged && m_logged.insert(logged).second) AddFolderLogRow(logged->strName);
    PstScreenEvent status;
    status.kind = PstScreenEvent::Status;
    status.text = PstFolderStatusText(true, folder ? std::optional<std::string>(folder->name) : std::nullopt);
    Post(std::move(status));
    PstScreenEvent step;
    step.kind = PstScreenEvent::Step;
    Post(std::move(step));
}

void PstListingSink::ClearList() {
    PstScreenEvent e;
    e.kind = PstScreenEvent::ClearList;
    Post(std::move(e));
}

pst::PstTreeFolder* PstListingSink::TargetFolder(bool lostFound) {
    pst::PstTreeFolder* folder = nullptr;
    if (lostFound) {
        folder = m_state.m_pPstLostFoundFolder;
        if (folder) m_kinds[folder] = PST_FOLDER_MAIL;
    } else {
        folder = m_current ? m_current : m_state.m_pPstLostFoundFolder;
    }
    m_state.m_pPstCurrentFolder = folder;
    return folder;
}

void PstListingSink::Counted(pst::PstTreeFolder* folder) {
    if (m_dirtySet.insert(folder).second) m_dirty.push_back(folder);
    MaybeFlush();
}

void PstListingSink::AddMailRow(const pst::PstMailRow& row) {
    PstScreenEvent live;
    live.kind = PstScreenEvent::LiveRow;
    live.from = QString::fromStdString(row.from.value_or(std::string()));
    live.to = QString::fromStdString(row.to.value_or(std::string()));
    live.subject = QString::fromStdString(row.subject.value_or(std::string()));
    live.date = QString::fromStdString(row.date.value_or(std::string()));
    live.attachments = row.attachments > 0;
    Post(std::move(live));

    if (!row.node) return;
    pst::PstTreeFolder* folder = TargetFolder(row.lostFound);
    // A mail filed into a folder of a special kind is kept as well: it is
    // one of the items a save writes, so the list shows it.
    if (!folder) return;
    if (!m_state.m_pPstInboxFolder && folder->strName == LoadString(IDS_INBOX) && FolderKind(folder) == PST_FOLDER_MAIL)
        m_state.m_pPstInboxFolder = folder;
    auto kept = std::make_unique<pst::PstListRow>();
    kept->strFrom = PstCutRowText(row.from.value_or(std::string()));
    kept->strTo = PstCutRowText(row.to.value_or(std::string()));
    kept->strSubject = PstCutRowText(row.subject.value_or(std::string()));
    kept->strDate = row.date.value_or(std::string());
    kept->ftTime = row.time;
    kept->nAttachments = row.attachments > 0 ? static_cast<uint32_t>(row.attachments) : 0;
    kept->pNode = row.node;
    folder->AppendRow(std::move(kept));
    ++folder->nItems;
    if (row.notRead) ++folder->nUnread;
    Counted(folder);
}

void PstListingSink::AddOtherItem(const pst::PstOtherRow& row) {
    m_state.m_nPstCategory = row.category;
    pst::PstTreeFolder* folder = TargetFolder(row.lostFound);
    if (!folder) return;
    auto kept = std::make_unique<pst::PstListRow>();
    if (FolderKind(folder) == PST_FOLDER_MAIL) {
        switch (row.category) {
        case pst::kPstCategoryAppointment: kept->strSubject = LoadString(IDS_CALENDAR); break;
        case pst::kPstCategoryContact:
        case pst::kPstCategoryDistList: kept->strSubject = LoadString(IDS_CONTACTS); break;
        case pst::kPstCategoryJournal: kept->strSubject = LoadString(IDS_JOURNAL); break;
        case pst::kPstCategoryNote: kept->strSubject = LoadString(IDS_NOTES); break;
        case pst::kPstCategoryTask: kept->strSubject = LoadString(IDS_TASKS); break;
        default: break;
        }
    } else {
        // In a folder of its own kind the row shows the item's text.
        kept->strSubject = PstCutRowText(row.text);
    }
    kept->strFrom = PstCutRowText(row.from.value_or(std::string()));
    kept->strDate = row.date.value_or(std::string());
    kept->ftTime = row.time;
    kept->pNode = row.node;
    folder->AppendRow(std::move(kept));
    ++folder->nItems;
    Counted(folder);
}

void PstListingSink::LogItem(int category, int attachments, const std::optional<std::string>& text,
                             bool unreadable) {
    ++m_nListed;
    m_state.m_nPstCategory = category;
    if (category > 0) {
        PstScreenEvent live;
        live.kind = PstScreenEvent::LiveRow;
        live.subject = QString::fromStdString(text.value_or(std::string()));
        Post(std::move(live));
    }
    ++m_state.m_nPstLogRows;
    m_state.m_arrPstLog.push_back({PstCategoryLogLabel(category),
                                   attachments == 0 ? std::string("--") : std::to_string(attachments),
                                   text.value_or(std::string()),
                                   LoadString(unreadable ? IDS_PST_LOG_UNREADABLE : IDS_RECOVERED)});
}

bool PstListingSink::StopRequested() {
    if (m_poll) m_poll();
    if (m_state.m_bPstCancel.load() == 0) m_gate.Pass();
    return m_state.m_bPstCancel.load() != 0;
}

// ---- the jobs -----------------------------------------------------------------------------

namespace {
namespace pst_workers {

template <class Layout>
bool RunListing(pst::PstIndex& index, pst::PstRecoveryState& state, PstListingSink& sink, std::string* error) {
    pst::CPstEngine<Layout> engine;
    if (!engine.BeginRun(index, state.m_strPstSource, error)) return false;
    engine.ListDeletedItems(sink);
    engine.EndRun();
    return true;
}

// The preview's side of the sink: hands the record on.
class PstPreviewSink final : public pst::PstSink {
public:
    explicit PstPreviewSink(const std::function<void(const pst::PstPreview&)>& ready) : m_ready(ready) {}
    void PreviewReady(const pst::PstPreview& preview) override {
        if (m_ready) m_ready(preview);
    }

private:
    const std::function<void(const pst::PstPreview&)>& m_ready;
};

template <class Layout>
bool RunPreview(pst::PstIndex& index, pst::PstRecoveryState& state, const pst::PstNode* node,
                const std::filesystem::path& work, const std::function<void(const pst::PstPreview&)>& ready) {
    pst::CPstEngine<Layout> engine;
    if (!engine.BeginRun(index, state.m_strPstSource)) return false;
    PstPreviewSink sink(ready);
    const bool shown = engine.PreviewItem(node, sink, work);
    engine.EndRun();
    return shown;
}

}  // namespace pst_workers
}  // namespace

bool RunPstListingJob(pst::PstRecoveryState& state, PstListingSink& sink, std::string* error) {
    state.m_bPstSaving = 0;
    bool opened = false;
    if (state.m_nPstKind == pst::PST_KIND_ANSI)
        opened = pst_workers::RunListing<pst::AnsiLayout>(state.m_indexAnsi, state, sink, error);
    else opened = pst_workers::RunListing<pst::UnicodeLayout>(state.m_indexUnicode, state, sink, error);
    sink.Flush();
    state.m_bPstBusy = 0;
    return opened;
}

std::vector<const pst::PstListRow*> CollectPstRows(const pst::PstListRow* first) {
    std::vector<const pst::PstListRow*> rows;
    for (const pst::PstListRow* r = first; r != nullptr; r = r->pNext.get()) rows.push_back(r);
    return rows;
}

bool RunPstPreviewJob(pst::PstRecoveryState& state, const pst::PstNode* node, const std::filesystem::path& workFolder,
                      const std::function<void(const pst::PstPreview&)>& ready) {
    if (!node) return false;
    if (state.m_nPstKind == pst::PST_KIND_ANSI)
        return pst_workers::RunPreview<pst::AnsiLayout>(state.m_indexAnsi, state, node, workFolder, ready);
    return pst_workers::RunPreview<pst::UnicodeLayout>(state.m_indexUnicode, state, node, workFolder, ready);
}

// ---- the save ------------------------------------------------------------------------------

PstSaveObserver::PstSaveObserver(PstPauseGate& gate, PstEventPoster post, std::function<void(bool)> poll)
    : m_gate(gate), m_post(std::move(post)), m_poll(std::move(poll)) {}

void PstSaveObserver::Send(PstScreenEvent e) {
    if (!m_post) return;
    PstEventBatch batch;
    batch.push_back(std::move(e));
    m_post(std::move(batch));
}

void PstSaveObserver::Poll(bool folder) {
    if (m_poll) m_poll(folder);
    m_gate.Pass();
}

void PstSaveObserver::ProgressStep() {
    PstScreenEvent e;
    e.kind = PstScreenEvent::Step;
    Send(std::move(e));
}

void PstSaveObserver::FolderStatus(const std::optional<std::u16string>& name) {
    PstScreenEvent e;
    e.kind = PstScreenEvent::Status;
    e.text = PstFolderStatusText(
        false, name ? std::optional<std::string>(QString::fromStdU16String(*name).toStdString()) : std::nullopt);
    Send(std::move(e));
    Poll(true);
}

void PstSaveObserver::Info(const std::string& text) {
    PstScreenEvent e;
    e.kind = PstScreenEvent::Message;
    e.picture = IDB_MSG_INFO;
    e.text = QString::fromStdString(text);
    Send(std::move(e));
}

void PstSaveObserver::Error(const std::string& text) {
    PstScreenEvent e;
    e.kind = PstScreenEvent::Message;
    e.picture = IDB_MSG_ERROR;
    e.text = QString::fromStdString(text);
    Send(std::move(e));
}

void PstSaveObserver::ItemNotSaved(const mapi::PstExportLogEntry& entry) { SendStatus(PstNotSavedLine(entry)); }

void PstSaveObserver::ItemPartlySaved(const mapi::PstExportLogEntry& entry) { SendStatus(PstPartlySavedLine(entry)); }

void PstSaveObserver::SendStatus(const std::string& text) {
    PstScreenEvent e;
    e.kind = PstScreenEvent::Status;
    e.text = QString::fromStdString(text);
    Send(std::move(e));
}

mapi::PstExportResult RunPstSaveJob(EmailSession& session, PstSaveObserver& observer) {
    pst::PstRecoveryState& app = session.pst;
    mapi::PstExportState state(app);
    mapi::PstExportOptions options;
    options.sourcePath = app.m_strPstSource;
    options.outputPst = session.m_strPstOutputPath;
    options.outputFolder = session.m_strPstOutputFolder;
    options.observer = &observer;
    options.sessionHook = [&observer](const mapi::Call&) { observer.Poll(false); };
    app.m_bPstSaving = 1;
    mapi::PstExportResult result;
    if (app.m_nPstKind == pst::PST_KIND_ANSI)
        result = mapi::SaveDeletedItems<pst::AnsiLayout>(app.m_indexAnsi, state, options);
    else result = mapi::SaveDeletedItems<pst::UnicodeLayout>(app.m_indexUnicode, state, options);
    app.m_bPstBusy = 0;
    return result;
}

void CopyPstLogToProgramLog(AppState& app, const std::vector<pst::LoginfoPST>& log) {
    for (const auto& [text, heading] : PstLogProgramLines(log)) app.AddLog(text, heading);
}

// ---- the thread ----------------------------------------------------------------------------

PstJobThread::~PstJobThread() { Join(); }

bool PstJobThread::Start(std::function<void()> job) {
    Join();
    m_bRunning = true;
    try {
        m_thread = std::thread([this, job = std::move(job)] {
            job();
            m_bRunning = false;
        });
    } catch (const std::system_error&) {
        m_bRunning = false;
        return false;
    }
    return true;
}

void PstJobThread::Join() {
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace morvane
