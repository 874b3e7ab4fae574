#include "dbx/DbxStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/ByteReader.h"
#include "platform/CivilDate.h"
#include "platform/Registry.h"

namespace morvane::dbx {

namespace {
namespace dbx_store {

constexpr uint8_t kFileSignature[] = {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F, 0x66, 0xE3,
                                      0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0, 0x4F, 0xA3, 0x09, 0xD4};
// Header words (byte offsets).
constexpr size_t kVersionA = 0x14;
constexpr size_t kVersionB = 0x18;
constexpr uint32_t kVersion = 5;
constexpr size_t kInfoLength = 0x1C;  // length of the folder info after the header
constexpr size_t kLastIndex = 0x5C;   // index of the last message
constexpr size_t kOne = 0x64;
constexpr size_t kUsedSize = 0x7C;  // bytes of the file in use
constexpr size_t kCount = 0xC4;     // messages in the index
constexpr size_t kRoot = 0xE4;      // root node of the index
// The header proper and the folder info that follows it.
constexpr uint32_t kHeaderSize = 0x24BC;
constexpr uint32_t kFolderInfoSize = 0x618;
constexpr size_t kInfoSource = 0x04;  // 3: a local folder
constexpr size_t kInfoName = 0x105;   // the folder's name, zero-terminated
constexpr size_t kInfoNameMax = 0x10A;
// Index nodes: a 0x18-byte head (marker, unused, left child, parent, node id,
// entry count, unused, values under the left child), then entries of three
// words (value, child, values under the child).
constexpr uint32_t kNodeSize = 0x27C;
constexpr uint32_t kNodeHead = 0x18;
constexpr uint32_t kNodeEntry = 12;
// Message-info records: marker, body length, record length (unused: 0),
// field count, change count; then the field index (one word per field: the
// field id with bit 7 for a value kept in the word, and a 24-bit value or
// data offset) and the data.
constexpr uint32_t kRecordHead = 12;
constexpr uint8_t kFieldDirect = 0x80;
constexpr uint32_t kDirectMax = 0xFFFFFF;
enum FieldId : uint8_t {
    kFieldIndex = 0x00,
    kFieldFlags = 0x01,
    kFieldSent = 0x02,
    kFieldMessage = 0x04,
    kFieldBaseSubject = 0x05,
    kFieldMessageId = 0x07,
    kFieldSubject = 0x08,
    kFieldSenderName = 0x0D,
    kFieldSenderAddress = 0x0E,
    kFieldPriority = 0x10,
    kFieldLength = 0x11,
    kFieldReceived = 0x12,
    kFieldReceiverName = 0x13,
    kFieldReceiverAddress = 0x14,
};
constexpr uint32_t kFlagDownloaded = 0x01;
constexpr uint32_t kFlagRead = 0x80;
constexpr uint32_t kFlagAttachment = 0x4000;
constexpr uint32_t kNormalPriority = 3;
constexpr size_t kTextMax = 255;  // bytes of a header value kept in the index
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

bool NameIsPlain(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

char LowerCase(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (LowerCase(text[i]) != LowerCase(prefix[i])) return false;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The header values the index keeps, from the message's header lines (up to
// the first empty line); a value is the rest of its first line, at most
// kTextMax bytes.
struct Headers {
    std::optional<std::string> subject, messageId, from, to, date;
    bool attachment = false;
};

Headers ReadHeaders(std::string_view text) {
    const size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    Headers h;
    h.attachment = text.find("Content-Disposition: attachment;") != std::string_view::npos;
    const std::pair<std::string_view, std::optional<std::string>*> wanted[] = {
        {"subject:", &h.subject}, {"message-id:", &h.messageId}, {"from:", &h.from}, {"to:", &h.to}, {"date:", &h.date},
    };
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the end of the header lines
        for (const auto& [name, slot] : wanted) {
            if (*slot || !StartsNoCase(line, name)) continue;
            std::string_view value = Trim(line.substr(name.size()));
            if (!value.empty()) *slot = std::string(value.substr(0, kTextMax));
        }
        at = end + 1;
    }
    return h;
}

// "Name <address>" as name and address; a bare address is both.
std::pair<std::string, std::string> SplitAddress(std::string_view value) {
    const size_t open = value.find('<');
    const size_t close = open == std::string_view::npos ? open : value.find('>', open);
    if (close == std::string_view::npos) {
        const std::string bare(Trim(value));
        return {bare, bare};
    }
    std::string address(Trim(value.substr(open + 1, close - open - 1)));
    std::string_view name = Trim(value.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.empty()) return {address, address};
    return {std::string(name), address};
}

// The subject without its leading reply and forward marks.
std::string BaseSubject(std::string_view subject) {
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view mark : {"re:", "fw:", "fwd:"}) {
            if (StartsNoCase(subject, mark)) {
                subject = Trim(subject.substr(mark.size()));
                cut = true;
            }
        }
    }
    return std::string(subject);
}

}  // namespace dbx_store
}  // namespace

std::optional<uint64_t> DbxStoreFileTime(std::string_view date) {
    const auto when = ParseMailDateText(date);
    if (!when) return std::nullopt;
    const int64_t unixSeconds = when->clockSeconds - when->zoneSeconds.value_or(0);
    constexpr int64_t kFileTimeToUnix = 11644473600;
    if (unixSeconds < -kFileTimeToUnix) return std::nullopt;
    return static_cast<uint64_t>(unixSeconds + kFileTimeToUnix) * 10000000ull;
}

namespace {
namespace dbx_store {

// The fields of one message-info record, in field order.
class MessageRecord {
public:
    void Direct(uint8_t id, uint32_t value) { m_fields.push_back({id, true, value, {}}); }
    void Data(uint8_t id, std::string bytes) { m_fields.push_back({id, false, 0, std::move(bytes)}); }
    void Word(uint8_t id, uint32_t value) {
        std::vector<uint8_t> b;
        bytes::AppendLe32(b, value);
        Data(id, std::string(b.begin(), b.end()));
    }
    void Time(uint8_t id, uint64_t value) {
        std::vector<uint8_t> b;
        bytes::AppendLe64(b, value);
        Data(id, std::string(b.begin(), b.end()));
    }
    void Text(uint8_t id, const std::optional<std::string>& text) {
        if (text && !text->empty()) Data(id, *text + '\0');
    }

    // The field index and the data, padded to whole words; never 0x200 or
    // 0x1FC bytes long, so that no record head reads as a block head.
    std::vector<uint8_t> Body(uint8_t& count) {
        std::stable_sort(m_fields.begin(), m_fields.end(), [](const Field& a, const Field& b) { return a.id < b.id; });
        count = static_cast<uint8_t>(m_fields.size());
        std::vector<uint8_t> body(m_fields.size() * 4, 0);
        std::string data;
        for (size_t i = 0; i < m_fields.size(); ++i) {
            const Field& f = m_fields[i];
            const uint32_t value = f.direct ? f.value : static_cast<uint32_t>(data.size());
            bytes::PutLe32(body, i * 4, (value << 8) | f.id | (f.direct ? kFieldDirect : uint32_t{0}));
            data += f.bytes;
        }
        body.insert(body.end(), data.begin(), data.end());
        body.resize((body.size() + 3) & ~size_t{3}, 0);
        if (body.size() == kDbxLiveSize || body.size() == kDbxFreeSize) body.resize(body.size() + 4, 0);
        return body;
    }

private:
    struct Field {
        uint8_t id;
        bool direct;
        uint32_t value;
        std::string bytes;
    };
    std::vector<Field> m_fields;
};

uint64_t Capacity(int levels) {
    uint64_t c = DbxFileStore::kNodeEntries;
    for (int i = 1; i < levels; ++i) c = DbxFileStore::kNodeEntries + (DbxFileStore::kNodeEntries + 1) * c;
    return c;
}

// How a node over n values (n > one node's entries) shares them: `entries`
// values in the node itself, the rest over entries + 1 children, the first
// `extra` of which take one more than `base`.
struct Split {
    uint64_t entries, base, extra;
};

Split SplitValues(uint64_t n) {
    int levels = 2;
    while (Capacity(levels) < n) ++levels;
    const uint64_t childCap = Capacity(levels - 1);
    // The fewest entries whose children can take the rest:
    // ceil((n - childCap) / (childCap + 1)), which is n / (childCap + 1).
    uint64_t entries = n / (childCap + 1);
    entries = std::clamp<uint64_t>(entries, 1, DbxFileStore::kNodeEntries);
    const uint64_t rest = n - entries;
    return {entries, rest / (entries + 1), rest % (entries + 1)};
}

// Writes the index nodes over `values` into `out` (its first byte at file
// offset `base`), the nodes of a subtree after their parent.
class IndexWriter {
public:
    IndexWriter(std::vector<uint8_t>& out, uint32_t base, const std::vector<uint32_t>& values)
        : m_out(out), m_base(base), m_values(values) {}

    uint32_t Build(size_t from, size_t n, uint32_t parent, uint8_t id) {
        if (n == 0) return 0;
        const size_t at = m_out.size();
        m_out.resize(at + kNodeSize, 0);
        const auto self = static_cast<uint32_t>(m_base + at);
        Put(at, self);
        Put(at + 12, parent);
        m_out[at + 16] = id;
        if (n <= DbxFileStore::kNodeEntries) {
            m_out[at + 17] = static_cast<uint8_t>(n);
            for (size_t i = 0; i < n; ++i) Put(at + kNodeHead + i * kNodeEntry, m_values[from + i]);
            return self;
        }
        const Split split = SplitValues(n);
        m_out[at + 17] = static_cast<uint8_t>(split.entries);
        auto childSize = [&split](uint64_t k) { return static_cast<size_t>(split.base + (k < split.extra ? 1 : 0)); };
        size_t next = from;
        const size_t left = childSize(0);
        Put(at + 8, Build(next, left, self, 0));
        Put(at + 20, static_cast<uint32_t>(left));
        next += left;
        for (uint64_t e = 0; e < split.entries; ++e) {
            const size_t entry = at + kNodeHead + static_cast<size_t>(e) * kNodeEntry;
            Put(entry, m_values[next++]);
            const size_t size = childSize(e + 1);
            Put(entry + 4, Build(next, size, self, static_cast<uint8_t>(e)));
            Put(entry + 8, static_cast<uint32_t>(size));
            next += size;
        }
        return self;
    }

private:
    // Offsets into m_out, never references: Build grows it.
    void Put(size_t at, uint32_t v) { bytes::PutLe32(m_out, at, v); }

    std::vector<uint8_t>& m_out;
    uint32_t m_base;
    const std::vector<uint32_t>& m_values;
};

}  // namespace dbx_store
}  // namespace

std::string DbxIdentityMailKey(const std::string& identityId) {
    return std::string(kDbxIdentitiesKey) + "\\" + identityId + "\\Software\\Microsoft\\Outlook Express\\5.0";
}

uint64_t DbxFileStore::IndexNodeCount(uint64_t values) {
    if (values == 0) return 0;
    if (values <= kNodeEntries) return 1;
    const dbx_store::Split split = dbx_store::SplitValues(values);
    return 1 + split.extra * IndexNodeCount(split.base + 1) +
           (split.entries + 1 - split.extra) * IndexNodeCount(split.base);
}

DbxFileStore::DbxFileStore(DbxStoreIdentity identity) : m_identity(std::move(identity)) {}

DbxFileStore::~DbxFileStore() { Abandon(); }

bool DbxFileStore::Initialize(const std::string& root) {
    std::string chosen = root;
    if (!m_identity.tempId.empty()) {
        // The temporary identity becomes current, and neither identity's
        // store is to be compacted. Keys that do not exist are passed over.
        RegistryStore& registry = RegistryStore::Default();
        RegValue id;
        id.type = REG_SZ;
        id.text = m_identity.tempId;
        if (registry.KeyExists(HKEY_CURRENT_USER, kDbxIdentitiesKey)) {
            registry.SetValue(HKEY_CURRENT_USER, kDbxIdentitiesKey, kDbxLastUserIdValue, id);
        }
        RegValue zero;
        zero.type = REG_DWORD;
        zero.dword = 0;
        for (const std::string* who : {&m_identity.tempId, &m_identity.userId}) {
            const std::string key = DbxIdentityMailKey(*who);
            if (!who->empty() && registry.KeyExists(HKEY_CURRENT_USER, key)) {
                registry.SetValue(HKEY_CURRENT_USER, key, kDbxCompactCheckValue, zero);
            }
        }
        // The store root is that of the current identity.
        const auto last = registry.QueryValue(HKEY_CURRENT_USER, kDbxIdentitiesKey, kDbxLastUserIdValue);
        if (last && (last->type == REG_SZ || last->type == REG_EXPAND_SZ)) {
            const std::string current = last->text.substr(0, last->text.find('\0'));
            const auto storeRoot = current.empty() ? std::nullopt
                                                   : registry.QueryValue(HKEY_CURRENT_USER, DbxIdentityMailKey(current),
                                                                         kDbxStoreRootValue);
            if (storeRoot && (storeRoot->type == REG_SZ || storeRoot->type == REG_EXPAND_SZ)) {
                std::string path = storeRoot->text.substr(0, storeRoot->text.find('\0'));
                if (storeRoot->type == REG_EXPAND_SZ) path = ExpandEnvironmentText(path);
                if (dbx_store::IsDirectory(path)) chosen = path;
            }
        }
    }
    if (!dbx_store::IsDirectory(chosen)) {
        m_error = chosen + ": not a folder";
        return false;
    }
    m_root = chosen;
    if (m_root.back() != '/') m_root += '/';
    return true;
}

bool DbxFileStore::CreateFolder(const std::string& name) {
    m_error.clear();
    if (m_root.empty() || m_file.IsOpen() || !dbx_store::NameIsPlain(name)) return false;
    m_finalPath = m_root + name + ".dbx";
    struct stat st {};
    if (::lstat(m_finalPath.c_str(), &st) == 0) {
        m_error = m_finalPath + ": " + std::strerror(EEXIST);
        return false;
    }
    if (const int err = m_file.CreateForPath(m_finalPath)) {
        m_error = m_root + ": " + std::strerror(err);
        return false;
    }
    m_writeFailed = false;
    m_folderName = name;
    // The header is written when the folder is released; until then the
    // file holds only the signature before its first block.
    std::vector<uint8_t> header(kDbxFirstBlock, 0);
    std::memcpy(header.data(), dbx_store::kFileSignature, sizeof dbx_store::kFileSignature);
    if (!WriteAt(0, header.data(), header.size())) {
        Abandon();
        return false;
    }
    m_end = kDbxFirstBlock;
    m_recordBytes = 0;
    m_infos.clear();
    return true;
}

bool DbxFileStore::OpenFolder() {
    m_open = m_file.IsOpen();
    return m_open;
}

bool DbxFileStore::CreateStream() {
    if (!m_open || m_streaming) return false;
    m_stream.clear();
    m_streaming = true;
    return true;
}

bool DbxFileStore::Write(const std::string& text) {
    if (!m_streaming) return false;
    m_stream += text;
    return true;
}

bool DbxFileStore::CommitStream() {
    if (!m_streaming) return false;
    m_streaming = false;
    const size_t blocks = std::max<size_t>(1, (m_stream.size() + kDbxLiveText - 1) / kDbxLiveText);
    const uint32_t first = static_cast<uint32_t>(std::min<uint64_t>(m_end, dbx_store::kMaxOffset));
    const uint32_t number = static_cast<uint32_t>(m_infos.size()) + 1;

    const dbx_store::Headers h = dbx_store::ReadHeaders(m_stream);
    dbx_store::MessageRecord record;
    record.Direct(dbx_store::kFieldIndex, number);
    record.Direct(dbx_store::kFieldFlags,
                  dbx_store::kFlagDownloaded | dbx_store::kFlagRead | (h.attachment ? dbx_store::kFlagAttachment : 0));
    if (const auto when = h.date ? DbxStoreFileTime(*h.date) : std::nullopt) {
        record.Time(dbx_store::kFieldSent, *when);
        record.Time(dbx_store::kFieldReceived, *when);
    }
    record.Word(dbx_store::kFieldMessage, first);
    if (h.subject) record.Text(dbx_store::kFieldBaseSubject, dbx_store::BaseSubject(*h.subject));
    record.Text(dbx_store::kFieldMessageId, h.messageId);
    record.Text(dbx_store::kFieldSubject, h.subject);
    if (h.from) {
        auto [name, address] = dbx_store::SplitAddress(*h.from);
        record.Text(dbx_store::kFieldSenderName, name);
        record.Text(dbx_store::kFieldSenderAddress, address);
    }
    record.Direct(dbx_store::kFieldPriority, dbx_store::kNormalPriority);
    record.Word(dbx_store::kFieldLength,
                static_cast<uint32_t>(std::min<size_t>(m_stream.size(), dbx_store::kMaxOffset)));
    if (h.to) {
        auto [name, address] = dbx_store::SplitAddress(*h.to);
        record.Text(dbx_store::kFieldReceiverName, name);
        record.Text(dbx_store::kFieldReceiverAddress, address);
    }
    MessageInfo info;
    info.body = record.Body(info.fields);

    // Offsets are 32-bit: the blocks, every record and the whole index must
    // stay below 4 GiB, and the running number must fit in a record word.
    const uint64_t chainBytes = uint64_t{blocks} * kDbxBlockStride;
    const uint64_t records = m_recordBytes + dbx_store::kRecordHead + info.body.size();
    const uint64_t nodes = IndexNodeCount(m_infos.size() + 1) * dbx_store::kNodeSize;
    if (number > dbx_store::kDirectMax || m_end + chainBytes + records + nodes > dbx_store::kMaxOffset) {
        m_error = m_finalPath + ": a folder file holds no more than 4 GiB";
        return false;
    }

    std::vector<uint8_t> chain(chainBytes, 0);
    for (size_t i = 0; i < blocks; ++i) {
        const std::span<uint8_t> b = std::span(chain).subspan(i * kDbxBlockStride, kDbxBlockStride);
        const uint32_t self = static_cast<uint32_t>(m_end + i * kDbxBlockStride);
        const size_t from = i * kDbxLiveText;
        const size_t used = from < m_stream.size() ? std::min(kDbxLiveText, m_stream.size() - from) : 0;
        bytes::PutLe32(b, 0, self);
        bytes::PutLe32(b, 4, kDbxLiveSize);
        bytes::PutLe32(b, 8, static_cast<uint32_t>(used));
        bytes::PutLe32(b, 12, i + 1 < blocks ? self + kDbxBlockStride : 0);
        if (used > 0) std::memcpy(b.data() + kDbxLiveHeader, m_stream.data() + from, used);
    }
    if (!WriteAt(m_end, chain.data(), chain.size())) return false;
    m_end += chain.size();
    m_recordBytes = records;
    m_infos.push_back(std::move(info));
    m_stream.clear();
    return true;
}

// After the last block: a message-info record per message, then the index
// nodes over the records in commit order; then the header and folder info.
bool DbxFileStore::WriteIndex() {
    const uint64_t recordsAt = m_end;
    std::vector<uint8_t> records;
    records.reserve(static_cast<size_t>(m_recordBytes));
    std::vector<uint32_t> markers;
    markers.reserve(m_infos.size());
    for (const MessageInfo& info : m_infos) {
        const size_t at = records.size();
        const auto marker = static_cast<uint32_t>(recordsAt + at);
        markers.push_back(marker);
        records.resize(at + dbx_store::kRecordHead, 0);
        bytes::PutLe32(records, at, marker);
        bytes::PutLe32(records, at + 4, static_cast<uint32_t>(info.body.size()));
        records[at + 10] = info.fields;
        records[at + 11] = 1;
        records.insert(records.end(), info.body.begin(), info.body.end());
    }
    const uint64_t nodesAt = recordsAt + records.size();
    std::vector<uint8_t> nodes;
    nodes.reserve(static_cast<size_t>(IndexNodeCount(markers.size()) * dbx_store::kNodeSize));
    dbx_store::IndexWriter writer(nodes, static_cast<uint32_t>(nodesAt), markers);
    const uint32_t root = writer.Build(0, markers.size(), 0, 0);
    const uint64_t fileSize = nodesAt + nodes.size();
    if (fileSize > dbx_store::kMaxOffset) {
        m_error = m_finalPath + ": a folder file holds no more than 4 GiB";
        return false;
    }

    std::vector<uint8_t> header(dbx_store::kHeaderSize + dbx_store::kFolderInfoSize, 0);
    uint8_t* h = header.data();
    std::memcpy(h, dbx_store::kFileSignature, sizeof dbx_store::kFileSignature);
    bytes::PutLe32(header, dbx_store::kVersionA, dbx_store::kVersion);
    bytes::PutLe32(header, dbx_store::kVersionB, dbx_store::kVersion);
    bytes::PutLe32(header, dbx_store::kInfoLength, dbx_store::kFolderInfoSize);
    bytes::PutLe32(header, dbx_store::kLastIndex, static_cast<uint32_t>(m_infos.size()));
    bytes::PutLe32(header, dbx_store::kOne, 1);
    bytes::PutLe32(header, dbx_store::kUsedSize, static_cast<uint32_t>(fileSize));
    bytes::PutLe32(header, dbx_store::kCount, static_cast<uint32_t>(m_infos.size()));
    bytes::PutLe32(header, dbx_store::kRoot, root);
    uint8_t* info = h + dbx_store::kHeaderSize;
    bytes::PutLe32(header, dbx_store::kHeaderSize, 1);
    info[dbx_store::kInfoSource] = 3;
    std::memcpy(info + dbx_store::kInfoName, m_folderName.data(),
                std::min(m_folderName.size(), dbx_store::kInfoNameMax));
    return WriteAt(recordsAt, records.data(), records.size()) && WriteAt(nodesAt, nodes.data(), nodes.size()) &&
           WriteAt(0, header.data(), header.size());
}

bool DbxFileStore::Release() {
    if (!m_file.IsOpen()) return true;
    // A folder file that missed a write (a full disk) is not complete: it
    // never takes its name, whatever the index could still be written.
    bool ok = !m_writeFailed && WriteIndex();
    if (ok && ::fchmod(m_file.Fd(), 0644) != 0) {
        m_error = m_finalPath + ": " + std::strerror(errno);
        ok = false;
    }
    // Synced, then put in place; a file that appeared under the name
    // meanwhile is never replaced.
    if (ok) {
        if (const int err = m_file.Place(false, true)) {
            m_error = "cannot put " + m_finalPath + " in place: " + std::strerror(err);
            ok = false;
        }
    }
    Abandon();
    m_streaming = false;
    m_infos.clear();
    return ok;
}

bool DbxFileStore::WriteAt(uint64_t offset, const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(m_file.Fd(), p + done, n - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            m_error = m_finalPath + ": " + std::strerror(w < 0 ? errno : ENOSPC);
            m_writeFailed = true;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

void DbxFileStore::Abandon() {
    m_file.Discard();
    m_open = false;
}

DbxStoreFactory DbxFileStoreFactory(DbxStoreIdentity identity) {
    return [identity]() -> std::unique_ptr<DbxStore> { return std::make_unique<DbxFileStore>(identity); };
}

}  // namespace morvane::dbx
