#pragma once
// Small services shared by screens and workers: the result views' icon keys,
// drive image files as drive-list nodes and disk maker names.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct AppState;

// Image-list keys of the result views, copied from the found list's table
// (scan::IconKeys): 0 "Fol", 1 "DelFol", 2 "File", 3 "DelFile", 4..55
// extensions, 56 "unknown", 57..59 reserves.
void InitIconKeys(AppState& app);

// Reads the trailer of a drive image file and appends a node for it to the
// drive list (m_pImageFileNode; on an empty list it becomes the first node,
// id 257). Returns false, with no change and the reason in the log, when the
// file cannot be read, is too small to hold a trailer, or its saved kind has
// no image kind.
bool AddImageFileNode(AppState& app, const std::string& imagePath);

// The disk maker named by the first two characters of a model text
// (case-sensitive); "HardDrive" when unknown.
std::string GetDiskVendorName(std::string_view model);

}  // namespace morvane
