// Shared helpers of the e-mail screens. See EmailUi.h.
#include "gui/email/EmailUi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QPalette>
#include <QWidget>

#include "gui/email/EmailScreens.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiColors.h"
#include "platform/Paths.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {
namespace email_ui {

constexpr int kTitleStripId = 1093;

// The path with its folders resolved (links included) but its last name
// kept as it is, so that a link is judged by where it lies.
fs::path ResolvedParent(const fs::path& path) {
    const fs::path normal = fs::absolute(path).lexically_normal();
    fs::path name = normal.filename();
    fs::path parent = normal.parent_path();
    if (name.empty()) {  // "dir/" normalises to "dir/" with an empty name
        name = parent.filename();
        parent = parent.parent_path();
    }
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(parent, ec);
    return (ec ? parent : resolved) / name;
}

// Lets the owner write into every folder of the tree (without following
// links), so that read-only folders can be emptied.
void MakeWritable(const fs::path& root) {
    std::error_code ec;
    if (fs::is_symlink(root, ec) || !fs::is_directory(root, ec)) return;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

}  // namespace email_ui
}  // namespace

CDragTitle* PaintDialogTitleColors(QWidget* dialog, int stripHeight) {
    if (!dialog) return nullptr;
    QPalette pal = dialog->palette();
    pal.setColor(QPalette::Window, ColorRef(CR_DIALOG_BACK));
    dialog->setPalette(pal);
    auto* strip = dialog->findChild<CDragTitle*>(QString::number(email_ui::kTitleStripId), Qt::FindDirectChildrenOnly);
    if (!strip) {
        strip = new CDragTitle(dialog, email_ui::kTitleStripId);
        strip->setGeometry(0, 0, dialog->width(), stripHeight);
    } else {
        strip->setGeometry(0, 0, dialog->width(), strip->height());
    }
    strip->raise();
    return strip;
}

bool IsOwnTempPath(const fs::path& path) {
    if (path.empty()) return false;
    std::error_code ec;
    fs::path temp = fs::canonical(UserTempFolder(), ec);
    if (ec) return false;
    const fs::path target = email_ui::ResolvedParent(path);
    const fs::path rel = target.lexically_relative(temp);
    if (rel.empty() || rel == ".") return false;
    const std::string first = rel.begin()->string();
    if (first == ".." || first.rfind(kOwnTempPrefix, 0) != 0) return false;
    for (const fs::path& part : rel)
        if (part == "..") return false;
    // The own folder itself: a real folder of this user.
    struct stat st {};
    const fs::path own = temp / first;
    if (::lstat(own.c_str(), &st) != 0) return rel == fs::path(first);  // a missing own folder is ours to name
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

bool DeleteFolderTree(const fs::path& path, DeleteScope scope) {
    if (path.empty()) return false;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    const fs::path target = email_ui::ResolvedParent(path);
    if (target == target.root_path()) return false;
    if (scope == DeleteScope::OwnTempOnly && !IsOwnTempPath(target)) return false;
    fs::remove_all(target, ec);
    if (ec) {
        email_ui::MakeWritable(target);
        ec.clear();
        fs::remove_all(target, ec);
    }
    return !ec && !fs::exists(fs::symlink_status(target, ec));
}

void ReleaseEmailWorkFolder(EmailSession& session) {
    if (session.m_strEmailTempFolder.empty()) return;
    DeleteFolderTree(session.m_strEmailTempFolder.parent_path());
    session.m_strEmailTempFolder.clear();
}

}  // namespace morvane
