// Found-list benchmark: files 5 million files in 200 000 folders through the
// filing call, marks the root and a subtree of 100 000 folders, then runs the
// results filter and a find over the whole list. Prints figures only.
//
//   bench_found [files] [folders]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/AppState.h"
#include "scan/FindQuery.h"
#include "scan/FoundList.h"
#include "scan/MaskFilter.h"
#include "scan/TaskCodes.h"

using namespace morvane;
using Clock = std::chrono::steady_clock;

static double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// All the steps share one list, so their order matters: filing fills it, the marks need the tree
// built from it, and the filter and the find then walk the same records. `folders` must be at
// least 1 because the file loop takes i % folders, and folders + files must fit the 32-bit item
// ids.
int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 5000000;
    const long folders = argc > 2 ? std::atol(argv[2]) : 200000;
    const long subtree = folders / 2;  // folders 1..subtree hang under folder 1
    FoundList list;
    list.SetScanMode(SCAN_QUICK);
    list.SetNextTypeNodeId(-16);
    list.InsertRootNode(0, u"Local Disk(/dev/bench)");

    auto t0 = Clock::now();
    std::u16string name;
    // Halving the number gives the parent: folder 5 hangs under 2, and 2 under 1. A parent's
    // number is lower than its child's, so it has been filed by the time the child arrives.
    for (long i = 1; i <= folders; ++i) {
        FoundItem r{};
        r.itemId = static_cast<int32_t>(i);
        // A binary tree of `subtree` folders under folder 1, the rest under the root.
        r.parentId = i == 1 ? 0 : (i <= subtree ? static_cast<int32_t>(i / 2) : 0);
        r.attr = FOUND_ATTR_FOLDER;
        name = u"folder" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        list.AddFoundItem(r, name);
    }
    static const char16_t* kExt[] = {u".jpg", u".doc", u".txt", u".mp3", u".zip", u".bin", u".x12", u""};
    for (long i = 0; i < files; ++i) {
        FoundItem r{};
        // File ids carry on where the folder ids stop, at 200001 by default, so the two never
        // collide.
        r.itemId = static_cast<int32_t>(folders + 1 + i);
        // Files go round the folders in turn: file 0 lands in folder 1, file 199999 in folder
        // 200000 and file 200000 in folder 1 again, which makes 25 files a folder by default.
        r.parentId = static_cast<int32_t>(1 + i % folders);
        r.attr = FOUND_ATTR_FILE;
        r.size = static_cast<uint64_t>(i % 100000);
        // A FAT date: years since 1980 from bit 9, month from bit 5, day below. File 0 gets 33 <<
        // 9 | 1 << 5 | 1 = 16929, 1 January 2013. Days stop at 28 so that they exist in every
        // month.
        StoreU32(r.modified + 4, static_cast<uint32_t>(((2013 - 1980) << 9) | (1 + i % 12) << 5 | (1 + i % 28)));
        if (i % 7 == 0) r.flags = FOUND_FLAG_DELETED;
        name = u"IMG_" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + kExt[i % 8];
        list.AddFoundItem(r, name);
    }
    // Flushed before the clock stops, so the cost of the notices counts as filing time.
    list.FlushNotices();
    auto t1 = Clock::now();
    const double fileSeconds = Seconds(t0, t1);
    const size_t count = list.Count();
    std::printf("filing: %zu records in %.3f s = %.0f items/s\n", count, fileSeconds, count / fileSeconds);
    std::printf("memory: %.1f bytes/record (records, names and indexes)\n",
                static_cast<double>(list.MemoryBytes()) / static_cast<double>(count));

    TreeItemHandle rootItem = 0, subtreeItem = 0;
    {
        // Only the two handles leave this block. The lock ends with it, before the timed clicks
        // begin.
        auto lock = list.Lock();
        rootItem = list.TreeLocked(VIEW_CLASSIC).Root();
        subtreeItem = list.RecordLocked(list.FirstFolderByItemIdUnlocked(1)).treeItem;
    }
    t0 = Clock::now();
    TreeClickResult r = list.ClickTreeCheck(VIEW_CLASSIC, rootItem, 0);
    t1 = Clock::now();
    std::printf("mark root: %.3f s (%d folders, %d files marked)\n", Seconds(t0, t1), r.counts.folders, r.counts.files);
    // Without this untimed second click the subtree click below would start from folders that are
    // already marked.
    list.ClickTreeCheck(VIEW_CLASSIC, rootItem, 0);  // clear again
    t0 = Clock::now();
    r = list.ClickTreeCheck(VIEW_CLASSIC, subtreeItem, rootItem);
    t1 = Clock::now();
    std::printf("mark subtree of %ld folders: %.3f s (%d folders, %d files marked)\n", subtree, Seconds(t0, t1),
                r.counts.folders, r.counts.files);

    MaskFilter filter;
    // The reset has to come first, or it would wipe the fields set below.
    ResetMaskFilter(filter);
    filter.bDateModified = 1;
    filter.bLastMonthsOn = 1;
    filter.nLastMonths = 6;
    FilterRunOptions options;
    // A fixed day keeps the result the same whenever the benchmark runs. The files are dated
    // throughout 2013, so six months back from 15 December takes in only part of them.
    options.today = [] { return CalendarDate{15, 12, 2013}; };
    t0 = Clock::now();
    const FilterCounters c = RunMaskFilter(list, filter, {"*.jpg", "*.doc"}, scan::TimeCoding::Fat, options);
    t1 = Clock::now();
    std::printf("filter (*.jpg;*.doc, last 6 months): %.3f s, %d files, %d folders\n", Seconds(t0, t1), c.files,
                c.folders);

    t0 = Clock::now();
    FindQuery none;
    // No name filed above contains "zz" or ends in ".none", so no early hit can cut the walk
    // short.
    none.SetPatternText(u"*zz*q;*.none");
    FoundHandle position = list.Head();
    none.FindNext(list, VIEW_CLASSIC, position, 0, scan::TimeCoding::Fat, {15, 12, 2013}, nullptr, nullptr);
    t1 = Clock::now();
    std::printf("find over the whole list (3 star patterns, no hit): %.3f s\n", Seconds(t0, t1));
    return 0;
}
