// The tests' SHA-256 and CRC-32 on published check values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Crc32.h"
#include "Sha256.h"

using namespace morvane::test;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST(TestHashes, Sha256KnownValues) {
    const struct {
        std::string data, hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Prints at most the first 16 characters of a failing input, so the million-byte case does not
    // flood the log.
    for (const auto& c : cases) EXPECT_EQ(Sha256Hex(Bytes(c.data)), c.hex) << c.data.substr(0, 16);
}

TEST(TestHashes, Crc32KnownValuesAndCarry) {
    const auto check = Bytes("123456789");
    EXPECT_EQ(Crc32(check.data(), check.size()), 0xCBF43926u);
    // With no bytes, the all-ones start value and the final inversion cancel out to 0.
    EXPECT_EQ(Crc32(check.data(), 0), 0u);
    // The bare update inverts nothing, so from 0 the same nine bytes give another value than
    // Crc32.
    EXPECT_EQ(Crc32Update(0, check.data(), check.size()), 0x2DFD2D88u);
    // Split as 4 and 5 bytes: the first result, passed back in, carries the sum on as if the data
    // had come whole.
    EXPECT_EQ(Crc32Update(Crc32Update(0, check.data(), 4), check.data() + 4, 5), 0x2DFD2D88u);
}
