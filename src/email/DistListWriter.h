#pragma once
// The distribution-list writer of the PST export: one recovered list (a
// PstItem of type PST_ITEM_DISTLIST, from a Unicode or an ANSI file) becomes
// an "IPM.DistList" item of the folder it is given, in a new-PST save and,
// for a list embedded in another item, in the "Deleted Items" folder of any
// save.
//
// The list is written with the shared item-writer frame (ItemWriterFrame.h).
// In order the writer creates the item (items collection, new item, message
// class, message flags: a failure of any of these drops the item and
// touches nothing else), adds the members, sets the private marking, and,
// when the list has mail fields, its name, its one body and its file
// attachments; then it attaches the pending embedded item, saves the item,
// files it in the folder and, for an embedded list, leaves itself pending.
// Every other call runs under its own guard.
//
// The members and the name are class-specific calls of the session
// (Message::InvokeClassMethod / SetClassProperty); the writer registers the
// handler that serves them (DistListClassHandler) on the output session for
// "IPM.DistList". The handler keeps each member as a one-off entry id in the
// list's member properties, which is how a list names members that are no
// contacts of the store.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "email/EmlWriter.h"
#include "email/ItemWriterFrame.h"
#include "email/MailWriter.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// Writes item into target (see above). embedded is 1 for a list embedded in
// another item: the list is then left pending for the item written next.
// Failures stay inside.
void WriteDistListItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target);

// ---- Constants -----------------------------------------------------------------

inline constexpr std::u16string_view kDistListMessageClass = u"IPM.DistList";
// The class-specific calls: add one member (name, address, address type)
// and the list's name.
inline constexpr uint32_t kDistListAddMember = 0x6004000B;
inline constexpr uint32_t kDistListSetName = 0x60040002;
// The category the application shows once a list is saved.
inline constexpr int kDistListCategory = 6;

// The private marking is the frame's private-flag block (FramePrivacySteps).
inline constexpr PropTag kDistListTagAlternateRecipientAllowed = kFrameTagAlternateRecipientAllowed;
inline constexpr PropTag kDistListTagSensitivity = kFrameTagSensitivity;

// The HTML body of a list goes as an 8-bit text property.
inline constexpr PropTag kDistListTagBodyHtml = 0x1013001E;

// The list's own named properties (PSETID_Address).
inline constexpr std::u16string_view kDistListPsetidAddress = u"{00062004-0000-0000-C000-000000000046}";
inline constexpr int32_t kDistListLidName = 0x8053;
inline constexpr int32_t kDistListLidOneOffMembers = 0x8054;
inline constexpr int32_t kDistListLidMembers = 0x8055;

// ---- Steps ---------------------------------------------------------------------

// One member as it is added: display name, e-mail address, address type.
struct DistListMember {
    std::u16string name;
    std::u16string address;
    std::u16string addrType;
    bool operator==(const DistListMember&) const = default;
};
// The members of the list in the order they are added: the UTF-16 entries
// as they stand when there are any, else the 8-bit entries converted from
// the ANSI code page (in both file layouts: they are the entry ids' own
// bytes). An absent text is an empty one.
std::vector<DistListMember> DistListMembersOf(const pst::PstItem& item);

// The body steps (HTML, else the RTF body, else the plain text; the guards
// make them exclusive), in the form of the mail writer's property steps.
std::span<const MailPropertyStep> DistListBodySteps();

// ---- The class-specific calls ------------------------------------------------

// A Unicode one-off entry id naming member (no rich information).
std::vector<uint8_t> DistListOneOffEntryId(const DistListMember& member);

// The session's handler for "IPM.DistList": kDistListAddMember appends the
// member's one-off entry id to the list's two member properties;
// kDistListSetName sets the list's name, its subject and its display name.
// Any other call, or arguments of another form, raises Error.
ClassPropertyHandler DistListClassHandler();

}  // namespace morvane::mapi
