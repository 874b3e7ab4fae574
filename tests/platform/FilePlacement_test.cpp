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

TEST(FilePlacement, LocalFolder) {
    TempDir tmp;
    ExpectPlacementRules(tmp.path());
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
