#pragma once
// Where tests find the source tree, the shared sample files, the fixture
// images built at test time, and where GUI tests leave their grabs.
#include <filesystem>
#include <string>

namespace morvane::test {

std::filesystem::path SourceDir();
std::filesystem::path SharedDir();   // ../shared beside the checkout
std::filesystem::path FixtureDir();  // built by tests/fixtures/build-all.sh
std::filesystem::path GrabDir();     // created on first use
std::filesystem::path BinaryDir();

// A fixture image by file name, e.g. "fat32.img"; empty path when it was not
// built (the caller skips with the reason from FixtureMissingReason()).
std::filesystem::path FixtureImage(const std::string& name);
std::string FixtureMissingReason(const std::string& name);

// A fresh private temporary directory, removed when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
private:
    std::filesystem::path m_path;
};

}  // namespace morvane::test
