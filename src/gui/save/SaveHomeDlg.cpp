/*
 * Asks for one local folder and turns it into a complete save request in app.save. The constructor
 * fixes the choices that the user does not get. OnOK compares the path with the source of the
 * data, where a match is refused or has to be confirmed, then fills the request and checks the
 * path's characters. Only a path that gets through all of this closes the dialog with IDOK;
 * otherwise it stays open for another entry.
 */
#include "gui/save/SaveHomeDlg.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/AppState.h"
#include "app/SaveHost.h"
#include "device/DriveRecords.h"
#include "device/SourcePlacement.h"
#include "gui/save/SaveDlgCommon.h"
#include "gui/save/SaveRecoveryDlg.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/MessageBox.h"
#include "res/StringIds.h"
#include "save/SaveCodes.h"
#include "save/SaveLogic.h"

namespace morvane {

CSaveHome::CSaveHome(AppState& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    SetUpSaveDialog(this, 204, 280, 120);
    m_group = new QGroupBox(QStringLiteral("Select Destination"), this);
    m_group->setObjectName(SaveControlName(1235));
    m_group->setFont(SaveFontBold16());
    m_group->setGeometry(DluToPixels(7, 26, 266, 66));
    auto* label = new QLabel(QStringLiteral("Select destination path to save selected data:"), this);
    label->setGeometry(DluToPixels(15, 42, 250, 10));
    m_editPath = new QLineEdit(this);
    m_editPath->setObjectName(SaveControlName(1034));
    m_editPath->setMaxLength(259);
    m_editPath->setGeometry(DluToPixels(15, 58, 190, 13));
    auto button = [this](int id, const char* text, int x, int y) {
        auto* b = new QPushButton(QString::fromLatin1(text), this);
        b->setObjectName(SaveControlName(id));
        b->setGeometry(DluToPixels(x, y, 55, 14));
        b->setAutoDefault(false);
        return b;
    };
    auto* browse = button(1059, "Browse...", 210, 57);
    auto* help = button(1067, "Help", 96, 100);
    m_btnOk = button(1, "OK", 156, 100);
    m_btnOk->setDefault(true);
    auto* cancel = button(2, "Cancel", 216, 100);

    // The choices never change: no ZIP, each file, include deleted, local;
    // the saving thread saves the marked files.
    m_btnOk->setEnabled(false);
    m_bDestSettingsOk = 0;
    m_bZip = 0;
    m_nZipChoice = ZIP_EACH_FILE;
    m_nOptionChoice = SAVE_OPTION_INCLUDE_DELETED;
    m_nDestChoice = SAVE_DEST_LOCAL;
    // Written to the shared state already here, before OK, so it is 0 after a cancelled dialog
    // too.
    m_app.save.m_bSaveByOption = 0;

    // textChanged also follows setText, so a folder from OnBrowse switches OK on as typing does. A
    // path of spaces alone counts as empty.
    connect(m_editPath, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_btnOk->setEnabled(!text.trimmed().isEmpty()); });
    connect(browse, &QPushButton::clicked, this, &CSaveHome::OnBrowse);
    connect(help, &QPushButton::clicked, this, &CSaveHome::OnHelp);
    connect(m_btnOk, &QPushButton::clicked, this, &CSaveHome::OnOK);
    connect(cancel, &QPushButton::clicked, this, &CSaveHome::reject);
}

void CSaveHome::OnBrowse() {
    // The same folder chooser as the full destination dialog.
    const QString folder = ChooseSaveFolder(this, SaveStr(IDS_SELECT_SAVE_FOLDER));
    // An empty result leaves the path in the edit as it was.
    if (!folder.isEmpty()) m_editPath->setText(folder);
}

void CSaveHome::OnHelp() { OpenSaveHelp(m_app, HELP_SAVE_HOME); }

void CSaveHome::OnOK() {
    if (!m_btnOk->isEnabled()) return;
    const std::string text = SaveU8(m_editPath->text());
    // Without a current drive there is nothing to compare with, and both checks are skipped.
    if (const DriveNode* node = m_app.source.m_pCurrentDrive) {
        // As the full destination dialog: never into what a volume is read
        // from; a warning for a disk, a lost volume, a volume of an image
        // file, when the folder lies on their drive.
        const bool volume = node->kind == NODE_VOLUME;
        // For a volume a match is final: the user gets an error, not a question.
        if (volume && DestinationOnSource(SourceOf(*node), text, Destination::LocalFolder)) {
            SaveMessage(this, SaveStr(IDS_SAME_SOURCE_AND_DESTINATION), IDB_MSG_ERROR, MSGBOX_OK);
            return;
        }
        // The tests run from left to right, so the question appears only when the folder lies on
        // the source's drive. Any answer but Yes returns before the request is touched.
        if ((!volume || VolumeReadFromImageFile(*node)) &&
            SavesOntoSourceDrive(SaveSourceLocationOf(m_app), text, SAVE_DEST_LOCAL) &&
            SaveMessage(this, SaveStr(IDS_ASK_SAVE_ON_SOURCE_DRIVE), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES)
            return;
    }
    m_szPathCopy = text;
    m_bConfirmed = 1;
    m_app.save.m_bSaveZip = 0;
    m_app.save.m_bSaveConfirmed = 1;
    m_app.save.m_szSaveDestPath = text;
    m_app.save.m_nSaveOption = SAVE_OPTION_INCLUDE_DELETED;
    m_app.save.m_nSaveDestKind = SAVE_DEST_LOCAL;
    m_app.save.m_nZipMode = ZIP_EACH_FILE;
    // Runs after the request is filled. On failure only the two confirmed flags are taken back;
    // path and choices stay in app.save until the next OK overwrites them.
    if (HasInvalidDestinationChars(text, SAVE_DEST_LOCAL)) {
        SaveMessage(this, SaveQ8(InvalidCharactersText()), IDB_MSG_ERROR, MSGBOX_OK);
        m_bConfirmed = 0;
        m_app.save.m_bSaveConfirmed = 0;
        return;
    }
    done(IDOK);
}

}  // namespace morvane
