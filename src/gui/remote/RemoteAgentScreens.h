#pragma once
// The screens of the remote agent: the "Remote Recovery" page of the tools
// roll-up (CRemoteRecovery, template 285) and the "Select destination
// folder" browser of the agent machine (CBrowseRemote, template 312).
// Controls carry their numeric ids as object names.
#include <QDialog>
#include <QWidget>

#include <functional>
#include <string>

#include "gui/start/SourceRows.h"
#include "scan/ScanInterfaces.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace morvane {

struct AppState;
struct DriveNode;
class CXColorListCtrl;

// Questions of the agent client answered with the program's message box
// (from any thread: CMessageBox::Show hands them to the GUI thread).
class CMessageBoxQuestionSink : public IQuestionSink {
public:
    int Ask(const std::string& text, int picture, int style) override;
};

// Program-wide count of the rows of the remote volume list.
extern int g_nRemoteVolumeRows;

class CRemoteRecovery : public QWidget {
    Q_OBJECT
public:
    explicit CRemoteRecovery(AppState& app, QWidget* parent = nullptr);
    ~CRemoteRecovery() override;

    // Opens the option panel of the main window with (feature, selection,
    // tab); the content dialog sets it (OpenOptionPanel + ShowOptions).
    std::function<void(int feature, int selection, int tab)> m_openOptionPanel;
    // Closes the option panel before a connection (CloseOptionPanel).
    std::function<void()> m_closeOptionPanel;
    // Runs the log viewer (Status Log) and the help topic (Help).
    std::function<void()> m_showStatusLog;
    std::function<void()> m_showHelp;

    void OnInitDialog();
    void OnConnect();
    void RefreshLists();
    void FillDriveLists();
    void OnClickVolumeList(int row);
    void OnClickDiskList(int row);

    bool m_bRowAccepted = false;
    QLineEdit* m_ipAddress = nullptr;          // 1352
    QLineEdit* m_editPort = nullptr;           // 1353
    CXColorListCtrl* m_listVolumes = nullptr;  // 1354
    CXColorListCtrl* m_listDisks = nullptr;    // 1355
    QLabel* m_status = nullptr;                // 1362
    QPushButton* m_btnConnect = nullptr;       // 1059

private:
    AppState& m_app;
    CMessageBoxQuestionSink m_sink;
    CSourceRows m_volumeRows, m_diskRows;  // what each row stands for
};

// The row of one remote lost volume (kinds 22 and 23 not restored from saved scans).
void AddRemoteLostVolumeRow(CXColorListCtrl& list, DriveNode& node);

class CBrowseRemote : public QDialog {
    Q_OBJECT
public:
    explicit CBrowseRemote(AppState& app, QWidget* parent = nullptr);
    ~CBrowseRemote() override;

    int DoModal();
    void OnInitDialog();
    void setVisible(bool visible) override;  // first shown over its parent window
    void OnSelChanged(QTreeWidgetItem* item);
    void OnMakeNewFolder();
    void OnOK();
    // Path of an item: the texts from the root down, each followed by "\".
    static QString GetItemPath(const QTreeWidgetItem* item);

    QTreeWidget* m_tree = nullptr;          // 1346
    QLineEdit* m_editPath = nullptr;        // 1347
    QPushButton* m_btnNewFolder = nullptr;  // 1059
    QLineEdit* m_editName = nullptr;        // 1433

protected:
    void paintEvent(QPaintEvent*) override;  // the dialogs' background and title band

private:
    AppState& m_app;
};

}  // namespace morvane
