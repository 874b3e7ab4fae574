#include "preview/BackupList.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "preview/PreviewFile.h"

namespace morvane {

namespace {

constexpr uint64_t kGrid = 1024;

enum class DescKind : uint8_t { Sset = 1, Volb = 2, Dirb = 3, File = 4 };

// Bytes copied of each kind of descriptor: the fixed part the names follow.
constexpr size_t kSsetBytes = 98;
constexpr size_t kVolbBytes = 73;
constexpr size_t kDirbBytes = 84;
constexpr size_t kFileBytes = 88;

// One descriptor block found on the grid, with a copy of its fixed part.
struct DescNode {
    DescKind kind = DescKind::Sset;
    std::array<uint8_t, kSsetBytes> copy{};
};

std::optional<DescKind> KindOfTag(const uint8_t* tag) {
    std::string_view t(reinterpret_cast<const char*>(tag), 4);
    if (t == "SSET") return DescKind::Sset;
    if (t == "VOLB") return DescKind::Volb;
    if (t == "DIRB") return DescKind::Dirb;
    if (t == "FILE") return DescKind::File;
    return std::nullopt;
}

size_t CopyBytes(DescKind kind) {
    switch (kind) {
    case DescKind::Sset: return kSsetBytes;
    case DescKind::Volb: return kVolbBytes;
    case DescKind::Dirb: return kDirbBytes;
    case DescKind::File: return kFileBytes;
    }
    return kSsetBytes;
}

// First pass: every tagged block on the grid, in file order. The first node
// is always taken as the data set descriptor, whatever its tag.
std::vector<DescNode> ScanDescriptors(const PreviewFileInfo& info) {
    std::vector<DescNode> nodes;
    for (uint64_t p = 0; p <= info.llSize && nodes.size() < kBackupMaxDescriptors; p += kGrid) {
        uint8_t tag[4];
        if (!ReadRecoveredFileBytes(info, p, tag, sizeof tag)) break;
        std::optional<DescKind> kind = KindOfTag(tag);
        if (!kind) continue;
        DescNode node;
        node.kind = nodes.empty() ? DescKind::Sset : *kind;
        if (!ReadRecoveredFileBytes(info, p, node.copy.data(), CopyBytes(node.kind))) break;
        nodes.push_back(node);
    }
    return nodes;
}

// A UTF-16 name of `bytes` bytes at offset; nullopt when it cannot be read
// whole. The text ends at its first NUL and shows at most kBackupMaxNameChars
// characters.
std::optional<std::u16string> ReadName(const PreviewFileInfo& info, uint64_t offset, uint16_t bytes) {
    std::vector<uint8_t> raw(bytes);
    if (bytes != 0 && !ReadRecoveredFileBytes(info, offset, raw.data(), raw.size())) return std::nullopt;
    std::u16string name = Utf16FromLeBytes(raw.data(), raw.size() / 2);
    if (size_t nul = name.find(u'\0'); nul != std::u16string::npos) name.resize(nul);
    if (name.size() > kBackupMaxNameChars) name.resize(kBackupMaxNameChars);
    return name;
}

std::u16string Ascii(const char* text) {
    std::u16string out;
    for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return out;
}

BackupRow MakeRow(const DescNode& node, std::u16string name) {
    std::span<const uint8_t> c(node.copy.data(), kFileBytes);
    BackupRow row;
    row.name = std::move(name);
    row.size = bytes::Le64(c, 12);
    row.sizeText = BackupSizeText(row.size);
    row.modifiedText = MtfDateText(node.copy.data() + 56);
    row.createdText = MtfDateText(node.copy.data() + 61);
    row.accessedText = MtfDateText(node.copy.data() + 71);
    return row;
}

// Second pass: the nodes walked in step with the tagged blocks from the
// start of the file. Sets must be numbered 1, 2, 3 and the files of a set
// 1, 2, 3; a node that breaks the numbering is passed over together with
// one more block, so later nodes pair with the blocks as they come.
std::vector<BackupRow> ListFiles(const PreviewFileInfo& info, const std::vector<DescNode>& nodes) {
    std::vector<BackupRow> rows;
    uint32_t set = 1;
    uint32_t file = 1;
    bool newSet = false;
    uint64_t p = 0;
    for (size_t n = 0; n < nodes.size(); p += kGrid) {
        uint8_t tag[4];
        if (!ReadRecoveredFileBytes(info, p, tag, sizeof tag)) break;
        if (!KindOfTag(tag)) continue;
        const DescNode& node = nodes[n++];
        std::span<const uint8_t> c(node.copy);
        switch (node.kind) {
        case DescKind::Sset:
            if (bytes::Le16(c, 62) == set) {
                if (!ReadName(info, p + kSsetBytes, bytes::Le16(c, 64))) return rows;
                ++set;
                newSet = true;
            } else {
                p += kGrid;
            }
            break;
        case DescKind::Volb:
            if (!ReadName(info, p + kVolbBytes, bytes::Le16(c, 56))) return rows;
            break;
        case DescKind::Dirb:
            if (!ReadName(info, p + kDirbBytes, bytes::Le16(c, 80))) return rows;
            break;
        case DescKind::File:
            if (newSet) file = 1;
            if (bytes::Le32(c, 80) == file) {
                std::optional<std::u16string> name = ReadName(info, p + kFileBytes, bytes::Le16(c, 84));
                if (!name) return rows;
                rows.push_back(MakeRow(node, std::move(*name)));
                ++file;
            } else {
                p += kGrid;
            }
            newSet = false;
            break;
        }
    }
    return rows;
}

}  // namespace

std::u16string BackupSizeText(uint64_t size) {
    char text[64];
    if (size < 1024) {
        std::snprintf(text, sizeof text, "%u Bytes", static_cast<unsigned>(size));
    } else if (size < (uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(static_cast<float>(size) / 1024.0f));
    } else if (size < (uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(static_cast<float>(size) / 1048576.0f));
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(static_cast<float>(size) / 1073741824.0f));
    }
    return Ascii(text);
}

std::u16string MtfDateText(const uint8_t* b) {
    unsigned year = b[0] * 64u + (b[1] >> 2);
    unsigned month = ((b[1] & 3u) << 2) | (b[2] >> 6);
    unsigned day = (b[2] >> 1) & 31u;
    unsigned hour = ((b[2] & 1u) << 4) | (b[3] >> 4);
    unsigned minute = ((b[3] & 15u) << 2) | (b[4] >> 6);
    unsigned second = b[4] & 63u;
    char text[64];
    std::snprintf(text, sizeof text, "%u:%u:%u  %u/%u/%u", hour, minute, second, month, day, year);
    return Ascii(text);
}

std::optional<std::vector<BackupRow>> ListBackupSet(const PreviewFileInfo& info, std::u16string_view name) {
    if (name.size() < 4 || !NamesEqualNoCase(name.substr(name.size() - 4), u".bkf")) return std::nullopt;
    std::vector<DescNode> nodes = ScanDescriptors(info);
    if (nodes.empty()) return std::nullopt;
    std::vector<BackupRow> rows = ListFiles(info, nodes);
    // Shown last read first.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

}  // namespace morvane
