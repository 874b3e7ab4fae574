/*
 * Writes a journal entry by running a table of named properties through one guarded loop and
 * leaving the rest of the item to the shared frame. WriteJournalItem passes the frame kSpec, whose
 * step lists name PropertiesStep, and that step asks JournalPropertyValue for the value of each
 * row in kRows. A value that is absent skips its row without ending the loop.
 */
#include "email/JournalWriter.h"

#include "email/ItemFieldRows.h"

namespace morvane::mapi {

namespace {
namespace journal_writer {

// Row order matters: a row with joinsPrevious looks only at the row directly above it, so the type
// description has to stay right after the type.
constexpr JournalPropertyRow kRows[] = {
    {kJournalPsetidLog, kJournalLidLogStart, PT_SYSTIME, false},
    {kJournalPsetidLog, kJournalLidLogEnd, PT_SYSTIME, false},
    {kJournalPsetidLog, kJournalLidLogDuration, PT_LONG, false},
    {kJournalPsetidLog, kJournalLidLogType, PT_STRING8, false},
    {kJournalPsetidLog, kJournalLidLogTypeDesc, PT_STRING8, true},
    {kFramePsetidCommon, kJournalLidSideEffects, PT_LONG, false},
};

// The journal's own properties, each lookup and put guarded together.
void PropertiesStep(ItemWriteContext& context) {
    const pst::PstJournalFields* journal = context.item.pJournal.get();
    if (!journal) return;
    bool previousWritten = false;
    for (const JournalPropertyRow& row : kRows) {
        if (row.joinsPrevious && !previousWritten) continue;
        // Cleared before the value test, so a row skipped for want of a value counts as not
        // written for a joined row after it.
        previousWritten = false;
        const std::optional<Value> value = JournalPropertyValue(row, *journal, context.encoding);
        if (!value) continue;
        previousWritten = FrameTry([&] {
            const PropTag tag = context.message.NamedTag(row.propertySet, row.lid) | row.type;
            context.message.SetField(tag, *value);
        });
    }
}

constexpr ItemStep kOwnSteps[] = {PropertiesStep, PutCompaniesStep, PutPrivacyStep};
constexpr ItemStep kMailSteps[] = {PutContactsStep, PutCategoriesStep, PutSubjectStep, PutBodyStep};

const ItemWriterSpec kSpec{
    kJournalMessageClass, kJournalCategory, pst::PST_ITEM_JOURNAL, true, kOwnSteps, true, kMailSteps, true};

}  // namespace journal_writer
}  // namespace


std::optional<Value> JournalPropertyValue(const JournalPropertyRow& row, const pst::PstJournalFields& journal,
                                          EmlTextEncoding encoding) {
    switch (row.lid) {
    case kJournalLidLogStart: return FieldDate(journal.pLogStart);
    case kJournalLidLogEnd: return FieldDate(journal.pLogEnd);
    case kJournalLidLogDuration: return FieldCount(journal.nLogDuration);
    case kJournalLidSideEffects: return FieldCount(journal.nSideEffects);
    // Both type rows read the same field, so their texts are equal.
    case kJournalLidLogType:
    case kJournalLidLogTypeDesc: return FieldText(journal.pszLogType, encoding);
    default: return std::nullopt;
    }
}


void WriteJournalItem(PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
    WriteFramedItem(state, item, embedded, target, journal_writer::kSpec);
}

}  // namespace morvane::mapi
