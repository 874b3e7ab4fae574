// Putting finished files in place on the file systems the program writes to,
// each of which offers a different way to take a name without replacing an
// entry: a no-replace rename (tmpfs, ext2), hard links only (NTFS through
// ntfs-3g) or neither (exFAT through FUSE, as a USB stick).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "ScratchVolume.h"
#include "TestPaths.h"
#include "platform/FilePlacement.h"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

std::string Text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

bool WriteAll(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A pending file for `name` in `dir` holding `text`.
void Pending(PendingFile& file, const fs::path& dir, const std::string& name, const std::string& text) {
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    ASSERT_EQ(file.Create(dirFd, name), 0);
    ::close(dirFd);  // the pending file keeps its own
    ASSERT_TRUE(WriteAll(file.Fd(), text));
}

// Every way a pending file ends, in one folder of the volume: placed under a
// free name; refused (and gone) where the name is taken, the taken file
// untouched; replacing when asked to; discarded; dropped unplaced.
void ExpectPlacementRules(const fs::path& dir) {
    {
        PendingFile file;
        ASSERT_NO_FATAL_FAILURE(Pending(file, dir, "report.txt", "new bytes"));
        EXPECT_EQ(file.TempName().rfind(".vornhal-", 0), 0u) << file.TempName();
        EXPECT_EQ(Entries(dir), (std::set<std::string>{file.TempName()}));  // beside its final name
        EXPECT_EQ(file.Place(false), 0);
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"report.txt"}));
    EXPECT_EQ(Text(dir / "report.txt"), "new bytes");

    struct Case {
        const char* what;
        bool replace;
        int result;
        const char* left;  // report.txt afterwards
    };
    const Case cases[] = {
        {"taken name, no replace", false, EEXIST, "new bytes"},
        {"taken name, replace", true, 0, "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PendingFile file;
        ASSERT_NO_FATAL_FAILURE(Pending(file, dir, "report.txt", "second"));
        EXPECT_EQ(file.Place(c.replace, true), c.result);
        EXPECT_EQ(Text(dir / "report.txt"), c.left);
        EXPECT_EQ(Entries(dir), (std::set<std::string>{"report.txt"}));
    }
    {
        PendingFile file;
        ASSERT_NO_FATAL_FAILURE(Pending(file, dir, "dropped.txt", "half"));
        file.Discard();
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.Place(false), EBADF);
    }
    {
        PendingFile file;
        ASSERT_NO_FATAL_FAILURE(Pending(file, dir, "abandoned.txt", "half"));
    }
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"report.txt"}));

    // By path: the temporary file goes into the path's folder.
    PendingFile byPath;
    ASSERT_EQ(byPath.CreateForPath((dir / "by path.bin").string()), 0);
    EXPECT_TRUE(fs::exists(dir / byPath.TempName()));
    ASSERT_TRUE(WriteAll(byPath.Fd(), "xyz"));
    EXPECT_EQ(byPath.Place(false), 0);
    EXPECT_EQ(Text(dir / "by path.bin"), "xyz");
    EXPECT_EQ(PendingFile().CreateForPath((dir / "missing" / "x").string()), ENOENT);
    EXPECT_EQ(PendingFile().Create(AT_FDCWD, "x"), EBADF);
}

// The same rules for a file made without a name where the file system can
// make one (else under a temporary name): nothing in the folder but a
// temporary name, if any, until it is placed; placed under its name, the
// next free name, or over the taken one when asked; nothing left when
// discarded or dropped; the caller's folder descriptor left open.
void ExpectUnnamedRules(const fs::path& dir, bool unnamed) {
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    auto pending = [&](PendingFile& file, const std::string& name, const std::string& text) {
        std::set<std::string> entries = Entries(dir);
        ASSERT_EQ(file.CreateUnnamedInOpenFolder(dirFd, name), 0);
        if (unnamed) {
            EXPECT_EQ(file.TempName(), "");
        }
        if (!file.TempName().empty()) entries.insert(file.TempName());
        EXPECT_EQ(Entries(dir), entries);
        ASSERT_TRUE(WriteAll(file.Fd(), text));
    };
    {
        PendingFile file;
        ASSERT_NO_FATAL_FAILURE(pending(file, "report.txt", "new bytes"));
        EXPECT_EQ(file.Place(false), 0);
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"report.txt"}));
    EXPECT_EQ(Text(dir / "report.txt"), "new bytes");
    struct Case {
        const char* what;
        bool replace;
        bool next;  // a next name is offered
        int result;
        const char* report;  // report.txt afterwards
        std::set<std::string> entries;
    };
    const Case cases[] = {
        {"taken name, no replace", false, false, EEXIST, "new bytes", {"report.txt"}},
        {"taken name, next name", false, true, 0, "new bytes", {"report.txt", "report (1).txt"}},
        {"taken name, replace", true, false, 0, "third", {"report.txt", "report (1).txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PendingFile file;
        ASSERT_NO_FATAL_FAILURE(pending(file, "report.txt", "third"));
        std::function<std::string()> next;
        if (c.next) next = [] { return std::string("report (1).txt"); };
        EXPECT_EQ(file.Place(c.replace, true, next), c.result);
        EXPECT_EQ(Text(dir / "report.txt"), c.report);
        if (c.next) {
            EXPECT_EQ(Text(dir / "report (1).txt"), "third");
        }
        EXPECT_EQ(Entries(dir), c.entries);
    }
    // Taking the name is the check: a taken name leaves the file pending,
    // whole, to be placed under the name chosen then, over the taken one, or
    // dropped.
    const struct {
        const char* what;
        const char* then;  // the name placed under ("": dropped)
        bool replace;
        const char* report;
    } kept[] = {
        {"kept, then another name", "report (2).txt", false, "third"},
        {"kept, then replacing", "report.txt", true, "fourth"},
        {"kept, then dropped", "", false, "fourth"},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.what);
        std::set<std::string> before = Entries(dir);
        const std::string taken = Text(dir / "report.txt");
        PendingFile file;
        ASSERT_NO_FATAL_FAILURE(pending(file, "report.txt", "fourth"));
        EXPECT_EQ(file.PlaceUnlessTaken(), EEXIST);
        EXPECT_TRUE(file.IsOpen());
        EXPECT_EQ(Text(dir / "report.txt"), taken);
        if (*c.then) {
            EXPECT_TRUE(file.SetFinalName(c.then));
            EXPECT_FALSE(file.SetFinalName("x/y"));
            EXPECT_EQ(file.Place(c.replace), 0);
            EXPECT_EQ(Text(dir / c.then), "fourth");
            before.insert(c.then);
        } else {
            file.Discard();
        }
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(Text(dir / "report.txt"), c.report);
        EXPECT_EQ(Entries(dir), before);
    }
    {
        PendingFile free;
        ASSERT_NO_FATAL_FAILURE(pending(free, "free.txt", "free"));
        EXPECT_EQ(free.PlaceUnlessTaken(), 0);
        EXPECT_FALSE(free.IsOpen());
        EXPECT_EQ(Text(dir / "free.txt"), "free");
        fs::remove(dir / "free.txt");
        fs::remove(dir / "report (2).txt");
    }
    {
        PendingFile discarded, dropped;
        ASSERT_NO_FATAL_FAILURE(pending(discarded, "dropped.txt", "half"));
        discarded.Discard();
        EXPECT_EQ(discarded.Place(false), EBADF);
        ASSERT_EQ(dropped.CreateUnnamedInOpenFolder(dirFd, "abandoned.txt"), 0);
        ASSERT_TRUE(WriteAll(dropped.Fd(), "half"));
    }
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"report.txt", "report (1).txt"}));
    EXPECT_GE(::fcntl(dirFd, F_GETFD), 0);
    EXPECT_EQ(PendingFile().CreateUnnamedInOpenFolder(dirFd, "x/y"), EINVAL);
    ::close(dirFd);
}

TEST(FilePlacement, LocalFolder) {
    TempDir tmp;
    ExpectPlacementRules(tmp.path());
}

// The temporary folder's file system makes files without names (ext4,
// tmpfs, xfs, btrfs): the saver's files appear only when placed.
TEST(FilePlacement, UnnamedUntilPlaced) {
    TempDir tmp;
    ExpectUnnamedRules(tmp.path(), true);
}

// A pending file made in a folder the caller keeps open borrows its
// descriptor: placing, discarding and dropping it leave the descriptor open.
TEST(FilePlacement, BorrowedFolderStaysOpen) {
    TempDir tmp;
    const int dirFd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    {
        PendingFile placed, discarded, dropped;
        ASSERT_EQ(placed.CreateInOpenFolder(dirFd, "a.txt"), 0);
        ASSERT_TRUE(WriteAll(placed.Fd(), "aa"));
        EXPECT_EQ(placed.Place(false), 0);
        EXPECT_GE(::fcntl(dirFd, F_GETFD), 0);
        ASSERT_EQ(discarded.CreateInOpenFolder(dirFd, "b.txt"), 0);
        discarded.Discard();
        EXPECT_GE(::fcntl(dirFd, F_GETFD), 0);
        ASSERT_EQ(dropped.CreateInOpenFolder(dirFd, "c.txt"), 0);
        EXPECT_EQ(PendingFile().CreateInOpenFolder(dirFd, "x/y"), EINVAL);
    }
    EXPECT_GE(::fcntl(dirFd, F_GETFD), 0);
    EXPECT_EQ(Entries(tmp.path()), (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(Text(tmp.path() / "a.txt"), "aa");
    // A file made the usual way afterwards is unaffected by the borrowing.
    PendingFile own;
    ASSERT_EQ(own.Create(dirFd, "d.txt"), 0);
    ::close(dirFd);
    EXPECT_EQ(own.Place(false), 0);
    EXPECT_EQ(Text(tmp.path() / "d.txt"), "");
}

class FilePlacementOn : public ::testing::TestWithParam<ScratchVolume::Kind> {};

TEST_P(FilePlacementOn, PlacesWithoutReplacing) {
    ScratchVolume volume(GetParam(), 8192);
    REQUIRE_SCRATCH_VOLUME(volume);
    const fs::path dir = volume.Path() / "out";
    fs::create_directories(dir);
    ExpectPlacementRules(dir);
    const fs::path unnamed = volume.Path() / "unnamed";
    fs::create_directories(unnamed);
    ExpectUnnamedRules(unnamed, false);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FilePlacementOn,
                         ::testing::Values(ScratchVolume::Kind::Tmpfs, ScratchVolume::Kind::Ext2,
                                           ScratchVolume::Kind::Exfat, ScratchVolume::Kind::Ntfs),
                         [](const auto& info) {
                             std::string name = ScratchVolume::Name(info.param);
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace morvane::test
