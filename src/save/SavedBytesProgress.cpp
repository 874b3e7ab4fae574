#include "save/SavedBytesProgress.h"

#include <algorithm>

namespace morvane {

namespace {

int64_t AsBarValue(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); }

}  // namespace

uint64_t AddSavedBytes(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

uint64_t SavedBytesOf(uint64_t size, uint64_t volumeBytes) {
    const uint64_t bounded = volumeBytes > 0 ? std::min(size, volumeBytes) : size;
    return std::max<uint64_t>(bounded, 1);
}

void SavedBytesProgress::SetTotal(uint64_t bytes) {
    m_total = bytes;
    m_finished = m_current = 0;
    Publish();
}

void SavedBytesProgress::BeginFile(uint64_t bytes) {
    m_current = bytes;
    // The copy sets the bar's range; until it does the file counts nothing.
    m_pos = m_low;
    Publish();
}

void SavedBytesProgress::EndFile() {
    m_finished = AddSavedBytes(m_finished, m_current);
    m_current = 0;
    Publish();
}

void SavedBytesProgress::Finish() {
    m_finished = m_total;
    m_current = 0;
    Publish();
}

void SavedBytesProgress::SetSecondRange(int64_t low, int64_t high) {
    m_low = low;
    m_high = high;
    m_to.SetSecondRange(low, high);
    Publish();
}

void SavedBytesProgress::SetSecondPos(int64_t pos) {
    m_pos = pos;
    m_to.SetSecondPos(pos);
    Publish();
}

void SavedBytesProgress::SetSecondStep(int64_t step) {
    m_step = step;
    m_to.SetSecondStep(step);
}

void SavedBytesProgress::StepSecond() {
    m_pos = SteppedBarPos(m_low, m_high, m_pos, m_step);
    m_to.StepSecond();
    Publish();
}

void SavedBytesProgress::Publish() {
    // The part of the current file its bar has reached; a bar that wraps or
    // runs past its end never counts more than the file.
    double part = 0.0;
    if (m_high > m_low) {
        const double span = static_cast<double>(m_high) - static_cast<double>(m_low);
        part = std::clamp((static_cast<double>(m_pos) - static_cast<double>(m_low)) / span, 0.0, 1.0);
    }
    const uint64_t current = part >= 1.0 ? m_current : static_cast<uint64_t>(static_cast<double>(m_current) * part);
    const uint64_t done = std::min(AddSavedBytes(m_finished, std::min(current, m_current)), m_total);
    m_to.SetSavedBytes(AsBarValue(done), AsBarValue(m_total));
}

}  // namespace morvane
