#pragma once
// What the e-mail screens and their dialogs share: the dialogs' colours with
// their title strip, and the removal of the screens' working folders.
#include <filesystem>

class QWidget;

namespace morvane {

class CDragTitle;
struct EmailSession;

// Gives a dialog of the e-mail screens its look: the dialog colour
// (0xF1FFF4) behind its controls and the title strip 1093 across its top,
// on which "Vornhal Morvane" stands in bold at (8, 8). A strip the dialog
// has already is kept and stretched to the dialog's width; otherwise one of
// stripHeight pixels is made. Returns the strip.
CDragTitle* PaintDialogTitleColors(QWidget* dialog, int stripHeight = 36);

// The program's own temporary folders: folders directly in the user's temp
// folder whose names start with kOwnTempPrefix (made by MakePrivateTempDir),
// owned by this user and not links, and everything inside them.
inline constexpr const char* kOwnTempPrefix = "vornhal";
bool IsOwnTempPath(const std::filesystem::path& path);

enum class DeleteScope {
    OwnTempOnly,  // refuse anything outside the program's own temp folders
    AnyPath,      // a folder the user chose (an output folder)
};

// Deletes a folder (or a file) with everything in it, without a question;
// read-only entries go too. A link is removed, never what it points to.
// True only when the path existed and is gone; false for a missing path,
// a refused one (outside the scope, or the temp folder itself) and a
// deletion that left something behind.
bool DeleteFolderTree(const std::filesystem::path& path, DeleteScope scope = DeleteScope::OwnTempOnly);

// Ends a screen's use of the session's working folder: the private folder
// that holds it (one of the program's own temp folders) is deleted with
// everything in it, and the session forgets it.
void ReleaseEmailWorkFolder(EmailSession& session);

}  // namespace morvane
