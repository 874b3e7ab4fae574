#pragma once
// The progress a save reports: everything goes on to the dialog's progress
// as it is, and each change of the file bar (the copy of the current file)
// also reports the save's bytes done of its bytes to save, so the files bar
// counts bytes rather than files of unequal sizes.
#include <cstdint>
#include <string>

#include "scan/ScanInterfaces.h"

namespace morvane {

class SavedBytesProgress : public IScanProgress {
public:
    explicit SavedBytesProgress(IScanProgress& to) : m_to(to) {}

    // The bytes the run goes to save (the weights of its files).
    void SetTotal(uint64_t bytes);
    // The file about to be copied, of `bytes` (its weight): it counts as far
    // as its copy has stepped the file bar.
    void BeginFile(uint64_t bytes);
    // The current file is done, however it ended: it counts whole.
    void EndFile();
    // The run is over: every byte counts as done (files the walk never
    // reached included).
    void Finish();

    void SetMainRange(int64_t low, int64_t high) override { m_to.SetMainRange(low, high); }
    void SetMainPos(int64_t pos) override { m_to.SetMainPos(pos); }
    void SetMainStep(int64_t step) override { m_to.SetMainStep(step); }
    void StepMain() override { m_to.StepMain(); }
    void ShowSecond(bool show) override { m_to.ShowSecond(show); }
    void SetSecondRange(int64_t low, int64_t high) override;
    void SetSecondPos(int64_t pos) override;
    void SetSecondStep(int64_t step) override;
    void StepSecond() override;
    void SetText(int controlId, const std::string& text) override { m_to.SetText(controlId, text); }
    void EnableStop(bool enable) override { m_to.EnableStop(enable); }
    void ScanEnded() override { m_to.ScanEnded(); }
    void SetSavedBytes(int64_t done, int64_t total) override { m_to.SetSavedBytes(done, total); }

private:
    void Publish();

    IScanProgress& m_to;
    uint64_t m_total = 0;
    uint64_t m_finished = 0;  // of the files done
    uint64_t m_current = 0;   // of the file being copied
    // The file bar as the copy set it.
    int64_t m_low = 0, m_high = 100, m_pos = 0, m_step = 10;
};

// A file's weight on the files bar: its size, no more than the source's
// volume holds (a damaged size copies no more than that), and at least one
// byte so that empty files move the bar too.
uint64_t SavedBytesOf(uint64_t size, uint64_t volumeBytes);
// a + b, at most UINT64_MAX: weights of damaged sizes may add up past it.
uint64_t AddSavedBytes(uint64_t a, uint64_t b);

}  // namespace morvane
