#pragma once
// Reading what pffexport writes about an item.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>

namespace morvane::mapi {

// The "Key:<tabs>Value" lines of a pffexport item file, first value of each key.
inline std::map<std::string, std::string> PffexportFields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        const size_t value = line.find_first_not_of('\t', colon + 1);
        out.emplace(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    return out;
}

// text without its carriage returns (pffexport writes CR LF line ends).
inline std::string WithoutCr(std::string text) {
    std::erase(text, '\r');
    return text;
}

}  // namespace morvane::mapi
