#pragma once
// What the header editor checks and stores, apart from its widgets: the
// texts as typed in, a string id for the first check that fails, and the
// entry written from them.
#include <cstdint>
#include <string>

#include "signatures/HeaderEntry.h"

namespace morvane {

// Which field takes the focus after a failed check.
enum class HeaderEditField { None, Name, Extension, Signature, Offset, Size };

struct HeaderEditInput {
    std::u16string name;
    std::u16string extension;
    std::u16string signature;  // "01 ff 0c d1" (at most 8 pairs)
    std::u16string offset;     // decimal, 0..511
    std::u16string size;       // decimal, in the unit below
    bool unitMb = true;        // the unit field reads exactly "MB"
    uint8_t group = 0;
};

struct HeaderEditOutcome {
    int messageId = 0;  // 0: all checks passed
    HeaderEditField focus = HeaderEditField::None;
    bool clearField = false;  // a blank name or extension is cleared
};

// Parses the signature text: pairs of hex digits separated by single blanks,
// a trailing blank allowed, at most 24 characters. 0 on success, else 257 or 258.
int ParseSignatureText(std::u16string_view text, uint8_t bytes[8], uint8_t& length);
// 0 or 259.
int ParseOffsetText(std::u16string_view text, int32_t& offset);
// 0 or 245. Sizes whose bytes do not fit a signed 32-bit maximum size are refused.
int ParseSizeText(std::u16string_view text, bool unitMb, uint32_t& bytes);

// The editor's OK: checks in the editor's order; on success writes the entry.
// For a preset entry only the size and its unit change.
HeaderEditOutcome ApplyHeaderEdit(const HeaderEditInput& in, bool isPreset, HeaderEntry& entry);
// A new user entry from the texts (selected 0, preset 0, type code 0).
HeaderEditOutcome BuildNewHeaderEntry(const HeaderEditInput& in, HeaderEntry& entry);

// "ff d8 ff": the signature bytes as the editor shows them.
std::u16string FormatSignatureText(const HeaderEntry& entry);
// The size field and unit for an entry: KB when its unit byte is 1, else MB.
std::u16string FormatSizeText(const HeaderEntry& entry, bool& unitMb);
// The unit switch: MB -> KB multiplies by 1024, KB -> MB divides (integer).
std::u16string SwitchSizeUnit(std::u16string_view size, bool& unitMb);

}  // namespace morvane
