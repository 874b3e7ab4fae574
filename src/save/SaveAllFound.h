#pragma once
// Headless saving: marks every found file of the current results and saves
// them with the real saving thread, keeping the folder tree under the
// destination. For the command-line driver, tests and benchmarks.
#include "save/SaveJob.h"

namespace morvane {

class IScanProgress;
class IQuestionSink;
struct SaveRunTotals;

// job.request: m_szSaveDestPath (the destination folder, the FTP folder with
// the job's FTP settings, or the folder on the remote agent machine),
// m_nSaveDestKind (SAVE_DEST_LOCAL, SAVE_DEST_FTP or SAVE_DEST_REMOTE: the
// agent of job.agent copies the files from the disk the results were read
// from), m_bSaveZip and m_nZipMode (ZIP_EACH_FILE or ZIP_SINGLE_FILE; local
// folders only). Runs on the calling thread.
// Returns the run's result (SaveRunTotals::Result): SAVE_RESULT_COMPLETE (0)
// when every file was recovered, SAVE_RESULT_INCOMPLETE (1) when every file
// was written but some only partly recovered, or skipped by an answer, or
// the run was stopped, SAVE_RESULT_FAILED (2) when some file was not written
// or nothing could be saved (no results, or the destination could not be
// used). Why a run failed is also asked through `questions` as an error
// message, as the screens show it.
int SaveAllFound(const SaveJob& job, IScanProgress& progress, IQuestionSink& questions);
int SaveAllFound(const SaveJob& job, IScanProgress& progress, IQuestionSink& questions, SaveRunTotals* totals);

}  // namespace morvane
