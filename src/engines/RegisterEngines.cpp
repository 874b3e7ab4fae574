#include "engines/RegisterEngines.h"

#include "scan/EngineDispatch.h"

#if MORVANE_HAVE_FAT
#include "engines/fat/FatEngineEntries.h"
#endif
#if MORVANE_HAVE_NTFS
#include "engines/ntfs/NtfsEngineEntries.h"
#endif
#if MORVANE_HAVE_EXFAT
#include "engines/exfat/ExfatEngineEntries.h"
#endif

namespace morvane {

void RegisterBuiltInEngines() {
#if MORVANE_HAVE_FAT
    RegisterEngine(EngineKind::Fat, FatEngineEntries());
#endif
#if MORVANE_HAVE_NTFS
    RegisterEngine(EngineKind::Ntfs, NtfsEngineEntries());
#endif
#if MORVANE_HAVE_EXFAT
    RegisterEngine(EngineKind::Exfat, ExfatEngineEntries());
#endif
}

}  // namespace morvane
