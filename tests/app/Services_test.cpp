/*
 * Tests three helpers: wildcard matching with the file filter built on it, the vendor lookup for
 * disk models, and the table of icon keys. Most cases are rows of a table, and a failing row
 * prints its input. The filter tests rest on the matching rules, so when both fail, start with the
 * wildcard table.
 */
#include <gtest/gtest.h>

#include "app/AppState.h"
#include "app/Services.h"
#include "save/SaveFilter.h"

namespace morvane {
namespace {

TEST(MatchWildcard, Table) {
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    };
    // Mask and name are compared in parts around the dot. "*.jpg" accepts "a.b.jpg" because the
    // last dot starts the extension. "*.*" needs a dot, so "noext" fails while "trailingdot."
    // passes with an empty extension. A mask without a dot, such as "data*", still accepts
    // "data2024.csv".
    const Case cases[] = {
        {"*.jpg", "PHOTO.JPG", true},
        {"*.jpg", "photo.jpg", true},
        {"*.jpg", "photo", false},
        {"*.jpg", "photo.jpeg", false},
        {"*.jpg", "a.b.jpg", true},
        {"report.doc", "Report.DOC", true},
        {"report.doc", "REPORT.doc", true},
        // A mask matches whole parts, never a prefix.
        {"AB.TXT", "ABC.TXT", false},
        {"AB.TXT", "AB.TXTX", false},
        {"*.TX", "a.txt", false},
        {"AB.TXT", "ab.txt", true},
        {"*", "anything.at.all", true},
        {"*", "noext", true},
        {"*.*", "noext", false},
        {"*.*", "a.b", true},
        {"*.*", "trailingdot.", true},
        {"a?c.txt", "abc.txt", true},
        {"a?c.txt", "ac.txt", false},
        {"ab?.txt", "ab.txt", true},  // '?' at the end of a part may match nothing
        {"ab?.txt", "abcd.txt", false},
        {"a*z.log", "a-to-z.log", true},
        {"a*z.log", "a-to-y.log", false},
        {"data*", "data2024.csv", true},
        {"*.t?t", "notes.txt", true},
        {"*.t?t", "notes.tt", false},
        {"ÄBC.txt", "äbc.TXT", true},  // case is ignored beyond ASCII too
        {"", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchWildcard(c.mask, c.name), c.match) << c.mask << " vs " << c.name;
}

// Mode 0 keeps names that match and mode 1 keeps names that do not. An empty mask list passes the
// name in both modes, so having no masks means no filtering.
TEST(PassesFileFilter, IncludeExcludeAndEmptyList) {
    const std::vector<std::string> none;
    EXPECT_TRUE(PassesFileFilter("x.bin", none, 0));
    EXPECT_TRUE(PassesFileFilter("x.bin", none, 1));

    const std::vector<std::string> jpg = {"*.jpg"};
    EXPECT_TRUE(PassesFileFilter("PHOTO.JPG", jpg, 0));
    EXPECT_FALSE(PassesFileFilter("photo", jpg, 0));
    EXPECT_FALSE(PassesFileFilter("photo.jpeg", jpg, 0));

    const std::vector<std::string> tmp = {"*.tmp"};
    EXPECT_FALSE(PassesFileFilter("a.TMP", tmp, 1));
    EXPECT_TRUE(PassesFileFilter("a.txt", tmp, 1));

    // One matching mask is enough: "x.DOC" fails the first mask and passes by the second.
    // "ABC.TXT" matches neither, so it is refused in mode 0 and kept in mode 1.
    const std::vector<std::string> two = {"AB.TXT", "*.doc"};
    EXPECT_TRUE(PassesFileFilter("ab.txt", two, 0));
    EXPECT_FALSE(PassesFileFilter("ABC.TXT", two, 0));
    EXPECT_TRUE(PassesFileFilter("ABC.TXT", two, 1));
    EXPECT_TRUE(PassesFileFilter("x.DOC", two, 0));

    // The compiled form gives the same answers.
    for (int mode : {0, 1}) {
        // The filter is built once per mode and then asked about several names, so an answer that
        // depended on an earlier name would differ from the direct call.
        FileFilter f(two, mode);
        for (const char* name : {"ab.txt", "ABC.TXT", "x.DOC", "noext", "y.docx"})
            EXPECT_EQ(f.Passes(name), PassesFileFilter(name, two, mode)) << name << " mode " << mode;
    }
}

// The beginning of the model decides and its case matters: "ST3500418AS" is recognised, "st3500"
// is not. Anything unknown, a lone "S" and an empty model get the general name, so the result is
// never empty here.
TEST(GetDiskVendorName, Table) {
    struct Case {
        const char* model;
        const char* vendor;
    };
    const Case cases[] = {
        {"ST3500418AS", "Seagate"},
        {"WDC WD10EZEX", "Western Digital"},
        {"WD10EZEX", "Western Digital"},
        {"HTS545050", "Hitachi"},
        {"MHV2080AH", "Fijutsu"},
        {"SP2504C", "Samsung"},
        {"SV0802N", "Samsung"},
        {"HD103SJ", "Samsung"},
        {"HA", "Samsung"},
        {"HS12UHE", "Samsung"},
        {"st3500", "HardDrive"},
        {"S", "HardDrive"},
        {"", "HardDrive"},
        {"QEMU HARDDISK", "HardDrive"},
    };
    for (const Case& c : cases) EXPECT_EQ(GetDiskVendorName(c.model), c.vendor) << c.model;
}

// Keys are found by position, so one inserted in the middle would shift all later ones. The
// samples pin both ends and some places between, and the loop finds any slot left unfilled.
TEST(InitIconKeys, FillsTheSixtyKeysInOrder) {
    AppState app;
    InitIconKeys(app);
    EXPECT_EQ(app.config.m_strIconKeys[0], "Fol");
    EXPECT_EQ(app.config.m_strIconKeys[3], "DelFile");
    EXPECT_EQ(app.config.m_strIconKeys[4], ".asm");
    EXPECT_EQ(app.config.m_strIconKeys[33], ".jpg");
    EXPECT_EQ(app.config.m_strIconKeys[55], ".zip");
    EXPECT_EQ(app.config.m_strIconKeys[56], "unknown");
    EXPECT_EQ(app.config.m_strIconKeys[59], "reserve4");
    for (const std::string& k : app.config.m_strIconKeys) EXPECT_FALSE(k.empty());
}

}  // namespace
}  // namespace morvane
