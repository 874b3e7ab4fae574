// How workers reach the screens without touching them: the progress of the
// scan dialog (bars 1207 and 1213, text lines 1214-1216, the Stop button) and
// of the saving dialog (bars 1229 and 1230, texts 1228, 1231, 1232), and
// modal questions. The core only calls these; the screens implement them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace morvane {

// Control ids of the scan progress dialog, used to name the text lines.
inline constexpr int IDC_SCAN_PROGRESS_MAIN = 1207;
inline constexpr int IDC_SCAN_PROGRESS_SECOND = 1213;
inline constexpr int IDC_SCAN_TEXT_1 = 1214;
inline constexpr int IDC_SCAN_TEXT_2 = 1215;
inline constexpr int IDC_SCAN_TEXT_3 = 1216;

class IScanProgress {
public:
    virtual ~IScanProgress() = default;
    // Main bar 1207 (PBM_SETRANGE32, PBM_SETPOS, PBM_SETSTEP, PBM_STEPIT).
    virtual void SetMainRange(int64_t low, int64_t high) = 0;
    virtual void SetMainPos(int64_t pos) = 0;
    virtual void SetMainStep(int64_t step) = 0;
    virtual void StepMain() = 0;
    // Second bar 1213, hidden until an engine shows it.
    virtual void ShowSecond(bool show) = 0;
    virtual void SetSecondRange(int64_t low, int64_t high) = 0;
    virtual void SetSecondPos(int64_t pos) = 0;
    virtual void SetSecondStep(int64_t step) = 0;
    virtual void StepSecond() = 0;
    // Text lines (UTF-8): 1214, 1215, 1216 of the scan dialog; 1228, 1231,
    // 1232 of the saving dialog.
    virtual void SetText(int controlId, const std::string& text) = 0;
    // The Stop button 1067, disabled during stages that cannot be interrupted.
    virtual void EnableStop(bool enable) = 0;
    // The worker is done (the dialog ends with IDOK); called once, last.
    virtual void ScanEnded() = 0;
    // A save's bytes done of its bytes to save, which the saving dialog's
    // file bar shows in place of the main bar's file count. Only the saver
    // reports them.
    virtual void SetSavedBytes(int64_t /*done*/, int64_t /*total*/) {}
};

// The top text line of the saving progress dialog; its folder and file
// lines are 1231 and 1232 (IDC_SAVE_FOLDER_TEXT, IDC_SAVE_FILE_TEXT).
inline constexpr int IDC_SAVE_TEXT_TOP = 1228;

// A snapshot of ScanProgressState for a dialog's timer or a test. The texts
// are named by the control that shows them: the scan dialog reads 1214-1216,
// the saving dialog 1228, 1231 and 1232.
struct ScanProgressSnapshot {
    int64_t mainLow = 0, mainHigh = 100, mainPos = 0, mainStep = 10;
    bool secondShown = false;
    int64_t secondLow = 0, secondHigh = 100, secondPos = 0, secondStep = 10;
    std::string text1214, text1215, text1216;
    std::string text1228, text1231, text1232;
    int64_t savedBytesDone = 0, savedBytesTotal = -1;  // total -1: not reported
    bool stopEnabled = true;
    bool ended = false;
};

// A bar's position after one step. Past the high end the bar starts over
// from its low end, carrying what the step went beyond (reduced to the
// range, so the position never leaves [low, high]). Positions set directly
// are kept as given; the display clamps them.
int64_t SteppedBarPos(int64_t low, int64_t high, int64_t pos, int64_t step);

// A bar's range and position as the int range 0..maximum of a widget (a
// bar may count bytes or sectors): both scaled by the same power of two,
// the position clamped into the range, an inverted range swapped, an empty
// range shown as 0..1.
struct BarView {
    int maximum = 1;
    int value = 0;
};
BarView ScaleBar(int64_t low, int64_t high, int64_t pos);

// The progress state the scan dialog and the saving dialog poll: every call
// only stores; safe from any thread.
class ScanProgressState : public IScanProgress {
public:
    void SetMainRange(int64_t low, int64_t high) override;
    void SetMainPos(int64_t pos) override;
    void SetMainStep(int64_t step) override;
    void StepMain() override;
    void ShowSecond(bool show) override;
    void SetSecondRange(int64_t low, int64_t high) override;
    void SetSecondPos(int64_t pos) override;
    void SetSecondStep(int64_t step) override;
    void StepSecond() override;
    // Texts of controls other than the six named in the snapshot are dropped.
    void SetText(int controlId, const std::string& text) override;
    void EnableStop(bool enable) override;
    void ScanEnded() override;
    void SetSavedBytes(int64_t done, int64_t total) override;

    ScanProgressSnapshot Snapshot() const;
    bool Ended() const { return m_ended.load(); }
    // Every text ever set, in order, as "<id>\t<text>" (tests, the driver's log).
    std::vector<std::string> TextHistory() const;
    void KeepTextHistory(bool keep);

private:
    mutable std::mutex m_mutex;
    ScanProgressSnapshot m_state;
    bool m_keepHistory = false;
    std::vector<std::string> m_history;
    std::atomic<bool> m_ended{false};
};

// Does nothing (a scan without a dialog).
class NullScanProgress : public IScanProgress {
public:
    void SetMainRange(int64_t, int64_t) override {}
    void SetMainPos(int64_t) override {}
    void SetMainStep(int64_t) override {}
    void StepMain() override {}
    void ShowSecond(bool) override {}
    void SetSecondRange(int64_t, int64_t) override {}
    void SetSecondPos(int64_t) override {}
    void SetSecondStep(int64_t) override {}
    void StepSecond() override {}
    void SetText(int, const std::string&) override {}
    void EnableStop(bool) override {}
    void ScanEnded() override {}
};

// Modal questions of the message box: picture 223 error, 224 question,
// 225 notice, 241 warning; style 401 OK, 402 OK/Cancel, 403 Yes/No,
// 404 Yes/No/Cancel. The answer is IDOK 1, IDCANCEL 2, IDYES 6 or IDNO 7.
inline constexpr int MSGBOX_PICTURE_ERROR = 223;
inline constexpr int MSGBOX_PICTURE_QUESTION = 224;
inline constexpr int MSGBOX_PICTURE_NOTICE = 225;
inline constexpr int MSGBOX_PICTURE_WARNING = 241;
inline constexpr int MSGBOX_STYLE_OK = 401;
inline constexpr int MSGBOX_STYLE_OK_CANCEL = 402;
inline constexpr int MSGBOX_STYLE_YES_NO = 403;
inline constexpr int MSGBOX_STYLE_YES_NO_CANCEL = 404;
inline constexpr int ANSWER_OK = 1;
inline constexpr int ANSWER_CANCEL = 2;
inline constexpr int ANSWER_YES = 6;
inline constexpr int ANSWER_NO = 7;

class IQuestionSink {
public:
    virtual ~IQuestionSink() = default;
    // Blocks the calling worker until answered.
    virtual int Ask(const std::string& text, int picture, int style) = 0;
};

// Answers every question with a fixed answer (or the style's default) and
// records what was asked: for tests and the headless driver.
class RecordingQuestionSink : public IQuestionSink {
public:
    struct Question {
        std::string text;
        int picture = 0;
        int style = 0;
    };
    // answer 0: OK for 401, Cancel for 402, No for 403, Cancel for 404.
    explicit RecordingQuestionSink(int answer = 0) : m_answer(answer) {}
    int Ask(const std::string& text, int picture, int style) override;
    std::vector<Question> Questions() const;
    void SetAnswer(int answer);

private:
    mutable std::mutex m_mutex;
    int m_answer;
    std::vector<Question> m_questions;
};

}  // namespace morvane
