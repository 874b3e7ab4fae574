#pragma once
// The program's string table: message, label and log texts looked up by
// their numeric id. Texts are UTF-8; "\n" in a text is a real newline.
#include <string>
#include <utility>
#include <vector>

namespace morvane {

// The text of id; an empty string for an unknown id.
const std::string& LoadString(unsigned id);
bool HasString(unsigned id);
// Every (id, text) pair, sorted by id.
const std::vector<std::pair<unsigned, std::string>>& AllStrings();

}  // namespace morvane
