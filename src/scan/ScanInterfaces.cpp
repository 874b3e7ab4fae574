/*
 * Keeps scan and save progress as plain values that workers write and dialogs poll, and does the
 * arithmetic for bars that wrap or exceed a widget's int range. Setters and steps change one
 * shared state under a mutex, and a reader takes a copy of it under the same mutex. The recording
 * question sink works alike: it notes each question and answers at once instead of waiting for a
 * user.
 */
#include "scan/ScanInterfaces.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace morvane {

// With range 0..100, position 95 and step 10, the sum 105 lies 5 beyond the end, and low + 1 + (5
// - 1) % 100 gives 5. A sum equal to high stays there, so a full bar is shown before it wraps.
int64_t SteppedBarPos(int64_t low, int64_t high, int64_t pos, int64_t step) {
    pos += step;
    if (pos <= high) return pos;
    // An empty or inverted range has no positions to cycle through, and a span of 0 would make the
    // modulo below divide by zero.
    if (high <= low) return low;
    // Positions past the end cycle through low+1 .. high, so a step of 1 goes
    // from high to low + 1 and a step longer than the range stays inside it.
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    // Unsigned subtraction gives the right distance even where the signed difference would
    // overflow. It is at least 1 here, so beyond - 1 cannot wrap.
    const uint64_t beyond = static_cast<uint64_t>(pos) - static_cast<uint64_t>(high);
    return low + 1 + static_cast<int64_t>((beyond - 1) % span);
}

BarView ScaleBar(int64_t low, int64_t high, int64_t pos) {
    // The swap must come before the clamp below, which requires low <= high.
    if (high < low) std::swap(high, low);
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    // Finds the smallest shift that brings the span to INT_MAX / 2 or less. A span of
    // 4,000,000,000 needs a shift of 2 and gives a maximum of 1,000,000,000; an offset of
    // 3,000,000,000 then shows as 750,000,000.
    int shift = 0;
    while ((span >> shift) > static_cast<uint64_t>(INT_MAX / 2)) ++shift;
    BarView view;
    view.maximum = std::max(1, static_cast<int>(span >> shift));
    const uint64_t offset = static_cast<uint64_t>(std::clamp(pos, low, high)) - static_cast<uint64_t>(low);
    view.value = static_cast<int>(offset >> shift);
    return view;
}

void ScanProgressState::SetMainRange(int64_t low, int64_t high) {
    std::lock_guard lock(m_mutex);
    m_state.mainLow = low;
    m_state.mainHigh = high;
}
void ScanProgressState::SetMainPos(int64_t pos) {
    std::lock_guard lock(m_mutex);
    m_state.mainPos = pos;
}
void ScanProgressState::SetMainStep(int64_t step) {
    std::lock_guard lock(m_mutex);
    m_state.mainStep = step;
}
// The position is read, stepped and stored under one lock, so a concurrent SetMainPos cannot be
// lost between the read and the write.
void ScanProgressState::StepMain() {
    std::lock_guard lock(m_mutex);
    m_state.mainPos = SteppedBarPos(m_state.mainLow, m_state.mainHigh, m_state.mainPos, m_state.mainStep);
}
void ScanProgressState::ShowSecond(bool show) {
    std::lock_guard lock(m_mutex);
    m_state.secondShown = show;
}
void ScanProgressState::SetSecondRange(int64_t low, int64_t high) {
    std::lock_guard lock(m_mutex);
    m_state.secondLow = low;
    m_state.secondHigh = high;
}
void ScanProgressState::SetSecondPos(int64_t pos) {
    std::lock_guard lock(m_mutex);
    m_state.secondPos = pos;
}
void ScanProgressState::SetSecondStep(int64_t step) {
    std::lock_guard lock(m_mutex);
    m_state.secondStep = step;
}
void ScanProgressState::StepSecond() {
    std::lock_guard lock(m_mutex);
    m_state.secondPos = SteppedBarPos(m_state.secondLow, m_state.secondHigh, m_state.secondPos, m_state.secondStep);
}
void ScanProgressState::SetText(int controlId, const std::string& text) {
    std::lock_guard lock(m_mutex);
    switch (controlId) {
    case IDC_SCAN_TEXT_1: m_state.text1214 = text; break;
    case IDC_SCAN_TEXT_2: m_state.text1215 = text; break;
    case IDC_SCAN_TEXT_3: m_state.text1216 = text; break;
    case IDC_SAVE_TEXT_TOP: m_state.text1228 = text; break;
    case 1231: m_state.text1231 = text; break;  // IDC_SAVE_FOLDER_TEXT
    case 1232: m_state.text1232 = text; break;  // IDC_SAVE_FILE_TEXT
    // Returning here also keeps texts of unknown controls out of the history.
    default: return;
    }
    if (m_keepHistory) m_history.push_back(std::to_string(controlId) + "\t" + text);
}
void ScanProgressState::EnableStop(bool enable) {
    std::lock_guard lock(m_mutex);
    m_state.stopEnabled = enable;
}
// The end is stored twice: in the state for snapshots, and in the atomic that Ended() reads
// without taking the mutex.
void ScanProgressState::ScanEnded() {
    std::lock_guard lock(m_mutex);
    m_state.ended = true;
    m_ended = true;
}
void ScanProgressState::SetSavedBytes(int64_t done, int64_t total) {
    std::lock_guard lock(m_mutex);
    m_state.savedBytesDone = done;
    m_state.savedBytesTotal = total;
}
// The copy is consistent within one call, but range and position are set by separate calls, so a
// poll can fall between them and see a new range with the old position.
ScanProgressSnapshot ScanProgressState::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}
std::vector<std::string> ScanProgressState::TextHistory() const {
    std::lock_guard lock(m_mutex);
    return m_history;
}
// Only texts set while this is on are recorded; turning it off keeps the lines already collected.
void ScanProgressState::KeepTextHistory(bool keep) {
    std::lock_guard lock(m_mutex);
    m_keepHistory = keep;
}

int RecordingQuestionSink::Ask(const std::string& text, int picture, int style) {
    std::lock_guard lock(m_mutex);
    m_questions.push_back({text, picture, style});
    // A nonzero fixed answer is returned whatever the style, even if that style has no such
    // button.
    if (m_answer != 0) return m_answer;
    switch (style) {
    case MSGBOX_STYLE_OK: return ANSWER_OK;
    case MSGBOX_STYLE_YES_NO: return ANSWER_NO;
    // Covers both styles with a Cancel button, 402 and 404, and any unknown style.
    default: return ANSWER_CANCEL;
    }
}
std::vector<RecordingQuestionSink::Question> RecordingQuestionSink::Questions() const {
    std::lock_guard lock(m_mutex);
    return m_questions;
}
void RecordingQuestionSink::SetAnswer(int answer) {
    std::lock_guard lock(m_mutex);
    m_answer = answer;
}

}  // namespace morvane
