#pragma once
// Test-side writer of Outlook Express folder files: the signature, zeros up
// to the first block, then live and free block chains placed where a test
// wants them, with the found-message list the scan is expected to give.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbx/DbxEngine.h"

namespace morvane::dbx::test {

class DbxGen {
public:
    DbxGen();
    // Offset of the k-th block slot on the 0x210 grid from the first block.
    static uint32_t Slot(uint32_t k) { return kDbxFirstBlock + k * kDbxBlockStride; }
    // A live message over the given block offsets (512 text bytes a block).
    void Live(const std::string& text, const std::vector<uint32_t>& blocks);
    // A deleted message over the given blocks (508 text bytes a block); the
    // last block's next is `lastNext` (0 ends the chain).
    void Free(const std::string& text, const std::vector<uint32_t>& blocks, uint32_t lastNext = 0);
    // Raw bytes at an offset (the file grows as needed).
    void Put(uint32_t offset, const std::string& bytes);
    void PutU32(uint32_t offset, uint32_t value);
    void Grow(uint64_t size);
    std::vector<uint8_t>& Bytes() { return m_bytes; }
    void Save(const std::string& path) const;

    // Expected found-message nodes, in order (kind, offset).
    std::vector<DbxFoundBlock> expected;

private:
    std::vector<uint8_t> m_bytes;
};

// Rewrites the live chain that starts at `first` as free blocks, as the
// folder file does when a message is deleted: size 0x1FC, block size 0x210,
// next kept, the word after it zeroed. Returns the chain's block offsets.
std::vector<uint32_t> DbxMarkChainDeleted(std::vector<uint8_t>& bytes, uint32_t first);

// The text the carver reads back from a chain marked deleted: every block's
// used text without its first four bytes, and the rest of the last block.
std::string DbxDeletedText(const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& blocks);

std::vector<uint8_t> DbxReadFileBytes(const std::string& path);

// Records what the engine reports; asks to stop once `stopAtProgress`
// progress reports have arrived (never when it is negative).
class DbxRecordingSink : public DbxSink {
public:
    bool StopRequested() override { return stopAtProgress >= 0 && progress >= stopAtProgress; }
    void Status(const std::string* text) override { statuses.push_back(text ? *text : std::string("<null>")); }
    void Progress() override { ++progress; }
    void Done() override { ++done; }
    void AddRow(const DbxMailEntry& entry) override { rows.push_back(entry.nIndex); }
    void LogMail(const std::string* subject) override { logged.push_back(subject ? *subject : std::string("<null>")); }
    void ClearPreview() override { ++clearPreviews; }
    void ShowPreview(const std::string& path) override { previews.push_back(path); }
    void Error(const std::string& text) override { errors.push_back(text); }
    void WriteFailed(int index, const std::string&) override { failed.push_back(index); }
    void PartlySaved(int index, const std::string& why) override { partly.emplace_back(index, why); }

    int stopAtProgress = -1;
    int progress = 0;
    int done = 0;
    int clearPreviews = 0;
    std::vector<std::string> statuses, logged, previews, errors;
    std::vector<int> rows, failed;
    std::vector<std::pair<int, std::string>> partly;
};

}  // namespace morvane::dbx::test
