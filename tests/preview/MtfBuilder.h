#pragma once
// Test-only builder of Windows backup sets (.bkf, Microsoft Tape Format):
// every descriptor block starts on the 1024-byte grid and is padded to a
// whole number of 1024-byte blocks; file contents are whole blocks after it.
// Only the fields the backup lister reads are filled in; names are UTF-16LE
// right after the fixed part of their block.
//
//   std::vector<uint8_t> bkf = MtfBuilder()
//       .Tape().Sset(1).Volb(u"C:").Dirb(u"docs")
//       .File(1, u"a.txt", 1023, {2012, 12, 31, 9, 5, 3})
//       .Data(std::vector<uint8_t>(1023, 'x'))
//       .Bytes();
#include <cstdint>
#include <string>
#include <vector>

namespace morvane::test {

struct MtfDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class MtfBuilder {
public:
    static constexpr size_t kBlock = 1024;

    // A tape header block ("TAPE"): not one of the blocks the lister takes.
    MtfBuilder& Tape() { return Block("TAPE", 52); }

    // Data set descriptor: set number at 62, name size at 64, name at 98.
    MtfBuilder& Sset(uint16_t setNumber, const std::u16string& name = u"Set") {
        std::vector<uint8_t> b = Start("SSET", 98, name);
        Put16(b, 62, setNumber);
        Put16(b, 64, static_cast<uint16_t>(name.size() * 2));
        return Add(std::move(b));
    }

    // Volume descriptor: device name size at 56, name at 73.
    MtfBuilder& Volb(const std::u16string& device = u"C:") {
        std::vector<uint8_t> b = Start("VOLB", 73, device);
        Put16(b, 56, static_cast<uint16_t>(device.size() * 2));
        return Add(std::move(b));
    }

    // Directory descriptor: name size at 80, name at 84.
    MtfBuilder& Dirb(const std::u16string& dir = u"") {
        std::vector<uint8_t> b = Start("DIRB", 84, dir);
        Put16(b, 80, static_cast<uint16_t>(dir.size() * 2));
        return Add(std::move(b));
    }

    // File descriptor: size at 12, dates at 56 (modified), 61 (created) and
    // 71 (accessed), directory id at 76, file id at 80, name size at 84, name
    // at 88.
    MtfBuilder& File(uint32_t fileId, const std::u16string& name, uint64_t size, MtfDate modified = {},
                     MtfDate created = {}, MtfDate accessed = {}, uint32_t dirId = 0) {
        std::vector<uint8_t> b = Start("FILE", 88, name);
        for (int i = 0; i < 8; ++i) b[12 + i] = static_cast<uint8_t>(size >> (8 * i));
        PutDate(b, 56, modified);
        PutDate(b, 61, created);
        PutDate(b, 71, accessed);
        Put32(b, 76, dirId);
        Put32(b, 80, fileId);
        Put16(b, 84, static_cast<uint16_t>(name.size() * 2));
        return Add(std::move(b));
    }

    // File contents (or any other bytes), padded to whole blocks; they may
    // well begin with a tag.
    MtfBuilder& Data(std::vector<uint8_t> bytes) { return Add(std::move(bytes)); }

    // Where the next block will start.
    size_t Offset() const { return m_bytes.size(); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

    // The 5-byte packed date: year 14 bits, month 4, day 5, hour 5, minute 6,
    // second 6.
    static void PutDate(std::vector<uint8_t>& b, size_t at, const MtfDate& d) {
        b[at + 0] = static_cast<uint8_t>(d.year >> 6);
        b[at + 1] = static_cast<uint8_t>(((d.year & 63) << 2) | ((d.month >> 2) & 3));
        b[at + 2] = static_cast<uint8_t>(((d.month & 3) << 6) | ((d.day & 31) << 1) | ((d.hour >> 4) & 1));
        b[at + 3] = static_cast<uint8_t>(((d.hour & 15) << 4) | ((d.minute >> 2) & 15));
        b[at + 4] = static_cast<uint8_t>(((d.minute & 3) << 6) | (d.second & 63));
    }
    static void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    static void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }

private:
    static std::vector<uint8_t> Start(const char* tag, size_t nameAt, const std::u16string& name) {
        std::vector<uint8_t> b(nameAt + name.size() * 2, 0);
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(tag[i]);
        for (size_t i = 0; i < name.size(); ++i) Put16(b, nameAt + 2 * i, name[i]);
        return b;
    }
    MtfBuilder& Block(const char* tag, size_t length) { return Add(Start(tag, length, u"")); }
    MtfBuilder& Add(std::vector<uint8_t> b) {
        size_t blocks = b.empty() ? 1 : (b.size() + kBlock - 1) / kBlock;
        b.resize(blocks * kBlock);
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }

    std::vector<uint8_t> m_bytes;
};

}  // namespace morvane::test
