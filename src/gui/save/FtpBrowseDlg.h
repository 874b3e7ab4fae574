#pragma once
// "Select folder on FTP server to save data" (template 209): a tree of the
// server's folders, listed afresh on every expansion (collapsing forgets
// the children). OK stores the chosen folder ("/", "/a", "/a/b") in
// m_strRemoteDestPath. Listing failures go to the standard output only.
#include <QIcon>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "gui/ui/GradientDialog.h"

class QGroupBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace morvane {

struct AppState;
struct FtpListRequest;

// The placeholder child that gives an unlisted folder its expand button.
inline constexpr const char* FTP_PLACEHOLDER = "empty";

class CServerBrowser : public CGradientDialog {
    Q_OBJECT
public:
    CServerBrowser(AppState& app, const std::string& server, const std::string& user, const std::string& password,
                   const std::string& portText, QWidget* parent = nullptr);

    // The folder path of an item: its text joined to its ancestors'.
    static QString FolderPath(const QTreeWidgetItem* item);
    void OnItemExpanding(QTreeWidgetItem* item);
    void OnItemCollapsing(QTreeWidgetItem* item);
    void OnOK();
    void OnHelp();

    // Tests count the listings and may replace the lister.
    using Lister = std::function<bool(const FtpListRequest&, std::vector<std::string>&, std::string&)>;
    void SetLister(Lister lister) { m_lister = std::move(lister); }
    int m_nListings = 0;

    QTreeWidgetItem* m_hCurrentItem = nullptr;
    std::string m_strUser, m_strPortText, m_strServer, m_strPassword;
    QString m_strSelectedText;
    int m_nPort = 0;
    QTreeWidget* m_tree = nullptr;  // 1188
    QGroupBox* m_group = nullptr;   // 1036

private:
    void AddPlaceholder(QTreeWidgetItem* item);
    static bool FirstChildIsPlaceholder(const QTreeWidgetItem* item);

    AppState& m_app;
    Lister m_lister;
    QIcon m_imageRoot, m_imageFolder;  // images 0 and 1
    bool m_bRelisting = false;
};

}  // namespace morvane
