#pragma once
// The files of make_typed_files.py, made once per test process: pictures,
// sounds and movies made by PIL, ImageMagick, jpegtran, sox and ffmpeg,
// documents by LibreOffice, zip and qpdf, and the layouts only our own
// writers make (MP3 frames, MP4 boxes, PDF updates, ZIP packages).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "TestPaths.h"

namespace morvane::test {

struct TypedFile {
    std::string name;
    uint16_t typeCode = 0;
    std::string extension;  // what the find is named
    std::string maker;
    std::vector<uint8_t> bytes;
};

class TypedFiles {
public:
    // Made on first use (with the 64 MiB videos); what could not be made is
    // in Missing().
    static const TypedFiles& Get() {
        static const std::unique_ptr<TypedFiles> files(new TypedFiles);
        return *files;
    }
    bool Ran() const { return m_ran; }
    const std::vector<TypedFile>& Files() const { return m_files; }
    const std::string& Missing() const { return m_missing; }
    const TypedFile* Find(const std::string& name) const {
        for (const TypedFile& f : m_files)
            if (f.name == name) return &f;
        return nullptr;
    }

private:
    TypedFiles() {
        const auto script = SourceDir() / "tests" / "signatures" / "make_typed_files.py";
        const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        const CommandRun run = RunShell(python + " '" + script.string() + "' '" + m_dir.path().string() + "' --big");
        m_ran = run.status == 0;
        if (!m_ran) {
            m_missing = "make_typed_files.py failed: " + run.output;
            return;
        }
        std::ifstream manifest(m_dir.path() / "manifest.tsv");
        std::string line;
        while (std::getline(manifest, line)) {
            std::istringstream fields(line);
            TypedFile f;
            std::string code;
            std::getline(fields, f.name, '\t');
            std::getline(fields, code, '\t');
            if (f.name == "missing") {
                m_missing += (m_missing.empty() ? "" : ", ") + code;
                continue;
            }
            f.typeCode = static_cast<uint16_t>(std::stoi(code));
            std::getline(fields, f.extension, '\t');
            std::getline(fields, f.maker);
            f.bytes = ReadBytes(m_dir.path() / f.name);
            m_files.push_back(std::move(f));
        }
    }

    TempDir m_dir;
    bool m_ran = false;
    std::vector<TypedFile> m_files;
    std::string m_missing;
};

// Skips (fails under CI) a test whose files could not all be made.
#define REQUIRE_TYPED_FILES()                                                                     \
    do {                                                                                          \
        const auto& typed_ = ::morvane::test::TypedFiles::Get();                                  \
        if (!typed_.Ran()) FAIL() << typed_.Missing();                                            \
        if (!typed_.Missing().empty()) SKIP_UNLESS_CI() << "not installed: " << typed_.Missing(); \
    } while (0)

}  // namespace morvane::test
