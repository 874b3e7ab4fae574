#pragma once
// The contact item writer of the PST export: one recovered contact becomes
// an "IPM.Contact" item of the output store, written with the shared
// item-writer frame (ItemWriterFrame.h). One writer serves both source
// layouts; the texts are read in the encoding of the file they came from.
//
// Its own steps, before the pending embedded item: with contact fields, the
// account, then the contact texts, names, addresses (business, home, other),
// telephone numbers, e-mail entries, birthday, anniversary, user fields and
// the multi-valued children's names and address-set list; always the
// reminder sound file of the task fields, the private-flag block and the
// reminder delta of the appointment fields. With mail fields: the creation,
// submit, delivery and modification times, the sender, the topic, linked
// contacts, categories, the RTF body (else the plain text), the subject and
// the attachments. Each field is guarded on its own: a refused put skips
// that field (or the rest of its group) and the writing goes on.
//
// The contact's class-specific puts reach the store as the properties their
// fields were read from (ContactClassPropertyMappings).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "email/ItemWriterFrame.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// Writes item as a contact into target; embedded is 1 for a contact
// embedded in another item (it then becomes the pending embedded item).
// Never throws; a successful save sets state.m_bItemWritten.
void WriteContactItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target);

inline constexpr std::u16string_view kContactMessageClass = u"IPM.Contact";
inline constexpr int32_t kContactCategory = 2;
inline constexpr std::u16string_view kContactPsetidAddress = u"{00062004-0000-0000-C000-000000000046}";

// Limits of the multi-valued texts: counts below them are written.
inline constexpr int32_t kContactChildrenLimit = 20;
inline constexpr int32_t kContactAddressListLimit = 10;

// Tags the writer puts directly.
inline constexpr PropTag kContactTagAccount = 0x3A00001E;
inline constexpr PropTag kContactTagLocality = 0x3A27001E;
inline constexpr PropTag kContactTagPostalCode = 0x3A2A001E;
inline constexpr PropTag kContactTagStateOrProvince = 0x3A28001E;
inline constexpr PropTag kContactTagStreetAddress = 0x3A29001E;
inline constexpr PropTag kContactTagChildrensNames = 0x3A58101E;
inline constexpr PropTag kContactTagCallbackPhone = 0x3A02001E;
inline constexpr PropTag kContactTagLocation = 0x3A0D001E;
inline constexpr PropTag kContactTagCreationTime = 0x30070040;
inline constexpr PropTag kContactTagClientSubmitTime = 0x00390040;
inline constexpr PropTag kContactTagDeliveryTime = 0x0E060040;
inline constexpr PropTag kContactTagLastModificationTime = 0x30080040;
inline constexpr PropTag kContactTagConversationTopic = 0x0070001E;

// Named properties put by tag lookup.
inline constexpr int32_t kContactLidAddressList = 0x8056;     // PSETID_Address, multi-valued text
inline constexpr int32_t kContactLidAddressNumber = 0x8057;   // PSETID_Address, 32-bit, with the list only
inline constexpr int32_t kContactLidFlagRequest = 0x8530;     // PSETID_Common PidLidFlagRequest
inline constexpr int32_t kContactLidWorkPostalCode = 0x8048;  // PSETID_Address PidLidWorkAddressPostalCode
inline constexpr int32_t kContactLidWorkCountry = 0x8049;     // PSETID_Address PidLidWorkAddressCountry
inline constexpr int32_t kContactLidReminderDelta = 0x8501;   // PSETID_Common PidLidReminderDelta

// The class-specific puts of a contact.
inline constexpr uint32_t kContactDispidBirthday = 0x60040008;
inline constexpr uint32_t kContactDispidAnniversary = 0x60040002;
inline constexpr uint32_t kContactDispidGender = 0x60040054;

// One class-specific put and the property it stands for: a tagged property
// (tag not 0, its type the stored type) or a PSETID_Address text (lid).
struct ContactClassMapping {
    uint32_t dispid = 0;
    PropTag tag = 0;
    uint32_t lid = 0;
};
std::span<const ContactClassMapping> ContactClassPropertyMappings();
// A handler storing each mapped put as its property; an unmapped number or a
// value that does not fit raises Error.
ClassPropertyHandler ContactClassHandler();
// Registers it for "IPM.Contact" (and its sub-classes) on session.
void RegisterContactClassHandler(Session& session);

// A birthday or anniversary (8 stored FILETIME bytes) as the date written:
// the exact UTC reading, whole seconds, from 1899-12-30 00:00:00 up to
// 3000-12-31 23:59:59 UTC; nullopt outside that range or when absent.
std::optional<OleDate> ContactDayDateOf(const pst::PstBytes& fileTime);

}  // namespace morvane::mapi
