#pragma once
// The FAT engine's entries for the scan worker's dispatch table.
#include "scan/EngineDispatch.h"

namespace morvane {

const EngineEntries& FatEngineEntries();

}  // namespace morvane
