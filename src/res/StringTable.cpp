#include "res/StringTable.h"

#include <algorithm>

namespace morvane {

namespace {

struct Row {
    unsigned id;
    const char* text;
};

const Row kRows[] = {
#include "res/StringTable.inc"
};

const std::vector<std::pair<unsigned, std::string>>& Table() {
    static const std::vector<std::pair<unsigned, std::string>> table = [] {
        std::vector<std::pair<unsigned, std::string>> t;
        t.reserve(std::size(kRows));
        for (const Row& r : kRows) t.emplace_back(r.id, r.text);
        std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return t;
    }();
    return table;
}

}  // namespace

const std::vector<std::pair<unsigned, std::string>>& AllStrings() { return Table(); }

const std::string& LoadString(unsigned id) {
    static const std::string empty;
    const auto& t = Table();
    auto it = std::lower_bound(t.begin(), t.end(), id, [](const auto& row, unsigned v) { return row.first < v; });
    return (it != t.end() && it->first == id) ? it->second : empty;
}

bool HasString(unsigned id) {
    const auto& t = Table();
    auto it = std::lower_bound(t.begin(), t.end(), id, [](const auto& row, unsigned v) { return row.first < v; });
    return it != t.end() && it->first == id;
}

}  // namespace morvane
