#include "save/SaveAllFound.h"

#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundFiling.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

int SaveAllFound(AppState& app, const SaveRequest& request, IScanProgress& progress, IQuestionSink& questions) {
    return SaveAllFound(app, request, progress, questions, nullptr);
}

int SaveAllFound(AppState& app, const SaveRequest& request, IScanProgress& progress, IQuestionSink& questions,
                 SaveRunTotals* totals) {
    FoundList& list = FoundListOf(app);
    list.ShowView(VIEW_CLASSIC);
    if (list.Head() == kNoFound) {
        if (totals) {
            *totals = SaveRunTotals{};
            totals->runFailed = true;
            totals->failure = "No recovered files to save.";
        }
        return 2;
    }
    const FoundItem root = list.Record(list.Head());
    // Mark everything, as a click on the root's check box does.
    list.SetSubtreeState(VIEW_CLASSIC, root.itemId, true, root.treeItem);
    list.Recount(VIEW_CLASSIC);

    CThreadForSavingFiles thread(app, progress, questions);
    thread.m_szDestPath = request.m_szSaveDestPath;
    thread.m_nDestKind = request.m_nSaveDestKind;
    thread.m_bZipOutput = request.m_bSaveZip && request.m_nSaveDestKind == SAVE_DEST_LOCAL ? 1 : 0;
    thread.m_nZipKind = request.m_nZipMode;
    thread.m_nSelectMode = SAVE_SELECT_MARKED;
    thread.m_nFileCount = list.CountCheckedFiles(VIEW_CLASSIC);
    thread.Run();
    const SaveRunTotals& t = thread.Totals();
    if (totals) *totals = t;
    if (t.runFailed) return 2;
    if (t.partial || t.failed || t.skipped || t.aborted) return 1;
    return 0;
}

}  // namespace morvane
