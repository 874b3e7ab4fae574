// A scratch volume whose loop device another process holds open when the
// test ends (a probe of the machine's disks, another test run): losetup -d
// then only marks it to clear once let go, and the volume counts it as
// detached later, not as left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "ScratchVolume.h"
#include "TestPaths.h"

namespace morvane::test {
namespace {

TEST(ScratchVolume, ALoopDeviceAnotherProcessHoldsIsDetachedLater) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    std::string device;
    pid_t holder = -1;
    {
        ScratchVolume volume(ScratchVolume::Kind::Exfat, 4096);
        REQUIRE_SCRATCH_VOLUME(volume);
        device = volume.LoopDevice();
        ASSERT_FALSE(device.empty());
        // Another process holds the device until well after the volume goes.
        const CommandRun held = RunShell("sh -c 'exec sleep 30 < " + device + "' >/dev/null 2>&1 & echo $!");
        ASSERT_EQ(held.status, 0) << held.output;
        holder = std::stoi(held.output);
    }  // unmounted and detached here: no failure although the device is held
    const CommandRun left = RunShell("losetup -n -O AUTOCLEAR " + device);
    ::kill(holder, SIGTERM);
    EXPECT_NE(left.output.find('1'), std::string::npos) << "marked to clear once let go: " << left.output;
}

}  // namespace
}  // namespace morvane::test
