// The destination-on-source rule: a table over a hand-made sysfs tree
// (partitions, device-mapper and md stacks, the depth bound, loop devices
// live, "(deleted)" and partitioned), regular files and destinations that do
// not exist yet, then real loop devices with mounted file systems.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FakeSysfs.h"
#include "TestPaths.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourcePlacement.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// The minors follow the kernel's own numbering, sixteen to an sd disk: sdb starts at 16, so sdb1
// is 17, and sdc at 32, so sdc1 is 33. FakeSysfs::Add names a link after each number and creating
// a link that exists throws, so a number can stand for one device per tree.
const uint64_t kSda = makedev(8, 0), kSda1 = makedev(8, 1), kSda2 = makedev(8, 2);
const uint64_t kSdb1 = makedev(8, 17), kSdc = makedev(8, 32), kSdd = makedev(8, 48);
const uint64_t kDm0 = makedev(253, 0), kMd0 = makedev(9, 0);
// loop0's partition has a different major from loop0 itself, so the numbers can't show that the
// two belong together; in the tree that follows from loop0p1's directory lying inside loop0's.
const uint64_t kLoop0 = makedev(7, 0), kLoop0p1 = makedev(259, 0), kLoop1 = makedev(7, 1);
const uint64_t kLoop2 = makedev(7, 2), kLoop3 = makedev(7, 3), kLoop4 = makedev(7, 4), kLoop5 = makedev(7, 5);
const uint64_t kTmpfs = makedev(0, 40);  // an anonymous device, unknown to sysfs
constexpr int kChain = 12;                   // dm-10 over dm-11 over ... over sdd
// Minors start at 10 to keep clear of dm-0: i = 0 is dm-10, the top of the chain, and i = 11 is
// dm-21, which lies directly on sdd.
uint64_t ChainDm(int i) { return makedev(253, 10 + i); }

// Follows symbolic links, as stat does. A failed stat is reported with EXPECT because ASSERT can't
// be used in a function that returns a value; the caller then gets the zeroed id {0, 0}.
FileId Stat(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// A placement without a file id: it stands for everything on that device, so the tables use it for
// folders and equally for partitions, disks and loop devices as a source.
Placement Folder(uint64_t device) { return Placement{device, std::nullopt}; }
// Carries the file's identity beside the number of the file system holding it, so that a row can
// tell the file itself from its neighbours on the same device.
Placement File(FileId id) { return Placement{id.dev, id}; }

// sda (sda1, sda2), sdb (sdb1), sdc (sdc1), sdd; dm-0 over sda2; md0 over
// sdb1 and sdc1; a chain of device-mapper nodes over sdd deeper than the
// bound. Loop devices: loop0 reads image.img and has a partition; loop1
// reads relinked.img under a name sysfs marks deleted (the name is back);
// loop2 reads a file whose name is gone (only the device knows it); loop3
// reads other.img; loop4's sysfs name and the device's own answer differ;
// loop5 reads a file on sda2.
struct PlacementTable : ::testing::Test {
    // Declared first because the initializer of sys reads its path: members are built in the order
    // they are declared, and destroyed in reverse, so the folder outlives what was built in it.
    test::TempDir dir;
    test::FakeSysfs sys{dir.path() / "sys"};
    DeviceView view;
    std::map<uint64_t, FileId> deviceAnswers;  // what the loop devices say when asked
    // The first four and the last two ids that have no value here are filled by SetUp from files
    // it makes. gone and onSda2 are invented and match no file on disk; for onSda2 the part that
    // matters is its device number, which leads from loop5 to sda.
    FileId image, relinked, other, gone{0x811, 4242}, onSda2{kSda2, 77}, sysfsName, deviceName;

    void SetUp() override {
        sys.Disk("sda", kSda);
        sys.Part("sda", "sda1", kSda1);
        sys.Part("sda", "sda2", kSda2);
        sys.Disk("sdb", makedev(8, 16));
        sys.Part("sdb", "sdb1", kSdb1);
        sys.Disk("sdc", kSdc);
        sys.Part("sdc", "sdc1", makedev(8, 33));
        sys.Disk("sdd", kSdd);
        sys.Disk("dm-0", kDm0);
        sys.Slave("dm-0", "sda/sda2");
        sys.Disk("md0", kMd0);
        sys.Slave("md0", "sdb/sdb1");
        sys.Slave("md0", "sdc/sdc1");
        for (int i = 0; i < kChain; ++i) sys.Disk("dm-" + std::to_string(10 + i), ChainDm(i));
        // With twelve nodes the last pass is i = 10, which puts dm-21 under dm-20; the line after
        // the loop puts sdd under dm-21. From dm-10 that makes twelve steps down to sdd, from
        // dm-20 two.
        for (int i = 0; i + 1 < kChain; ++i) sys.Slave("dm-" + std::to_string(10 + i), "dm-" + std::to_string(11 + i));
        sys.Slave("dm-" + std::to_string(10 + kChain - 1), "sdd");

        const fs::path files = dir.path() / "files";
        fs::create_directory(files);
        // The files must exist before the Stat calls below take their ids. What they hold plays no
        // part; the checks compare device and inode.
        for (const char* name : {"image.img", "relinked.img", "other.img", "sysfs.img", "device.img"})
            std::ofstream(files / name) << name;
        image = Stat(files / "image.img");
        relinked = Stat(files / "relinked.img");
        other = Stat(files / "other.img");
        sysfsName = Stat(files / "sysfs.img");
        deviceName = Stat(files / "device.img");
        // No entry in deviceAnswers, so the name written here is the one way to find loop0's file.
        sys.Loop("loop0", kLoop0, (files / "image.img").string());
        sys.Part("loop0", "loop0p1", kLoop0p1);
        // relinked.img exists although the text ends in the deleted mark, so the name has to be
        // looked up without that ending. gone.img on the next line is not created, so there the
        // same lookup finds nothing.
        sys.Loop("loop1", kLoop1, (files / "relinked.img").string() + " (deleted)");
        sys.Loop("loop2", kLoop2, (files / "gone.img").string() + " (deleted)");
        sys.Loop("loop3", kLoop3, (files / "other.img").string());
        sys.Loop("loop4", kLoop4, (files / "sysfs.img").string());
        // The path leads nowhere on purpose: loop5's file can be known just from the device's
        // answer, whose id lies on sda2.
        sys.Loop("loop5", kLoop5, "/nowhere/on-sda2.img");
        // loop0, loop1 and loop3 are left out, so asking them gives nullopt and their sysfs names
        // have to serve. loop4 has both an answer and a name of an existing file, which shows
        // which of them wins.
        deviceAnswers = {{kLoop2, gone}, {kLoop4, deviceName}, {kLoop5, onSda2}};

        view.sysfsRoot = sys.Root();
        // Reads deviceAnswers at each call, not a copy of it, so a test can change the answers
        // after SetUp and the same view follows.
        view.askLoop = [this](uint64_t device) -> std::optional<FileId> {
            const auto it = deviceAnswers.find(device);
            if (it == deviceAnswers.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Calls the rule on placements directly, with no path to resolve, so a failing row points at the
// walk through the sysfs tree or at the loop lookup. The destination comes before the source in
// each row; several rows are there to show that the walk works from either side.
TEST_F(PlacementTable, DevicesDisksStacksAndLoopFiles) {
    struct Case {
        const char* what;
        Placement destination, source;
        bool onSource;
    };
    // Two different partitions of one disk count as on the source, so a stack is followed down to
    // whole disks: md0 leads to sdc1 and on to sdc, which matches the source sdc, while dm-0 leads
    // to sda2 and so to sda, which also holds sda1. The chain rows pin two steps as followed and
    // twelve as not followed; they leave open where between them the bound lies. In the loop4 rows
    // the device's answer replaces the sysfs name, it doesn't add to it.
    const Case cases[] = {
        // Devices and whole disks.
        {"a folder on the source partition", Folder(kSda1), Folder(kSda1), true},
        {"another partition of the source's disk", Folder(kSda2), Folder(kSda1), true},
        {"a partition of the source disk", Folder(kSda1), Folder(kSda), true},
        {"the source's whole disk as a device", Folder(kSda), Folder(kSda2), true},
        {"another disk", Folder(kSdb1), Folder(kSda1), false},
        {"an anonymous file system", Folder(kTmpfs), Folder(kSda), false},
        {"a mapped device over the source's disk", Folder(kDm0), Folder(kSda1), true},
        {"the source is a mapped device over the destination's disk", Folder(kSda1), Folder(kDm0), true},
        {"an array with a member on the source disk", Folder(kMd0), Folder(kSdc), true},
        {"an array elsewhere", Folder(kMd0), Folder(kSda), false},
        {"a stack two deep over the source disk", Folder(ChainDm(kChain - 2)), Folder(kSdd), true},
        {"a stack deeper than the bound", Folder(ChainDm(0)), Folder(kSdd), false},
        // Loop devices and their files.
        {"a file system on a loop device reading the source image", Folder(kLoop0), File(image), true},
        {"a partition of a loop device reading the source image", Folder(kLoop0p1), File(image), true},
        {"the loop device that reads the source image", Folder(kLoop0p1), Folder(kLoop0), true},
        {"the file behind the source loop device", File(image), Folder(kLoop0p1), true},
        {"a loop device reading another image", Folder(kLoop3), File(image), false},
        {"beside the source image, on its file system", Folder(image.dev), File(image), false},
        {"a deleted name back again: sysfs's name", Folder(kLoop1), File(relinked), true},
        {"a deleted name that is gone: the device's answer", Folder(kLoop2), File(gone), true},
        {"the device's answer before sysfs's name", Folder(kLoop4), File(deviceName), true},
        {"sysfs's name when the device answers otherwise", Folder(kLoop4), File(sysfsName), false},
        {"a loop device over a file on the source's disk", Folder(kLoop5), Folder(kSda1), true},
        {"a loop device over a file elsewhere", Folder(kLoop5), Folder(kSdb1), false},
        // Regular files.
        {"the source file itself", File(image), File(image), true},
        {"another file", File(other), File(image), false},
    };
    for (const Case& c : cases) {
        // Names the row in the failure text; the check is an EXPECT, so the rows after a failing
        // one still run.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WritesReachSource(c.destination, c.source, view), c.onSource);
    }
}

// LoopBackingFile answers for the one device it is given, and a partition of a loop device has no
// file of its own. Getting from the partition to the file of its parent is the work of
// LoopFilesUnder, checked at the end with the same loop0p1.
TEST_F(PlacementTable, LoopFilesComeFromTheDeviceThenFromSysfs) {
    struct Case {
        const char* what;
        uint64_t device;
        std::optional<FileId> backing;
    };
    const Case cases[] = {
        {"live", kLoop0, image},
        {"a partition is not a loop device itself", kLoop0p1, std::nullopt},
        {"deleted, its name back", kLoop1, relinked},
        {"deleted, asked", kLoop2, gone},
        {"asked first", kLoop4, deviceName},
        {"a disk", kSda, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoopBackingFile(c.device, view), c.backing);
    }
    // With no device answering, the lookup falls back to the sysfs names. loop4 changes from
    // deviceName to sysfsName, and loop2 is left with nothing because its name was never a file.
    deviceAnswers.clear();
    EXPECT_EQ(LoopBackingFile(kLoop2, view), std::nullopt) << "nothing has the deleted name";
    EXPECT_EQ(LoopBackingFile(kLoop4, view), sysfsName);
    EXPECT_EQ(LoopFilesUnder(kLoop0p1, view), std::vector<FileId>{image});
}

// ---- paths ---------------------------------------------------------------------------

TEST(SourcePlacement, RegularFilesAndDestinationsNotMadeYet) {
    test::TempDir dir;
    const fs::path source = dir.path() / "source.img", other = dir.path() / "other.img";
    std::ofstream(source) << "source";
    std::ofstream(other) << "other";
    const fs::path link = dir.path() / "link.img";
    // A second name for the same inode, so the row using it passes just when files are compared by
    // identity and not by path.
    ASSERT_EQ(::link(source.c_str(), link.c_str()), 0);
    fs::create_directory(dir.path() / "sub");
    // The working directory belongs to the whole process and is put back after the table. The
    // checks in between are EXPECTs, which don't leave the function; an ASSERT among them would
    // skip the restoring line and leave later tests in a folder that gets deleted.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path() / "sub");  // relative destinations start here
    enum Written { kFile, kFolder };
    struct Case {
        const char* what;
        Written written;
        std::string destination, source;
        bool onSource;
    };
    const std::string folder = dir.path().string();
    // Where the destination doesn't exist, the rows expect it to be judged by what does:
    // source.img/x/y meets the source file itself on its way up, and a/b/c.img starts from sub, on
    // the source's file system. Where the source is gone as well there is no identity to compare,
    // and the same path is what makes a match. An empty source matches nothing.
    const Case cases[] = {
        {"the same file", kFile, source.string(), source.string(), true},
        {"the same file by another way", kFile, "../source.img", source.string(), true},
        {"a hard link of it", kFile, link.string(), source.string(), true},
        {"another file on the same file system", kFile, other.string(), source.string(), false},
        {"a new file beside it", kFile, folder + "/new.img", source.string(), false},
        {"the folder holding it", kFolder, folder, source.string(), false},
        {"a folder inside the source file's name", kFolder, source.string() + "/x/y", source.string(), true},
        {"a source gone, named again", kFile, folder + "/gone.img", folder + "/gone.img", true},
        {"a source gone, another name", kFile, folder + "/new.img", folder + "/gone.img", false},
        // A folder as the source stands for the file system holding it.
        {"a folder not made yet", kFolder, folder + "/a/b/c", folder, true},
        {"a file not made yet", kFile, "a/b/c.img", folder, true},
        {"a file of another file system", kFile, "/proc/self/none/x.img", folder, false},
        {"another file system's folder", kFolder, "/proc/self", folder, false},
        {"a file on another file system beside a folder of the source", kFile, "/proc/self/status", folder, false},
        {"no source", kFolder, folder, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Translates the row's short form into the kind the rule takes. Both kinds are local here;
        // folders on an agent are covered by the table of source kinds below.
        const Destination kind = c.written == kFile ? Destination::LocalFile : Destination::LocalFolder;
        EXPECT_EQ(DestinationOnSource(SourceLocation::Local(c.source), c.destination, kind), c.onSource);
    }
    fs::current_path(before);
}

// ---- every kind of source -----------------------------------------------------------------

// Mount points made for a test, undone in reverse order at its end.
class Mounts {
public:
    Mounts() = default;
    // Not copyable, since a copy would unmount the same points a second time.
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;
    // Later mounts can lie inside earlier ones, and a file system with another mounted in it is
    // busy, hence the reverse order. A point that is still busy is detached lazily instead. An
    // object of this class must be declared after the TempDir it mounts in, so that it goes first
    // and the folder's removal doesn't descend through a bind into other folders.
    ~Mounts() {
        for (auto it = m_points.rbegin(); it != m_points.rend(); ++it)
            if (::umount(it->c_str()) != 0) ::umount2(it->c_str(), MNT_DETACH);
    }
    // A fresh tmpfs at target, or a bind of source (file or folder) at target.
    // The tmpfs is private, so that binds inside it stay where they are made.
    bool Tmpfs(const fs::path& target) {
        // Done records the mount before it is made private, so if that second step fails the
        // destructor still unmounts it.
        if (!Done(::mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr), target)) return false;
        // Has to come before any bind of this tmpfs. On a shared mount, the bind at bound-mnt
        // would become its peer, and a later bind at mnt/bound-vol would show up under bound-mnt
        // as well.
        if (::mount(nullptr, target.c_str(), nullptr, MS_PRIVATE, nullptr) == 0) return true;
        m_why = "make " + target.string() + " private: " + std::strerror(errno);
        return false;
    }
    bool Bind(const fs::path& source, const fs::path& target) {
        // A plain bind, not a recursive one: mounts lying below source don't come along to target.
        return Done(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), target);
    }
    const std::string& Why() const { return m_why; }

private:
    // Takes the result of the mount call and runs directly after it, while errno still belongs to
    // that call. Just the mounts that succeeded are recorded, so the destructor doesn't touch a
    // point that this object did not mount.
    bool Done(int status, const fs::path& target) {
        if (status != 0) {
            m_why = "mount " + target.string() + ": " + std::strerror(errno);
            return false;
        }
        m_points.push_back(target.string());
        return true;
    }
    std::vector<std::string> m_points;
    std::string m_why;
};

// One table over the kinds of source the program names (a volume by its
// mount root and by the drive list's slot, an image file, a whole disk, a
// remote agent's volume, a RAID set, an optical drive) and, for each, a
// destination on it, one beside it, one reached through a symbolic link and
// one through a bind mount. The device numbers are real (device nodes made
// with mknod, a tmpfs, the temp folder's own file system); how they stack is
// a hand-made sysfs tree: the temp folder's file system is the first
// partition of the made-up disk xda.
TEST(SourcePlacement, EverySourceKindAgainstDestinationsOnItBesideItAndThroughLinks) {
    if (::geteuid() != 0) SKIP_UNLESS_CI() << "device nodes and mounts need root";
    test::TempDir dir;
    // Resolves links in the temp path up front, so the only symbolic links in the paths below are
    // the ones this test makes.
    const fs::path root = fs::canonical(dir.path());
    const uint64_t temp = Stat(root).dev;  // the file system holding the temp folder
    const uint64_t kXda = makedev(62, 0), kXdb = makedev(62, 16), kSr0 = makedev(11, 0);
    // Without this, xda1 could share its number with a made-up disk: the tree would refuse the
    // second link for that number, and the rows could no longer tell the disks apart.
    ASSERT_TRUE(temp != kXda && temp != kXdb && temp != kSr0) << "the made-up numbers meet the temp folder's";
    test::FakeSysfs sys(root / "sys");
    sys.Disk("xda", kXda);
    // Ties the real file system to the made-up disk: a path under root gives the number temp,
    // which the tree resolves to xda1 and so to xda. The tmpfs at mnt gets a number the tree
    // doesn't contain, which makes it the place beside the source.
    sys.Part("xda", "xda1", temp);
    sys.Disk("xdb", kXdb);
    sys.Disk("sr0", kSr0);
    DeviceView view;
    view.sysfsRoot = sys.Root();
    view.askLoop = [](uint64_t) { return std::optional<FileId>(); };  // no loop devices here

    const fs::path dev = root / "dev", mnt = root / "mnt";
    fs::create_directories(dev);
    // The first element is spelled as a pair to fix the type that the other braces convert to. The
    // node xda1 carries the temp file system's own number. Even root can be refused mknod, as in a
    // container, hence the skip.
    for (const auto& [name, number] : {std::pair{"xda", kXda}, {"xda1", temp}, {"xdb", kXdb}, {"sr0", kSr0}})
        if (::mknod((dev / name).c_str(), S_IFBLK | 0600, number) != 0)
            SKIP_UNLESS_CI() << "mknod " << name << ": " << std::strerror(errno);
    fs::create_directories(root / "vol");
    fs::create_directories(mnt);
    for (const char* name : {"image.img", "member.img", "other.img"}) std::ofstream(root / name) << name;
    Mounts mounts;
    // Mounted before anything is made inside mnt, since the tmpfs would hide whatever was there
    // already.
    if (!mounts.Tmpfs(mnt)) SKIP_UNLESS_CI() << mounts.Why();
    // The tmpfs is a volume of its own; binds of the temp folder's things live in it.
    fs::create_directories(mnt / "bound-vol");
    fs::create_directories(root / "bound-mnt");
    // A file can be bound only over an existing file, so empty ones are made as targets; the bind
    // then shows the source's device and inode in their place.
    for (const char* name : {"bound.img", "bound-member.img", "bound-sr0"}) std::ofstream(mnt / name) << "";
    // Stops at the first bind that fails, so Why() tells of that one. The whole tmpfs is bound at
    // bound-mnt first and the temp folder's things are bound into it afterwards.
    const bool bound = mounts.Bind(mnt, root / "bound-mnt") && mounts.Bind(root / "vol", mnt / "bound-vol") &&
                       mounts.Bind(root / "image.img", mnt / "bound.img") &&
                       mounts.Bind(root / "member.img", mnt / "bound-member.img") &&
                       mounts.Bind(dev / "sr0", mnt / "bound-sr0");
    if (!bound) SKIP_UNLESS_CI() << mounts.Why();
    // The links cross between the two file systems: mnt/to-vol is written under mnt but lands on
    // the temp file system, and to-mnt the other way round. A rule that compared the beginnings of
    // paths would get both wrong.
    fs::create_directory_symlink(mnt, root / "to-mnt");
    fs::create_directory_symlink(root / "vol", mnt / "to-vol");
    fs::create_symlink(root / "image.img", root / "link.img");
    fs::create_symlink(dev / "xda", root / "by-id");
    fs::create_symlink(root / "member.img", root / "link-member.img");
    fs::create_symlink(dev / "sr0", root / "cdrom");

    // The drive list's nodes, routed by a device map: a volume in slot 5 on
    // xda1, disk 0x81 is xda; one volume is no longer routed, one is read
    // from an image file, one is the agent's, one is a RAID's.
    DeviceMap map;
    VolumeEntry volume;
    volume.slot = 5;
    volume.devicePath = (dev / "xda1").string();
    map.volumes.push_back(volume);
    DiskEntry disk;
    disk.driveByte = 0x81;
    disk.devicePath = (dev / "xda").string();
    map.disks.push_back(disk);
    // SourceOf is given no map, so the map has to be set for the whole process before the nodes
    // below are turned into sources.
    SetDeviceMap(map);
    // Refreshes the map when the test ends by any return, a failed ASSERT included, so the made-up
    // routes don't reach later tests.
    struct Restore {
        ~Restore() { RefreshDeviceMap(); }
    } restore;
    // Builds a drive list node with the detail its kind calls for. slot serves both: for a disk it
    // becomes the drive byte, for a volume the letter index. rootText is dropped for disks.
    const auto node = [](uint8_t kind, uint8_t slot, const std::string& rootText, const std::string& image) {
        DriveNode n;
        n.kind = kind;
        n.imagePath = image;
        if (IsDiskKind(kind)) {
            DiskDetail d;
            d.driveByte = slot;
            n.detail = d;
        } else {
            VolumeDetail v;
            v.letterIndex = slot;
            v.rootPath = rootText;
            n.detail = v;
        }
        return n;
    };
    // The root text is no path, so the listed volume can be placed just by its slot: 5 is found in
    // the map and gives dev/xda1.
    const SourceLocation listedVolume = SourceOf(node(NODE_VOLUME, 5, "xda1 as listed", ""));
    // Slot 9 has no entry in the map, which leaves the root path as the one thing naming the
    // device.
    const SourceLocation unrouted = SourceOf(node(NODE_VOLUME, 9, (dev / "xda1").string(), ""));
    // Here the image path names the source; image.img#1 is a label that exists nowhere as a file.
    const SourceLocation imageVolume = SourceOf(
        node(NODE_IMAGE_VOLUME, 0, "image.img#1", (root / "image.img").string()));
    const SourceLocation listedDisk = SourceOf(node(NODE_FIXED_DISK, 0x81, "", ""));
    const SourceLocation agent = SourceOf(node(NODE_REMOTE_VOLUME, 0, "D:\\", ""));
    // This node carries no members, so nothing written can be matched to it; its row in the table
    // expects false even for a member file. The source raid below lists its members and does
    // match.
    const SourceLocation raidNode = SourceOf(node(NODE_RAID_VOLUME, 0, "RAID", ""));

    const SourceLocation byMountRoot = SourceLocation::Local(mnt.string());
    const SourceLocation image = SourceLocation::Local((root / "image.img").string());
    const SourceLocation wholeDisk = SourceLocation::Local((dev / "xda").string());
    // One member is a disk and one an image file, so both ways of matching are needed for a single
    // source.
    const SourceLocation raid = SourceLocation::Members({(dev / "xdb").string(), (root / "member.img").string()});
    const SourceLocation optical = SourceLocation::Local((dev / "sr0").string());
    using D = Destination;
    const std::string r = root.string(), m = mnt.string();
    struct Case {
        const char* what;
        const SourceLocation& source;
        std::string destination;
        Destination kind;
        bool onSource;
    };
    // Two traces: for the whole disk, r/new.img lies on the file system numbered temp, that is
    // xda1, whose disk is the source, so true; m/new.img lies on the tmpfs, which the tree doesn't
    // know, so false. An image file as source stands for that file alone, so a neighbour on the
    // same file system is not on it. The kind says which machine a path belongs to: the same text
    // D:\Saved is on the agent's volume as an agent folder and not as a local one.
    const Case cases[] = {
        {"volume by mount root: a folder on it", byMountRoot, m + "/saved", D::LocalFolder, true},
        {"volume by mount root: a folder beside it", byMountRoot, r + "/saved", D::LocalFolder, false},
        {"volume by mount root: through a symbolic link", byMountRoot, r + "/to-mnt/saved", D::LocalFolder, true},
        {"volume by mount root: through a bind mount", byMountRoot, r + "/bound-mnt/saved", D::LocalFolder, true},
        {"listed volume: a folder on its device", listedVolume, r + "/saved", D::LocalFolder, true},
        {"listed volume: a folder beside it", listedVolume, m + "/saved", D::LocalFolder, false},
        {"listed volume: through a symbolic link", listedVolume, m + "/to-vol/saved", D::LocalFolder, true},
        {"listed volume: through a bind mount", listedVolume, m + "/bound-vol/saved", D::LocalFolder, true},
        {"listed volume: its device node", listedVolume, (dev / "xda1").string(), D::LocalFile, true},
        {"volume no longer routed: its root path", unrouted, r + "/x.img", D::LocalFile, true},
        {"volume no longer routed: beside it", unrouted, m + "/x.img", D::LocalFile, false},
        {"image file: itself", image, r + "/image.img", D::LocalFile, true},
        {"image file: a file beside it", image, r + "/other.img", D::LocalFile, false},
        {"image file: a new file beside it", image, r + "/new.img", D::LocalFile, false},
        {"image file: a folder beside it", image, r, D::LocalFolder, false},
        {"image file: through a symbolic link", image, r + "/link.img", D::LocalFile, true},
        {"image file: through a bind mount", image, m + "/bound.img", D::LocalFile, true},
        {"volume inside a listed image: the image", imageVolume, r + "/image.img", D::LocalFile, true},
        {"volume inside a listed image: beside it", imageVolume, r + "/new.img", D::LocalFile, false},
        {"whole disk: a file on its partition", wholeDisk, r + "/new.img", D::LocalFile, true},
        {"whole disk: a file on another volume", wholeDisk, m + "/new.img", D::LocalFile, false},
        {"whole disk: its node through a symbolic link", wholeDisk, r + "/by-id", D::LocalFile, true},
        {"whole disk: through a bind mount of its partition", wholeDisk, m + "/bound-vol/x", D::LocalFile, true},
        {"listed disk: a file on its partition", listedDisk, r + "/new.img", D::LocalFile, true},
        {"listed disk: a file on another volume", listedDisk, m + "/new.img", D::LocalFile, false},
        {"remote volume: a folder on it", agent, "D:\\Saved\\", D::AgentFolder, true},
        {"remote volume: another volume of the agent", agent, "E:\\Saved\\", D::AgentFolder, false},
        {"remote volume: a local folder", agent, r + "/saved", D::LocalFolder, false},
        {"remote volume: a local path named like it", agent, "D:\\Saved", D::LocalFolder, false},
        {"local volume: a folder on the agent machine", listedVolume, "D:\\Saved", D::AgentFolder, false},
        {"RAID set: a member image", raid, r + "/member.img", D::LocalFile, true},
        {"RAID set: a member disk", raid, (dev / "xdb").string(), D::LocalFile, true},
        {"RAID set: beside its members", raid, r + "/other.img", D::LocalFile, false},
        {"RAID set: through a symbolic link", raid, r + "/link-member.img", D::LocalFile, true},
        {"RAID set: through a bind mount", raid, m + "/bound-member.img", D::LocalFile, true},
        {"RAID node of the drive list: named by its opener", raidNode, r + "/member.img", D::LocalFile, false},
        {"optical drive: its device node", optical, (dev / "sr0").string(), D::LocalFile, true},
        {"optical drive: a file beside it", optical, r + "/track01.wav", D::LocalFile, false},
        {"optical drive: through a symbolic link", optical, r + "/cdrom", D::LocalFile, true},
        {"optical drive: through a bind mount", optical, m + "/bound-sr0", D::LocalFile, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DestinationOnSource(c.source, c.destination, c.kind, view), c.onSource);
    }
}

// ---- real loop devices ---------------------------------------------------------------------

// An image file with an ext2 file system, attached to a loop device and
// mounted; all undone at the end.
class MountedImage {
public:
    // Each step that fails leaves its reason in m_why and returns, so the caller has to ask
    // Mounted() before using the object. The image is created here, at the path given, and does
    // not exist before.
    MountedImage(const fs::path& image, const fs::path& mountPoint) : m_mount(mountPoint) {
        const test::CommandRun made = test::RunShell("truncate -s 8M '" + image.string() + "' && mkfs.ext2 -q -F '" +
                                                     image.string() + "'");
        if (made.status != 0) {
            m_why = "mkfs.ext2: " + made.output;
            return;
        }
        const test::CommandRun loop = test::RunShell("losetup -f --show '" + image.string() + "'");
        if (loop.status != 0) {
            m_why = "losetup: " + loop.output;
            return;
        }
        // Keeps the first line, without its newline. It is stored before the mount is tried, so
        // that the destructor detaches the device even when mounting fails.
        m_loop = loop.output.substr(0, loop.output.find('\n'));
        fs::create_directories(mountPoint);
        if (::mount(m_loop.c_str(), mountPoint.c_str(), "ext2", 0, nullptr) != 0) {
            m_why = std::string("mount: ") + std::strerror(errno);
            return;
        }
        m_mounted = true;
    }
    // Unmounts first, because a loop device can't be released while a file system on it is
    // mounted. Like Mounts, it has to be declared after the TempDir that holds the image.
    ~MountedImage() {
        if (m_mounted) ::umount(m_mount.c_str());
        if (!m_loop.empty()) test::RunShell("losetup -d " + m_loop);
    }
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::string& Why() const { return m_why; }
    const std::string& Loop() const { return m_loop; }

private:
    fs::path m_mount;
    std::string m_loop, m_why;
    bool m_mounted = false;
};

// A macro and not a function because FAIL and GTEST_SKIP return from the function they stand in;
// inside a helper they would end the helper and the test would go on.
#define REQUIRE_MOUNTED(image)                                                               \
    if (!(image).Mounted()) {                                                                \
        if (test::UnderCi()) FAIL() << "a loop device is expected under CI: " << (image).Why(); \
        GTEST_SKIP() << "no loop device can be mounted here: " << (image).Why();             \
    }

TEST(SourcePlacement, FoldersOnALoopDeviceReadingTheSourceImageAreRefused) {
    if (::geteuid() != 0) {
        if (test::UnderCi()) FAIL() << "loop devices need root, expected under CI";
        GTEST_SKIP() << "loop devices need root";
    }
    test::TempDir dir;
    const fs::path source = dir.path() / "source.img", kept = dir.path() / "kept.img";
    MountedImage onSource(source, dir.path() / "on-source");
    REQUIRE_MOUNTED(onSource);
    MountedImage elsewhere(dir.path() / "elsewhere.img", dir.path() / "elsewhere");
    REQUIRE_MOUNTED(elsewhere);
    // Possible only now that MountedImage has made the image. The link shares the inode the loop
    // device reads, so kept.img goes on naming the source after source.img is removed below.
    ASSERT_EQ(::link(source.c_str(), kept.c_str()), 0) << "a second name keeps the file when the first goes";
    // Taken while the file still exists, since canonical fails on a missing path. The kernel
    // reports the resolved path of the backing file, so the unresolved one might not compare
    // equal.
    const std::string sourceName = fs::canonical(source).string();
    const std::string saved = (dir.path() / "on-source" / "saved").string();
    const std::string apart = (dir.path() / "elsewhere" / "saved").string();

    // The same pair of folders is checked with the source named by its image and by its loop
    // device. The last two checks turn it round: with the device as source, writing to the file
    // behind it, by either name, changes the source.
    EXPECT_TRUE(DestinationOnSource(SourceLocation::Local(source.string()), saved, Destination::LocalFolder));
    EXPECT_FALSE(DestinationOnSource(SourceLocation::Local(source.string()), apart, Destination::LocalFolder));
    EXPECT_TRUE(DestinationOnSource(SourceLocation::Local(onSource.Loop()), saved, Destination::LocalFolder));
    EXPECT_FALSE(DestinationOnSource(SourceLocation::Local(onSource.Loop()), apart, Destination::LocalFolder));
    EXPECT_TRUE(DestinationOnSource(SourceLocation::Local(onSource.Loop()), source.string(), Destination::LocalFile));
    EXPECT_TRUE(DestinationOnSource(SourceLocation::Local(onSource.Loop()), kept.string(), Destination::LocalFile));

    // The drive holding the file behind the loop device holds the source as
    // the image file's drive does: a folder beside the file is on it, a
    // folder of another file system is not.
    const SourceLocation holders = DrivesHoldingImageFiles(SourceLocation::Local(onSource.Loop()));
    // An ASSERT, as the next line reads the first path and would run past the end of an empty
    // list.
    ASSERT_EQ(holders.paths.size(), 1u);
    EXPECT_EQ(holders.paths[0], DrivesHoldingImageFiles(SourceLocation::Local(source.string())).paths[0]);
    EXPECT_TRUE(DestinationOnSource(holders, (dir.path() / "beside" / "saved").string(), Destination::LocalFolder));
    struct stat shm {};
    struct stat tmp {};
    // The check needs a second file system. Where the temp folder itself lies on the one at
    // /dev/shm, that folder really is on the holding drive, so the check is left out.
    if (::stat("/dev/shm", &shm) == 0 && ::stat(dir.path().c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev) {
        EXPECT_FALSE(DestinationOnSource(holders, "/dev/shm/saved", Destination::LocalFolder));
    }
    EXPECT_TRUE(DrivesHoldingImageFiles(SourceLocation::Local(elsewhere.Loop())).paths.size() == 1u);

    // The name the loop device was made with is gone: sysfs shows it "(deleted)".
    ASSERT_EQ(::unlink(source.c_str()), 0);
    // st_rdev is the number of the device the node stands for; st_dev would be that of the file
    // system holding the node. The number gives the name of the sysfs directory read next.
    const struct stat loopNode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(onSource.Loop().c_str(), &st), 0);
        return st;
    }();
    std::ifstream backing("/sys/dev/block/" + std::to_string(major(loopNode.st_rdev)) + ":" +
                          std::to_string(minor(loopNode.st_rdev)) + "/loop/backing_file");
    std::string name;
    std::getline(backing, name);
    EXPECT_EQ(name, sourceName + " (deleted)");
    // The sysfs name now leads to no file, so the match has to come from what the loop device
    // itself reports, compared with the inode kept.img still names.
    EXPECT_TRUE(DestinationOnSource(SourceLocation::Local(kept.string()), saved, Destination::LocalFolder));
    EXPECT_FALSE(DestinationOnSource(SourceLocation::Local(kept.string()), apart, Destination::LocalFolder));
    EXPECT_TRUE(DestinationOnSource(SourceLocation::Local(onSource.Loop()), kept.string(), Destination::LocalFile));
}

}  // namespace
}  // namespace morvane
