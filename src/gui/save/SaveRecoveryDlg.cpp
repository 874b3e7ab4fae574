/*
 * Lets the user choose where and how recovered files are saved and turns the choices into a save
 * request. The constructor builds the controls, sets the opening state and then connects the
 * handlers. The handlers keep the choices in members such as m_nDestChoice and m_bZip and set the
 * radio marks from them. OnOK gathers these members with both paths, and AcceptSaveRecovery
 * decides whether the request is taken and the dialog closes. With a remote source, the FTP
 * controls serve the remote agent's machine instead.
 */
#include "gui/save/SaveRecoveryDlg.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "app/AppState.h"
#include "app/SaveHost.h"
#include "device/SourceKinds.h"
#include "gui/save/FtpSettingsDlg.h"
#include "gui/save/SaveDlgCommon.h"
#include "gui/save/SaveFilterDlg.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/MessageBox.h"
#include "remote/RemoteAgentClient.h"
#include "res/StringIds.h"
#include "save/SaveCodes.h"
#include "save/SaveLogic.h"

namespace morvane {

namespace {

// The position is the option code: text i belongs to the radio button with the id 1221 + i, whose
// handler stores i as the choice. Reordering the texts would change what a choice means.
const char* kOptionTexts[3] = {"All files && folders (Exclude deleted)", "All files && folders (Include deleted)",
                               "Only deleted files && folders"};

// Without the remote part's screens the agent's folders cannot be browsed.
QString RemoteBrowserMissingText() {
    return QStringLiteral("The folder browser of the remote agent machine is not available.");
}

QString AgentNotConnectedText() { return QStringLiteral("The remote agent is not connected."); }

}  // namespace

SaveRemoteHooks& GetSaveRemoteHooks() {
    // One set of hooks for the whole program, made on the first call. A hook may be empty, so
    // callers test it before use.
    static SaveRemoteHooks hooks;
    return hooks;
}

QString ChooseSaveFolder(QWidget* parent, const QString& title) {
    return QFileDialog::getExistingDirectory(parent, title);
}

CSaveRecovery::CSaveRecovery(AppState& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    m_title = SetUpSaveDialog(this, 206, 330, 234);
    // Read once at opening; it later decides whether the second destination means FTP or the
    // remote agent, so the source is expected not to change while the dialog is open.
    m_bRemoteSource = m_app.source.m_nSourceKind == SOURCE_REMOTE;

    m_groupDest = new QGroupBox(QStringLiteral("Choose Destination"), this);
    m_groupDest->setObjectName(SaveControlName(1036));
    m_groupDest->setFont(SaveFontBold16());
    m_groupDest->setGeometry(DluToPixels(7, 26, 316, 84));

    // All radio buttons have the dialog as their parent, so Qt's automatic exclusion would treat
    // destination, zip and option choices as one group with a single mark.
    auto radio = [this](int id, const QString& text, int x, int y, int cx) {
        auto* r = new QRadioButton(text, this);
        r->setObjectName(SaveControlName(id));
        r->setAutoExclusive(false);  // the handlers set every check mark themselves
        r->setGeometry(DluToPixels(x, y, cx, 10));
        return r;
    };
    auto button = [this](int id, const QString& text, int x, int y) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(SaveControlName(id));
        b->setGeometry(DluToPixels(x, y, 55, 14));
        b->setAutoDefault(false);
        return b;
    };
    auto edit = [this](int id, int x, int y) {
        auto* e = new QLineEdit(this);
        e->setObjectName(SaveControlName(id));
        e->setGeometry(DluToPixels(x, y, 240, 13));
        e->setMaxLength(259);  // the destination has room for 259 characters
        return e;
    };
    m_radioLocal = radio(1226, QStringLiteral("Recover to local drive"), 15, 38, 200);
    m_editLocal = edit(1034, 15, 51);
    m_btnBrowse = button(1131, QStringLiteral("Browse..."), 260, 50);
    m_radioFtp = radio(1227, QStringLiteral("Recover to FTP server"), 15, 70, 200);
    m_editRemote = edit(1169, 15, 83);
    m_btnFtpOption = button(1167, QStringLiteral("FTP Option"), 260, 82);

    m_groupZip = new QGroupBox(QStringLiteral("Compression Option"), this);
    m_groupZip->setObjectName(SaveControlName(1224));
    m_groupZip->setGeometry(DluToPixels(7, 114, 150, 62));
    m_checkZip = new QCheckBox(QStringLiteral("Create zip file"), this);
    m_checkZip->setObjectName(SaveControlName(1217));
    m_checkZip->setGeometry(DluToPixels(15, 126, 130, 10));
    m_radioZipEach = radio(1219, QStringLiteral("Zip each file individually"), 25, 140, 128);
    m_radioZipSingle = radio(1220, QStringLiteral("Zip to a single file"), 25, 154, 128);

    m_groupOption = new QGroupBox(QStringLiteral("Recovery Option"), this);
    m_groupOption->setObjectName(SaveControlName(1225));
    m_groupOption->setGeometry(DluToPixels(163, 114, 160, 62));
    // Ids and rows follow from i: 1221 at 126, 1222 at 140 and 1223 at 154, level with the three
    // zip controls to the left.
    for (int i = 0; i < 3; ++i)
        m_radioOption[i] = radio(1221 + i, QString::fromLatin1(kOptionTexts[i]), 171, 126 + 14 * i, 148);

    m_hint = new QLabel(this);
    m_hint->setObjectName(SaveControlName(1436));
    m_hint->setWordWrap(true);
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setGeometry(DluToPixels(7, 182, 316, 26));

    m_btnAddFilter = button(1067, QStringLiteral("Add Filter"), 7, 214);
    m_btnReconnect = button(1073, QStringLiteral("Re-Connect"), 66, 214);
    auto* help = button(1059, QStringLiteral("Help"), 150, 214);
    m_btnOk = button(1, QStringLiteral("OK"), 209, 214);
    m_btnOk->setDefault(true);
    auto* cancel = button(2, QStringLiteral("Cancel"), 268, 214);

    // ---- the opening ----
    // The widened compression group covers the place of the option group.
    const QRect zipRect = m_groupZip->geometry();
    // The 252 is added to a rectangle already converted to pixels, so it is not in dialog units
    // like the numbers above.
    const QRect widened(zipRect.left(), zipRect.top(), zipRect.width() + 252, zipRect.height());
    // No handler is connected yet, so widgets and members are brought to the same opening state by
    // hand. OK starts disabled because the path field is empty.
    m_btnOk->setEnabled(false);
    m_btnFtpOption->setEnabled(false);
    m_bDestSettingsOk = 0;
    m_radioLocal->setChecked(true);
    m_radioOption[SAVE_OPTION_INCLUDE_DELETED]->setChecked(true);
    m_radioZipEach->setEnabled(false);
    m_radioZipSingle->setEnabled(false);
    if (m_bRemoteSource) {
        m_hint->setText(SaveStr(IDS_REMOTE_RECONNECT_HINT));
    } else {
        m_btnReconnect->hide();
        m_hint->setText(SaveStr(IDS_SAVE_FILTER_HINT));
    }
    m_bZip = 0;
    m_nZipChoice = ZIP_EACH_FILE;
    m_nOptionChoice = SAVE_OPTION_INCLUDE_DELETED;
    m_nDestChoice = SAVE_DEST_LOCAL;
    // The option choice is offered only when it applies to the present request. Otherwise its
    // group is hidden and the zip group takes over the room. The flag goes into the application
    // state at opening, not on OK, so cancelling the dialog does not take it back.
    if (SaveByOptionApplies(SaveJobOf(m_app, m_app.save))) {
        m_app.save.m_bSaveByOption = 1;
    } else {
        m_groupOption->hide();
        for (QRadioButton* r : m_radioOption) r->hide();
        m_groupZip->setGeometry(widened);
        m_app.save.m_bSaveByOption = 0;
    }
    m_editRemote->setEnabled(false);
    // For a remote source the path cannot be typed; it comes from the folder browser behind the
    // relabelled button.
    if (m_bRemoteSource) {
        m_editRemote->setReadOnly(true);
        m_btnFtpOption->setText(SaveStr(IDS_BROWSE));
        m_radioFtp->setText(SaveStr(IDS_RECOVER_TO_REMOTE));
    }

    // clicked is raised by the user and not by setChecked, so handlers can set each other's marks
    // without setting off further handlers.
    connect(m_radioLocal, &QRadioButton::clicked, this, &CSaveRecovery::OnLocal);
    connect(m_radioFtp, &QRadioButton::clicked, this, &CSaveRecovery::OnFtp);
    connect(m_checkZip, &QCheckBox::clicked, this, &CSaveRecovery::OnZipCheck);
    connect(m_radioZipEach, &QRadioButton::clicked, this, [this] { OnZipRadio(ZIP_EACH_FILE); });
    connect(m_radioZipSingle, &QRadioButton::clicked, this, [this] { OnZipRadio(ZIP_SINGLE_FILE); });
    for (int i = 0; i < 3; ++i)
        connect(m_radioOption[i], &QRadioButton::clicked, this, [this, i] { OnOptionRadio(static_cast<uint8_t>(i)); });
    // textChanged, unlike clicked, is also raised by setText, so a path filled in by a browse
    // dialog updates OK as well.
    connect(m_editLocal, &QLineEdit::textChanged, this, [this] { EnableOkFor(m_editLocal); });
    connect(m_editRemote, &QLineEdit::textChanged, this, [this] { EnableOkFor(m_editRemote); });
    connect(m_btnBrowse, &QPushButton::clicked, this, &CSaveRecovery::OnBrowse);
    connect(m_btnFtpOption, &QPushButton::clicked, this, &CSaveRecovery::OnFtpOption);
    connect(m_btnAddFilter, &QPushButton::clicked, this, &CSaveRecovery::OnAddFilter);
    connect(m_btnReconnect, &QPushButton::clicked, this, &CSaveRecovery::OnReconnect);
    connect(help, &QPushButton::clicked, this, &CSaveRecovery::OnHelp);
    connect(m_btnOk, &QPushButton::clicked, this, &CSaveRecovery::OnOK);
    connect(cancel, &QPushButton::clicked, this, &CSaveRecovery::reject);
    // The dialog opens for a destination to be typed: the path field takes
    // the keys from the start (Enter then saves, OK being the default).
    m_editLocal->setFocus(Qt::OtherFocusReason);
}

// Blanks alone count as an empty path. The trimming serves this test; OnOK passes the text on as
// typed.
void CSaveRecovery::EnableOkFor(const QLineEdit* edit) { m_btnOk->setEnabled(!edit->text().trimmed().isEmpty()); }

void CSaveRecovery::SetDestRadios() {
    m_radioLocal->setChecked(m_nDestChoice == SAVE_DEST_LOCAL);
    // This one button stands for both the FTP and the remote destination, hence the test against
    // local.
    m_radioFtp->setChecked(m_nDestChoice != SAVE_DEST_LOCAL);
}

void CSaveRecovery::SetZipRadios() {
    // With zip off both marks are cleared, while m_nZipChoice keeps its value.
    m_radioZipEach->setChecked(m_bZip == 1 && m_nZipChoice == ZIP_EACH_FILE);
    m_radioZipSingle->setChecked(m_bZip == 1 && m_nZipChoice == ZIP_SINGLE_FILE);
}

void CSaveRecovery::SetOptionRadios() {
    for (int i = 0; i < 3; ++i) m_radioOption[i]->setChecked(m_nOptionChoice == i);
}

void CSaveRecovery::OnLocal() {
    // Without automatic exclusion, a click on a button that is already marked clears it, so the
    // mark is set again here. The Set functions do the same for their groups.
    m_radioLocal->setChecked(true);
    m_radioFtp->setChecked(false);
    // OnFtp disables the zip box and clears m_bZip; coming back makes the box usable again but
    // leaves it unticked.
    m_checkZip->setEnabled(true);
    m_nDestChoice = SAVE_DEST_LOCAL;
    SetZipRadios();
    SetOptionRadios();
    m_btnFtpOption->setEnabled(false);
    m_editRemote->setEnabled(false);
    m_btnBrowse->setEnabled(true);
    m_editLocal->setEnabled(true);
    // OK depends on the field of the chosen destination alone. A path left in the other field does
    // not enable it.
    EnableOkFor(m_editLocal);
}

void CSaveRecovery::OnFtp() {
    m_radioLocal->setChecked(false);
    m_radioFtp->setChecked(true);
    // ZIP packing is never requested for an FTP or remote destination.
    m_bZip = 0;
    m_checkZip->setChecked(false);
    m_checkZip->setEnabled(false);
    m_radioZipEach->setChecked(false);
    m_radioZipSingle->setChecked(false);
    m_radioZipEach->setEnabled(false);
    m_radioZipSingle->setEnabled(false);
    // The kind of source decides what this button means: with a remote source the files go to the
    // remote agent's machine, otherwise to an FTP server.
    m_nDestChoice = m_bRemoteSource ? SAVE_DEST_REMOTE : SAVE_DEST_FTP;
    SetOptionRadios();
    m_btnFtpOption->setEnabled(true);
    m_editRemote->setEnabled(true);
    m_btnBrowse->setEnabled(false);
    m_editLocal->setEnabled(false);
    EnableOkFor(m_editRemote);
}

void CSaveRecovery::OnZipCheck() {
    if (m_checkZip->isChecked()) {
        m_bZip = 1;
        m_radioZipEach->setEnabled(true);
        m_radioZipSingle->setEnabled(true);
        // Ticking the box starts again with one zip per file, even if the single file was chosen
        // before it was unticked.
        m_nZipChoice = ZIP_EACH_FILE;
        SetZipRadios();
    } else {
        m_bZip = 0;
        m_radioZipEach->setEnabled(false);
        m_radioZipSingle->setEnabled(false);
        m_radioZipEach->setChecked(false);
        m_radioZipSingle->setChecked(false);
    }
}

void CSaveRecovery::OnZipRadio(uint8_t choice) {
    // The member is set first because SetZipRadios derives the marks from it. The other two groups
    // are then refreshed from their own members and keep their choices.
    m_nZipChoice = choice;
    SetZipRadios();
    SetOptionRadios();
    SetDestRadios();
}

void CSaveRecovery::OnOptionRadio(uint8_t choice) {
    m_nOptionChoice = choice;
    SetOptionRadios();
    SetDestRadios();
    if (m_bZip == 1) SetZipRadios();
}

void CSaveRecovery::OnBrowse() {
    const QString folder = ChooseSaveFolder(this, SaveStr(IDS_SELECT_SAVE_FOLDER));
    // An empty result means that the user cancelled the folder dialog; the path typed so far is
    // then kept.
    if (!folder.isEmpty()) m_editLocal->setText(folder);
}

void CSaveRecovery::OnFtpOption() {
    // Stays at IDCANCEL when no remote browser is installed, so the message alone does not count
    // as confirmed settings.
    int result = IDCANCEL;
    if (m_bRemoteSource) {
        SaveRemoteHooks& hooks = GetSaveRemoteHooks();
        if (hooks.browseRemote) result = hooks.browseRemote(m_app, this);
        else SaveMessage(this, RemoteBrowserMissingText(), IDB_MSG_INFO, MSGBOX_OK);
    } else {
        CFTPSettings settings(m_app, this);
        result = settings.DoModal();
    }
    // Set on OK and not cleared on a cancel: settings confirmed once remain confirmed when they
    // are opened again and cancelled.
    if (result == IDOK) m_bDestSettingsOk = 1;
    // The path is taken from the application state whatever the result was. Setting the text also
    // updates the OK button through textChanged.
    if (!m_app.save.m_strRemoteDestPath.empty()) m_editRemote->setText(SaveQ8(m_app.save.m_strRemoteDestPath));
    m_btnOk->setFocus();
}

void CSaveRecovery::OnAddFilter() {
    CAddFileFilter filter(m_app, this);
    filter.DoModal();
}

void CSaveRecovery::OnReconnect() {
    SaveRemoteHooks& hooks = GetSaveRemoteHooks();
    int connected = 0;
    // An installed hook takes precedence over the client's own reconnect. With neither of them
    // there is no connection to renew, and the method ends after the message.
    if (hooks.reconnect) {
        connected = hooks.reconnect(m_app, this);
    } else if (m_app.remote.m_pAgentClient) {
        // "16*" on the old connection, then the same host and port again; a
        // failure is reported by the client itself.
        connected = m_app.remote.m_pAgentClient->Reconnect();
    } else {
        SaveMessage(this, AgentNotConnectedText(), IDB_MSG_ERROR, MSGBOX_OK);
        return;
    }
    // Only the value 1 is reported as success. Any other result of the hook or the client brings
    // no message from here.
    if (connected == 1) SaveMessage(this, SaveStr(IDS_REMOTE_CONNECTED), IDB_MSG_INFO, MSGBOX_OK);
}

void CSaveRecovery::OnHelp() { OpenSaveHelp(m_app, HELP_SAVE_RECOVERY); }

void CSaveRecovery::OnOK() {
    // Guards calls that do not come from the button, so an empty path is not accepted that way
    // either.
    if (!m_btnOk->isEnabled()) return;
    SaveRecoveryChoices choices;
    // Both paths are handed over whichever destination is chosen; destChoice tells
    // AcceptSaveRecovery which kind applies.
    choices.localPath = SaveU8(m_editLocal->text());
    choices.remotePath = SaveU8(m_editRemote->text());
    choices.bZip = m_bZip;
    choices.destChoice = m_nDestChoice;
    choices.zipChoice = m_nZipChoice;
    choices.optionChoice = m_nOptionChoice;
    choices.bDestSettingsOk = m_bDestSettingsOk;
    choices.sourceLocation = SaveSourceLocationOf(m_app);
    // The connection matters for a remote destination alone. For the others, or without a hook,
    // agentLost keeps its initial value.
    if (m_nDestChoice == SAVE_DEST_REMOTE && GetSaveRemoteHooks().agentLost)
        choices.agentLost = GetSaveRemoteHooks().agentLost(m_app);
    DialogQuestionSink questions(this);
    // This call may ask the user something through the sink, which has this dialog as its owner.
    // Its outcome carries a result and, separately, an optional request.
    const SaveOkOutcome outcome = AcceptSaveRecovery(m_app.source.m_pCurrentDrive, m_app.save, choices, questions);
    // The assignment goes through the SaveRequest part, so anything else held in m_app.save keeps
    // its value. It comes before the switch because both handled cases read the destination path
    // from there.
    if (outcome.request) static_cast<SaveRequest&>(m_app.save) = *outcome.request;
    switch (outcome.result) {
    case SaveOkResult::Accepted:
        m_szPathCopy = m_app.save.m_szSaveDestPath;
        m_bConfirmed = 1;
        done(IDOK);
        break;
    case SaveOkResult::InvalidCharacters:
        // The path is copied here too, but m_bConfirmed is 0 and done is not called, so the dialog
        // stays open for a correction.
        m_szPathCopy = m_app.save.m_szSaveDestPath;
        m_bConfirmed = 0;
        break;
    default: break;  // the dialog stays open
    }
}

}  // namespace morvane
