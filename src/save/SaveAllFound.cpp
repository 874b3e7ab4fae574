/*
 * Saves the whole result list in one call. The list is switched to the classic view, its root
 * subtree is marked and recounted, and a CThreadForSavingFiles is filled from the request and run
 * to its end; marking has to precede the count and the run, since the saver selects by marks. The
 * marks stay set in the caller's list afterwards.
 */
#include "save/SaveAllFound.h"

#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

int SaveAllFound(const SaveJob& job, IScanProgress& progress, IQuestionSink& questions) {
    return SaveAllFound(job, progress, questions, nullptr);
}

int SaveAllFound(const SaveJob& job, IScanProgress& progress, IQuestionSink& questions, SaveRunTotals* totals) {
    const SaveRequest& request = job.request;
    FoundList& list = *job.found;
    list.ShowView(VIEW_CLASSIC);
    // An empty list still fills the totals, so the caller gets a failure text and status without a
    // saver having been created.
    if (list.Head() == kNoFound) {
        SaveRunTotals none;
        none.runFailed = true;
        none.failure = "No recovered files to save.";
        none.status = SaveStatusText(none);
        questions.Ask(none.failure, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        if (totals) *totals = none;
        return none.Result();
    }
    const FoundItem root = list.Record(list.Head());
    // Mark everything, as a click on the root's check box does.
    list.SetSubtreeState(VIEW_CLASSIC, root.itemId, true, root.treeItem);
    list.Recount(VIEW_CLASSIC);

    CThreadForSavingFiles thread(job, progress, questions);
    thread.m_szDestPath = request.m_szSaveDestPath;
    thread.m_nDestKind = request.m_nSaveDestKind;
    // A ZIP request for an FTP or remote destination is dropped without a message, and the files
    // are saved unpacked.
    thread.m_bZipOutput = request.m_bSaveZip && request.m_nSaveDestKind == SAVE_DEST_LOCAL ? 1 : 0;
    thread.m_nZipKind = request.m_nZipMode;
    thread.m_nSelectMode = SAVE_SELECT_MARKED;
    thread.m_nFileCount = list.CountCheckedFiles(VIEW_CLASSIC);
    const int result = thread.Run();
    if (totals) *totals = thread.Totals();
    return result;
}

}  // namespace morvane
