/*
 * Gives scan engines one place to report to: progress lines, questions, and log entries that open
 * and close a stage. The helpers ask for the progress or question interface on each call and do
 * without it when there is none, so the same engine code runs with or without a dialog. The basic
 * sink files finds in a FoundList and can keep its log in memory; the null sink creates its list
 * only when asked for it.
 */
#include "scan/ScanSink.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

// Holds no state, so one object can stand in for a missing dialog in every sink and thread.
NullScanProgress g_noProgress;

}  // namespace

IScanProgress& ScanSink::ProgressOrNone() {
    IScanProgress* p = Progress();
    return p ? *p : g_noProgress;
}

// The busy flag is set even without a dialog; with one, being busy disables Stop.
void ScanSink::SetBusy(bool busy) {
    SetBusyFlag(busy);
    if (IScanProgress* p = Progress()) p->EnableStop(!busy);
}

void ScanSink::ShowStage(const std::string& text) {
    if (IScanProgress* p = Progress()) p->SetText(IDC_SCAN_TEXT_1, text);
}

void ScanSink::ShowPosition(const std::string& text) {
    if (IScanProgress* p = Progress()) p->SetText(IDC_SCAN_TEXT_3, text);
}

void ScanSink::ShowEntryCount(int64_t entries) {
    static const std::string& found = LoadString(IDS_ENTRIES_FOUND);  // the string table is fixed
    // Shown once per filed item: composed in a buffer the thread keeps.
    thread_local std::string text;
    // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room. It
    // writes no terminator; the returned ptr marks the end of the digits.
    char digits[24];
    text.assign(digits, std::to_chars(digits, digits + sizeof digits, entries).ptr);
    text += ' ';
    text += found;
    ShowStage(text);
}

// Without a question sink nothing is asked and the caller's noSinkAnswer decides.
int ScanSink::Ask(unsigned stringId, int picture, int style, int noSinkAnswer) {
    if (IQuestionSink* q = Questions()) return q->Ask(LoadString(stringId), picture, style);
    return noSinkAnswer;
}

std::string ScanSink::LogTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // English month names whatever the locale: the log is read by support.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Hours 0 and 12 both show as 12, and 13 as 1: 13:07 on 5 March 2026 gives " Mar 05 2026 ,
    // 01:07 PM".
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s %02d %04d , %02d:%02d %s", kMonths[local.tm_mon % 12], local.tm_mday,
                  local.tm_year + 1900, hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
    return buf;
}

void ScanSink::LogStageStart(unsigned titleId) {
    Log(LoadString(titleId), true);
    Log(LoadString(IDS_PROCESS_STARTED));
    Log(LoadString(IDS_STARTED_ON) + LogTime());
}

void ScanSink::LogStageEnd(bool completedAsHeading) {
    // Tested once, so the outcome line and the time line agree even if an abort arrives between
    // them.
    if (Aborted()) {
        Log(LoadString(IDS_PROCESS_ABORTED_BY_USER), completedAsHeading);
        Log(LoadString(IDS_ABORTED_ON) + LogTime());
    } else {
        Log(LoadString(IDS_PROCESS_COMPLETED), completedAsHeading);
        Log(LoadString(IDS_COMPLETED_ON) + LogTime());
    }
}

// ---------------------------------------------------------------- BasicScanSink

BasicScanSink::BasicScanSink(ScanOptions options)
    : ScanSink(std::move(options)), m_found(std::make_shared<FoundList>()) {}

BasicScanSink::~BasicScanSink() = default;

void BasicScanSink::NewRoot(int32_t rootId) {
    m_found->SetScanMode(Options().scanMode);
    m_found->InsertRootNode(rootId, u"Root");
}

FoundHandle BasicScanSink::File(FoundItem& item, std::u16string_view name) {
    // Names are cut to 260 UTF-16 units; substr narrows the view without copying.
    if (name.size() > 260) name = name.substr(0, 260);
    return m_found->AddFoundItem(item, name);
}

// The heading flag is ignored: only the text is kept, and only while m_keepLog is set.
void BasicScanSink::Log(std::string_view text, bool) {
    if (m_keepLog) m_log.emplace_back(text);
}

// ---------------------------------------------------------------- NullScanSink

NullScanSink::NullScanSink() = default;

NullScanSink::~NullScanSink() = default;

// The list is created on the first call, so a scan that never asks for it allocates none.
FoundList& NullScanSink::Found() {
    if (!m_found) m_found = std::make_unique<FoundList>();
    return *m_found;
}

}  // namespace morvane
