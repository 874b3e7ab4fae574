#pragma once
// What an engine reports to while it scans: the found list (filing items, a
// new root, the status line), the scan dialog's progress and questions, the
// stop flag, the active signature list, the log, the raw-find counter, the
// renames the FAT lost-directory reader queues, and the options of the scan.
// The application implements it over its state (app/EngineHost.h); tests and
// fuzz targets use BasicScanSink over a found list of their own, and an
// engine context made without a sink reports to a NullScanSink.
//
// The helpers below the interface are the one set every engine uses for
// stopping, busy stages, stage log lines, questions and the entry count.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scan/FoundItem.h"

namespace morvane {

class FoundList;
class HeaderList;
class IScanProgress;
class IQuestionSink;

// The counters an engine keeps of what it found (status line, "has results").
struct EngineCounters {
    uint64_t foundBytes = 0;
    int64_t foundFiles = 0;
    int64_t foundFolders = 0;
    int64_t foundEntries = 0;  // running count of posted entries (EntryCount)
};

// A found item the user (or the FAT lost-directory reader) gave a new name.
struct PendingRename {
    int32_t itemId = 0;
    uint32_t done = 0;  // 0 while queued
    std::string name;   // UTF-8
};

// The options of the running scan that the engines read.
struct ScanOptions {
    int scanMode = 0;              // SCAN_* task code
    bool setRaw = true;            // profile Raw/SetRaw; raw finds in free space are searched when false
    bool photoVolume = false;      // Photo Recovery of a volume
    bool absoluteSectors = false;  // the drive's sector numbers are absolute (photo, RAID and remote sources)
    bool remoteSource = false;     // sectors come from the remote agent (the FAT copies are not compared)
};

class ScanSink {
public:
    explicit ScanSink(ScanOptions options = {}) : m_options(std::move(options)) {}
    virtual ~ScanSink() = default;
    ScanSink(const ScanSink&) = delete;
    ScanSink& operator=(const ScanSink&) = delete;

    const ScanOptions& Options() const { return m_options; }
    void SetOptions(ScanOptions options) { m_options = std::move(options); }

    // ---- the found list
    virtual FoundList& Found() = 0;
    // A new root with id rootId, named after the source.
    virtual void NewRoot(int32_t rootId) = 0;
    // Files a copy of item with its name (at most 260 units kept); returns
    // the stored record's handle (also written into item.prev).
    virtual FoundHandle File(FoundItem& item, std::u16string_view name) = 0;
    // The totals of the status line from the engine's counters.
    virtual void ShowTotals(const EngineCounters& live) = 0;

    // ---- the screens (null: none)
    virtual IScanProgress* Progress() = 0;
    virtual IQuestionSink* Questions() = 0;

    // ---- flags, lists and the log
    virtual std::atomic<int>& StopFlag() = 0;
    virtual void SetBusyFlag(bool busy) = 0;
    virtual void SetScanRunning(bool running) = 0;
    // The engine context is set up for the chosen source.
    virtual void ContextReady() = 0;
    // The active signature list of raw recovery (may be null).
    virtual std::shared_ptr<HeaderList> Signatures() = 0;
    virtual void Log(std::string_view text, bool heading = false) = 0;
    // Counts one raw find; returns the count so far (names "N_...").
    virtual uint64_t CountRawFind() = 0;
    virtual std::vector<PendingRename>& PendingRenames() = 0;

    // ---- helpers shared by the engines
    bool Aborted() { return StopFlag().load(std::memory_order_relaxed) != 0; }
    // The progress sink, or one that does nothing.
    IScanProgress& ProgressOrNone();
    // A stage that cannot be interrupted: the busy flag and the Stop button.
    void SetBusy(bool busy);
    // The scan dialog's lines, when there is one. The stage line (1214)
    // names the running stage or counts what was found so far; the position
    // line (1216) says where a sweep reads ("Reading sector N of M") or what
    // a long step does, and is cleared when the sweep ends.
    void ShowStage(const std::string& text);
    void ShowPosition(const std::string& text);
    // "N Entries Found" on the stage line.
    void ShowEntryCount(int64_t entries);
    // Asks the string's text; noSinkAnswer when no one can be asked.
    int Ask(unsigned stringId, int picture, int style, int noSinkAnswer);
    // The log lines that open and close a stage: its title, 222 and 223 with
    // the time; 231/232 (completed) or 235/236 (stopped) with the time.
    void LogStageStart(unsigned titleId);
    void LogStageEnd(bool completedAsHeading = false);
    // " Mon DD YYYY , HH:MM AM" in English whatever the locale.
    static std::string LogTime();

private:
    ScanOptions m_options;
};

// A sink over a found list of its own: no screens unless given, questions
// get their default answers, the log is kept in memory.
class BasicScanSink : public ScanSink {
public:
    explicit BasicScanSink(ScanOptions options = {});
    ~BasicScanSink() override;

    FoundList& Found() override { return *m_found; }
    void NewRoot(int32_t rootId) override;
    FoundHandle File(FoundItem& item, std::u16string_view name) override;
    void ShowTotals(const EngineCounters& live) override { m_totals = live; }
    IScanProgress* Progress() override { return m_progress; }
    IQuestionSink* Questions() override { return m_questions; }
    std::atomic<int>& StopFlag() override { return m_stop; }
    void SetBusyFlag(bool) override {}
    void SetScanRunning(bool) override {}
    void ContextReady() override {}
    std::shared_ptr<HeaderList> Signatures() override { return nullptr; }
    void Log(std::string_view text, bool heading = false) override;
    uint64_t CountRawFind() override { return ++m_rawFinds; }
    std::vector<PendingRename>& PendingRenames() override { return m_renames; }

    void SetProgress(IScanProgress* progress) { m_progress = progress; }
    void SetQuestions(IQuestionSink* questions) { m_questions = questions; }
    // Off by default: fuzz targets do not keep the log.
    void KeepLog(bool keep) { m_keepLog = keep; }
    const std::vector<std::string>& LogLines() const { return m_log; }
    const EngineCounters& Totals() const { return m_totals; }

private:
    std::shared_ptr<FoundList> m_found;
    IScanProgress* m_progress = nullptr;
    IQuestionSink* m_questions = nullptr;
    std::atomic<int> m_stop{0};
    bool m_keepLog = false;
    uint64_t m_rawFinds = 0;
    EngineCounters m_totals;
    std::vector<std::string> m_log;
    std::vector<PendingRename> m_renames;
};

// A sink that reports nowhere: the sink of an engine context whose setup
// gives none (tests and fuzz targets that make a context alone), so that no
// engine tests its sink. Nothing is filed (File gives kNoFound, its found
// list stays empty), nothing is shown, logged or asked, and the options are
// the defaults.
class NullScanSink final : public ScanSink {
public:
    NullScanSink();
    ~NullScanSink() override;

    FoundList& Found() override;  // made on first use
    void NewRoot(int32_t) override {}
    FoundHandle File(FoundItem&, std::u16string_view) override { return kNoFound; }
    void ShowTotals(const EngineCounters&) override {}
    IScanProgress* Progress() override { return nullptr; }
    IQuestionSink* Questions() override { return nullptr; }
    std::atomic<int>& StopFlag() override { return m_stop; }
    void SetBusyFlag(bool) override {}
    void SetScanRunning(bool) override {}
    void ContextReady() override {}
    std::shared_ptr<HeaderList> Signatures() override { return nullptr; }
    void Log(std::string_view, bool = false) override {}
    uint64_t CountRawFind() override { return ++m_rawFinds; }
    std::vector<PendingRename>& PendingRenames() override { return m_renames; }

private:
    std::unique_ptr<FoundList> m_found;
    std::atomic<int> m_stop{0};
    uint64_t m_rawFinds = 0;
    std::vector<PendingRename> m_renames;
};

}  // namespace morvane
