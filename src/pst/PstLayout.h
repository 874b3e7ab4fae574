#pragma once
// The two on-disk layouts of a PST file, as traits: every reader of the
// file's structures is written once as a template over one of these and
// instantiated for both. Offsets are from the start of the file (header)
// or of the 512-byte page / the block (little-endian everywhere).
//
//   header  Unicode                              ANSI
//   ------  -----------------------------------  ----------------------------
//   0       dwMagic "!BDN"                       same
//   10      wVer (>= 23 Unicode, 14/15 ANSI)     same
//   184     ibFileEof (8)                        168 ibFileEof (4)
//   216     BREFNBT.bid (8)                      184 BREFNBT.bid (4)
//   224     BREFNBT.ib  (8)  NBT root page       188 BREFNBT.ib  (4)
//   232     BREFBBT.bid (8)                      192 BREFBBT.bid (4)
//   240     BREFBBT.ib  (8)  BBT root page       196 BREFBBT.ib  (4)
//   513     bCryptMethod                          461 bCryptMethod
//
//   page (512 bytes)   Unicode                    ANSI
//   entries            0..487                     0..495
//   cEnt, cEntMax      488, 489                   496, 497
//   cbEnt, cLevel      490, 491                   498, 499
//   trailer            496: ptype, ptypeRepeat,   500: ptype, ptypeRepeat,
//                      wSig, dwCRC, bid (8)       wSig, bid (4), dwCRC
//
//   block trailer      16 bytes: cb (2), wSig (2),  12 bytes: cb (2), wSig (2),
//                      dwCRC (4), bid (8)           bid (4), dwCRC (4)
//   blocks are 64-byte aligned, at most 8192 bytes with the trailer.
#include <cstddef>
#include <cstdint>

namespace morvane::pst {

// Which layout a file has (the kind detection's answer).
enum class PstKind : uint8_t { None = 0, Ansi = 1, Unicode = 2 };

inline constexpr size_t kPstPageBytes = 512;
// A page as the readers take it: the page and the 8 bytes after it.
inline constexpr size_t kPstPageReadBytes = 520;
inline constexpr size_t kPstMaxBlockBytes = 8192;
inline constexpr uint32_t kPstMaxBlockData = 8180;  // largest cb of a block (ANSI; Unicode 8176)

// Page types (ptype).
inline constexpr uint8_t kPstPageBbt = 0x80;
inline constexpr uint8_t kPstPageNbt = 0x81;
inline constexpr uint8_t kPstPageFmap = 0x82;
inline constexpr uint8_t kPstPagePmap = 0x83;
inline constexpr uint8_t kPstPageAmap = 0x84;
inline constexpr uint8_t kPstPageFpmap = 0x85;
inline constexpr uint8_t kPstPageDlist = 0x86;

// Encryption of data blocks (bCryptMethod).
inline constexpr uint8_t kPstCryptNone = 0;
inline constexpr uint8_t kPstCryptPermute = 1;
inline constexpr uint8_t kPstCryptCyclic = 2;

// The message store's node id: the smallest node id of a PST.
inline constexpr uint64_t kPstNidMessageStore = 0x21;
// The name-to-id map's node id.
inline constexpr uint64_t kPstNidNameToIdMap = 0x61;
// The low 5 bits of a node id give its type: a folder, a message, and the
// contents table of the folder whose id it shares apart from the type.
inline constexpr uint64_t kPstNidTypeMask = 0x1F;
inline constexpr uint64_t kPstNidTypeFolder = 0x02;
inline constexpr uint64_t kPstNidTypeMessage = 0x04;
inline constexpr uint64_t kPstNidTypeContentsTable = 0x0E;

struct UnicodeLayout {
    using Id = uint64_t;  // block ids, node ids in entries, file offsets
    static constexpr PstKind kKind = PstKind::Unicode;
    static constexpr size_t kIdBytes = 8;

    static constexpr size_t kHeaderFileEof = 184;
    static constexpr size_t kHeaderNbtBid = 216;
    static constexpr size_t kHeaderNbtRoot = 224;
    static constexpr size_t kHeaderBbtBid = 232;
    static constexpr size_t kHeaderBbtRoot = 240;
    static constexpr size_t kHeaderCryptMethod = 513;

    static constexpr size_t kPageEntriesBytes = 488;
    static constexpr size_t kPageCEnt = 488;
    static constexpr size_t kPageCEntMax = 489;
    static constexpr size_t kPageCbEnt = 490;
    static constexpr size_t kPageCLevel = 491;
    static constexpr size_t kPageTrailer = 496;
    static constexpr size_t kPageTrailerPtype = 496;
    static constexpr size_t kPageTrailerPtypeRepeat = 497;
    static constexpr size_t kPageTrailerSig = 498;
    static constexpr size_t kPageTrailerCrc = 500;
    static constexpr size_t kPageTrailerBid = 504;

    static constexpr size_t kBtEntryBytes = 24;  // BTENTRY: key, BREF (bid, ib)
    static constexpr size_t kMaxBtEntries = 20;
    static constexpr size_t kNbtEntryBytes = 32;  // NBTENTRY: nid 8, bidData 8, bidSub 8, nidParent 4, padding 4
    static constexpr size_t kMaxNbtEntries = 15;
    static constexpr size_t kBbtEntryBytes = 24;  // BBTENTRY: BREF (bid, ib), cb 2, cRef 2, padding 4
    static constexpr size_t kMaxBbtEntries = 20;

    static constexpr size_t kBlockTrailerBytes = 16;
    static constexpr size_t kBlockTrailerCb = 0;
    static constexpr size_t kBlockTrailerSig = 2;
    static constexpr size_t kBlockTrailerCrc = 4;
    static constexpr size_t kBlockTrailerBid = 8;

    // XBLOCK / XXBLOCK: type 1, level, count (2), total (4), then ids.
    static constexpr size_t kXBlockIds = 8;
    // SLBLOCK: type 2, level 0, count (2), padding (4), then 24-byte entries.
    static constexpr size_t kSlBlockEntries = 8;
    static constexpr size_t kSlEntryBytes = 24;
};

struct AnsiLayout {
    using Id = uint32_t;
    static constexpr PstKind kKind = PstKind::Ansi;
    static constexpr size_t kIdBytes = 4;

    static constexpr size_t kHeaderFileEof = 168;
    static constexpr size_t kHeaderNbtBid = 184;
    static constexpr size_t kHeaderNbtRoot = 188;
    static constexpr size_t kHeaderBbtBid = 192;
    static constexpr size_t kHeaderBbtRoot = 196;
    static constexpr size_t kHeaderCryptMethod = 461;

    static constexpr size_t kPageEntriesBytes = 496;
    static constexpr size_t kPageCEnt = 496;
    static constexpr size_t kPageCEntMax = 497;
    static constexpr size_t kPageCbEnt = 498;
    static constexpr size_t kPageCLevel = 499;
    static constexpr size_t kPageTrailer = 500;
    static constexpr size_t kPageTrailerPtype = 500;
    static constexpr size_t kPageTrailerPtypeRepeat = 501;
    static constexpr size_t kPageTrailerSig = 502;
    static constexpr size_t kPageTrailerBid = 504;
    static constexpr size_t kPageTrailerCrc = 508;

    static constexpr size_t kBtEntryBytes = 12;  // key 4, bid 4, ib 4
    static constexpr size_t kMaxBtEntries = 41;
    static constexpr size_t kNbtEntryBytes = 16;  // nid, bidData, bidSub, nidParent (4 each)
    static constexpr size_t kMaxNbtEntries = 31;
    static constexpr size_t kBbtEntryBytes = 12;  // bid 4, ib 4, cb 2, cRef 2
    static constexpr size_t kMaxBbtEntries = 41;

    static constexpr size_t kBlockTrailerBytes = 12;
    static constexpr size_t kBlockTrailerCb = 0;
    static constexpr size_t kBlockTrailerSig = 2;
    static constexpr size_t kBlockTrailerBid = 4;
    static constexpr size_t kBlockTrailerCrc = 8;

    static constexpr size_t kXBlockIds = 8;
    static constexpr size_t kSlBlockEntries = 4;
    static constexpr size_t kSlEntryBytes = 12;
};

}  // namespace morvane::pst
