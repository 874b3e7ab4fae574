#pragma once
// NTFS images checked against The Sleuth Kit: the files fls lists with the
// bytes icat gives, what scan-image listed and saved for them, and volumes
// filled through ntfs-3g at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "ScanImageDriver.h"
#include "Sha256.h"
#include "TestPaths.h"

namespace morvane::test {

// A file as the peers see it: its record (inode), the sha256 icat gives for
// it, its size, and every name fls lists for it.
struct PeerFile {
    std::string sha;
    uint64_t size = 0;
    std::set<std::string> paths;
};

// The regular files of the image by inode, from fls -r -p -u and icat.
inline std::map<std::string, PeerFile> PeerFiles(const std::filesystem::path& image) {
    std::map<std::string, PeerFile> out;
    const std::string listing = RunCommand("fls -r -p -u " + Quote(image.string()));
    const std::regex line(R"(^r/r (\d+)-\d+-\d+:\t(.*)$)");
    std::istringstream in(listing);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (!std::regex_match(text, m, line) || m[2].str().rfind('$', 0) == 0) continue;
        PeerFile& f = out[m[1]];
        if (f.paths.empty()) {
            const std::string bytes = RunCommand("icat " + Quote(image.string()) + " " + m[1].str());
            f.sha = Sha256Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
            f.size = bytes.size();
        }
        f.paths.insert(m[2]);
    }
    return out;
}

// The files scan-image listed ("f state size path"), unescaped, by path;
// the file system's own ($MFT, $LogFile, ...) left out.
inline std::map<std::string, std::string> ListedFiles(const std::string& out, const std::string& state) {
    std::map<std::string, std::string> files;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream f(text);
        std::string type, st, bytes, path;
        if (!std::getline(f, type, '\t') || !std::getline(f, st, '\t') || !std::getline(f, bytes, '\t') ||
            !std::getline(f, path) || type != "f" || st != state || path.rfind('$', 0) == 0)
            continue;
        files[Unescape(path)] = bytes;
    }
    return files;
}

// How many file lines scan-image printed in `state` (a path listed twice
// counts twice), the file system's own left out.
inline size_t ListedLines(const std::string& out, const std::string& state) {
    size_t lines = 0;
    std::istringstream in(out);
    std::string text;
    const std::string head = "f\t" + state + "\t";
    while (std::getline(in, text)) {
        const size_t path = text.find('\t', head.size());
        if (text.rfind(head, 0) == 0 && path != std::string::npos && text.compare(path + 1, 1, "$") != 0) ++lines;
    }
    return lines;
}

// A scan-image run over an image checked against what fls and icat give for
// it.
class PeerCheckedScan : public ::testing::Test {
protected:
    // scan-image over image in mode, saving to a fresh folder: what it
    // printed, the folder, and its exit status.
    DriverRun Scan(const std::filesystem::path& image, const std::string& mode, std::filesystem::path& saved) {
        saved = tmp_.path() / ("saved-" + mode);
        return RunDriverBinary(SCAN_IMAGE_PATH,
                               Quote(image.string()) + " --mode " + mode + " --save " + Quote(saved.string()));
    }

    std::string InodeOf(const std::string& path) const {
        for (const auto& [inode, f] : peers_)
            if (f.paths.count(path)) return inode;
        return {};
    }

    // Each file of `inodes` is listed (in `state`) under every one of its
    // names, or under exactly one, with its size, and saved with its bytes.
    void ExpectFiles(const std::string& out, const std::filesystem::path& saved, const std::string& state,
                     const std::set<std::string>& inodes, bool everyName) {
        const std::map<std::string, std::string> listed = ListedFiles(out, state);
        for (const std::string& inode : inodes) {
            const PeerFile& f = peers_.at(inode);
            SCOPED_TRACE("record " + inode + ", " + *f.paths.begin());
            size_t found = 0;
            for (const std::string& path : f.paths) {
                const auto it = listed.find(path);
                if (it == listed.end()) {
                    EXPECT_FALSE(everyName) << "not listed: " << path;
                    continue;
                }
                ++found;
                EXPECT_EQ(it->second, std::to_string(f.size)) << path;
                EXPECT_EQ(Sha256OfFile(saved / path), f.sha) << path;
            }
            if (!everyName) {
                EXPECT_EQ(found, 1u) << out;
            }
        }
    }

    std::set<std::string> AllInodes() const {
        std::set<std::string> out;
        for (const auto& [inode, f] : peers_) out.insert(inode);
        return out;
    }

    TempDir tmp_;
    std::filesystem::path image_;
    std::map<std::string, PeerFile> peers_;
};

// Mounts the NTFS volume in `image` through ntfs-3g and runs the shell
// `populate` in it. ntfs-3g stays in the foreground, so that the image is
// complete once it has ended after the unmount. Empty on success, else why
// it failed.
inline std::string PopulateNtfs3gVolume(const std::filesystem::path& image, const std::string& populate) {
    const std::filesystem::path dir = image.parent_path();
    const std::string mnt = Quote((dir / (image.filename().string() + ".mnt")).string()), img = Quote(image.string()),
                      log = Quote((dir / (image.filename().string() + ".log")).string());
    const CommandRun r = RunShell("mkdir -p " + mnt +
                                  " || exit 1\n"
                                  "ntfs-3g -o streams_interface=xattr,no_detach " +
                                  img + " " + mnt + " >" + log +
                                  " 2>&1 & pid=$!\n"
                                  "n=0; until mountpoint -q " +
                                  mnt +
                                  "; do\n"
                                  "  n=$((n+1)); if [ $n -gt 100 ] || ! kill -0 $pid 2>/dev/null; then\n"
                                  "    kill $pid 2>/dev/null; cat " +
                                  log +
                                  "; exit 1; fi; sleep 0.1; done\n"
                                  "(cd " +
                                  mnt + " && " + populate +
                                  ")\nstatus=$?\n"
                                  "umount " +
                                  mnt + "; wait $pid; exit $status");
    return r.status == 0 ? std::string() : "the volume could not be filled through ntfs-3g: " + r.output;
}

// Makes `image` (`size` as truncate takes it) with mkntfs and `mkntfsOptions`
// and fills it through ntfs-3g (PopulateNtfs3gVolume). Empty on success,
// else why it failed.
inline std::string MakeNtfs3gVolume(const std::filesystem::path& image, const std::string& size,
                                    const std::string& mkntfsOptions, const std::string& populate) {
    const CommandRun made = RunShell("truncate -s " + size + " " + Quote(image.string()) + " && mkntfs -F -Q -q " +
                                     mkntfsOptions + " " + Quote(image.string()) + " 2>&1");
    if (made.status != 0) return "the volume could not be made: " + made.output;
    return PopulateNtfs3gVolume(image, populate);
}

// A disk image of one MBR partition (type 7) at sector 2048 holding the
// volume image, and 14 MiB after it, as the agent serves disks. Empty on
// success, else why not.
inline std::string PartitionDisk(const std::filesystem::path& volume, const std::filesystem::path& disk) {
    const uint64_t sectors = std::filesystem::file_size(volume) / 512;
    const CommandRun made = RunShell("truncate -s " + std::to_string((sectors + 32768) * 512) + " " +
                                     Quote(disk.string()) + " && echo 'start=2048, size=" + std::to_string(sectors) +
                                     ", type=7' | sfdisk -q " + Quote(disk.string()) +
                                     " && dd if=" + Quote(volume.string()) + " of=" + Quote(disk.string()) +
                                     " bs=1M seek=1 conv=notrunc status=none");
    return made.status == 0 ? std::string() : made.output;
}

}  // namespace morvane::test
