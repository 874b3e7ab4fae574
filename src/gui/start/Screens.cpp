/*
 * Runs the program's screens one after another and puts the screens' questions to the desktop. Run
 * alternates between a start screen and the screen queued through SetNext, with the one m_next
 * slot of the shared navigator as the link between them. The save, folder and link calls look
 * first at a global hook and go to Qt when none is set.
 */
#include "gui/start/Screens.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

#include "gui/start/TransLayerDlg.h"
#include "res/StringTable.h"

namespace morvane {

namespace {
SaveFileHook g_saveFileHook;
FolderHook g_folderHook;
UrlHook g_urlHook;
}  // namespace

CScreenNavigator& CScreenNavigator::Instance() {
    static CScreenNavigator navigator;
    return navigator;
}

int CScreenNavigator::Run(CZOKRAApp& app) {
    // A Quit left over from an earlier run would otherwise end this one before its first start
    // screen.
    m_bQuit = false;
    while (!m_bQuit) {
        if (m_fnRunStartScreen) m_fnRunStartScreen(app);
        else RunStartScreen(app);
        // The quit flag is tested at the top of the loop, so a screen queued by a start screen
        // that also called Quit still runs before the loop ends.
        ScreenProc next = TakeNext();
        if (!next) break;  // the main window was closed
        next(app);         // a task screen; back to a new start screen afterwards
    }
    m_next = nullptr;
    return 0;
}

void CScreenNavigator::SetNext(ScreenProc next) { m_next = std::move(next); }

ScreenProc CScreenNavigator::TakeNext() {
    // A moved-from std::function has no specified content, so the slot is emptied explicitly;
    // otherwise Run could take the same request twice.
    ScreenProc next = std::move(m_next);
    m_next = nullptr;
    return next;
}

int ShowMessage(QWidget* parent, const QString& text, unsigned picture, unsigned style) {
    CMessageBox box(text, picture, style, parent);
    return box.DoModal();
}

QString StringText(unsigned id) { return QString::fromStdString(LoadString(id)); }

void SetSaveFileHook(SaveFileHook hook) { g_saveFileHook = std::move(hook); }

QString AskSaveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                        const QString& defaultName) {
    if (g_saveFileHook) return g_saveFileHook(parent, filter, defaultSuffix);
    QFileDialog dlg(parent);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setNameFilter(filter);
    dlg.setDefaultSuffix(defaultSuffix);
    // False keeps Qt's question before an existing file is overwritten.
    dlg.setOption(QFileDialog::DontConfirmOverwrite, false);
    if (!defaultName.isEmpty()) dlg.selectFile(defaultName);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
    return dlg.selectedFiles().front();
}

void SetFolderHook(FolderHook hook) { g_folderHook = std::move(hook); }

QString AskFolder(QWidget* parent, const QString& title, const QString& start) {
    if (g_folderHook) return g_folderHook(parent, title, start);
    return QFileDialog::getExistingDirectory(parent, title, start, QFileDialog::ShowDirsOnly);
}

void SetUrlHook(UrlHook hook) { g_urlHook = std::move(hook); }

void OpenExternalUrl(const QString& url) {
    if (g_urlHook) {
        g_urlHook(url);
        return;
    }
    QDesktopServices::openUrl(QUrl(url));
}

}  // namespace morvane
