// The registry stand-in. See Registry.h.
//
// On disk (registry.ini): one section per key, named "k<n>" (n only orders
// the sections; key paths can be longer than an INI section name may be):
//   root=80000001              the root handle, hex
//   path=Identities\{...}      the path under the root, as first written
//   v<i>.name=Store Root       value i: its name ("" for the default value),
//   v<i>.type=expand_sz        its type (sz, expand_sz, dword)
//   v<i>.data=%HOME%\Mail      and its data (text, or a DWORD in decimal)
// Every text goes through the settings store's INI writer, which quotes and
// escapes what the reader would otherwise strip or cut (blanks at the ends,
// " ;", '#', control bytes, long lines), so any text round-trips.
#include "platform/Registry.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/Settings.h"
#include "platform/Text.h"

namespace morvane {

namespace {

constexpr const char* kRegistryFileName = "registry.ini";
constexpr const char* kRegSectionPrefix = "k";
constexpr const char* kRegRootEntry = "root";
constexpr const char* kRegPathEntry = "path";
constexpr const char* kRegTypeSz = "sz";
constexpr const char* kRegTypeExpandSz = "expand_sz";
constexpr const char* kRegTypeDword = "dword";
// Room of the two subkey-name reads of EnumSubKey, in UTF-16 units.
constexpr size_t kRegEnumFirstRoom = 500;
constexpr size_t kRegEnumSecondRoom = 1000;

// Guards only the pointer g_regDefaultStore; the keys inside a store are guarded by that store's
// m_mutex.
std::mutex g_regDefaultMutex;
std::shared_ptr<RegistryStore> g_regDefaultStore;
// The store that new CRegistry objects pick up; null leads them to Default(). It is not owned, so
// it must outlive the objects that took it.
RegistryStore* g_regWrapperStore = nullptr;

// The key's path split into its names; nullopt for an empty name inside
// the path ("a\\b"). Separators at the ends are ignored.
std::optional<std::vector<std::string>> RegSplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin < path.size() && path[begin] == '\\') ++begin;
    size_t end = path.size();
    while (end > begin && path[end - 1] == '\\') --end;
    // Empty text or bare separators give an empty list, which stands for the root itself and is
    // distinct from the nullopt of a malformed path.
    if (begin == end) return parts;
    std::string current;
    for (size_t i = begin; i < end; ++i) {
        if (path[i] != '\\') {
            current.push_back(path[i]);
            continue;
        }
        if (current.empty()) return std::nullopt;
        parts.push_back(std::move(current));
        // A moved-from string has unspecified contents, so it is cleared before the next name is
        // collected.
        current.clear();
    }
    // The last name has no separator behind it. It cannot be empty, because separators at the end
    // were cut off above.
    parts.push_back(std::move(current));
    return parts;
}

// Joins only the first count names, which lets Create build the path of each ancestor: A, B, C
// with count 2 gives A\B, and count 0 gives the root's empty path.
std::string RegJoin(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out.push_back('\\');
        out += parts[i];
    }
    return out;
}

// The one folding for key paths and value names. Lookups and stored map keys must both go through
// it, or an entry written in one spelling would not be found in another.
std::string RegFold(const std::string& text) { return UpperCaseName(text); }

const char* RegTypeName(uint32_t type) {
    switch (type) {
    case REG_EXPAND_SZ: return kRegTypeExpandSz;
    case REG_DWORD: return kRegTypeDword;
    // Any other type is written as sz and therefore comes back as REG_SZ after a reload.
    default: return kRegTypeSz;
    }
}

std::optional<uint32_t> RegTypeFromName(const std::string& name) {
    if (name == kRegTypeSz) return REG_SZ;
    if (name == kRegTypeExpandSz) return REG_EXPAND_SZ;
    if (name == kRegTypeDword) return REG_DWORD;
    return std::nullopt;
}

}  // namespace

uint32_t RegValue::DataSize() const {
    if (type == REG_DWORD) return 4;
    // Counts UTF-16 units plus the ending null, two bytes each: "Mail" gives (4 + 1) * 2 = 10, and
    // empty text gives 2.
    return static_cast<uint32_t>((Utf8ToUtf16(text).size() + 1) * 2);
}

// The keys, flat: (root, folded path) -> the key. Parents of a key always
// exist as keys of their own.
struct RegistryStore::Data {
    struct Value {
        std::string name;  // as first written
        RegValue value;
    };
    struct Key {
        std::string path;                     // as first written
        std::map<std::string, Value> values;  // folded name -> value
    };
    // The order puts paths of one root that share a beginning next to each other; Children and
    // DeleteTree rely on it to start at lower_bound and stop at the first path that differs.
    std::map<std::pair<HKEY, std::string>, Key> keys;

    const Key* Find(HKEY root, const std::vector<std::string>& parts) const {
        auto it = keys.find({root, RegFold(RegJoin(parts, parts.size()))});
        return it == keys.end() ? nullptr : &it->second;
    }
    Key* Find(HKEY root, const std::vector<std::string>& parts) {
        auto it = keys.find({root, RegFold(RegJoin(parts, parts.size()))});
        return it == keys.end() ? nullptr : &it->second;
    }
    Key& Create(HKEY root, const std::vector<std::string>& parts) {
        Key* key = nullptr;
        // Starts at 0 so that the root gets an entry too: for A\B the loop visits the empty path,
        // A and A\B. This keeps the rule that parents exist. try_emplace leaves a key that is
        // already there with its spelling and values.
        for (size_t n = 0; n <= parts.size(); ++n) {
            const std::string path = RegJoin(parts, n);
            auto [it, added] = keys.try_emplace({root, RegFold(path)});
            if (added) it->second.path = path;
            key = &it->second;
        }
        return *key;
    }
    // Direct subkeys' names, in name order (without regard to case).
    std::vector<std::string> Children(HKEY root, const std::vector<std::string>& parts) const {
        // The separator at the end keeps siblings out: MAILBOX does not start with MAIL\. For the
        // root the prefix is empty, and the walk covers all keys under that handle.
        const std::string prefix = parts.empty() ? std::string() : RegFold(RegJoin(parts, parts.size())) + "\\";
        std::vector<std::pair<std::string, std::string>> found;  // folded, as written
        for (auto it = keys.lower_bound({root, prefix}); it != keys.end() && it->first.first == root; ++it) {
            const std::string& folded = it->first.second;
            if (folded.compare(0, prefix.size(), prefix) != 0) break;
            if (folded.size() == prefix.size()) continue;  // the root itself
            // Another separator behind the prefix means a deeper level: below MAIL, the key MAIL\A
            // is taken and MAIL\A\B is passed over.
            if (folded.find('\\', prefix.size()) != std::string::npos) continue;
            const std::string& path = it->second.path;
            // Only the last name is taken from the path as written. The names before it may be
            // spelled differently from the parent's own entry.
            const size_t cut = path.rfind('\\');
            found.emplace_back(folded.substr(prefix.size()), cut == std::string::npos ? path : path.substr(cut + 1));
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> names;
        names.reserve(found.size());
        for (auto& f : found) names.push_back(std::move(f.second));
        return names;
    }
};

namespace {

Settings::IniData RegToIni(const RegistryStore::Data& data) {
    Settings::IniData ini;
    size_t n = 0;
    char number[32];
    for (const auto& [id, key] : data.keys) {
        // Nothing is lost by leaving it out, since KeyExists and SubKeys accept a root that has no
        // entry in keys.
        if (id.second.empty() && key.values.empty()) continue;  // a root: always there
        // Zeros in front make the names sort as text in number order: k000002 comes before
        // k000010, whereas k2 would come after k10.
        std::snprintf(number, sizeof number, "%06zu", n++);
        auto& section = ini[kRegSectionPrefix + std::string(number)];
        std::snprintf(number, sizeof number, "%08X", id.first);
        section[kRegRootEntry] = number;
        section[kRegPathEntry] = key.path;
        size_t i = 0;
        for (const auto& [folded, value] : key.values) {
            std::string v(1, 'v');  // "v<i>."
            // Numbers run from 0 without a gap, because RegFromIni stops at the first number it
            // does not find.
            v += std::to_string(i++);
            v += '.';
            section[v + "name"] = value.name;
            section[v + "type"] = RegTypeName(value.value.type);
            section[v + "data"] = value.value.type == REG_DWORD ? std::to_string(value.value.dword) : value.value.text;
        }
    }
    return ini;
}

RegistryStore::Data RegFromIni(const Settings::IniData& ini) {
    RegistryStore::Data data;
    for (const auto& [name, entries] : ini) {
        // rfind with position 0 tests only the start of the name. The number behind the prefix is
        // not read; root and path alone say which key a section describes.
        if (name.rfind(kRegSectionPrefix, 0) != 0) continue;
        auto root = entries.find(kRegRootEntry);
        auto path = entries.find(kRegPathEntry);
        if (root == entries.end() || path == entries.end()) continue;
        char* end = nullptr;
        const unsigned long rootValue = std::strtoul(root->second.c_str(), &end, 16);
        // Drops the section when root holds no hex number or has something behind it, as in
        // 8000000G.
        if (end == root->second.c_str() || *end) continue;
        const auto parts = RegSplitPath(path->second);
        if (!parts) continue;
        // Adds parents the file does not list. If two sections name the same key, their values are
        // merged, and for equal folded names the one read later stays.
        auto& key = data.Create(static_cast<HKEY>(rootValue), *parts);
        for (size_t i = 0;; ++i) {
            std::string v(1, 'v');
            v += std::to_string(i);
            v += '.';
            auto vn = entries.find(v + "name");
            auto vt = entries.find(v + "type");
            auto vd = entries.find(v + "data");
            // Each value needs all three entries, and the first incomplete one ends the list: with
            // v0 and v2 but no v1, v2 is not read.
            if (vn == entries.end() || vt == entries.end() || vd == entries.end()) break;
            const auto type = RegTypeFromName(vt->second);
            // An unknown type costs only this value; the loop goes on with the next number.
            if (!type) continue;
            RegistryStore::Data::Value value{vn->second, {}};
            value.value.type = *type;
            if (*type == REG_DWORD)
                value.value.dword = static_cast<uint32_t>(std::strtoul(vd->second.c_str(), nullptr, 10));
            else value.value.text = vd->second;
            key.values[RegFold(vn->second)] = std::move(value);
        }
    }
    return data;
}

}  // namespace

// m_data points to an empty set before Reload runs. Reload's result is not passed on here, so a
// caller learns of a read error from LastError.
RegistryStore::RegistryStore(std::filesystem::path file) : m_file(std::move(file)), m_data(std::make_shared<Data>()) {
    Reload();
}

RegistryStore& RegistryStore::Default() {
    std::lock_guard lock(g_regDefaultMutex);
    // Created at the first request, under the lock, so that two threads cannot build two stores
    // over the same file.
    if (!g_regDefaultStore)
        g_regDefaultStore = std::make_shared<RegistryStore>(Settings::DefaultConfigRoot() / kRegistryFileName);
    return *g_regDefaultStore;
}

void RegistryStore::SetDefault(std::shared_ptr<RegistryStore> store) {
    std::lock_guard lock(g_regDefaultMutex);
    // A reference obtained from Default() earlier stays valid only while someone still owns the
    // former store. After a null store, the next Default() builds a new one from the file.
    g_regDefaultStore = std::move(store);
}

std::string RegistryStore::RootName(HKEY root) {
    switch (root) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS: return "HKEY_USERS";
    case HKEY_PERFORMANCE_DATA: return "HKEY_PERFORMANCE_DATA";
    case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    case HKEY_DYN_DATA: return "HKEY_DYN_DATA";
    // An unknown handle yields this text, not a failure. Open can put it into m_strPath, since
    // KeyExists accepts any root with an empty path.
    default: return "CRegistry needs an update!";
    }
}

bool RegistryStore::Reload() {
    std::lock_guard lock(m_mutex);
    m_lastError.clear();
    std::error_code ec;
    // No file means no keys and counts as success.
    if (!std::filesystem::exists(m_file, ec)) {
        m_data = std::make_shared<Data>();
        return true;
    }
    std::string error;
    auto ini = Settings::ReadIniFile(m_file, &error);
    m_lastError = error;
    // When nothing could be read, the store becomes empty and the keys held before are gone. When
    // the reader returns data together with an error text, the data is kept but the result is
    // still false.
    m_data = std::make_shared<Data>(ini ? RegFromIni(*ini) : Data{});
    return static_cast<bool>(ini) && error.empty();
}

std::string RegistryStore::LastError() const {
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

bool RegistryStore::KeyExists(HKEY root, const std::string& path) const {
    const auto parts = RegSplitPath(path);
    if (!parts) return false;
    if (parts->empty()) return true;
    std::lock_guard lock(m_mutex);
    return m_data->Find(root, *parts) != nullptr;
}

// Applies change to a copy of the keys, writes the copy and keeps it only
// when the file was written.
template <class Change>
static bool RegCommit(const std::filesystem::path& file, std::shared_ptr<RegistryStore::Data>& data,
                      std::string& lastError, Change change) {
    // The caller must hold the store's m_mutex, since data and lastError are its members. Working
    // on a full copy means that a refused change or a failed write leaves the keys in memory as
    // they were. Each commit copies all keys and writes the whole file.
    auto next = std::make_shared<RegistryStore::Data>(*data);
    if (!change(*next)) return false;
    std::string error;
    if (!Settings::WriteIniFile(file, RegToIni(*next), &error)) {
        lastError = error;
        return false;
    }
    data = std::move(next);
    return true;
}

bool RegistryStore::CreateKey(HKEY root, const std::string& path) {
    const auto parts = RegSplitPath(path);
    if (!parts) return false;
    if (parts->empty()) return true;
    std::lock_guard lock(m_mutex);
    // A key that exists is a success without a commit, so the file is not written again.
    if (m_data->Find(root, *parts)) return true;
    return RegCommit(m_file, m_data, m_lastError, [&](Data& d) {
        d.Create(root, *parts);
        return true;
    });
}

bool RegistryStore::SetValue(HKEY root, const std::string& path, const std::string& name, const RegValue& value) {
    const auto parts = RegSplitPath(path);
    if (!parts) return false;
    std::lock_guard lock(m_mutex);
    return RegCommit(m_file, m_data, m_lastError, [&](Data& d) {
        // Creates the key and its parents when they are lacking, so CreateKey need not be called
        // first.
        Data::Key& key = d.Create(root, *parts);
        auto [it, added] = key.values.try_emplace(RegFold(name));
        // The name keeps its first spelling while type and data are replaced: writing STORE ROOT
        // over Store Root changes the value but not its name.
        if (added) it->second.name = name;
        it->second.value = value;
        return true;
    });
}

std::optional<RegValue> RegistryStore::QueryValue(HKEY root, const std::string& path, const std::string& name) const {
    const auto parts = RegSplitPath(path);
    if (!parts) return std::nullopt;
    std::lock_guard lock(m_mutex);
    const Data::Key* key = m_data->Find(root, *parts);
    if (!key) return std::nullopt;
    auto it = key->values.find(RegFold(name));
    if (it == key->values.end()) return std::nullopt;
    // Returned as a copy, so the result does not depend on the store once the lock is released.
    return it->second.value;
}

bool RegistryStore::DeleteValue(HKEY root, const std::string& path, const std::string& name) {
    const auto parts = RegSplitPath(path);
    if (!parts) return false;
    std::lock_guard lock(m_mutex);
    const Data::Key* key = m_data->Find(root, *parts);
    if (!key || !key->values.count(RegFold(name))) return false;
    return RegCommit(m_file, m_data, m_lastError, [&](Data& d) {
        // Find cannot return null here: the key was found above, and the lock has been held since
        // the copy's source was checked.
        d.Find(root, *parts)->values.erase(RegFold(name));
        return true;
    });
}

bool RegistryStore::DeleteTree(HKEY root, const std::string& path) {
    const auto parts = RegSplitPath(path);
    if (!parts || parts->empty()) return false;  // a root cannot be deleted
    std::lock_guard lock(m_mutex);
    if (!m_data->Find(root, *parts)) return false;
    const std::string folded = RegFold(RegJoin(*parts, parts->size()));
    return RegCommit(m_file, m_data, m_lastError, [&](Data& d) {
        // The walk starts at the key itself, which sorts before every longer path that begins with
        // it.
        auto it = d.keys.lower_bound({root, folded});
        while (it != d.keys.end() && it->first.first == root) {
            const std::string& p = it->first.second;
            if (p.compare(0, folded.size(), folded) != 0) break;
            // Such siblings sort between the key and its subkeys, because capital letters come
            // before the backslash: MAIL, MAILBOX, MAIL\A. Stopping at MAILBOX would leave MAIL\A
            // behind without its parent.
            if (p.size() > folded.size() && p[folded.size()] != '\\') {
                ++it;  // a sibling whose name starts with this one's
                continue;
            }
            it = d.keys.erase(it);
        }
        return true;
    });
}

std::optional<std::string> RegistryStore::SubKeyName(HKEY root, const std::string& path, size_t index) const {
    // The list is built anew for each call, so index refers to the present order; a subkey added
    // or deleted between two calls can shift the ones after it. SubKeys takes the lock itself.
    std::vector<std::string> names = SubKeys(root, path);
    if (index >= names.size()) return std::nullopt;
    return std::move(names[index]);
}

std::vector<std::string> RegistryStore::SubKeys(HKEY root, const std::string& path) const {
    const auto parts = RegSplitPath(path);
    if (!parts) return {};
    std::lock_guard lock(m_mutex);
    // A malformed path, a missing key and a key without subkeys all give an empty list; KeyExists
    // tells them apart.
    if (!parts->empty() && !m_data->Find(root, *parts)) return {};
    return m_data->Children(root, *parts);
}

// ---- CRegistry --------------------------------------------------------------

CRegistry::CRegistry() : m_pStore(g_regWrapperStore) { Open(HKEY_CLASSES_ROOT, ""); }

// The store is picked at construction, so a later UseStore reaches only objects made after it. If
// Open fails, the object exists but is closed, and its reads and writes return false.
CRegistry::CRegistry(HKEY root, const std::string& path) : m_pStore(g_regWrapperStore) { Open(root, path); }

CRegistry::~CRegistry() { Close(); }

void CRegistry::UseStore(RegistryStore* store) { g_regWrapperStore = store; }

// Without a store of its own the object asks Default() at each call, so SetDefault also takes
// effect for objects that are already open.
RegistryStore& CRegistry::Store() const { return m_pStore ? *m_pStore : RegistryStore::Default(); }

// Only forgets the position. There is nothing to flush, because the store writes its file with
// each change.
void CRegistry::Close() {
    m_bOpen = false;
    m_hRoot = 0;
    m_strKey.clear();
    m_strPath.clear();
    m_nSubKeyIndex = 0;
}

bool CRegistry::Open(HKEY root, const std::string& path) {
    // Closing first means that a failed Open leaves the object closed, not still on its former
    // key.
    Close();
    if (!Store().KeyExists(root, path)) return false;
    m_bOpen = true;
    m_hRoot = root;
    // Only the root and path are remembered, not the key itself. If the key is deleted later,
    // reads fail, while WriteString creates it again through SetValue.
    m_strKey = path;
    // The root alone is named without a separator.
    m_strPath = path.empty() ? RegistryStore::RootName(root) : RegistryStore::RootName(root) + "\\" + path;
    return true;
}

bool CRegistry::WriteString(const std::string& name, const std::string& text) {
    if (!m_bOpen) return false;
    RegValue value;
    value.type = REG_SZ;
    value.text = text;
    return Store().SetValue(m_hRoot, m_strKey, name, value);
}

bool CRegistry::ReadString(const std::string& name, std::string& text) {
    if (!m_bOpen) return false;
    const std::optional<RegValue> value = Store().QueryValue(m_hRoot, m_strKey, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return false;
    // Text ends at the first null character, as a C string would; without one, find returns npos
    // and substr takes everything. The caller's text is assigned only on success.
    std::string read = value->text.substr(0, value->text.find('\0'));
    if (value->type == REG_EXPAND_SZ) read = ExpandEnvironmentText(read);
    text = std::move(read);
    return true;
}

bool CRegistry::EnumSubKey(std::string& name) {
    std::optional<std::string> read;
    // m_nSubKeyIndex carries the position from call to call. A false return sets it back to 0, so
    // the next call begins again with the first subkey.
    if (m_bOpen) read = Store().SubKeyName(m_hRoot, m_strKey, static_cast<size_t>(m_nSubKeyIndex));
    // The first read has room for 500 characters; a longer name is read
    // again with room for 1000, and a name that does not fit then fails.
    if (read) {
        const size_t units = Utf8ToUtf16(*read).size();
        static_assert(kRegEnumFirstRoom < kRegEnumSecondRoom);
        // units leaves out the ending null, which needs a place too: a name of 999 units fits, one
        // of 1000 does not.
        if (units >= kRegEnumSecondRoom) read.reset();
    }
    ++m_nSubKeyIndex;
    if (!read) {
        m_nSubKeyIndex = 0;
        return false;
    }
    name = read->substr(0, read->find('\0'));
    return true;
}

std::string ExpandEnvironmentText(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('%', i);
        if (open == std::string::npos) break;
        const size_t close = text.find('%', open + 1);
        // A '%' without a partner ends the loop, and the append after it copies the rest
        // unchanged.
        if (close == std::string::npos) break;
        out.append(text, i, open - i);
        const std::string name = text.substr(open + 1, close - open - 1);
        // Two signs in a row enclose an empty name and stay as they are: "%%" remains "%%". A
        // variable that is set but empty is replaced by nothing.
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            // The inserted value is not scanned again, so a '%' inside it stays literal.
            out += value;
            i = close + 1;
        } else {
            // Left as written; the closing '%' may open the next reference.
            out += '%';
            out += name;
            // With HOME set to /h and no variable named " of ", "50% of %HOME%" first copies "50%
            // of " and resumes at the second '%', which then opens %HOME%. The result is "50% of
            // /h".
            i = close;
        }
    }
    out.append(text, i, std::string::npos);
    return out;
}

}  // namespace morvane
