// The PST and DBX file search over temporary trees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "TestPaths.h"
#include "email/MailFileSearch.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so a nested path such as sub/sub2/deeper.Pst needs no
// setup of its own. The stream is a temporary that closes at the end of its statement, so the full
// n bytes are in the file before anything reads its size.
void WriteBytes(const fs::path& p, size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'm');
}

// root/ x.PST (512 bytes), y.pst (1,000,000), Mixed.PsT, note.txt, a.DBX,
//       z.pst/ (a folder) with inner.pst, sub/deep.pst, sub/loop -> ..,
//       sub/sub2/deeper.Pst, link.pst -> y.pst, dirlink -> sub
struct SearchTree {
    SearchTree() {
        root = dir.path() / "tree";
        WriteBytes(root / "x.PST", 512);
        WriteBytes(root / "y.pst", 1000000);
        WriteBytes(root / "Mixed.PsT", 1024);
        WriteBytes(root / "note.txt", 10);
        WriteBytes(root / "a.DBX", 3);
        WriteBytes(root / "z.pst" / "inner.pst", 7);
        WriteBytes(root / "sub" / "deep.pst", 1);
        WriteBytes(root / "sub" / "sub2" / "deeper.Pst", 2);
        // Link targets are resolved from the folder that holds the link, so ".." here leads back
        // to the root. A walk that followed it would go round through sub/loop/sub/loop without
        // end.
        fs::create_directory_symlink("..", root / "sub" / "loop");
        fs::create_symlink("y.pst", root / "link.pst");
        fs::create_directory_symlink("sub", root / "dirlink");
    }
    // Runs one search with a fresh control and returns the rows in the order the callback received
    // them, which the depth-first checks depend on. The stats are copied out only when the caller
    // passes a pointer.
    std::vector<FoundMailFile> Search(MailFileKind kind, bool subFolders, MailSearchStats* stats = nullptr) const {
        MailSearchControl control;
        control.SetSearchSubFolders(subFolders);
        std::vector<FoundMailFile> found;
        const MailSearchStats s = SearchMailFiles(root.string(), kind, control,
                                                  [&](const FoundMailFile& f) { found.push_back(f); });
        if (stats) *stats = s;
        return found;
    }
    std::string P(const std::string& rel) const { return (root / rel).string(); }
    test::TempDir dir;
    fs::path root;
};

// Folder entries come back in whatever order the file system keeps them, so tests compare sorted
// paths instead of the raw sequence.
std::vector<std::string> SortedPaths(const std::vector<FoundMailFile>& found) {
    std::vector<std::string> paths;
    for (const auto& f : found) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(MailFileSearch, FindsEachKindInAnyCaseWithoutFollowingLinks) {
    SearchTree tree;
    MailSearchStats stats;
    const auto found = tree.Search(MailFileKind::Pst, true, &stats);
    // The folder z.pst is a result in its own right as well as a place to search, because matching
    // goes by name alone. link.pst is also listed, but nothing appears under dirlink or sub/loop.
    std::vector<std::string> expected = {
        tree.P("Mixed.PsT"), tree.P("link.pst"), tree.P("sub/deep.pst"), tree.P("sub/sub2/deeper.Pst"),
        tree.P("x.PST"),     tree.P("y.pst"),    tree.P("z.pst"),        tree.P("z.pst/inner.pst")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedPaths(found), expected);
    EXPECT_FALSE(stats.stopped);
    EXPECT_EQ(stats.found, expected.size());
    EXPECT_EQ(stats.folders, 4u);  // tree, z.pst, sub, sub2: neither link is entered

    // Depth first: the start folder's own matches come before any below it,
    // and a sub-folder's whole tree before the next sub-folder.
    auto index = [&](const std::string& p) {
        // Gives the position of a path in the unsorted results. A path that is absent yields
        // found.size(), one past the last row.
        return std::find_if(found.begin(), found.end(), [&](const FoundMailFile& f) { return f.path == p; }) -
               found.begin();
    };
    for (const char* top : {"x.PST", "y.pst", "Mixed.PsT", "z.pst", "link.pst"})
        for (const char* below : {"z.pst/inner.pst", "sub/deep.pst", "sub/sub2/deeper.Pst"})
            EXPECT_LT(index(tree.P(top)), index(tree.P(below))) << top << " / " << below;
    // Neighbours whichever of z.pst and sub is walked first. If z.pst/inner.pst came between the
    // two, the distance would be 2. The absolute value leaves their own order open.
    EXPECT_EQ(std::abs(index(tree.P("sub/deep.pst")) - index(tree.P("sub/sub2/deeper.Pst"))), 1);

    // With sub-folders off, z.pst still appears as a row of the start folder, but inner.pst does
    // not because the folder is never entered.
    EXPECT_EQ(SortedPaths(tree.Search(MailFileKind::Pst, false)),
              (std::vector<std::string>{tree.P("Mixed.PsT"), tree.P("link.pst"), tree.P("x.PST"), tree.P("y.pst"),
                                        tree.P("z.pst")}));
    EXPECT_EQ(SortedPaths(tree.Search(MailFileKind::Dbx, true)), std::vector<std::string>{tree.P("a.DBX")});
}

TEST(MailFileSearch, RowsCarrySizesAndTimes) {
    SearchTree tree;
    // A known modification time for x.PST: 1980-01-02 02:03:55 UTC.
    const timespec times[2] = {{315626635, 0}, {315626635, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tree.P("x.PST").c_str(), times, 0), 0);
    const auto found = tree.Search(MailFileKind::Pst, false);
    // The map points into found, which must stay alive and unchanged while the map is used.
    // Looking rows up with at() makes a missing path throw instead of handing back a null pointer.
    std::map<std::string, const FoundMailFile*> byPath;
    for (const auto& f : found) byPath[f.path] = &f;
    EXPECT_EQ(byPath.at(tree.P("x.PST"))->size, 512u);
    EXPECT_EQ(byPath.at(tree.P("y.pst"))->size, 1000000u);
    EXPECT_EQ(byPath.at(tree.P("z.pst"))->size, 0u);           // a folder
    EXPECT_EQ(byPath.at(tree.P("link.pst"))->size, 1000000u);  // the file behind the link
    EXPECT_EQ(byPath.at(tree.P("x.PST"))->modified, 315626635);
    for (const auto& f : found) {
        if (f.created) {
            EXPECT_GT(*f.created, 0) << f.path;
        }
    }  // absent where the file system keeps none
}

TEST(MailFileSearch, SizeAndTimeTexts) {
    // Units step at powers of 1024 and the two decimals are cut off, not rounded: 1048575 / 1024
    // is 1023.999, shown as 1023.99(KB). GB is the largest unit, so 5 << 40 bytes becomes
    // 5120.00(GB).
    const struct {
        uint64_t size;
        const char* text;
    } sizes[] = {
        {0, "0(Bytes)"},       {512, "512(Bytes)"},      {1023, "1023(Bytes)"},
        {1024, "1.00(KB)"},    {1000000, "976.56(KB)"},  {1048575, "1023.99(KB)"},
        {1048576, "1.00(MB)"}, {1610612736, "1.50(GB)"}, {5ull << 40, "5120.00(GB)"},
    };
    for (const auto& s : sizes) EXPECT_EQ(FormatFoundFileSize(s.size), s.text) << s.size;

    const char* oldTz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards oldTz
    // serves only to tell an unset variable from an empty one, so that each can be restored as it
    // was.
    const std::string savedTz = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The expected texts hold only under the UTC zone set just above. Zero, negative and absent
    // times all give an empty text, while 1 is already formatted as a date.
    const struct {
        std::optional<int64_t> t;
        const char* text;
    } times[] = {
        {315626635, "Wed Jan 02 02:03:55 1980"},
        {1797342300, "Tue Dec 15 13:45:00 2026"},
        {1, "Thu Jan 01 00:00:01 1970"},
        {0, ""},
        {-86400, ""},
        {std::nullopt, ""},
    };
    for (const auto& t : times) EXPECT_EQ(FoundFileTimeText(t.t), t.text);
    if (oldTz) ::setenv("TZ", savedTz.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(MailFileSearch, PauseHoldsTheWalkAndStopEndsItAtTheNextEntry) {
    test::TempDir dir;
    const fs::path root = dir.path() / "many";
    fs::create_directories(root);
    // Every hundredth file is a match, m0.pst to m2900.pst, which makes 30 matches among 3000
    // entries.
    for (int i = 0; i < 3000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, i % 100 == 0 ? "m%d.pst" : "f%d", i);
        ::close(::open((root / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    MailSearchControl control;
    std::vector<std::string> found;
    MailSearchStats stats;
    std::thread walker([&] {
        stats = SearchMailFiles(root.string(), MailFileKind::Pst, control, [&](const FoundMailFile& f) {
            found.push_back(f.path);
            // Pausing from inside the callback, on the walking thread itself, fixes the hold point
            // at the first match, however the two threads are scheduled.
            if (found.size() == 1) control.Pause();  // held at the next entry
        });
    });
    while (!control.Held()) std::this_thread::yield();
    EXPECT_EQ(found.size(), 1u);  // nothing moves while held
    // Stop has to release a walk that is being held, without a Resume first; otherwise the join
    // below would never return.
    control.Stop();
    walker.join();
    EXPECT_TRUE(stats.stopped);
    EXPECT_EQ(found.size(), 1u);
    // Holds for any folder order: at most 2970 non-matching names can precede the first match, so
    // at least 29 entries still lie beyond it when the walk is held.
    EXPECT_LT(stats.entries, 3000u);

    // Resumed rather than stopped, the walk goes on to the end.
    MailSearchControl again;
    // Emptied so that the size reaches 1 again at the first match of the second walk, which
    // triggers the pause once more. Later matches find a larger size and do not pause.
    found.clear();
    std::thread second([&] {
        stats = SearchMailFiles(root.string(), MailFileKind::Pst, again, [&](const FoundMailFile& f) {
            found.push_back(f.path);
            if (found.size() == 1) again.Pause();
        });
    });
    while (!again.Held()) std::this_thread::yield();
    again.Resume();
    second.join();
    EXPECT_FALSE(stats.stopped);
    EXPECT_EQ(found.size(), 30u);
    // Counts names that match and names that do not, but neither the start folder nor its "." and
    // ".." entries.
    EXPECT_EQ(stats.entries, 3000u);
}

TEST(MailFileSearch, SkippedDevicesAndMissingFoldersGiveNothing) {
    SearchTree tree;
    struct stat st {};
    ASSERT_EQ(::stat(tree.root.c_str(), &st), 0);
    MailSearchControl control;
    int calls = 0;
    auto count = [&](const FoundMailFile&) { ++calls; };
    // The start folder itself lies on the skipped device, so it is not even entered and the folder
    // count stays 0.
    EXPECT_EQ(SearchMailFiles(tree.root.string(), MailFileKind::Pst, control, count, {st.st_dev}).folders, 0u);
    EXPECT_EQ(SearchMailFiles(tree.P("missing"), MailFileKind::Pst, control, count, {}).folders, 0u);
    EXPECT_EQ(SearchMailFiles(tree.P("x.PST"), MailFileKind::Pst, control, count, {}).folders, 0u);  // not a folder
    EXPECT_EQ(calls, 0);
    // A start folder given with its trailing separator joins names without a second one.
    std::vector<std::string> paths;
    control.SetSearchSubFolders(false);
    SearchMailFiles(tree.root.string() + "/", MailFileKind::Dbx, control,
                    [&](const FoundMailFile& f) { paths.push_back(f.path); }, {});
    // Compared as plain strings, so a doubled separator before a.DBX would fail here even though
    // it names the same file.
    EXPECT_EQ(paths, std::vector<std::string>{tree.P("a.DBX")});
}

TEST(MailFileSearch, PlacesComeFromBlockAndNetworkMounts) {
    // The nfs4 and gvfs lines have no shared:N field, so the type and source must be found from
    // the lone "-" and not from a fixed column.
    const std::string mountinfo =
        "22 1 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
        "23 1 0:22 / /sys rw shared:6 - sysfs sysfs rw\n"
        "25 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "26 25 0:23 / /run rw shared:7 - tmpfs tmpfs rw\n"
        "27 25 7:0 / /snap/core/1 ro shared:8 - squashfs /dev/loop0 ro\n"
        "28 25 8:17 / /media/user/My\\040Disk rw shared:9 - fuseblk /dev/sdb1 rw\n"
        "29 25 0:50 / /mnt/nas rw - nfs4 server:/export rw\n"
        "30 25 8:3 / /home rw shared:10 - ext4 /dev/sda3 rw\n"
        "31 25 0:51 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
        "garbage line\n";
    const auto mounts = ParseMountInfo(mountinfo);
    // Ten lines go in and the malformed last one is dropped without disturbing the rest.
    ASSERT_EQ(mounts.size(), 9u);
    // A space in a mount point is written as the octal escape \040, which has to be decoded before
    // the path can be opened.
    EXPECT_EQ(mounts[5].mountPoint, "/media/user/My Disk");
    EXPECT_EQ(mounts[5].source, "/dev/sdb1");
    // The home folder comes second although it is no mount point; the other places keep their
    // order in the table. The nfs4 share qualifies without a block device, while the squashfs
    // image on a loop device is left out.
    EXPECT_EQ(MailSearchPlaces(mounts, "/home/user"),
              (std::vector<std::string>{"/", "/home/user", "/media/user/My Disk", "/mnt/nas", "/home"}));
    const auto pseudo = PseudoFileSystemDevices(mounts);
    // The major device number does not decide this: the nfs4 mount at 0:50 and the tmpfs at 0:23
    // have major 0 too, yet are not in the set.
    EXPECT_EQ(pseudo.size(), 3u);  // proc, sysfs, gvfs
    EXPECT_TRUE(pseudo.count(mounts[0].device));
    EXPECT_FALSE(pseudo.count(mounts[2].device));

    // This overload reads the mounts of the machine running the test, so only the leading "/" can
    // be relied on. The size is asserted first because here[0] needs an element.
    const auto here = MailSearchPlaces();
    ASSERT_GE(here.size(), 1u);
    EXPECT_EQ(here[0], "/");
}

}  // namespace
}  // namespace morvane
