#pragma once
// Writes a store model (MapiSession.h) as a new Unicode PST file (no
// encryption): the header with both CRCs, the node and block B-trees, the
// allocation maps (with a PMap beside every eighth AMap; the file ends at the
// end of its last map's range), blocks with trailers and CRCs, heap-on-node
// property and table contexts, the message store (record key, display name,
// IPM subtree, wastebasket and search-root entry ids), the named-property
// map (GUID, entry and string streams, hash buckets), the root folder with
// "Top of Personal Folders" and "Search Root", the hierarchy, contents,
// associated-contents, recipient and attachment table templates, every folder with its three tables,
// and messages with their recipient and attachment tables, attachments by
// value and embedded messages at any depth. Values too large for a heap go
// to subnodes; data over one block goes to XBLOCK / XXBLOCK trees; subnode
// lists over one SLBLOCK go under one SIBLOCK.
//
// A property context's heap is kept to one block (the largest values move
// to subnodes), so readers that only look at the first heap block see every
// value. Tables do the same with their cells; only a table whose row index
// alone outgrows a block (about 900 rows) gets a heap of several blocks.
//
// The file is written as it is laid out, through a buffer of a few MiB: the
// writer holds one node's blocks and the B-tree entries, never the file.
// The allocation maps (AMap, PMap, FMap, FPMap at their intervals) and the
// density list describe the space in use; the header comes last.
//
// Not written: the search queues and the folder templates (0xA1, 0xC1),
// which only a mail client that keeps search folders up to date reads.
#include <filesystem>
#include <string>

#include "email/MapiSession.h"

namespace morvane::mapi {

// Writes store to path (replacing any file there, as the session's empty
// placeholder). False with error set on failure (a table of more than 255
// columns, a store too large, a path that cannot be written); no partial
// file is left behind.
bool WritePstFile(const StoreModel& store, const std::filesystem::path& path, std::string& error);

}  // namespace morvane::mapi
