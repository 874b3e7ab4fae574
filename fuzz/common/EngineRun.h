#pragma once
// Shared by the whole-engine fuzz targets: the fuzz input becomes a small
// volume image in a private temp folder, attached as an image volume of the
// drive list, and one scan runs through the program's own scan worker with
// a null progress and a question sink that answers No.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/AppState.h"
#include "app/Codes.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "engines/RegisterEngines.h"
#include "platform/Paths.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::fuzz {

class EngineRunner {
public:
    EngineRunner() : m_dir("vornhal-fuzz-") {
        if (!m_dir.Valid()) std::abort();
        m_image = (m_dir.Path() / "volume.img").string();
        m_install = (m_dir.Path() / "install").string();
        m_fd = ::open(m_image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_fd < 0) std::abort();
        RegisterBuiltInEngines();
    }
    ~EngineRunner() {
        if (m_fd >= 0) ::close(m_fd);
    }

    // Writes data (cut to whole sectors, at least one) as the image and runs
    // one scan of it as a volume of file system fsCode.
    void Run(const uint8_t* data, size_t size, uint8_t fsCode, int scanMode, int deletedStyle, int scanAs) {
        size -= size % 512;
        if (::ftruncate(m_fd, 0) != 0) std::abort();
        if (size && ::pwrite(m_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
        const uint64_t sectors = size / 512 ? size / 512 : 1;
        if (!size && ::ftruncate(m_fd, 512) != 0) std::abort();

        AppState app;
        app.m_strInstallPath = m_install;
        auto* node = new DriveNode;
        node->id = kFirstVolumeNodeId;
        node->kind = NODE_IMAGE_VOLUME;
        node->imagePath = m_image;
        VolumeDetail d;
        d.startSector = 0;
        d.sectorCount = sectors;
        d.endSector = sectors;
        d.fsCode = fsCode;
        d.fsName = "FUZZ";
        d.label = "Local DiskImage";
        d.typeText = "FIXED_IMG";
        d.rootPath = "IMG_Volume 1";
        node->detail = std::move(d);
        AppendDriveNode(app.m_pDriveList, node);
        app.m_pCurrentDrive = node;
        app.m_nSourceKind = SOURCE_LOCAL;
        app.m_nScanMode = scanMode;
        app.m_nDeletedScanStyle = deletedStyle;
        app.m_nAdvanceFsChoice = scanAs;
        app.m_llRangeStart = 0;
        app.m_llRangeEnd = sectors;

        ScanProgressState progress;
        RecordingQuestionSink questions(ANSWER_NO);
        ScanThreadOptions options;
        options.questions = &questions;
        ScanThreadProc(app, progress, options);
    }

private:
    PrivateTempDir m_dir;
    std::string m_image;
    std::string m_install;
    int m_fd = -1;
};

}  // namespace morvane::fuzz
