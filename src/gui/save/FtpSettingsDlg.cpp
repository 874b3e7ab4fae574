/*
 * Builds the fixed form for an FTP destination and moves its entries into the shared save state.
 * Changes to the edits run UpdateControls, which decides from the filled fields what can be used
 * next: the four connection fields open the folder edit and Browse, and a folder opens OK.
 * OnBrowse hands the unsaved entries to CServerBrowser and takes the folder back through
 * m_strRemoteDestPath. OnOK checks server and port first and only then writes the settings, so a
 * refused entry keeps the dialog open.
 */
#include "gui/save/FtpSettingsDlg.h"

#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "app/AppState.h"
#include "gui/save/FtpBrowseDlg.h"
#include "gui/save/SaveDlgCommon.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/MessageBox.h"
#include "save/FtpFolderListing.h"

namespace morvane {

CFTPSettings::CFTPSettings(AppState& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    SetUpSaveDialog(this, 199, 250, 196);
    m_group = new QGroupBox(QStringLiteral("FTP Settings"), this);
    m_group->setObjectName(SaveControlName(1036));
    m_group->setFont(SaveFontBold16());
    m_group->setGeometry(DluToPixels(7, 26, 236, 146));

    // Makes one labelled edit and wires it to UpdateControls, which uses both buttons and the
    // folder edit. These are created further down, so no text may be set on an edit before they
    // exist.
    auto row = [this](int id, const char* label, int y) {
        auto* l = new QLabel(QString::fromLatin1(label), this);
        l->setGeometry(DluToPixels(15, y + 2, 90, 10));
        auto* e = new QLineEdit(this);
        e->setObjectName(SaveControlName(id));
        e->setGeometry(DluToPixels(108, y, 125, 13));
        connect(e, &QLineEdit::textChanged, this, &CFTPSettings::UpdateControls);
        return e;
    };
    m_editServer = row(1169, "Server Name / IP Address", 42);
    m_editPort = row(1189, "Port No.", 60);
    m_editUser = row(1190, "User Name:", 78);
    m_editPassword = row(1191, "Password:", 96);
    // Digits only, and an empty text is accepted too. Five digits still reach 99999, so OnOK has
    // to check the upper limit.
    m_editPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), m_editPort));
    m_editPassword->setEchoMode(QLineEdit::Password);
    m_editPassword->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    m_editServer->setMaxLength(253);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(DluToPixels(15, 116, 218, 2));
    m_editFolder = new QLineEdit(this);
    m_editFolder->setObjectName(SaveControlName(1034));
    m_editFolder->setGeometry(DluToPixels(15, 126, 150, 13));
    m_editFolder->setMaxLength(259);
    connect(m_editFolder, &QLineEdit::textChanged, this, &CFTPSettings::UpdateControls);
    m_btnBrowse = new QPushButton(QStringLiteral("Browse FTP..."), this);
    m_btnBrowse->setObjectName(SaveControlName(1059));
    m_btnBrowse->setGeometry(DluToPixels(170, 125, 63, 14));
    m_btnBrowse->setAutoDefault(false);

    m_btnOk = new QPushButton(QStringLiteral("OK"), this);
    m_btnOk->setObjectName(SaveControlName(1));
    m_btnOk->setGeometry(DluToPixels(64, 178, 55, 14));
    m_btnOk->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(SaveControlName(2));
    cancel->setGeometry(DluToPixels(125, 178, 55, 14));
    cancel->setAutoDefault(false);
    auto* help = new QPushButton(QStringLiteral("Help"), this);
    help->setObjectName(SaveControlName(1067));
    help->setGeometry(DluToPixels(186, 178, 55, 14));
    help->setAutoDefault(false);

    connect(m_btnBrowse, &QPushButton::clicked, this, &CFTPSettings::OnBrowse);
    connect(m_btnOk, &QPushButton::clicked, this, &CFTPSettings::OnOK);
    connect(cancel, &QPushButton::clicked, this, &CFTPSettings::reject);
    connect(help, &QPushButton::clicked, this, &CFTPSettings::OnHelp);
    // Every edit starts empty: the previous run's values are not shown again.
    UpdateControls();
}

void CFTPSettings::UpdateControls() {
    m_bServerEntered = !m_editServer->text().isEmpty();
    m_bPortEntered = !m_editPort->text().isEmpty();
    m_bUserEntered = !m_editUser->text().isEmpty();
    m_bPasswordEntered = !m_editPassword->text().isEmpty();
    m_bFolderEntered = !m_editFolder->text().isEmpty();
    // With server, port and user name filled but no password, Browse and the folder edit stay off.
    // A folder already entered keeps its text when they go off.
    const bool all = m_bServerEntered && m_bPortEntered && m_bUserEntered && m_bPasswordEntered;
    m_btnBrowse->setEnabled(all);
    m_editFolder->setEnabled(all);
    m_btnOk->setEnabled(m_bFolderEntered);
}

void CFTPSettings::OnBrowse() {
    CServerBrowser browser(m_app, SaveU8(m_editServer->text()), SaveU8(m_editUser->text()),
                           SaveU8(m_editPassword->text()), SaveU8(m_editPort->text()), this);
    // The answer is read from the save state, not from the result of DoModal.
    browser.DoModal();
    m_editFolder->setText(SaveQ8(m_app.save.m_strRemoteDestPath));
    // setText sends no textChanged when the folder is the same as before, so the rules are run
    // directly as well.
    UpdateControls();
    m_btnOk->setEnabled(true);
    m_btnOk->setFocus();
}

void CFTPSettings::OnOK() {
    if (!m_btnOk->isEnabled()) return;
    const std::string server = SaveU8(m_editServer->text().trimmed());
    // The server text becomes the host of a URL: only a host name passes.
    if (!IsValidFtpServerName(server)) {
        SaveMessage(this, QStringLiteral("Enter a valid server name or IP address."), IDB_MSG_ERROR, MSGBOX_OK);
        m_editServer->setFocus();
        return;
    }
    const QString portText = m_editPort->text();
    // An empty text is stored as 0. The validator allows five digits at most, so toInt cannot
    // overflow: "70000" becomes 70000 and is refused below.
    const int port = portText.isEmpty() ? 0 : portText.toInt();
    if (port > 65535) {
        SaveMessage(this, QStringLiteral("Enter a port number from 1 to 65535."), IDB_MSG_ERROR, MSGBOX_OK);
        m_editPort->setFocus();
        return;
    }
    // The trimmed name that passed the check is stored, while user name and password keep their
    // spaces as typed. The port is kept both as text and as number: "021" stays "021" beside 21.
    m_app.save.m_strFtpServer = server;
    m_app.save.m_strFtpUser = SaveU8(m_editUser->text());
    m_app.save.m_strFtpPassword = SaveU8(m_editPassword->text());
    m_app.save.m_strFtpPortText = SaveU8(portText);
    m_app.save.m_nFtpPort = port;
    m_app.save.m_strRemoteDestPath = SaveU8(m_editFolder->text());
    done(IDOK);
}

void CFTPSettings::OnHelp() { OpenSaveHelp(m_app, HELP_FTP_SETTINGS); }

void CFTPSettings::keyPressEvent(QKeyEvent* e) {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
        // Called directly, without the button; that is why OnOK tests for itself whether OK is
        // enabled.
        OnOK();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

}  // namespace morvane
