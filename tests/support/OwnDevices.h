#pragma once
// The machine's disks a test run lists: only the loop devices over its own
// files (those in its temporary folders, and the files it names), and the
// images it attaches. Other processes attach, detach and hold disks on the
// machine meanwhile (other test runs do all the time): the device inventory
// of a test then never lists, opens or chooses one of theirs.
#include <filesystem>
#include <string>

namespace morvane::test {

// Installs the filter for the run (RunTests does; a main that builds a drive
// list before it calls this first). Idempotent.
void KeepToOwnDevices();

// A folder whose files are the run's own (each TempDir names itself).
void OwnFolder(const std::filesystem::path& folder);
// A file of the run's own outside those folders (a fixture image it attaches).
void OwnFile(const std::filesystem::path& file);
// Whether a loop device's backing file, as sysfs names it, is the run's own.
bool IsOwnFile(const std::string& backingFile);

}  // namespace morvane::test
