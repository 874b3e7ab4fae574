#pragma once
// The record of one decoded PST item (a message, a folder or an embedded
// message): the kind-specific sub-records that the property mapping fills,
// the distribution-list members, the attachment list and the item's own
// texts. The mapping creates a sub-record the first time it meets one of its
// properties; every reader tests a sub-record before using it.
//
// Value forms: a text is an 8-bit string (UTF-8 from Unicode files, the
// file's own bytes from ANSI files) and a value copy the raw bytes of a
// property; both are std::optional so that "not set" stays apart from "set
// but empty". Numbers are 0 when not set. The record owns everything it
// points to; lists are released node by node without recursion.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pst/PstLayout.h"

namespace morvane::pst {

using PstText = std::optional<std::string>;
using PstBytes = std::optional<std::vector<uint8_t>>;
using PstWideText = std::optional<std::u16string>;

// Item types (PstItem::nType); 2 to 7 are not used.
inline constexpr int32_t PST_ITEM_MAIL = 1;  // mail, post and reports (bounces, receipts)
inline constexpr int32_t PST_ITEM_APPOINTMENT = 8;
inline constexpr int32_t PST_ITEM_CONTACT = 9;
inline constexpr int32_t PST_ITEM_JOURNAL = 10;
inline constexpr int32_t PST_ITEM_STICKY_NOTE = 11;
inline constexpr int32_t PST_ITEM_TASK = 12;
inline constexpr int32_t PST_ITEM_OTHER = 13;  // any other class, or a class without text
inline constexpr int32_t PST_ITEM_DISTLIST = 14;

// The subject of a mail. A stored subject that starts with a non-printable
// marker character carries the length of its prefix ("RE: ") in the second.
struct PstSubject {
    int32_t nMarker = 0;        // 0 for a plain subject, else the marker's low byte
    int32_t nPrefixLength = 0;  // 0 for a plain subject, else the prefix length
    PstText pszText;            // prefix included, marker characters not
};

struct PstMailFields {
    PstText pszBody;                       // 0x1000, 0x6619 as fallback
    uint32_t cchBody = 0;                  // Unicode: UTF-16 units; ANSI: bytes
    PstText pszDisplayBcc;                 // 0x0E02
    PstText pszDisplayCc;                  // 0x0E03
    PstBytes pSubmitTime;                  // 0x0039 FILETIME
    PstBytes pConversationIndex;           // 0x0071
    PstBytes pDeliveryTime;                // 0x0E06 FILETIME
    uint32_t nMessageFlags = 0;            // 0x0E07
    int32_t nFlagStatus = 0;               // 0x1090
    PstText pszTransportHeaders;           // 0x007D
    PstText pszHtmlBody;                   // 0x1013, framed by <HTML><BODY> ... </BODY></HTML>
    int32_t nImportance = 0;               // 0x0017
    PstBytes pPriority;                    // 0x0026: the value bytes (a 32-bit number)
    PstBytes pSensitivity;                 // 0x0036: the value bytes (a 32-bit number)
    PstBytes pRtfCompressed;               // 0x1009
    uint32_t cbRtfCompressed = 0;          // 0x1009 size
    PstText pszInReplyToId;                // 0x1042
    PstText pszInternetMessageId;          // 0x1035
    int32_t nIconIndex = 0;                // 0x1080
    PstText pszReceivedBySearchKey;        // 0x0051
    PstText pszRcvdRepresentingSearchKey;  // 0x0052
    PstText pszSentRepresentingSearchKey;  // 0x003B
    PstText pszSentRepresentingName;       // 0x0042
    PstText pszSenderSearchKey;            // 0x0C1D
    PstText pszConversationTopic;          // 0x0070
    PstText pszReceivedByAddrType;         // 0x0075
    PstText pszReceivedByEmail;            // 0x0076
    PstText pszRcvdRepresentingAddrType;   // 0x0077
    PstText pszRcvdRepresentingEmail;      // 0x0078
    PstText pszReplyRecipientNames;        // 0x0050
    PstText pszOrigMessageId;              // 0x1046
    PstText pszSentRepresentingAddrType;   // 0x0064
    PstText pszSentRepresentingEmail;      // 0x0065
    PstText pszSenderName;                 // 0x0C1A
    PstText pszSenderAddrType;             // 0x0C1E
    PstText pszSenderEmail;                // 0x0C1F
    PstText pszDisplayTo;                  // 0x0E04
    std::optional<PstSubject> pSubject;    // 0x0037
    PstBytes pKeywords;                    // keyword candidates, first only
    uint32_t cbKeywords = 0;
    PstBytes pContacts;  // 0x853A
    uint32_t cbContacts = 0;
};

struct PstFolderFields {
    PstBytes pWastebasketEntryId;  // 0x35E3
    int32_t nContentCount = 0;     // 0x3602
    PstBytes pFinderEntryId;       // 0x35E7
    PstBytes pIpmSubtreeEntryId;   // 0x35E0
    int32_t nContentUnread = 0;    // 0x3603
};

struct PstContactFields {
    PstText pszAbstract1;           // 0x8048
    PstText pszProp80CF;            // 0x80CF
    PstText pszAccountName;         // 0x3A00
    PstText pszEmail1Address;       // 0x8083
    PstText pszEmail1OrigName;      // 0x8084
    PstText pszEmail1AddrType;      // 0x8082
    PstText pszEmail2Address;       // 0x8093
    PstText pszEmail2OrigName;      // 0x8094
    PstText pszEmail2AddrType;      // 0x8092
    PstText pszEmail3Address;       // 0x80A3
    PstText pszEmail3OrigName;      // 0x80A4
    PstText pszEmail3AddrType;      // 0x80A2
    PstText pszAssistantName;       // 0x3A30
    PstText pszAssistantPhone;      // 0x3A2E
    PstText pszBillingInformation;  // 0x8535
    PstBytes pBirthday;             // 0x3A42 FILETIME
    PstText pszBusinessAddress;     // 0x801B
    PstBytes pBusinessCity;         // 0x8046, copied unconverted
    PstText pszBusinessCountry;     // 0x3A26
    PstText pszBusinessFax;         // 0x3A24
    PstText pszBusinessHomepage;    // 0x3A51
    PstText pszBusinessPhone;       // 0x3A08
    PstText pszBusinessPhone2;      // 0x3A1B
    PstText pszBusinessPoBox;       // 0x3A2B
    PstText pszBusinessPostalCode;  // 0x3A2A
    PstText pszBusinessState;       // 0x3A28
    PstText pszBusinessStreet;      // 0x3A29
    PstText pszCallbackPhone;       // no property fills it
    PstText pszCarPhone;            // 0x3A1E
    PstText pszCompanyMainPhone;    // 0x3A57
    PstText pszCompanyName;         // 0x3A16
    PstText pszContactCompany;      // 0x8049
    PstBytes pProp8056;             // 0x8056
    uint32_t cbProp8056 = 0;
    int32_t nProp8057 = 0;      // 0x8057
    PstText pszDisplayAs1;      // 0x8080
    PstText pszDisplayAs2;      // 0x8090
    PstText pszDisplayAs3;      // 0x80A0
    PstText pszDocCompanyName;  // 0x80A1
    PstText pszComputerName;    // 0x3A49
    PstText pszCustomerId;      // 0x3A4A
    PstText pszCallback;        // 0x3A02
    PstBytes pChildrensNames;   // 0x3A58, multi-valued as stored
    uint32_t cbChildrensNames = 0;
    PstText pszDefPostalAddress;          // 0x3A15
    PstText pszDepartment;                // 0x3A18
    PstText pszDisplayNamePrefix;         // 0x3A45
    PstText pszGivenName;                 // 0x3A06
    PstText pszFileAs;                    // 0x3001 (own properties only)
    PstText pszReminderTopic;             // 0x8530
    PstText pszFreeBusyAddress;           // 0x80D8
    PstText pszFtpSite;                   // 0x3A4C
    PstText pszFullName;                  // 0x8005 (own properties only)
    uint16_t wGender = 0;                 // 0x3A4D
    PstText pszGovId;                     // 0x3A07
    PstText pszHobbies;                   // 0x3A43
    PstText pszHomeAddress;               // 0x801A
    PstText pszHomeCity;                  // 0x3A59
    PstText pszHomeCountry;               // 0x3A5A
    PstText pszHomeFax;                   // 0x3A25
    PstText pszHomePhone;                 // 0x3A09
    PstText pszHomePhone2;                // 0x3A2F
    PstText pszHomePoBox;                 // 0x3A5E
    PstText pszHomePostalCode;            // 0x3A5B
    PstText pszHomeState;                 // 0x3A5C
    PstText pszHomeStreet;                // 0x3A5D
    PstText pszIm;                        // 0x8062
    PstText pszInitials;                  // 0x3A0A
    PstText pszIsdnPhone;                 // 0x3A2D
    PstText pszJobTitle;                  // 0x3A17
    PstText pszKeyword;                   // 0x3A0B
    PstText pszLanguage;                  // 0x3A0C
    PstText pszLocation;                  // 0x3A0D
    bool bMailPermission = false;         // 0x3A0E
    PstText pszManagerName;               // 0x3A4E
    PstText pszMiddleName;                // 0x3A44
    PstText pszMileage;                   // 0x8534
    PstText pszMobilePhone;               // 0x3A1C
    PstText pszNickname;                  // 0x3A4F
    PstText pszOfficeLoc;                 // 0x3A19
    PstText pszOrgId;                     // 0x3A10
    PstText pszOtherAddress;              // 0x801C
    PstText pszOtherCity;                 // 0x3A27, 0x3A5F: first only
    PstText pszOtherCountry;              // 0x3A60
    PstText pszOtherPhone;                // 0x3A1F
    PstText pszOtherPoBox;                // 0x3A64
    PstText pszOtherPostalCode;           // 0x3A61
    PstText pszOtherState;                // 0x3A62
    PstText pszOtherStreet;               // 0x3A63
    PstText pszPagerPhone;                // 0x3A21
    PstText pszPersonalHomepage;          // 0x3A50
    PstText pszReferredBy;                // 0x3A47
    PstText pszPrimaryFax;                // 0x3A23
    PstText pszPrimaryPhone;              // 0x3A1A
    PstText pszProfession;                // 0x3A46
    PstText pszRadioPhone;                // 0x3A1D
    bool bSendRichInfo = false;           // 0x3A40
    PstText pszSpouseName;                // 0x3A48
    PstText pszGeneration;                // 0x3A05
    PstText pszSurname;                   // 0x3A11
    PstText pszTelex;                     // 0x3A2C
    PstText pszTransmittableDisplayName;  // 0x3A20
    PstText pszTtyTddPhone;               // 0x3A4B
    PstText pszUserField1;                // 0x804F
    PstText pszUserField2;                // 0x8050
    PstText pszUserField3;                // 0x8051
    PstText pszUserField4;                // 0x8052
    PstBytes pWeddingAnniversary;         // 0x3A41 FILETIME
};

struct PstAppointmentFields {
    PstBytes pEndTime;               // 0x820E, 0x8236, 0x8038, 0x806D, 0x8076, 0x80AC
    PstText pszLocation;             // 0x8208
    PstBytes pReminderSignalTime;    // 0x8560
    PstBytes pStartTime;             // 0x820D, 0x8235, 0x8037, 0x806C, 0x8075, 0x80AB
    PstText pszTimeZoneDescription;  // 0x8234
    int32_t nBusyStatus = 0;         // 0x8205
    int32_t nColor = 0;              // 0x8214
    int32_t nStateFlags = 0;         // 0x8217
    int32_t nSubType = 0;            // 0x8215
    int32_t nReminderDelta = 0;      // 0x8501
    int32_t nReminderSet = 0;        // 0x8503
    int32_t nConferencingCheck = 0;  // 0x8240
    int32_t nConferencingType = 0;   // 0x8241
    PstText pszOrganizerAlias;       // 0x8243
    PstText pszDirectory;            // 0x8242
    int32_t nPrivate = 0;            // 0x8506
    PstText pszNetShowUrl;           // 0x8248
    PstText pszProp8085;             // 0x8085
    uint32_t cbProp8085 = 0;
};

struct PstJournalFields {
    PstBytes pLogEnd;     // 0x8708
    PstBytes pLogStart;   // 0x8706
    PstText pszLogType;   // 0x8700, 0x8712: the later wins
    PstBytes pCompanies;  // 0x8539, multi-valued as stored
    uint32_t cbCompanies = 0;
    int32_t nLogDuration = 0;  // 0x8707
    int32_t nSideEffects = 0;  // 0x8510
};

struct PstNoteFields {
    int32_t nColor = 0;   // 0x8B00
    int32_t nHeight = 0;  // 0x8B03
    int32_t nWidth = 0;   // 0x8B02
    int32_t nX = 0;       // 0x8B04
    int32_t nY = 0;       // 0x8B05
};

struct PstTaskFields {
    int32_t nStatus = 0;             // 0x8101
    int32_t nActualEffort = 0;       // 0x8110
    int32_t nEstimatedEffort = 0;    // 0x8111
    PstText pszOwner;                // 0x811F
    PstBytes pDueDate;               // 0x8105, 0x803A: the later wins
    PstBytes pStartDate;             // 0x8104, 0x803C: the later wins
    PstBytes pDateCompleted;         // 0x810F
    int32_t nComplete = 0;           // 0x811C
    int32_t nTeamTask = 0;           // 0x8103
    PstBytes pReminderTime;          // 0x8502
    PstText pszReminderSoundFile;    // 0x851F
    int32_t nReminderPlaySound = 0;  // 0x851E
    PstBytes pPercentComplete;       // 0x8102: the value bytes (a double, 0.0 to 1.0)
};

// Attach methods (0x3705): a file's bytes, and an embedded message (its
// 0x3701 refers to it).
inline constexpr int32_t kPstAttachByValue = 1;
inline constexpr int32_t kPstAttachEmbeddedMessage = 5;

// One attachment of an item, in the order of the attachment table's rows.
struct PstAttachment {
    PstText pszFileName;         // 0x3704
    PstText pszLongFileName;     // 0x3707
    PstText pszMimeTag;          // 0x370E
    PstBytes pData;              // 0x3701 (0x0E20 stands here until then)
    PstText pszContentId;        // 0x3712
    PstText pszContentLocation;  // 0x3713
    uint32_t cbData = 0;
    uint32_t nRowId = 0;   // 0x67F2: the subnode id of the attachment object
    int32_t nMethod = 0;   // 0x3705: how it is attached (kPstAttachEmbeddedMessage, ...)
    // pData holds the size field of the table row (0x0E20) rather than the
    // attachment's own data: its object gave no 0x3701.
    bool bSizeOnly = false;
    std::unique_ptr<PstAttachment> pNext;

    // Whether the record holds data of its own to write as a file: the
    // object's 0x3701, of any size (none too), and not an embedded message,
    // whose value only refers to the message.
    bool HasFileData() const;

    PstAttachment() = default;
    ~PstAttachment();
    PstAttachment(const PstAttachment&) = delete;
    PstAttachment& operator=(const PstAttachment&) = delete;
};

// One member of a distribution list: 8-bit strings (PstMemberA) or UTF-16
// units (PstMemberW), as the member's own entry stores them.
template <typename Str>
struct PstMemberT {
    std::optional<Str> pszDisplayName;
    std::optional<Str> pszAddrType;
    std::optional<Str> pszAddress;
    std::unique_ptr<PstMemberT> pNext;

    PstMemberT() = default;
    ~PstMemberT() {
        // Unlink the rest of the list first so that releasing it does not recurse.
        std::unique_ptr<PstMemberT> next = std::move(pNext);
        while (next) next = std::move(next->pNext);
    }
    PstMemberT(const PstMemberT&) = delete;
    PstMemberT& operator=(const PstMemberT&) = delete;
};
using PstMemberA = PstMemberT<std::string>;
using PstMemberW = PstMemberT<std::u16string>;

struct PstMemberList {
    std::unique_ptr<PstMemberA> pHeadA;
    PstMemberA* pTailA = nullptr;
    std::unique_ptr<PstMemberW> pHeadW;
    PstMemberW* pTailW = nullptr;

    PstMemberA* AppendA(std::unique_ptr<PstMemberA> member);
    PstMemberW* AppendW(std::unique_ptr<PstMemberW> member);
    size_t CountA() const;
    size_t CountW() const;
};

struct PstItem {
    std::unique_ptr<PstMailFields> pMail;
    std::unique_ptr<PstFolderFields> pFolder;
    std::unique_ptr<PstContactFields> pContact;
    std::unique_ptr<PstAppointmentFields> pAppointment;
    std::unique_ptr<PstJournalFields> pJournal;
    std::unique_ptr<PstNoteFields> pNote;
    std::unique_ptr<PstTaskFields> pTask;
    std::unique_ptr<PstMemberList> pMembers;
    std::unique_ptr<PstAttachment> pAttachments;
    // The attachment node the mapping fills; null while the item's own
    // properties are mapped. Points into pAttachments' list.
    PstAttachment* pCurAttachment = nullptr;
    int32_t nType = 0;               // a PST_ITEM_* value; 0 until a class is seen
    PstText pszMessageClass;         // message class, or a folder's container class
    PstText pszDisplayName;          // 0x3001
    PstText pszComment;              // 0x3004
    PstBytes pCreationTime;          // 0x3007 FILETIME
    PstBytes pLastModificationTime;  // 0x3008 FILETIME
    // The ids of the item's own properties that held a value, in the order
    // met: a field whose value is 0 is told from one the item lacks.
    std::vector<uint32_t> ownIds;
    bool HoldsOwn(uint32_t id) const;

    // The sub-records, made empty on first use.
    PstMailFields& Mail();
    PstFolderFields& Folder();
    PstContactFields& Contact();
    PstAppointmentFields& Appointment();
    PstJournalFields& Journal();
    PstNoteFields& Note();
    PstTaskFields& Task();
    PstMemberList& Members();

    // Appends an empty attachment node at the end of the list.
    PstAttachment* AppendAttachment();
    size_t AttachmentCount() const;
};

// Releases an item and everything it owns, sub-records first and the item's
// own fields last. Always 0.
int FreePstItem(std::unique_ptr<PstItem> item);

// Whether the first n characters of text match pattern, where a lowercase
// pattern letter also accepts its uppercase form (the text character equals
// the pattern character or the pattern character minus 32) and every other
// pattern character only itself. Both strings end at their first zero
// byte; either shorter than n gives false.
bool MatchPrefixNoCase(std::string_view pattern, int n, std::string_view text);

// The item type a message class gives in a file of the given kind: the
// first matching prefix of the class table, PST_ITEM_OTHER when none (the
// reader makes a message node of such a class a mail: ReadItem).
int32_t ItemTypeFromMessageClass(std::string_view messageClass, PstKind kind);
// The item type a folder's container class gives (case-sensitive prefixes;
// "ipm.distlist" as for message classes), PST_ITEM_OTHER when none.
int32_t ItemTypeFromContainerClass(std::string_view containerClass);

// Sets the item's type from the message class just stored in
// pszMessageClass. False when the slot holds no text: the type becomes
// PST_ITEM_OTHER and the class does not count as classified, so a later
// class of the same mapping call is still looked at.
bool ClassifyMessageClass(PstItem& item, PstKind kind);
// Sets the item's type from the container class just stored in
// pszMessageClass (PST_ITEM_OTHER when the slot holds no text).
void ClassifyContainerClass(PstItem& item);

// MS-OXCDATA one-off entry ids: the fixed part before the strings, the
// provider UID's first word, and the Unicode flag in the flags word.
inline constexpr size_t kOneOffFlagsBytes = 4;
inline constexpr size_t kOneOffFixedBytes = 24;
inline constexpr uint32_t kOneOffProviderUidWord = 0xA41F2B81;
inline constexpr size_t kOneOffFlagsHighByte = 23;
// The member list value: at most this many entries, each at least this
// many bytes with its offset; the last entry's bound.
inline constexpr int32_t kOneOffMaxEntries = 255;
inline constexpr int64_t kOneOffMinEntryBytes = 37;
inline constexpr uint32_t kOneOffLastEntryBound = 8180;

// Appends the members of a one-off member list value (0x8054: a count, one
// offset per entry from the start of the value, then the entries) to the
// item's member list, made when missing. A value whose count is above 255 or
// does not fit its size at 37 bytes per entry adds nothing; entries of
// another provider are skipped; an entry whose fixed part lies past the value,
// or whose offset is not below its bound, adds a member without strings;
// string scans stop at the end of the value.
void ParseOneOffEntryIds(std::span<const uint8_t> value, PstItem& item);

}  // namespace morvane::pst
