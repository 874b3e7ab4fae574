#pragma once
// Reading one PST item: the property mapping that copies the decoded
// properties of a row into a PstItem (texts converted, sub-records made on
// first use, the item typed by its class, the attachment under the cursor
// filled), and ReadItem, which decodes a node's property context, its
// attachment table (subnode 0x671) and each attachment object into a new
// item.
//
// The mapping looks only at a value's id, data, size and (for a few ids)
// its string name, never at its type. Values of ids it does not know lose
// their data (the row keeps only what was mapped). Texts of Unicode files
// are stored as UTF-8, converted in full; texts of ANSI files keep the
// file's bytes up to their first zero byte.
//
// A part the item lists that its blocks cannot give (a body, an attachment,
// the attachment table, a property value) is told in the read's damage
// list, with the blocks the read had to leave out: the item is still made
// from what could be read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pst/PstBlocks.h"
#include "pst/PstFile.h"
#include "pst/PstHeap.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"

namespace morvane::pst {

// Property ids with a meaning of their own in the reading of an item.
inline constexpr uint32_t kPstAttachmentTableNid = 0x671;
inline constexpr uint32_t kPstPropSubject = 0x0037;
inline constexpr uint32_t kPstPropMessageClass = 0x001A;
inline constexpr uint32_t kPstPropContainerClass = 0x3613;
inline constexpr uint32_t kPstPropDisplayName = 0x3001;
inline constexpr uint32_t kPstPropBody = 0x1000;
inline constexpr uint32_t kPstPropBodyFallback = 0x6619;
inline constexpr uint32_t kPstPropHtmlBody = 0x1013;
inline constexpr uint32_t kPstPropMembers = 0x8054;
inline constexpr uint32_t kPstPropAttachRowId = 0x67F2;
inline constexpr uint32_t kPstPropAttachMethod = 0x3705;
// The message flag (0x0E07) of a message with attachments.
inline constexpr uint32_t kPstMessageHasAttachments = 0x10;
// A keyword list is taken only above this size and with a string count in
// [kPstKeywordMinCount, kPstKeywordMaxCount].
inline constexpr uint32_t kPstKeywordMinBytes = 12;
inline constexpr int32_t kPstKeywordMinCount = 1;
inline constexpr int32_t kPstKeywordMaxCount = 49;

// Copies the values of row into item (ownProperties 1 for the item's own
// property context, 0 for an attachment-table row or attachment object,
// which fill item->pCurAttachment as it is at the start of the call).
// 0 on success; -1 when row or item is null (nothing changes).
template <class Layout>
int MapItemProperties(PstPropRow* row, PstItem* item, int ownProperties);

// A part of an item that its reading could not give in full.
enum class PstItemPart : uint8_t {
    Properties,       // a property value of the item's own
    Body,             // the plain-text body
    HtmlBody,         // the HTML body
    RtfBody,          // the compressed RTF body
    AttachmentTable,  // the table of its attachments (how many there are is not known)
    // The table of its attachments, read from damaged bytes (rows that do
    // not fit their width, a checksum that fails): a detail tells what was
    // read; an attachment it lost is not known.
    AttachmentTableDamaged,
    SubnodeTreeDamaged,  // its subnode tree, read from a block whose checksum fails
    // Its subnode tree, read from an older copy of its entry: the id its
    // entry names is damaged (the problem tells it).
    SubnodeTreeElsewhere,
    RecipientTable,     // the table of its recipients (a detail tells what stands in)
    Attachment,         // one attachment (its object, or its data)
    AttachmentDamaged,  // one attachment read whole from blocks whose checksum fails
    EmbeddedItem,       // an embedded message that could not be read (or, with a detail, saved)
    EmbeddedItemPart,   // an embedded message read without part of what it lists
};

struct PstItemDamage {
    PstItemPart part = PstItemPart::Properties;
    std::string name;                      // the attachment's or embedded message's name (UTF-8), if known;
                                           // a property value's id ("0x0042")
    std::vector<PstReadProblem> problems;  // the blocks left out, when the block layer named them
    std::string detail;                    // embedded messages: what it lacks, or why it was not saved;
                                           // tables: what is known of what they held
    bool operator==(const PstItemDamage&) const = default;
};
using PstItemDamageList = std::vector<PstItemDamage>;

// "the body could not be read (block 0xB0: its checksum does not match)",
// "attachment \"a.doc\" could not be read (block 0x10E: ...)".
std::string PstItemDamageText(const PstItemDamage& damage);
// The texts of a list joined with "; ".
std::string PstItemDamageText(const PstItemDamageList& list);

// What ReadItem reads with, and where embedded messages of attachment
// objects go (the handler receives them with their nesting depth).
struct PstItemRead {
    const PstIndex& index;
    const PstFile& file;
    PstEmbeddedHandler onEmbedded;  // may be empty
    int depth = 0;                  // nesting of the item read (0 for a found node)
    bool* embeddedSeen = nullptr;   // set when an embedded message was handed on
    // Receives what the item lists but could not be read (appended to; may
    // be null). Nothing is added for an item that cannot be read at all.
    PstItemDamageList* damage = nullptr;
};

// Decodes a found node into a new item (a message node whose class gives
// no type is a mail); null when the node is null or has
// no data block, its property context cannot be read, or the item has no
// mail sub-record and its attachment table cannot be read.
template <class Layout>
std::unique_ptr<PstItem> ReadItem(const PstNode* node, const PstItemRead& read);

// The same from a data block and the item's flat subnode list (empty:
// no attachments); itemSubnodeBlock is the subnode tree that nested
// embedded messages are looked up in (kPstNone for none).
template <class Layout>
std::unique_ptr<PstItem> ReadItemBlocks(PstRef dataBlock, const PstSubnodeList& subnodes, PstRef itemSubnodeBlock,
                                        const PstItemRead& read);

}  // namespace morvane::pst
