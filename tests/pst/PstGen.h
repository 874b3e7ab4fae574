#pragma once
// A small PST writer for tests: builds a Unicode or ANSI personal folders
// file with known folders and messages, written straight from the published
// file format (node and block B-trees, heap-on-node property and table
// contexts, subnode trees). It shares no code with the reader under test, so
// each checks the other; real tools (pffinfo, lspst, readpst, pffexport)
// check both.
//
// Covered: the header with both CRCs; NBT and BBT pages of one or more
// levels; AMap and PMap pages; block trailers with CRC and signature; the
// three block encodings (none, permute, cyclic); XBLOCK and XXBLOCK data
// trees; SLBLOCK subnode trees, with an SIBLOCK above them when one is not
// enough, nested for attachments; heaps over one or more blocks (values of
// more than 3580 bytes go to subnodes) with BTH index levels when the
// records outgrow one allocation; the message store, the name-to-id map, the
// root folder, "Top of Personal Folders" and nested folders (each with
// hierarchy, contents and associated-contents tables); messages of any class
// with recipients, by-value and embedded-message attachments and extra
// properties of simple types; deleted messages (blocks kept, node gone),
// attachment rows without their object, chosen node ids.
// Not covered: search folders, multi-valued properties, name-map hash
// buckets, store passwords and other store options.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace morvane::test {

enum class PstGenFormat : uint8_t { Unicode, Ansi };
enum class PstGenCrypt : uint8_t { None = 0, Permute = 1, Cyclic = 2 };

// One property of a message, folder or attachment. Text is UTF-8 here and
// written as PT_UNICODE (Unicode files) or PT_STRING8 (ANSI files).
struct PstGenProp {
    enum class Kind : uint8_t { Long, Bool, Time, LongLong, Text, Binary, Raw };
    uint16_t id = 0;
    Kind kind = Kind::Long;
    uint16_t type = 0;   // Raw only: the property type written as given
    int64_t number = 0;  // Long, Bool, Time (FILETIME), LongLong
    std::string text;
    std::vector<uint8_t> bytes;

    static PstGenProp Long(uint16_t id, int32_t v);
    static PstGenProp Bool(uint16_t id, bool v);
    static PstGenProp Time(uint16_t id, uint64_t fileTime);
    static PstGenProp Text(uint16_t id, std::string v);
    static PstGenProp Binary(uint16_t id, std::vector<uint8_t> v);
    // Any type with its value bytes as stored: short, long, float, error and
    // boolean values sit in the record (first 4 bytes), others on the heap.
    static PstGenProp Raw(uint16_t id, uint16_t type, std::vector<uint8_t> v);
};

struct PstGenRecipient {
    std::string name;
    std::string email;
    int32_t type = 1;  // 1 To, 2 Cc, 3 Bcc
};

struct PstGenMessage;

struct PstGenAttachment {
    std::string filename;
    std::vector<uint8_t> data;
    std::string mimeType = "application/octet-stream";
    // An attached message (method 5, object value) instead of the data.
    std::shared_ptr<PstGenMessage> embedded;
    // A row in the attachment table but no attachment object.
    bool omitObject = false;
};

struct PstGenMessage {
    std::string messageClass = "IPM.Note";
    std::string subject;
    std::string senderName;
    std::string senderEmail;
    std::string body;
    uint64_t deliveryTime = 0x01D9000000000000ull;  // FILETIME
    std::vector<PstGenRecipient> recipients;
    std::vector<PstGenAttachment> attachments;
    std::vector<PstGenProp> extraProps;
    // Blocks written and listed in the BBT, but no node in the NBT and no
    // row in the folder's contents table: what a deletion leaves behind.
    bool deleted = false;
    uint32_t nidIndex = 0;   // 0: the next free index (from 0x10000)
    uint32_t parentNid = 0;  // 0: its folder; another value for orphans
};

struct PstGenFolder {
    std::string name;
    std::string containerClass = "IPF.Note";
    std::vector<PstGenMessage> messages;
    std::vector<PstGenFolder> subfolders;
    uint32_t nidIndex = 0;  // 0: the next free index (from 0x402)
};

// One entry of the name-to-id map: property id 0x8000 + index, named by a
// number (lid) or, when name is set, a string. guid: 1 PS_MAPI,
// 2 PS_PUBLIC_STRINGS, 3 the first GUID of the stream (PSETID_Common).
struct PstGenNamedProp {
    uint16_t index = 0;
    uint16_t guid = 3;
    uint32_t lid = 0;
    std::string name;
};

struct PstGenSpec {
    PstGenFormat format = PstGenFormat::Unicode;
    PstGenCrypt crypt = PstGenCrypt::None;
    std::string storeName = "Personal Folders";
    // Folders under "Top of Personal Folders".
    std::vector<PstGenFolder> folders;
    // Most entries per NBT / BBT leaf page (0: as many as a page holds);
    // small values force trees of two or more levels on small files.
    size_t maxLeafEntries = 0;
    // Most block ids per XBLOCK (0: as many as a block holds); small values
    // make XXBLOCKs out of values of a few blocks.
    size_t maxXBlockIds = 0;
    // Most entries per SLBLOCK (0: as many as a block holds); small values
    // make SIBLOCKs.
    size_t maxSubnodeEntries = 0;
    // Written in this order.
    std::vector<PstGenNamedProp> namedProps = {{0, 3, 0x8516, ""}, {1, 2, 0, "Keywords"}};
};

// Where things landed, for tests that damage a generated file.
struct PstGenNodeInfo {
    uint32_t nid = 0;
    uint32_t parentNid = 0;
    uint64_t dataBid = 0;
    uint64_t dataOffset = 0;  // file offset of the node's first data block
    uint32_t dataSize = 0;    // its cb
    bool deleted = false;
};

struct PstGenReport {
    uint64_t nbtRootOffset = 0;
    uint64_t bbtRootOffset = 0;
    uint32_t nbtLevels = 0;  // levels of pages, 1 = a single leaf page
    uint32_t bbtLevels = 0;
    uint64_t fileSize = 0;
    size_t blockCount = 0;              // entries of the BBT
    std::vector<PstGenNodeInfo> nodes;  // every node written, deleted ones too
    std::vector<uint32_t> messageNids;  // in PstGenSpec order (depth first)
};

// Writes the file; false with a reason in `error` when the description cannot
// be written (a value over the XXBLOCK limit, too many subnodes for one
// SIBLOCK, embedded messages nested over 8 deep, an ANSI file over 4 GiB, I/O).
bool Write(const std::filesystem::path& path, const PstGenSpec& spec, std::string& error,
           PstGenReport* report = nullptr);

// Deletes node nid of a written file (or of any PST of these layouts) as a
// PST writer does: its entry leaves the live part of its NBT leaf page
// (moved just behind cEnt, where it stays on disk) and the page's CRC is
// made again, and its row leaves its parent folder's contents table (the
// row-index record goes, the matrix's last row takes the freed place, the
// blocks' CRCs are made again). False, with a reason in error, when the
// file cannot be changed, nid is not in a leaf page's live part, or the
// folder's contents table cannot be read.
bool HideNode(const std::filesystem::path& path, PstGenFormat format, const PstGenReport& report, uint64_t nid,
              std::string& error);
// Only the first half of HideNode: the entry leaves its leaf page, the
// folder's contents table still lists it. What a damaged page looks like,
// not a deletion.
bool DropNodeEntry(const std::filesystem::path& path, PstGenFormat format, const PstGenReport& report, uint64_t nid,
                   std::string& error);

// The MS-PST CRC (CRC-32 table, initial value 0, no final inversion) and the
// block encodings, exposed for tests that check a reader's decoding.
uint32_t PstGenCrc(const uint8_t* data, size_t size);
// wSig of a page or block trailer: the low 16 bits of x ^ (x >> 16), x = ib ^ bid.
uint16_t PstGenSignature(uint64_t ib, uint64_t bid);
void PstGenEncode(PstGenCrypt crypt, uint32_t key, uint8_t* data, size_t size);

}  // namespace morvane::test
