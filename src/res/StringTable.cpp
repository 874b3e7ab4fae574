/*
 * Builds a sorted table of texts on first use and answers lookups from it by binary search. The
 * rows come from an included list, checked at compile time and copied once into Table's static
 * vector. The three public functions share that vector, so references they return stay valid while
 * the program runs.
 */
#include "res/StringTable.h"

#include <algorithm>

#include "res/StringIds.h"

namespace morvane {

namespace {

struct Row {
    unsigned id;
    unsigned named;  // the row's generated constant; the same number as id
    const char* text;
};

constexpr Row kRows[] = {
#include "res/StringTable.inc"
};

// The generated names must carry their rows' ids: a stale res/StringIds.h stops the build.
constexpr bool NamesMatchIds() {
    for (const Row& r : kRows)
        if (r.named != r.id) return false;
    return true;
}
static_assert(NamesMatchIds(), "res/StringIds.h does not match StringTable.inc");

const std::vector<std::pair<unsigned, std::string>>& Table() {
    static const std::vector<std::pair<unsigned, std::string>> table = [] {
        std::vector<std::pair<unsigned, std::string>> t;
        t.reserve(std::size(kRows));
        for (const Row& r : kRows) t.emplace_back(r.id, r.text);
        // The rows may be listed in any order, but the binary searches below need ascending ids.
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
    // lower_bound stops at the first id not below the wanted one: with ids 5 and 9, a search for 7
    // lands on 9, so equality must be tested.
    return (it != t.end() && it->first == id) ? it->second : empty;
}

bool HasString(unsigned id) {
    const auto& t = Table();
    auto it = std::lower_bound(t.begin(), t.end(), id, [](const auto& row, unsigned v) { return row.first < v; });
    return it != t.end() && it->first == id;
}

}  // namespace morvane
