/*
 * Lets the user pick a folder on an FTP server, listing one level at a time. A folder not yet
 * listed holds a placeholder child, which gives it an expand button. Expanding replaces that child
 * with the subfolders the server returns; collapsing discards them and puts the placeholder back,
 * so the next expansion asks the server again. OK turns the tracked item into a path and stores it
 * in the application's save state.
 */
#include "gui/save/FtpBrowseDlg.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include <cstdio>

#include "app/AppState.h"
#include "gui/save/SaveDlgCommon.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"
#include "save/FtpFolderListing.h"

namespace morvane {

namespace {
// Placeholders are recognised by this data flag, not by their text, so a real folder with the same
// text is not mistaken for one.
constexpr int kPlaceholderRole = Qt::UserRole + 1;
}

CServerBrowser::CServerBrowser(AppState& app, const std::string& server, const std::string& user,
                               const std::string& password, const std::string& portText, QWidget* parent)
    : CGradientDialog(parent),
      m_strUser(user),
      m_strPortText(portText),
      m_strServer(server),
      m_strPassword(password),
      m_app(app),
      m_lister(ListFtpFolders) {
    SetUpSaveDialog(this, 209, 230, 220);
    m_group = new QGroupBox(QStringLiteral("Select folder on FTP server to save data"), this);
    m_group->setObjectName(SaveControlName(1036));
    m_group->setFont(SaveFontBold16());
    m_group->setGeometry(DluToPixels(7, 26, 216, 166));
    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(SaveControlName(1188));
    m_tree->setHeaderHidden(true);
    m_tree->setGeometry(DluToPixels(15, 42, 200, 144));
    m_tree->setSortingEnabled(false);
    QPalette pal = m_tree->palette();
    pal.setColor(QPalette::Base, ColorRef(0xCCF7FF));
    m_tree->setPalette(pal);
    m_imageRoot = QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon);
    m_imageFolder = QApplication::style()->standardIcon(QStyle::SP_DirIcon);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(SaveControlName(1));
    ok->setGeometry(DluToPixels(46, 198, 55, 14));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(SaveControlName(2));
    cancel->setGeometry(DluToPixels(107, 198, 55, 14));
    cancel->setAutoDefault(false);
    auto* help = new QPushButton(QStringLiteral("Help"), this);
    help->setObjectName(SaveControlName(1059));
    help->setGeometry(DluToPixels(168, 198, 55, 14));
    help->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &CServerBrowser::OnOK);
    connect(cancel, &QPushButton::clicked, this, &CServerBrowser::reject);
    connect(help, &QPushButton::clicked, this, &CServerBrowser::OnHelp);

    // The text "/" marks the root: FolderPath and the icon choice both compare against it, so it
    // must not be changed alone.
    auto* root = new QTreeWidgetItem(m_tree, QStringList(QStringLiteral("/")));
    root->setIcon(0, m_imageRoot);
    AddPlaceholder(root);
    m_hCurrentItem = root;
    // Text that does not start with a number also gives 0, like an empty one; "2121" gives 2121.
    m_nPort = m_strPortText.empty() ? 0 : std::atoi(m_strPortText.c_str());

    connect(m_tree, &QTreeWidget::itemExpanded, this, &CServerBrowser::OnItemExpanding);
    connect(m_tree, &QTreeWidget::itemCollapsed, this, &CServerBrowser::OnItemCollapsing);
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
        // Selecting a placeholder keeps the earlier choice, since it names no folder on the
        // server.
        if (!item || item->data(0, kPlaceholderRole).toBool()) return;
        m_hCurrentItem = item;
        m_strSelectedText = item->text(0);
    });
}

void CServerBrowser::AddPlaceholder(QTreeWidgetItem* item) {
    auto* placeholder = new QTreeWidgetItem(QStringList(QString::fromLatin1(FTP_PLACEHOLDER)));
    placeholder->setData(0, kPlaceholderRole, true);
    placeholder->setIcon(0, m_imageRoot);
    item->addChild(placeholder);
}

bool CServerBrowser::FirstChildIsPlaceholder(const QTreeWidgetItem* item) {
    return item->childCount() > 0 && item->child(0)->data(0, kPlaceholderRole).toBool();
}

// Walks up from the item, putting each parent's name in front. For "b" under "a" under "/", the
// path grows from "b" to "a/b" to "/a/b". The root adds only its slash and ends the walk; treated
// like other parents it would give "//a/b". A null item gives an empty path.
QString CServerBrowser::FolderPath(const QTreeWidgetItem* item) {
    if (!item) return {};
    QString path = item->text(0);
    if (path == QStringLiteral("/")) return path;
    for (const QTreeWidgetItem* up = item->parent(); up; up = up->parent()) {
        if (up->text(0) == QStringLiteral("/")) {
            path.prepend(QLatin1Char('/'));
            break;
        }
        path.prepend(up->text(0) + QLatin1Char('/'));
    }
    return path;
}

void CServerBrowser::OnItemExpanding(QTreeWidgetItem* item) {
    // The flag shuts out nested expand and collapse signals while children are being replaced.
    if (!item || m_bRelisting) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_hCurrentItem = item;
    item->setIcon(0, item->text(0) == QStringLiteral("/") ? m_imageRoot : m_imageFolder);
    FtpListRequest request;
    request.server = m_strServer;
    request.port = m_nPort;
    request.user = m_strUser;
    request.password = m_strPassword;
    request.folder = SaveU8(FolderPath(item));
    std::vector<std::string> folders;
    std::string error;
    // Counts attempts, so a listing that fails is included.
    ++m_nListings;
    m_bRelisting = true;
    // Fresh children each time: what an earlier listing put here goes.
    while (item->childCount() > 0 && !FirstChildIsPlaceholder(item)) delete item->takeChild(0);
    if (m_lister(request, folders, error)) {
        // New items are collected outside the tree first, so the old placeholder can be removed
        // before they go in and is not mixed with them when sorting.
        std::vector<QTreeWidgetItem*> added;
        for (const std::string& name : folders) {
            auto* child = new QTreeWidgetItem(QStringList(SaveQ8(name)));
            child->setIcon(0, m_imageFolder);
            added.push_back(child);
        }
        if (!added.empty() && FirstChildIsPlaceholder(item)) delete item->takeChild(0);
        for (QTreeWidgetItem* child : added) {
            item->addChild(child);
            // Lets each subfolder show an expand button without asking the server whether it has
            // children.
            AddPlaceholder(child);
        }
        item->sortChildren(0, Qt::AscendingOrder);
        if (FirstChildIsPlaceholder(item)) delete item->takeChild(0);  // no subfolders: no expand button
    } else {
        // The precision limits the printed message to 1024 bytes.
        std::printf("ERROR!  %.1024s\n", error.c_str());
        std::fflush(stdout);
        // A failed listing also leaves the item without children, and so without an expand button.
        if (FirstChildIsPlaceholder(item)) delete item->takeChild(0);
    }
    // Both branches must reach these two lines: a flag left set would disable expanding and
    // collapsing, and each override cursor needs its own restore.
    m_bRelisting = false;
    QApplication::restoreOverrideCursor();
}

// Frees the whole subtree, so pointers to items below this one are no longer valid afterwards.
void CServerBrowser::OnItemCollapsing(QTreeWidgetItem* item) {
    if (!item || m_bRelisting) return;
    m_bRelisting = true;
    while (item->childCount() > 0) delete item->takeChild(0);
    AddPlaceholder(item);
    m_bRelisting = false;
}

void CServerBrowser::OnOK() {
    // An empty selected text means no folder was chosen and stores an empty path, whereas choosing
    // the root stores "/". Cancel does not come through here, so the stored path stays unchanged.
    m_app.save.m_strRemoteDestPath = m_strSelectedText.isEmpty() ? std::string() : SaveU8(FolderPath(m_hCurrentItem));
    done(IDOK);
}

void CServerBrowser::OnHelp() { OpenSaveHelp(m_app, HELP_FTP_SETTINGS); }

}  // namespace morvane
