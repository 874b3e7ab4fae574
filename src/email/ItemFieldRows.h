#pragma once
// Field rows of the item writers whose own fields are a list of single puts
// (the appointment's schedule, the task's fields): each row takes one value
// from the item's fields of its kind and puts it, either as a class-specific
// put (the row's dispid) or through a put of its own. A value that fails its
// row's test is not written, so the store's default stands; each put is
// guarded on its own (FrameTry), so that a refused put skips only its row.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "email/EmlWriter.h"
#include "email/ItemWriterFrame.h"
#include "email/MapiSession.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// ---- Values a row writes (nullopt: not written) -------------------------------

// A stored FILETIME as its date (FrameDateOf: after 1970, up to 3000).
inline std::optional<Value> FieldDate(const pst::PstBytes& fileTime) {
    const std::optional<OleDate> date = FrameDateOf(fileTime);
    if (!date) return std::nullopt;
    return Value{*date};
}

// A stored FILETIME the dates take (FrameDateOf), as the source's ticks:
// fractions of a second kept.
inline std::optional<Value> FieldTime(const pst::PstBytes& fileTime) {
    if (!FrameDateOf(fileTime)) return std::nullopt;
    return Value{FileTime{*FrameFileTimeTicks(fileTime)}};
}

// A stored text, up to its first NUL, as UTF-16.
inline std::optional<Value> FieldText(const pst::PstText& text, EmlTextEncoding encoding) {
    if (!text) return std::nullopt;
    return Value{FrameText(*text, encoding)};
}

// A number above 0, as it is.
inline std::optional<Value> FieldCount(int32_t field) {
    if (field <= 0) return std::nullopt;
    return Value{field};
}

// A number above 0, larger values taken as most.
inline std::optional<Value> FieldCappedCount(int32_t field, int32_t most) {
    if (field <= 0) return std::nullopt;
    return Value{std::min(field, most)};
}

// A switch set by a number above 0, as true.
inline std::optional<Value> FieldFlag(int32_t field) {
    if (field <= 0) return std::nullopt;
    return Value{true};
}

// A switch set by any number but 0, as true.
inline std::optional<Value> FieldNonZeroFlag(int32_t field) {
    if (field == 0) return std::nullopt;
    return Value{true};
}

// ---- Rows -------------------------------------------------------------------------

// One field of Fields (pst::PstAppointmentFields, pst::PstTaskFields, ...):
// where its value comes from, and the class-specific put it goes to (dispid)
// or, when put is set, the put that writes it.
template <typename Fields>
struct FieldRow {
    uint32_t dispid = 0;
    std::optional<Value> (*source)(const Fields& fields, const ItemWriteContext& context) = nullptr;
    void (*put)(ItemWriteContext& context, const Value& value) = nullptr;
};

// Writes the rows in order for an item that has fields (nothing without).
template <typename Fields>
void PutFieldRows(ItemWriteContext& context, const Fields* fields, std::span<const FieldRow<Fields>> rows) {
    if (!fields) return;
    for (const FieldRow<Fields>& row : rows) {
        const std::optional<Value> value = row.source(*fields, context);
        if (!value) continue;
        FrameTry([&] {
            if (row.put) row.put(context, *value);
            else context.message.SetClassProperty(row.dispid, *value);
        });
    }
}

}  // namespace morvane::mapi
