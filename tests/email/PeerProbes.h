#pragma once
// Probes of the peer readers for REQUIRE_WORKING_TOOL: each runs the tool on
// an input it must read, so that an install that fails on any input (a Perl
// module or a library missing) counts as missing.
#include <filesystem>
#include <string>

#include "TestPaths.h"

namespace morvane::test {

// msgconvert on a sample MSG file made by Outlook; without the samples, its
// usage text (it loads every module it needs before it looks at the command
// line).
inline std::string MsgconvertProbe() {
    const std::filesystem::path sample = SharedDir() / "fixtures" / "msg" / "test_msgSample.msg";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(sample, ec)) return "msgconvert --help";
    return "msgconvert --outfile /dev/null '" + sample.string() + "'";
}

}  // namespace morvane::test
