#pragma once
// A tree of Rock Ridge names longer than a directory record holds (their
// NM entries go on in a continuation area): a 251-byte name, two names that
// differ only after 150 characters, a folder and a file of long names in
// it, and a link to a long target.
#include <filesystem>
#include <fstream>
#include <string>

namespace morvane::test {

inline const std::string kLongName = std::string(247, 'n') + ".txt";  // 251 bytes
inline const std::string kPrefix(150, 'p');
// The link's target: 40 times "/target" (280 bytes).
inline std::string LinkTarget() {
    std::string target;
    for (int i = 0; i < 40; ++i) target += "/target";
    return target;
}

inline std::filesystem::path LongNameTree(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path t = dir / "long";
    const fs::path folder = t / std::string(200, 'd');
    fs::create_directories(folder);
    std::ofstream(t / kLongName) << "251\n";
    std::ofstream(t / (kPrefix + "-first.dat")) << "first\n";
    std::ofstream(t / (kPrefix + "-second.dat")) << "second\n";
    std::ofstream(folder / (std::string(240, 'f') + ".bin")) << "in the folder\n";
    fs::create_symlink(LinkTarget(), t / "link");
    return t;
}

}  // namespace morvane::test
