#pragma once
// The source of the disk tools' benchmarks, as the program would meet it:
// an image file attached as disk 0x80, then (as root) a read-only loop
// device over the same file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "device/SectorIO.h"
#include "device/DeviceMap.h"

namespace morvane::bench {

// Calls measure(label, path) for each form of the source; the device map
// is empty again afterwards and the loop device detached.
template <class Measure>
void OverImageAndLoopDevice(const std::string& source, uint64_t bytes, Measure measure) {
    DeviceMapOptions opt;
    opt.images = {source};
    opt.includeRealDisks = false;
    opt.probeFileSystems = false;
    SetDeviceMap(BuildDeviceMap(opt));
    measure("image file", source);

    std::string loop;
    if (geteuid() == 0) {
        if (FILE* p = popen(("losetup -f --show -r '" + source + "' 2>/dev/null").c_str(), "r")) {
            char buf[128] = {};
            if (std::fgets(buf, sizeof buf, p)) loop = buf;
            pclose(p);
        }
        while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    }
    if (loop.empty()) {
        std::printf("loop device: not available (needs root and a free loop device)\n");
    } else {
        DeviceMap map;
        DiskEntry disk;
        disk.driveByte = 0x80;
        disk.devicePath = loop;
        disk.name = std::filesystem::path(loop).filename().string();
        disk.isLoop = true;
        disk.backingFile = source;
        disk.sizeBytes = bytes;
        map.disks.push_back(disk);
        SetDeviceMap(map);
        measure("loop device", loop);
        SetDeviceMap(DeviceMap{});
        std::system(("losetup -d '" + loop + "'").c_str());
    }
    SetDeviceMap(DeviceMap{});
}

}  // namespace morvane::bench
