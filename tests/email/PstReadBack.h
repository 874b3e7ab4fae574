#pragma once
// A PST the writers made, read back with the program's own reader as the PST
// screen lists it: the raw scan, then every item (live ones too) handed to
// the sink.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pst/PstEngine.h"
#include "pst/PstScanner.h"

namespace morvane::test {

inline ::testing::AssertionResult ReadPstBack(const std::filesystem::path& path, pst::PstListSink& sink) {
    pst::PstIndex index;
    pst::CPstScannerUnicode scanner;
    pst::CPstEngineUnicode engine;
    std::string error;
    if (!scanner.ScanFile(index, path.string(), nullptr, &error))
        return ::testing::AssertionFailure() << "the scan failed: " << error;
    if (!engine.BeginRun(index, path.string(), &error))
        return ::testing::AssertionFailure() << "the run did not begin: " << error;
    const bool walked = engine.WalkItems(sink, true);
    engine.EndRun();
    if (!walked) return ::testing::AssertionFailure() << "the item walk failed";
    return ::testing::AssertionSuccess();
}

}  // namespace morvane::test
