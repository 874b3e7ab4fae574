#pragma once
// The session objects the e-mail export writers call to make a new PST store
// or MSG files: Session -> Store -> Folder(s) -> Items -> Message ->
// Attachments / Recipients, all over the in-memory model of MapiModel.h.
//
// Conventions every writer relies on:
//  - a failing call raises mapi::Error (MapiDate.h), which the writer
//    catches around that call;
//  - every object is a holder: a default-made (empty) holder accepts every
//    call, does nothing, raises nothing and yields an empty result;
//  - texts are UTF-16 and end at their first NUL.
//
// Values put by tag are converted to the tag's type (CoerceValue). Named
// properties get ids from the store's NameMap (per MSG file for a message
// made by CreateMsgFile). Entry ids are hex text that OpenItemById resolves
// within the store.
//
// A hook set on the session sees every call (object, operation, tag, value)
// before it runs and may throw mapi::Error to fail it (tests).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "email/MapiDate.h"
#include "email/MapiModel.h"

namespace morvane::mapi {

// A multi-valued text as the writers build it: always N slots, a skipped
// entry is an empty slot (nullopt).
using MvStrings = std::vector<std::optional<std::u16string>>;
// A multi-valued binary (entry id lists such as a distribution list's members).
using MvBinary = std::vector<std::vector<uint8_t>>;

// A value handed to a put: the VARIANT kinds the writers use.
using Value = std::variant<std::monostate, int16_t, int32_t, bool, double, OleDate, FileTime, int64_t, std::u16string,
                           MvStrings, std::vector<uint8_t>, MvBinary>;

// The stored form of value under tag:
//  - PT_STRING8 / PT_UNICODE with a text: PT_UNICODE (cut at the first NUL);
//  - PT_MV_STRING8 / PT_MV_UNICODE with MvStrings: PT_MV_UNICODE, trailing
//    empty slots dropped, an inner empty slot kept as an empty text;
//  - PT_BOOLEAN with bool, int16 or int32: bool (non-zero is true);
//  - PT_SHORT / PT_LONG / PT_LONGLONG with an integer that fits;
//  - PT_DOUBLE with a double or an integer;
//  - PT_SYSTIME with an OleDate (read as UTC) or a FileTime;
//  - PT_BINARY with bytes, PT_MV_BINARY with MvBinary.
// Any other pairing (or an empty value) raises Error.
Property CoerceValue(PropTag tag, const Value& value);

// Some well-known properties.
namespace prop {
inline constexpr PropTag kImportance = 0x00170003;
inline constexpr PropTag kMessageClass = 0x001A001F;
inline constexpr PropTag kSubject = 0x0037001F;
inline constexpr PropTag kSubjectPrefix = 0x003D001F;
inline constexpr PropTag kDisplayBcc = 0x0E02001F;
inline constexpr PropTag kDisplayCc = 0x0E03001F;
inline constexpr PropTag kDisplayTo = 0x0E04001F;
inline constexpr PropTag kMessageFlags = 0x0E070003;
inline constexpr PropTag kNormalizedSubject = 0x0E1D001F;
inline constexpr PropTag kRtfInSync = 0x0E1F000B;
inline constexpr PropTag kAttachSize = 0x0E200003;
inline constexpr PropTag kBody = 0x1000001F;
inline constexpr PropTag kRtfCompressed = 0x10090102;
inline constexpr PropTag kHtml = 0x10130102;
inline constexpr PropTag kFlagStatus = 0x10900003;
inline constexpr PropTag kRecipientType = 0x0C150003;
inline constexpr PropTag kRowId = 0x30000003;
inline constexpr PropTag kAddrType = 0x3002001F;
inline constexpr PropTag kEmailAddress = 0x3003001F;
inline constexpr PropTag kSmtpAddress = 0x39FE001F;
inline constexpr PropTag kDisplayName = 0x3001001F;
inline constexpr PropTag kAttachDataBin = 0x37010102;
inline constexpr PropTag kAttachDataObj = 0x3701000D;
inline constexpr PropTag kAttachExtension = 0x3703001F;
inline constexpr PropTag kAttachFilename = 0x3704001F;
inline constexpr PropTag kAttachMethod = 0x37050003;
inline constexpr PropTag kAttachLongFilename = 0x3707001F;
inline constexpr PropTag kRenderingPosition = 0x370B0003;
inline constexpr PropTag kContainerClass = 0x3613001F;
inline constexpr PropTag kInternetCpid = 0x3FDE0003;
}  // namespace prop

inline constexpr int32_t kMsgFlagRead = 0x1;
inline constexpr int32_t kMsgFlagUnsent = 0x8;
inline constexpr int32_t kAttachByValue = 1;
inline constexpr int32_t kAttachEmbeddedMsg = 5;
inline constexpr int32_t kRecipientTo = 1;
inline constexpr int32_t kRecipientCc = 2;
inline constexpr int32_t kRecipientBcc = 3;
inline constexpr int32_t kCodePageUtf8 = 65001;

// Property sets of the named properties the session itself sets.
Guid PsetidCommon();  // {00062008-0000-0000-C000-000000000046}
// PSETID_Common LIDs of the typed puts.
inline constexpr uint32_t kLidReminderTime = 0x8502;
inline constexpr uint32_t kLidReminderSet = 0x8503;
inline constexpr uint32_t kLidReminderPlaySound = 0x851E;
inline constexpr uint32_t kLidReminderFileParameter = 0x851F;
inline constexpr uint32_t kLidMileage = 0x8534;
inline constexpr uint32_t kLidBilling = 0x8535;

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional) to a GUID in
// on-disk order; nullopt for any other text.
std::optional<Guid> ParseGuidText(std::u16string_view text);

// A compressed RTF value (PR_RTF_COMPRESSED) holding rtf: "LZFu" header with
// its CRC, a stream of literals only, the end reference, then padding so that
// decoders that stop five bytes before the end still decode every literal.
std::vector<uint8_t> CompressRtf(std::string_view rtf);

// A recipient of the source item of the message being written, as the
// session makes its recipient row from it (empty texts are left out).
struct SourceRecipient {
    int32_t type = kRecipientTo;  // kRecipientTo, kRecipientCc or kRecipientBcc
    std::u16string name;
    std::u16string address;  // of its address type
    std::u16string addrType;
    std::u16string smtpAddress;
};
// Gives the recipients of the source item being written: its recipient
// table (which may have no rows), nullopt when it has none that can be read.
using RecipientSource = std::function<std::optional<std::vector<SourceRecipient>>()>;

// The names of a display list of recipients ("A; B"): split at ';', blanks
// around each name dropped, empty names left out; the text ends at its
// first NUL.
std::vector<std::string> RecipientNames(std::string_view text);

// One call as the hook sees it.
struct Call {
    std::string object;     // "session", "store", "folder", "folders", "items", "message",
                            // "attachments", "attachment", "recipients"
    std::string operation;  // the member's name, e.g. "SetField", "Save", "Subject"
    PropTag tag = 0;        // the tag of a by-tag put; 0 otherwise
    Value value;            // the value put or the main argument (text, kind, ...)
};
using CallHook = std::function<void(const Call&)>;

// What the PST file writer receives at Logoff.
struct StoreModel {
    std::u16string displayName;
    std::array<uint8_t, 16> recordKey{};  // the store's provider UID, also in entry ids
    FolderModel root;                     // "Top of Personal Folders", holding "Deleted Items"
    NameMap names;
};
using StoreWriter = std::function<bool(const StoreModel& store, const std::filesystem::path& path, std::string& error)>;

// Extension point for the class-specific puts and methods (contacts, tasks,
// sticky notes, distribution lists; their numbers mean different things per
// class). A handler is registered on the session for a message class and is
// called with the message's model and the store's name map. Without a handler
// for the message's class the call raises Error.
using ClassPropertyHandler =
    std::function<void(MessageModel& message, NameMap& names, uint32_t dispid, const std::vector<Value>& args)>;

namespace detail {
struct SessionState;
struct StoreState;
struct MessageState;
}  // namespace detail

class Folder;
class Message;

class Attachment {
public:
    Attachment() = default;
    bool IsEmpty() const { return !m_message; }
    void SetField(PropTag tag, const Value& value);
    // A Boolean the mail writers set false after each attachment; nothing stored.
    void SetOpenFlag(bool value);
    void Save();

private:
    friend class Attachments;
    std::shared_ptr<detail::MessageState> m_message;
    size_t m_index = 0;
};

class Attachments {
public:
    Attachments() = default;
    bool IsEmpty() const { return !m_message; }
    // Kind 1: the file's bytes are read during the call.
    Attachment AddFile(const std::filesystem::path& file, int32_t position, std::u16string_view displayName);
    // Kind 5: a deep copy of the item as it is at the call.
    Attachment AddItem(const Message& item, int32_t position, std::u16string_view displayName);
    int32_t Count() const;

private:
    friend class Message;
    std::shared_ptr<detail::MessageState> m_message;
};

class Recipients {
public:
    Recipients() = default;
    bool IsEmpty() const { return !m_message; }
    // One recipient row with that display name (a To recipient, no address).
    void Add(std::u16string_view name);

private:
    friend class Message;
    std::shared_ptr<detail::MessageState> m_message;
};

class Message {
public:
    Message() = default;
    bool IsEmpty() const { return !m_state; }

    void SetField(PropTag tag, const Value& value);
    // The tag (type bits 0) of a named property in the store's map.
    PropTag NamedTag(std::u16string_view guidText, std::variant<int32_t, std::u16string> id);
    PropTag NamedTag(const NamedProp& name);

    void SetSubject(std::u16string_view text);  // PR_SUBJECT with prefix / normalized subject
    std::u16string Subject() const;
    // PR_DISPLAY_TO / CC / BCC, and the recipient rows of that type made
    // anew, one per name of the text (a name that is an address is an SMTP
    // address too). At the item's first save the rows of the table the
    // session's recipient source gives, where it gives one, take the place
    // of all rows made from texts.
    void SetTo(std::u16string_view text);
    void SetCc(std::u16string_view text);
    void SetBcc(std::u16string_view text);
    void SetBody(std::u16string_view text);               // PR_BODY
    void SetHtmlBody(std::u16string_view html);           // PR_HTML as UTF-8, PR_INTERNET_CPID 65001
    void SetHtmlBody(std::string_view htmlBytes);         // PR_HTML, the bytes unchanged (no code page set)
    void SetRtfBody(std::string_view rtf);                // PR_RTF_COMPRESSED + PR_RTF_IN_SYNC
    void SetRtfBody(std::u16string_view rtf);             // the same from UTF-16 units of 8-bit text
    void SetMessageClass(std::u16string_view text);       // PR_MESSAGE_CLASS
    void SetImportance(int32_t value);                    // PR_IMPORTANCE
    void SetFlagStatus(int32_t value);                    // PR_FLAG_STATUS
    void SetSentFlag(bool sent);                          // false: MSGFLAG_UNSENT on
    void SetReminderSet(bool value);                      // PidLidReminderSet
    void SetReminderPlaySound(bool value);                // PidLidReminderPlaySound
    void SetReminderSoundFile(std::u16string_view text);  // PidLidReminderFileParameter
    void SetReminderTime(OleDate date);                   // PidLidReminderTime
    void SetBilling(std::u16string_view text);            // PidLidBilling
    void SetMileage(std::u16string_view text);            // PidLidMileage
    // PR_RTF_COMPRESSED + PR_RTF_IN_SYNC from a compressed stream, as it is.
    void SetRtfCompressed(std::span<const uint8_t> stream);
    // A Boolean the mail writers set false; nothing stored.
    void SetOpenFlag(bool value);

    // Class-specific puts and methods, through the session's handlers.
    void SetClassProperty(uint32_t dispid, const Value& value);
    void InvokeClassMethod(uint32_t dispid, const std::vector<Value>& args);

    Attachments GetAttachments() const;
    Recipients GetRecipients() const;

    // Stores the item in its folder (a message of CreateMsgFile: writes its
    // file). After the first save the item has an entry id.
    void Save();
    std::u16string ItemId() const;
    // Hands a saved item to folder (moves it when it is another folder of the
    // same store); gives the item.
    Message FileInFolder(const Folder& folder);
    // Removes a saved item from its folder; its entry id no longer resolves.
    void Delete(int32_t flags = 0);

    // The model, for tests and writers that read back (null when empty).
    std::shared_ptr<const MessageModel> Model() const;

private:
    friend class Items;
    friend class Session;
    friend class Attachments;
    friend class Folder;
    explicit Message(std::shared_ptr<detail::MessageState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::MessageState> m_state;
};

class Items {
public:
    Items() = default;
    bool IsEmpty() const { return !m_store; }
    // A new unsaved item of that class in the folder.
    Message Add(std::u16string_view messageClass);
    int32_t Count() const;

private:
    friend class Folder;
    std::shared_ptr<detail::StoreState> m_store;
    FolderModel* m_folder = nullptr;
};

class Folders {
public:
    Folders() = default;
    bool IsEmpty() const { return !m_store; }
    int32_t Count() const;
    // The child of that name (letter case ignored); an empty holder when absent.
    Folder GetFolder(std::u16string_view name) const;
    // A new child; raises Error when one of that name exists.
    Folder AddFolder(std::u16string_view name, std::u16string_view containerClass);

private:
    friend class Folder;
    std::shared_ptr<detail::StoreState> m_store;
    FolderModel* m_folder = nullptr;
};

class Folder {
public:
    Folder() = default;
    bool IsEmpty() const { return !m_store; }
    Items GetItems() const;
    Folders GetFolders() const;
    // PR_CONTAINER_CLASS and PR_DISPLAY_NAME go to the folder's own fields.
    void SetField(PropTag tag, const Value& value);
    std::u16string Name() const;
    const FolderModel* Model() const { return m_folder; }

private:
    friend class Folders;
    friend class Store;
    friend class Message;
    std::shared_ptr<detail::StoreState> m_store;
    FolderModel* m_folder = nullptr;
};

class Store {
public:
    Store() = default;
    bool IsEmpty() const { return !m_store; }
    std::u16string StoreId() const;
    // "Top of Personal Folders": the folder the writers rebuild the tree in.
    Folder GetRootFolder() const;
    const StoreModel* Model() const;

private:
    friend class Session;
    std::shared_ptr<detail::StoreState> m_store;
};

class Session {
public:
    Session() = default;
    bool IsEmpty() const { return !m_state; }

    // A new store kept in memory for the file at path, which is created here
    // exclusively (an existing file is never overwritten; Error then).
    // Logoff hands the store to the writer set with SetStoreWriter; without
    // one the file stays empty (no PST file writer exists yet).
    static Session CreatePstStore(const std::filesystem::path& path, std::u16string_view displayName);
    // A store in memory only (MSG output: the walk's "Deleted Items" and the
    // embedded items never reach a file).
    static Session CreateScratchStore();

    void SetCallHook(CallHook hook);
    void SetStoreWriter(StoreWriter writer);
    // The recipients of the source item being written: an item's first
    // Save takes its recipient rows from there (name, address, address
    // type, SMTP address, type) when it gives a table, even one without
    // rows; otherwise the item keeps the rows made from its display texts.
    void SetRecipientSource(RecipientSource source);
    void SetClassPropertyHandler(std::u16string messageClass, ClassPropertyHandler handler);

    Store GetDefaultStore() const;
    // The saved item with that entry id in this store; Error when the store id
    // is not this store's or the item is not (or no longer) there.
    Message OpenItemById(std::u16string_view entryId, std::u16string_view storeId, int32_t flags = 0);
    // A new "IPM.Note" bound to a new MSG file at path (Error when it exists);
    // its Save writes the file.
    Message CreateMsgFile(const std::filesystem::path& path, bool unicode = true);
    // Ends the session: a PST store is handed to the store writer. Later
    // calls on the session's objects raise Error.
    void Logoff();

private:
    std::shared_ptr<detail::SessionState> m_state;
};

}  // namespace morvane::mapi
