#include "gui/email/OeWorker.h"

#include <QUuid>

#include <utility>

#include "gui/email/OutlookExpressScreen.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {
namespace oe_worker {

std::mutex g_configMutex;
CProgressThread::StoreMaker g_storeMaker;
int g_holdAtRow = -1;

// The store factory of a save under the given identities.
dbx::DbxStoreFactory StoreFactory(const OeIdentityState& identity) {
    dbx::DbxStoreIdentity ids{identity.tempIdentityId, identity.userIdentityId};
    CProgressThread::StoreMaker maker;
    {
        std::lock_guard<std::mutex> lock(g_configMutex);
        maker = g_storeMaker;
    }
    if (!maker) return dbx::DbxFileStoreFactory(ids);
    return [maker, ids]() { return maker(ids); };
}

int HoldAtRow() {
    std::lock_guard<std::mutex> lock(g_configMutex);
    return g_holdAtRow;
}

std::string IdentityKey(const std::string& id) { return std::string(kOeIdentitiesKey) + "\\" + id; }

}  // namespace oe_worker
}  // namespace

// ---- identities ---------------------------------------------------------------

std::string MakeTempIdentityId() { return QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toStdString(); }

long WriteRegistryString(HKEY parent, const std::string& subKey, const std::string& name, const std::string* text) {
    if (!text) return kOeErrorInvalidData;
    RegValue value;
    value.type = REG_SZ;
    value.text = *text;
    return RegistryStore::Default().SetValue(parent, subKey, name, value) ? 0 : 1;
}

void PrepareTempIdentity(OeIdentityState& state, const std::string& storeRoot) {
    state.noTempIdentity = false;
    state.tempIdentityId = MakeTempIdentityId();
    RegistryStore& store = RegistryStore::Default();
    if (!store.KeyExists(HKEY_CURRENT_USER, kOeIdentitiesKey)) return;
    if (auto v = store.QueryValue(HKEY_CURRENT_USER, kOeIdentitiesKey, "Default User ID"); v && v->type == REG_SZ) {
        // The id as the registry gives it: the text up to its first NUL.
        state.userIdentityId = v->text.substr(0, v->text.find('\0'));
    }
    WriteRegistryString(HKEY_CURRENT_USER, kOeIdentitiesKey, "Last User ID", &state.tempIdentityId);
    const std::string key = oe_worker::IdentityKey(state.tempIdentityId);
    const std::string userName = kOeTempIdentityName;
    WriteRegistryString(HKEY_CURRENT_USER, key, "User ID", &state.tempIdentityId);
    WriteRegistryString(HKEY_CURRENT_USER, key, "Username", &userName);
    // The store of the identity is the output folder itself; no folder of
    // the identity is derived or deleted here (the store keeps its folders
    // as files inside the output folder).
    WriteRegistryString(HKEY_CURRENT_USER, key + kOeIdentityStoreSubKey, "Store Root", &storeRoot);
}

void RestoreIdentity(const OeIdentityState& state) {
    if (state.noTempIdentity) return;
    RegistryStore& store = RegistryStore::Default();
    if (!store.KeyExists(HKEY_CURRENT_USER, kOeIdentitiesKey)) return;
    WriteRegistryString(HKEY_CURRENT_USER, kOeIdentitiesKey, "Last User ID", &state.userIdentityId);
    if (!state.tempIdentityId.empty())
        store.DeleteTree(HKEY_CURRENT_USER, oe_worker::IdentityKey(state.tempIdentityId));
}

// ---- results ----------------------------------------------------------------------

int OeSaveResult::Saved() const {
    int n = 0;
    for (const OeSaveFileResult& f : files) n += f.saved;
    return n;
}

int OeSaveResult::NotSaved() const {
    int n = 0;
    for (const OeSaveFileResult& f : files) n += f.failed;
    return n;
}

int OeSaveResult::PartlySaved() const {
    int n = 0;
    for (const OeSaveFileResult& f : files) n += f.partly;
    return n;
}

bool OeSaveResult::AnyFailure() const {
    for (const OeSaveFileResult& f : files) {
        if (f.failed > 0) return true;
        if (!f.completed && !stopped) return true;
    }
    return false;
}

// ---- the engine's sink on the worker ---------------------------------------------

// Everything the engine reports is posted to the screen; the stop poll is
// where the pause gate holds the worker (a message boundary, no lock held).
class CProgressThread::Sink : public dbx::DbxSink {
public:
    explicit Sink(CProgressThread& worker) : m_worker(worker) {}

    bool StopRequested() override {
        m_worker.Gate();
        return m_worker.Stopped();
    }
    void Status(const std::string* text) override {
        std::optional<std::string> copy;
        if (text) copy = *text;
        Post([copy](COutlookExpressDlg& s) { s.OnStatus(copy); });
    }
    void Progress() override {
        ++progress;
        Post([](COutlookExpressDlg& s) { s.OnProgressStep(); });
    }
    void AddRow(const dbx::DbxMailEntry& entry) override {
        Post([entry](COutlookExpressDlg& s) { s.OnAddRow(entry); });
        if (++m_rows == m_holdAt) m_worker.Hold();
    }
    void LogMail(const std::string* subject) override {
        std::optional<std::string> copy;
        if (subject) copy = *subject;
        Post([copy](COutlookExpressDlg& s) { s.OnLogMail(copy); });
    }
    void Error(const std::string& text) override {
        errors.push_back(text);
        Post([text](COutlookExpressDlg& s) { s.OnWorkerError(text); });
    }
    void PartlySaved(int index, const std::string& why) override {
        // A message is named by its place among those the scan found in the file (from 1).
        partly.push_back(LoadString(IDS_OE_PARTLY_SAVED_MESSAGE) + std::to_string(index + 1) + ": " + why);
    }

    void Post(std::function<void(COutlookExpressDlg&)> fn) { m_worker.m_screen.PostFromWorker(std::move(fn)); }

    int progress = 0;
    std::vector<std::string> errors;
    std::vector<std::string> partly;

private:
    CProgressThread& m_worker;
    int m_holdAt = oe_worker::HoldAtRow();
    int m_rows = 0;
};

// ---- the thread ----------------------------------------------------------------------

CProgressThread::CProgressThread(COutlookExpressDlg& screen) : m_screen(screen) {}

CProgressThread::~CProgressThread() { Join(); }

void CProgressThread::SetStoreMaker(StoreMaker maker) {
    std::lock_guard<std::mutex> lock(oe_worker::g_configMutex);
    oe_worker::g_storeMaker = std::move(maker);
}

void CProgressThread::SetHoldAtRow(int n) {
    std::lock_guard<std::mutex> lock(oe_worker::g_configMutex);
    oe_worker::g_holdAtRow = n;
}

void CProgressThread::StartScan(std::vector<dbx::DbxData> files) {
    m_thread = std::thread([this, files = std::move(files)]() mutable { RunScan(std::move(files)); });
}

void CProgressThread::StartSave(std::vector<OeSaveFile> files, std::string outputFolder, bool toStore) {
    m_thread = std::thread([this, files = std::move(files), outputFolder = std::move(outputFolder), toStore]() mutable {
        RunSave(std::move(files), std::move(outputFolder), toStore);
    });
}

void CProgressThread::Hold() {
    std::lock_guard<std::mutex> lock(m_gateMutex);
    m_bHoldRequested = true;
    m_bHoldPending = true;
}

void CProgressThread::Release() {
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_bHoldRequested = false;
        m_bHoldPending = false;
    }
    m_gateCv.notify_all();
}

void CProgressThread::Join() {
    Release();
    if (m_thread.joinable()) m_thread.join();
}

void CProgressThread::Gate() {
    if (!m_bHoldPending.load()) return;
    std::unique_lock<std::mutex> lock(m_gateMutex);
    if (!m_bHoldRequested) return;
    m_bHeld = true;
    m_gateCv.wait(lock, [this] { return !m_bHoldRequested; });
    m_bHeld = false;
}

bool CProgressThread::Stopped() const { return m_screen.m_bStop.load() != 0; }

void CProgressThread::RunScan(std::vector<dbx::DbxData> files) {
    Sink sink(*this);
    dbx::CDbxEngine engine(sink);
    for (size_t k = 0; k < files.size(); ++k) {
        Gate();
        if (Stopped()) break;
        dbx::DbxData& data = files[k];
        const int index = static_cast<int>(k);
        const std::string path = data.m_strFilePath;
        sink.Post([path, index](COutlookExpressDlg& s) {
            s.OnClearList();
            s.m_strDbxCurrentPath = path;
            s.m_tree->setCurrentItem(s.m_tree->topLevelItem(index));
            s.BeginFileLog(path);
        });
        engine.ScanFile(data);
        if (Stopped()) break;
        if (!engine.MissingMessages().empty()) {
            sink.Post([missing = engine.MissingMessages()](COutlookExpressDlg& s) { s.AddMissingLogRows(missing); });
        }
        if (data.m_pFoundBlocks.empty()) {
            sink.Post([](COutlookExpressDlg& s) {
                s.AddNoDataLogRow();
                ++s.m_nLogRows;
            });
        } else {
            const int count = static_cast<int>(data.m_vecEntries.size());
            sink.Post([index, count](COutlookExpressDlg& s) { s.SetFileCount(index, count); });
        }
        const std::string end = NowLongDateTime();
        sink.Post([end](COutlookExpressDlg& s) {
            s.AddLogRows(std::string(), std::string(), end, 0);
            ++s.m_nLogRows;
        });
    }
    const bool stopped = Stopped();
    if (stopped) {
        const std::string when = NowLongDateTime();
        sink.Post([when](COutlookExpressDlg& s) {
            s.AddAbortedLogRows(when);
            ++s.m_nLogRows;
        });
    }
    sink.Post([files = std::move(files), stopped](COutlookExpressDlg& s) mutable {
        s.OnScanFinished(std::move(files), stopped);
    });
}

void CProgressThread::RunSave(std::vector<OeSaveFile> files, std::string outputFolder, bool toStore) {
    Sink sink(*this);
    dbx::CDbxEngine engine(sink);
    OeSaveResult result;
    result.toStore = toStore;
    result.outputFolder = outputFolder;
    if (toStore) PrepareTempIdentity(result.identity, outputFolder);
    for (OeSaveFile& file : files) {
        Gate();
        if (Stopped()) break;
        engine.SetToStore(toStore, toStore ? oe_worker::StoreFactory(result.identity) : dbx::DbxStoreFactory());
        const std::string path = file.data.m_strFilePath;
        sink.Post([path](COutlookExpressDlg& s) { s.m_strDbxCurrentPath = path; });
        OeSaveFileResult r;
        r.index = file.index;
        const bool ok = engine.SaveMessages(dbx::DbxRun::Save, file.data, outputFolder);
        r.saved = engine.SavedCount();
        r.failed = engine.NotSavedCount();
        r.partly = engine.PartlySavedCount();
        r.completed = ok && !Stopped();
        result.files.push_back(r);
    }
    result.stopped = Stopped();
    result.errors = std::move(sink.errors);
    result.partly = std::move(sink.partly);
    RestoreIdentity(result.identity);
    sink.Post([result = std::move(result)](COutlookExpressDlg& s) mutable { s.OnSaveFinished(std::move(result)); });
}

}  // namespace morvane
