#pragma once
// The in-memory form of what the e-mail export writes: messages with their
// properties, recipients and attachments (an attachment may hold a whole
// message), folders, and a store's named-property map. The session objects
// (MapiSession.h) fill it; the writers of the output formats (a new PST, MSG
// files) turn it into files.
//
// Properties are kept by property id (the high 16 bits of a tag), so that
// 0x3712001E and 0x3712001F are one property; the value carries its type.
// Texts are UTF-16. Named properties are kept under the id the store's map
// gives them (0x8000 and up).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morvane::mapi {

using PropTag = uint32_t;  // id << 16 | type
using PropId = uint16_t;

// Property types used by the export.
inline constexpr uint16_t PT_SHORT = 0x0002;
inline constexpr uint16_t PT_LONG = 0x0003;
inline constexpr uint16_t PT_DOUBLE = 0x0005;
inline constexpr uint16_t PT_BOOLEAN = 0x000B;
inline constexpr uint16_t PT_OBJECT = 0x000D;
inline constexpr uint16_t PT_LONGLONG = 0x0014;
inline constexpr uint16_t PT_STRING8 = 0x001E;
inline constexpr uint16_t PT_UNICODE = 0x001F;
inline constexpr uint16_t PT_SYSTIME = 0x0040;
inline constexpr uint16_t PT_BINARY = 0x0102;
inline constexpr uint16_t PT_MV_STRING8 = 0x101E;
inline constexpr uint16_t PT_MV_UNICODE = 0x101F;
inline constexpr uint16_t PT_MV_BINARY = 0x1102;

constexpr PropId TagId(PropTag tag) { return static_cast<PropId>(tag >> 16); }
constexpr uint16_t TagType(PropTag tag) { return static_cast<uint16_t>(tag & 0xFFFF); }
constexpr PropTag MakeTag(PropId id, uint16_t type) { return (PropTag{id} << 16) | type; }

// A stored value. FILETIME values (PT_SYSTIME) are 100-ns ticks since 1601
// UTC; PT_STRING8 and PT_MV_STRING8 values are stored as PT_UNICODE and
// PT_MV_UNICODE (the output is Unicode throughout).
struct FileTime {
    uint64_t ticks = 0;
    bool operator==(const FileTime&) const = default;
};
using PropValue = std::variant<int16_t, int32_t, double, bool, int64_t, std::u16string, FileTime, std::vector<uint8_t>,
                               std::vector<std::u16string>, std::vector<std::vector<uint8_t>>>;

struct Property {
    uint16_t type = 0;  // the stored type (PT_*)
    PropValue value;
    bool operator==(const Property&) const = default;
};
using PropertyMap = std::map<PropId, Property>;

// A named property: its property set and its numeric or string name.
struct Guid {
    std::array<uint8_t, 16> bytes{};  // in the on-disk order of MS-OXCDATA GUIDs
    bool operator==(const Guid&) const = default;
    auto operator<=>(const Guid&) const = default;
};
struct NamedProp {
    Guid set;
    std::variant<uint32_t, std::u16string> name;  // LID or string name
    bool operator==(const NamedProp&) const = default;
};

// A store's (or one MSG file's) named-property map: entry i has the id
// 0x8000 + i. The first lookup of a name adds it; a later one gives the same
// id.
class NameMap {
public:
    static constexpr PropId kFirstNamedId = 0x8000;
    PropId IdOf(const NamedProp& name);
    // The id of name when it is mapped; nullopt otherwise.
    std::optional<PropId> Find(const NamedProp& name) const;
    const std::vector<NamedProp>& Names() const { return m_names; }

private:
    std::vector<NamedProp> m_names;
};

// The CRC-32 that MS-PST pages and blocks, compressed RTF and the name maps
// hash buckets use (pst::PstCrc32).
uint32_t MapiCrc32(const uint8_t* data, size_t size);

struct MessageModel;

struct RecipientModel {
    PropertyMap props;
};

struct AttachmentModel {
    PropertyMap props;
    // An embedded message (attach method 5): the message itself, copied at
    // the time it was attached.
    std::shared_ptr<MessageModel> embedded;
};

struct MessageModel {
    PropertyMap props;
    std::vector<RecipientModel> recipients;
    std::vector<AttachmentModel> attachments;
};

struct FolderModel {
    std::u16string name;            // PR_DISPLAY_NAME
    std::u16string containerClass;  // PR_CONTAINER_CLASS ("IPF.Note", ...)
    PropertyMap props;              // further folder properties
    std::vector<std::unique_ptr<FolderModel>> folders;
    std::vector<std::shared_ptr<MessageModel>> messages;  // saved messages, in order of saving
};

}  // namespace morvane::mapi
