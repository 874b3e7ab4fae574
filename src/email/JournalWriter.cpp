#include "email/JournalWriter.h"

namespace morvane::mapi {

namespace {

constexpr JournalPropertyRow kJournalRows[] = {
    {kJournalPsetidLog, kJournalLidLogStart, PT_SYSTIME, false},
    {kJournalPsetidLog, kJournalLidLogEnd, PT_SYSTIME, false},
    {kJournalPsetidLog, kJournalLidLogDuration, PT_LONG, false},
    {kJournalPsetidLog, kJournalLidLogType, PT_STRING8, false},
    {kJournalPsetidLog, kJournalLidLogTypeDesc, PT_STRING8, true},
    {kFramePsetidCommon, kJournalLidSideEffects, PT_LONG, false},
};

std::optional<Value> JournalDate(const pst::PstBytes& fileTime) {
    const std::optional<OleDate> date = FrameDateOf(fileTime);
    if (!date) return std::nullopt;
    return Value{*date};
}

std::optional<Value> JournalCount(int32_t field) {
    if (field <= 0) return std::nullopt;
    return Value{field};
}

// The journal's own properties, each lookup and put guarded together.
void JournalPropertiesStep(ItemWriteContext& context) {
    const pst::PstJournalFields* journal = context.item.pJournal.get();
    if (!journal) return;
    bool previousWritten = false;
    for (const JournalPropertyRow& row : kJournalRows) {
        if (row.joinsPrevious && !previousWritten) continue;
        previousWritten = false;
        const std::optional<Value> value = JournalPropertyValue(row, *journal, context.encoding);
        if (!value) continue;
        previousWritten = FrameTry([&] {
            const PropTag tag = context.message.NamedTag(row.propertySet, row.lid) | row.type;
            context.message.SetField(tag, *value);
        });
    }
}

constexpr ItemStep kJournalOwnSteps[] = {JournalPropertiesStep, PutCompaniesStep, PutPrivacyStep};
constexpr ItemStep kJournalMailSteps[] = {PutContactsStep, PutCategoriesStep, PutSubjectStep, PutBodyStep};

const ItemWriterSpec kJournalSpec{kJournalMessageClass,  kJournalCategory,
                                  pst::PST_ITEM_JOURNAL, true,
                                  kJournalOwnSteps,      true,
                                  kJournalMailSteps,     true};

}  // namespace

std::span<const JournalPropertyRow> JournalPropertyRows() { return kJournalRows; }

std::optional<Value> JournalPropertyValue(const JournalPropertyRow& row, const pst::PstJournalFields& journal,
                                          EmlTextEncoding encoding) {
    switch (row.lid) {
    case kJournalLidLogStart: return JournalDate(journal.pLogStart);
    case kJournalLidLogEnd: return JournalDate(journal.pLogEnd);
    case kJournalLidLogDuration: return JournalCount(journal.nLogDuration);
    case kJournalLidSideEffects: return JournalCount(journal.nSideEffects);
    case kJournalLidLogType:
    case kJournalLidLogTypeDesc:
        if (!journal.pszLogType) return std::nullopt;
        return Value{FrameText(*journal.pszLogType, encoding)};
    default: return std::nullopt;
    }
}

const ItemWriterSpec& JournalWriterSpec() { return kJournalSpec; }

void WriteJournalItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    WriteFramedItem(state, item, embedded, target, kJournalSpec);
}

}  // namespace morvane::mapi
