/*
 * Pins down the program's text table through its three entry points: LoadString for one text,
 * HasString for whether an id exists, and AllStrings for the whole table. Sample ids are looked up
 * and compared with texts written out here, then ids without an entry are tried, and last the
 * table itself is walked to check the order and range of its ids. The tests share no state, so
 * they can run alone or in any order. A deliberate change to a listed text or id has to be made
 * here as well.
 */
#include <gtest/gtest.h>

#include "res/StringIds.h"
#include "res/StringTable.h"

using namespace morvane;

TEST(StringTable, SampleTextsByIdAcrossTheProgram) {
    struct Row {
        unsigned id;
        const char* text;
    };
    // The ids are plain numbers instead of IDS_ constants, so a renumbered text fails here even if
    // its constant moved with it.
    const Row rows[] = {
        {101, "About"},
        {102, "Vornhal Morvane Windows Data Recovery"},
        {104, "Help"},
        {105, "Folder"},
        {117, "Compressed "},
        {119, "Log Report - "},
        {125, "  is not saved completely. Click appropriate button to proceed."},
        {131, "Physical Drive"},
        {189, "Starting Sector"},
        {212, "Disk Image Creation"},
        {213, "Minimize"},
        {222, "Process started"},
        {231, "Process completed"},
        {232, "Completed on :"},
        {235, "Process aborted. User intervention"},
        {256, "Size(KB)"},
        {266, "All"},
        {267, "Graphics, Pictures & Raster Images"},
        {284, "This process can't be resumed from current stage.\n\n Do you want to abort process?"},
        {313, "Search File…"},
        {324, "Insufficient drive space at destination location."},
        {331, "Scanning Data"},
        {336, "Update is available.\nDo you want to update software?"},
        {344, "[Recovered]\r\n"},
        {345, "[Partially Recovered]\r\n"},
        {346, "[Skipped]\r\n"},
        {347, "Copy"},
        {360, "Can't exit while searching critical information.\nPlease wait..."},
        {367, "Classic Tree"},
        {372, "File Type List"},
        {373, "Filtered Tree"},
        {397, "reading error: [Sector - %ld]"},
        {437, "Select RAID from the list to proceed."},
        {454, "HDD Order"},
        {468, "Select PST..."},
        {482, "Total %d Outlook Data File(s) Found."},
        {509, "Scan started on:\t\t"},
        {510, "Scan completed on:\t"},
        {524, "Unknown"},
        {535, "Message (Mail item)"},
        {558, "Attachment(s):\t\t"},
        {562, "Socket connection error. Try again."},
        {570, "First select any drive"},
        {577, "Unable to create folder : "},
        {590, "If exact path of file is not known; Click 'Find DBX' to search DBX file."},
    };
    for (const Row& r : rows) {
        EXPECT_TRUE(HasString(r.id)) << r.id;
        // The whole text must match, outer blanks and line ends included: 117 keeps its trailing
        // blank and 125 its two leading ones.
        EXPECT_EQ(LoadString(r.id), r.text) << r.id;
    }
}

// Texts mended of an obvious typo or a missing blank.
TEST(StringTable, MendedTypos) {
    // rfind with start position 0 can match only at the beginning, so this checks a prefix and
    // leaves the rest of the text free.
    EXPECT_EQ(LoadString(431).rfind("Select at least 3 Hard Drives to Build RAID!!!", 0), 0u) << LoadString(431);
    EXPECT_EQ(LoadString(438), "Do you want to go back to reconstruct RAID again with new parameters?");
    EXPECT_NE(LoadString(557).find("loss of scan result. You will have to scan"), std::string::npos) << LoadString(557);
    const struct {
        unsigned id;
        const char* text;
    } mended[] = {
        {IDS_CANNOT_EXIT_STOP_FIRST, "Can not exit.\nStop current operation before exiting from current window."},
        {IDS_FILTER_OFFICE_DOCUMENTS,
         "Office Documents (*.doc, *.dot, *.xls, *.xlw, *.ppt, *.docx, *.xlsx, *.xlwx, *.pptx, *.accdb)"},
        {IDS_FILTER_WEB_DOCUMENTS, "Web Documents (*.html, *.htm, *.htx, *.asp, *.stm, *.shtml)"},
    };
    for (const auto& m : mended) EXPECT_EQ(LoadString(m.id), m.text) << m.id;
    // A partition table the system could not read again after a clone: what
    // to do on this system, not a restart.
    EXPECT_NE(LoadString(IDS_CLONE_REREAD_FAILED).find("partprobe"), std::string::npos);
    EXPECT_EQ(LoadString(IDS_CLONE_REREAD_FAILED).find("restart"), std::string::npos);
}

TEST(StringTable, UnknownIdsGiveAnEmptyText) {
    // The ids probe both sides of the 101 to 999 range and a gap within it: 120 lies between the
    // used ids 119 and 125, so giving it a text means choosing another gap here.
    for (unsigned id : {0u, 100u, 120u, 1000u, 1207u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(HasString(id)) << id;
        EXPECT_TRUE(LoadString(id).empty()) << id;
    }
    // The same object every time: callers may keep the reference.
    EXPECT_EQ(&LoadString(IDS_SCANNING_DATA), &LoadString(IDS_SCANNING_DATA));
}

TEST(StringTable, TableIsSortedUniqueAndNonEmpty) {
    const auto& all = AllStrings();
    // Stops the test on a short table, since the loops below would pass without checking anything
    // if it were empty.
    ASSERT_GT(all.size(), 300u);
    // Strictly less rules out duplicates as well as disorder: two entries with id 101 fail because
    // 101 < 101 is false.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].first, all[i].first);
    for (const auto& [id, text] : all) {
        EXPECT_FALSE(text.empty()) << id;
        // String ids are three-digit numbers.
        EXPECT_GE(id, 101u);
        EXPECT_LE(id, 999u);
    }
}
