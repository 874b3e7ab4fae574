// Writes one message as an Outlook message file through libgsf's OLE
// compound-file writer. The whole file is built in memory first (one message
// with its attachments), then written to a path created exclusively, so that
// no existing file is ever replaced and a failed write leaves nothing behind.
#include "email/MsgWriter.h"

#include <fcntl.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output.h>
#include <gsf/gsf-utils.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/ByteReader.h"

namespace morvane::mapi {
namespace {
namespace msg_writer {

// Names of the storages and streams.
constexpr char kPropertiesStream[] = "__properties_version1.0";
constexpr char kNameIdStorage[] = "__nameid_version1.0";
constexpr char kRecipientPrefix[] = "__recip_version1.0_#";
constexpr char kAttachmentPrefix[] = "__attach_version1.0_#";
constexpr char kGuidStream[] = "__substg1.0_00020102";
constexpr char kEntryStream[] = "__substg1.0_00030102";
constexpr char kStringStream[] = "__substg1.0_00040102";

// The property stream: a header (its size depends on the object), then one
// 16-byte entry per property: tag, flags, and 8 bytes of value, or of size
// and reserved for values kept in a stream of their own.
constexpr size_t kTopHeaderSize = 32;
constexpr size_t kEmbeddedHeaderSize = 24;
constexpr size_t kSubObjectHeaderSize = 8;
constexpr size_t kEntrySize = 16;
constexpr uint32_t kFlagReadable = 0x2;
constexpr uint32_t kFlagWritable = 0x4;
constexpr uint32_t kEntryFlags = kFlagReadable | kFlagWritable;
constexpr uint32_t kObjectEntrySize = 0xFFFFFFFF;  // size field of an embedded message
constexpr size_t kStringTerminatorBytes = 2;
constexpr PropId kAttachDataObject = 0x3701;  // the embedded message's storage
constexpr size_t kMaxSubObjects = 2048;       // recipients or attachments per message
constexpr int kMaxEmbeddingDepth = 64;

// The named-property map: entry i of the map is the property 0x8000 + i.
// Entries name their set by index: 1 and 2 for the two sets that are never
// listed, 3 and up for the sets listed in the GUID stream.
constexpr uint16_t kGuidIndexMapi = 1;
constexpr uint16_t kGuidIndexPublicStrings = 2;
constexpr uint16_t kFirstListedGuidIndex = 3;
constexpr uint32_t kStringNameKind = 1;
constexpr uint32_t kBucketCount = 0x1F;
constexpr uint32_t kFirstBucketStream = 0x1000;
constexpr size_t kMaxNamedProps = 0x7FFF;
constexpr std::array<uint8_t, 16> kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::array<uint8_t, 16> kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// The class id of a message file's root storage.
constexpr std::array<uint8_t, 16> kRootClassId = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

using ByteVec = std::vector<uint8_t>;

void PutUtf16(ByteVec& out, const std::u16string& text) {
    for (const char16_t c : text) bytes::AppendLe16(out, static_cast<uint16_t>(c));
}

std::string HexText(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}
std::string TagText(PropTag tag) { return "0x" + HexText(tag, 8); }

// GObject references held by the writer.
struct Unref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
using OutputRef = std::unique_ptr<GsfOutput, Unref>;

std::string GsfError(GsfOutput* output, const std::string& what) {
    const GError* err = output ? gsf_output_error(output) : nullptr;
    return err && err->message ? what + ": " + err->message : what;
}

// Closes a storage or stream; false (with the reason) when libgsf reports a
// failure on it.
bool CloseOutput(GsfOutput* output, const std::string& name, std::string& error) {
    if (gsf_output_close(output)) return true;
    error = GsfError(output, "cannot finish " + name);
    return false;
}

bool WriteStream(GsfOutfile* dir, const std::string& name, std::span<const uint8_t> data, std::string& error) {
    OutputRef child(gsf_outfile_new_child(dir, name.c_str(), FALSE));
    if (!child) {
        error = "cannot create the stream " + name;
        return false;
    }
    if (!data.empty() && !gsf_output_write(child.get(), data.size(), data.data())) {
        error = GsfError(child.get(), "cannot write the stream " + name);
        gsf_output_close(child.get());
        return false;
    }
    return CloseOutput(child.get(), name, error);
}

// The named properties the message uses, renumbered from 0x8000 in the order
// of their ids in the caller's map, so that the file lists only its own names.
class NamePlan {
public:
    bool Collect(const MessageModel& message, const NameMap& names, int depth, std::string& error) {
        if (depth > kMaxEmbeddingDepth) {
            error = "embedded messages are nested too deeply";
            return false;
        }
        if (!CollectMap(message.props, names, error)) return false;
        for (const RecipientModel& r : message.recipients)
            if (!CollectMap(r.props, names, error)) return false;
        for (const AttachmentModel& a : message.attachments) {
            if (!CollectMap(a.props, names, error)) return false;
            if (a.embedded && !Collect(*a.embedded, names, depth + 1, error)) return false;
        }
        return true;
    }
    void Number() {
        PropId next = NameMap::kFirstNamedId;
        for (const PropId id : m_used) m_remap[id] = next++;
    }
    bool TooMany() const { return m_used.size() > kMaxNamedProps; }
    PropId Map(PropId id) const {
        const auto it = m_remap.find(id);
        return it == m_remap.end() ? id : it->second;
    }
    const std::set<PropId>& Used() const { return m_used; }

private:
    bool CollectMap(const PropertyMap& props, const NameMap& names, std::string& error) {
        for (const auto& [id, prop] : props) {
            if (id < NameMap::kFirstNamedId) continue;
            if (static_cast<size_t>(id - NameMap::kFirstNamedId) >= names.Names().size()) {
                error = "the named property " + TagText(MakeTag(id, prop.type)) + " has no name";
                return false;
            }
            m_used.insert(id);
        }
        return true;
    }
    std::set<PropId> m_used;
    std::map<PropId, PropId> m_remap;
};

class Builder {
public:
    Builder(const NameMap& names, const NamePlan& plan) : m_names(names), m_plan(plan) {}

    bool WriteMessage(GsfOutfile* dir, const MessageModel& message, bool topLevel, int depth, std::string& error) {
        if (message.recipients.size() > kMaxSubObjects || message.attachments.size() > kMaxSubObjects) {
            error = "a message holds more than 2048 recipients or attachments";
            return false;
        }
        const auto recipients = static_cast<uint32_t>(message.recipients.size());
        const auto attachments = static_cast<uint32_t>(message.attachments.size());
        ByteVec header(8, 0);
        bytes::AppendLe32(header, recipients);   // next recipient id
        bytes::AppendLe32(header, attachments);  // next attachment id
        bytes::AppendLe32(header, recipients);
        bytes::AppendLe32(header, attachments);
        if (topLevel) header.resize(kTopHeaderSize, 0);
        if (header.size() != (topLevel ? kTopHeaderSize : kEmbeddedHeaderSize)) {
            error = "internal: wrong property header size";
            return false;
        }
        if (!WriteProperties(dir, message.props, std::move(header), nullptr, depth, error)) return false;

        for (uint32_t i = 0; i < recipients; ++i) {
            const std::string name = kRecipientPrefix + HexText(i, 8);
            if (!WriteSubObject(dir, name, message.recipients[i].props, nullptr, depth, error)) return false;
        }
        for (uint32_t i = 0; i < attachments; ++i) {
            const AttachmentModel& a = message.attachments[i];
            const std::string name = kAttachmentPrefix + HexText(i, 8);
            if (!WriteSubObject(dir, name, a.props, a.embedded.get(), depth, error)) return false;
        }
        return !topLevel || WriteNameMap(dir, error);
    }

private:
    bool WriteSubObject(GsfOutfile* dir, const std::string& name, const PropertyMap& props,
                        const MessageModel* embedded, int depth, std::string& error) {
        OutputRef storage(gsf_outfile_new_child(dir, name.c_str(), TRUE));
        if (!storage) {
            error = "cannot create the storage " + name;
            return false;
        }
        const bool ok = WriteProperties(GSF_OUTFILE(storage.get()), props, ByteVec(kSubObjectHeaderSize, 0), embedded,
                                        depth, error);
        if (!ok) {
            gsf_output_close(storage.get());
            return false;
        }
        return CloseOutput(storage.get(), name, error);
    }

    // One property's entry, and the streams of a value kept outside it.
    bool EncodeProperty(GsfOutfile* dir, PropId id, const Property& prop, ByteVec& entry, std::string& error) {
        const PropId fileId = m_plan.Map(id);
        uint16_t type = prop.type;
        const auto refuse = [&](const char* why) {
            error = "property " + TagText(MakeTag(id, prop.type)) + ": " + why;
            return false;
        };
        uint64_t inlineValue = 0;
        bool inlined = true;
        uint32_t size = 0;
        switch (prop.type) {
        case PT_SHORT:
            if (const auto* v = std::get_if<int16_t>(&prop.value)) inlineValue = static_cast<uint16_t>(*v);
            else return refuse("the value is not a 16-bit integer");
            break;
        case PT_LONG:
            if (const auto* v = std::get_if<int32_t>(&prop.value)) inlineValue = static_cast<uint32_t>(*v);
            else return refuse("the value is not a 32-bit integer");
            break;
        case PT_DOUBLE:
            if (const auto* v = std::get_if<double>(&prop.value)) inlineValue = std::bit_cast<uint64_t>(*v);
            else return refuse("the value is not a floating-point number");
            break;
        case PT_BOOLEAN:
            if (const auto* v = std::get_if<bool>(&prop.value)) inlineValue = *v ? 1 : 0;
            else return refuse("the value is not a Boolean");
            break;
        case PT_LONGLONG:
            if (const auto* v = std::get_if<int64_t>(&prop.value)) inlineValue = static_cast<uint64_t>(*v);
            else return refuse("the value is not a 64-bit integer");
            break;
        case PT_SYSTIME:
            if (const auto* v = std::get_if<FileTime>(&prop.value)) inlineValue = v->ticks;
            else return refuse("the value is not a time");
            break;
        case PT_STRING8:
        case PT_UNICODE: {
            const auto* v = std::get_if<std::u16string>(&prop.value);
            if (!v) return refuse("the value is not a text");
            type = PT_UNICODE;
            ByteVec bytes;
            PutUtf16(bytes, *v);
            if (bytes.size() > UINT32_MAX - kStringTerminatorBytes) return refuse("the text is too long");
            if (!WriteStream(dir, StreamName(MakeTag(fileId, type)), bytes, error)) return false;
            inlined = false;
            size = static_cast<uint32_t>(bytes.size() + kStringTerminatorBytes);
            break;
        }
        case PT_BINARY: {
            const auto* v = std::get_if<std::vector<uint8_t>>(&prop.value);
            if (!v) return refuse("the value is not binary");
            if (v->size() > UINT32_MAX) return refuse("the value is too long");
            if (!WriteStream(dir, StreamName(MakeTag(fileId, type)), *v, error)) return false;
            inlined = false;
            size = static_cast<uint32_t>(v->size());
            break;
        }
        case PT_MV_STRING8:
        case PT_MV_UNICODE: {
            const auto* v = std::get_if<std::vector<std::u16string>>(&prop.value);
            if (!v) return refuse("the value is not a list of texts");
            type = PT_MV_UNICODE;
            const std::string base = StreamName(MakeTag(fileId, type));
            ByteVec lengths;
            for (size_t i = 0; i < v->size(); ++i) {
                // Each value is kept with its terminating NUL; the length
                // stream lists each value stream's size.
                ByteVec bytes;
                PutUtf16(bytes, (*v)[i]);
                bytes::AppendLe16(bytes, 0);
                if (bytes.size() > UINT32_MAX || lengths.size() > UINT32_MAX - 4)
                    return refuse("the value is too long");
                bytes::AppendLe32(lengths, static_cast<uint32_t>(bytes.size()));
                if (!WriteStream(dir, base + "-" + HexText(static_cast<uint32_t>(i), 8), bytes, error)) return false;
            }
            if (!WriteStream(dir, base, lengths, error)) return false;
            inlined = false;
            size = static_cast<uint32_t>(lengths.size());
            break;
        }
        case PT_MV_BINARY: {
            const auto* v = std::get_if<std::vector<std::vector<uint8_t>>>(&prop.value);
            if (!v) return refuse("the value is not a list of binaries");
            const std::string base = StreamName(MakeTag(fileId, type));
            ByteVec lengths;
            for (size_t i = 0; i < v->size(); ++i) {
                // A binary list's length stream has 8 bytes per value: the
                // size and 4 reserved bytes.
                if ((*v)[i].size() > UINT32_MAX || lengths.size() > UINT32_MAX - 8)
                    return refuse("the value is too long");
                bytes::AppendLe32(lengths, static_cast<uint32_t>((*v)[i].size()));
                bytes::AppendLe32(lengths, 0);
                if (!WriteStream(dir, base + "-" + HexText(static_cast<uint32_t>(i), 8), (*v)[i], error)) return false;
            }
            if (!WriteStream(dir, base, lengths, error)) return false;
            inlined = false;
            size = static_cast<uint32_t>(lengths.size());
            break;
        }
        case PT_OBJECT: return refuse("an object value needs an embedded message");
        default: return refuse("the message file writer does not know this property type");
        }
        bytes::AppendLe32(entry, MakeTag(fileId, type));
        bytes::AppendLe32(entry, kEntryFlags);
        if (inlined) {
            bytes::AppendLe64(entry, inlineValue);
        } else {
            bytes::AppendLe32(entry, size);
            bytes::AppendLe32(entry, 0);
        }
        return true;
    }

    bool WriteProperties(GsfOutfile* dir, const PropertyMap& props, ByteVec header, const MessageModel* embedded,
                         int depth, std::string& error) {
        std::vector<std::pair<PropTag, ByteVec>> entries;
        if (embedded) {
            const auto data = props.find(kAttachDataObject);
            if (data != props.end() && data->second.type != PT_OBJECT) {
                error = "an attachment holds both an embedded message and data of its own";
                return false;
            }
        }
        for (const auto& [id, prop] : props) {
            // The embedded message is written from the attachment's message,
            // not from a value.
            if (prop.type == PT_OBJECT && id == kAttachDataObject && embedded) continue;
            ByteVec entry;
            if (!EncodeProperty(dir, id, prop, entry, error)) return false;
            const PropTag tag = MakeTag(m_plan.Map(id), prop.type);
            entries.emplace_back(tag, std::move(entry));
        }
        if (embedded) {
            const PropTag tag = MakeTag(kAttachDataObject, PT_OBJECT);
            const std::string name = StreamName(tag);
            OutputRef storage(gsf_outfile_new_child(dir, name.c_str(), TRUE));
            if (!storage) {
                error = "cannot create the storage " + name;
                return false;
            }
            if (!WriteMessage(GSF_OUTFILE(storage.get()), *embedded, false, depth + 1, error)) {
                gsf_output_close(storage.get());
                return false;
            }
            if (!CloseOutput(storage.get(), name, error)) return false;
            ByteVec entry;
            bytes::AppendLe32(entry, tag);
            bytes::AppendLe32(entry, kEntryFlags);
            bytes::AppendLe32(entry, kObjectEntrySize);
            bytes::AppendLe32(entry, 0);
            entries.emplace_back(tag, std::move(entry));
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        ByteVec stream = std::move(header);
        for (const auto& [tag, entry] : entries) {
            if (entry.size() != kEntrySize) {
                error = "internal: wrong property entry size";
                return false;
            }
            stream.insert(stream.end(), entry.begin(), entry.end());
        }
        return WriteStream(dir, kPropertiesStream, stream, error);
    }

    static std::string StreamName(PropTag tag) { return "__substg1.0_" + HexText(tag, 8); }

    uint16_t GuidIndex(const Guid& set, ByteVec& guids) {
        if (set.bytes == kPsMapi) return kGuidIndexMapi;
        if (set.bytes == kPsPublicStrings) return kGuidIndexPublicStrings;
        const auto it = std::find(m_guids.begin(), m_guids.end(), set);
        if (it != m_guids.end()) return static_cast<uint16_t>(kFirstListedGuidIndex + (it - m_guids.begin()));
        m_guids.push_back(set);
        guids.insert(guids.end(), set.bytes.begin(), set.bytes.end());
        return static_cast<uint16_t>(kFirstListedGuidIndex + m_guids.size() - 1);
    }

    // The named-property map storage: GUID, entry and string streams, and
    // the buckets that find an entry from its name.
    bool WriteNameMap(GsfOutfile* dir, std::string& error) {
        OutputRef storage(gsf_outfile_new_child(dir, kNameIdStorage, TRUE));
        if (!storage) {
            error = std::string("cannot create the storage ") + kNameIdStorage;
            return false;
        }
        auto* map = GSF_OUTFILE(storage.get());
        ByteVec guids, entries, strings;
        std::map<uint32_t, ByteVec> buckets;
        uint32_t index = 0;
        for (const PropId id : m_plan.Used()) {
            const NamedProp& name = m_names.Names()[id - NameMap::kFirstNamedId];
            const uint16_t guidIndex = GuidIndex(name.set, guids);
            uint32_t key = 0;
            uint32_t kind = 0;
            if (const auto* lid = std::get_if<uint32_t>(&name.name)) {
                key = *lid;
                bytes::AppendLe32(entries, key);
            } else {
                kind = kStringNameKind;
                ByteVec text;
                PutUtf16(text, std::get<std::u16string>(name.name));
                key = MapiCrc32(text.data(), text.size());
                bytes::AppendLe32(entries, static_cast<uint32_t>(strings.size()));
                bytes::AppendLe32(strings, static_cast<uint32_t>(text.size()));
                strings.insert(strings.end(), text.begin(), text.end());
                while (strings.size() % 4 != 0) strings.push_back(0);
            }
            const uint32_t info = (index << 16) | (uint32_t{guidIndex} << 1) | kind;
            bytes::AppendLe32(entries, info);
            const uint32_t bucket = kFirstBucketStream + ((key ^ ((uint32_t{guidIndex} << 1) | kind)) % kBucketCount);
            bytes::AppendLe32(buckets[bucket], key);
            bytes::AppendLe32(buckets[bucket], info);
            ++index;
        }
        bool ok = WriteStream(map, kGuidStream, guids, error) && WriteStream(map, kEntryStream, entries, error) &&
                  WriteStream(map, kStringStream, strings, error);
        for (auto it = buckets.begin(); ok && it != buckets.end(); ++it)
            ok = WriteStream(map, "__substg1.0_" + HexText(it->first, 4) + "0102", it->second, error);
        if (!ok) {
            gsf_output_close(storage.get());
            return false;
        }
        return CloseOutput(storage.get(), kNameIdStorage, error);
    }

    const NameMap& m_names;
    const NamePlan& m_plan;
    std::vector<Guid> m_guids;
};

// The whole file in memory.
bool BuildFile(const MessageModel& message, const NameMap& names, ByteVec& out, std::string& error) {
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });

    NamePlan plan;
    if (!plan.Collect(message, names, 0, error)) return false;
    if (plan.TooMany()) {
        error = "the message uses more named properties than a message file can hold";
        return false;
    }
    plan.Number();

    OutputRef sink(gsf_output_memory_new());
    if (!sink) {
        error = "cannot make the output buffer";
        return false;
    }
    OutputRef root(GSF_OUTPUT(gsf_outfile_msole_new(sink.get())));
    if (!root) {
        error = "cannot start the compound file";
        return false;
    }
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(root.get()), kRootClassId.data());
    Builder builder(names, plan);
    if (!builder.WriteMessage(GSF_OUTFILE(root.get()), message, true, 0, error)) {
        gsf_output_close(root.get());
        return false;
    }
    if (!CloseOutput(root.get(), "the compound file", error)) return false;
    const gsf_off_t size = gsf_output_size(sink.get());
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()));
    if (size <= 0 || !bytes) {
        error = "the compound file is empty";
        return false;
    }
    out.assign(bytes, bytes + size);
    return true;
}

std::string ErrnoText(int err) { return std::generic_category().message(err); }

bool WriteAll(int fd, const ByteVec& bytes, std::string& error) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? ErrnoText(errno) : std::string("nothing written");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace msg_writer
}  // namespace

bool WriteMsgFile(const MessageModel& message, const NameMap& names, const std::filesystem::path& path,
                  std::string& error) {
    // Created before the content is built, so that an existing path is
    // refused at once and two writers can never share one name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot create " + path.string() + ": " + msg_writer::ErrnoText(errno);
        return false;
    }
    msg_writer::ByteVec bytes;
    bool ok = msg_writer::BuildFile(message, names, bytes, error) && msg_writer::WriteAll(fd, bytes, error);
    if (::close(fd) != 0 && ok) {
        error = "cannot finish it: " + msg_writer::ErrnoText(errno);
        ok = false;
    }
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace morvane::mapi
