// libFuzzer target for a whole NTFS engine run (Quick, Deleted or Advance)
// over the input taken as a small volume in memory.
//
// Input: byte 0 chooses the scan (bits 0-1); the rest is the volume image,
// cut to at most 256 KiB so that one run stays short.
#include <cstddef>
#include <cstdint>

#include "../common/EngineRun.h"
#include "../common/FuzzRate.h"
#include "scan/TaskCodes.h"

using namespace morvane;

namespace {

constexpr size_t kMaxImage = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CountFuzzInput();
    static fuzz::EngineRunner runner;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (size > kMaxImage) size = kMaxImage;
    switch (mode & 3) {
    case 0:
    case 3: runner.Run(data, size, FS_CODE_NTFS, SCAN_QUICK, 0, SCAN_AS_NTFS); break;
    case 1: runner.Run(data, size, FS_CODE_NTFS, SCAN_DELETED, 0, SCAN_AS_NTFS); break;
    case 2: runner.Run(data, size, FS_CODE_NTFS, SCAN_ADVANCED, 0, SCAN_AS_NTFS); break;
    }
    return 0;
}
