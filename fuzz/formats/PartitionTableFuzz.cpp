// libFuzzer target for the partition-table reader (MBR with EBR chains, GPT)
// over an in-memory disk. Byte 0 chooses the logical sector size; the rest
// is the disk. Every volume the reader lists must lie inside the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../common/FuzzRate.h"
#include "formats/PartitionTable.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CountFuzzInput();
    if (size < 1) return 0;
    static const uint32_t kSectorSizes[] = {512, 4096, 1024, 2048};
    const uint32_t sectorSize = kSectorSizes[data[0] & 3];
    ++data;
    --size;
    const PartitionTable table = ParsePartitionTable(data, size, sectorSize);
    for (const PartitionTableEntry& e : table.entries) {
        if (e.isExtended) continue;
        if (e.startBytes > size || e.sizeBytes > size - e.startBytes) std::abort();
    }
    return 0;
}
