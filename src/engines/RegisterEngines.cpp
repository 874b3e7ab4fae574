/*
 * Pairs each file system's engine kind with a factory for its context class; one MORVANE_HAVE_
 * switch guards both an engine's include and its registration, so the two must change together.
 */
#include "engines/RegisterEngines.h"

#include "scan/EngineDispatch.h"

#if MORVANE_HAVE_FAT
#include "engines/fat/FatEngineContext.h"
#endif
#if MORVANE_HAVE_NTFS
#include "engines/ntfs/NtfsEngineContext.h"
#endif
#if MORVANE_HAVE_EXFAT
#include "engines/exfat/ExfatEngineContext.h"
#endif

namespace morvane {

// A switch left undefined counts as 0 in #if, so its engine is silently not registered.
void RegisterBuiltInEngines() {
#if MORVANE_HAVE_FAT
    RegisterEngine(EngineKind::Fat, &CreateEngine<FatEngineContext>);
#endif
#if MORVANE_HAVE_NTFS
    RegisterEngine(EngineKind::Ntfs, &CreateEngine<NtfsEngineContext>);
#endif
#if MORVANE_HAVE_EXFAT
    RegisterEngine(EngineKind::Exfat, &CreateEngine<ExfatEngineContext>);
#endif
}

}  // namespace morvane
