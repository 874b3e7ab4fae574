/*
 * Asks what to do when the destination already holds a file of the same name. The constructor
 * first finds a free name through the caller's probe, then builds the controls around it. Button
 * clicks and Enter both end in OnButton, which records the answer in the caller's object and
 * closes the dialog. The new name and the answers are held by reference, so the caller's objects
 * must outlive the dialog.
 */
#include "gui/save/FileExistDlg.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/save/SaveDlgCommon.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveLogic.h"

namespace morvane {

CFileExistDlg::CFileExistDlg(std::string& newName, uint64_t existingSize, uint64_t currentSize, const std::string& name,
                             uint8_t destKind, const std::function<bool(const std::string&)>& exists,
                             FileExistAnswers& answers, QWidget* parent)
    : CGradientDialog(parent),
      m_llExistingSize(existingSize),
      m_llCurrentSize(currentSize),
      m_pszNewName(newName),
      m_pszName(name),
      m_nExistDestKind(destKind),
      m_answers(answers) {
    // The free-name search runs before the dialog shows; a failed probe
    // counts as a free name.
    m_pszNewName = ProposeFreeName(name, [&](const std::string& candidate) {
        // Counts every probe, including the last one that finds the name free, so the count ends
        // one too high.
        ++m_nCopyNumber;
        return exists ? exists(candidate) : false;
    });
    // Takes back the starting value of 1, leaving the number of probes made: two probes go 1, 2, 3
    // and end at 2.
    --m_nCopyNumber;

    m_title = SetUpSaveDialog(this, 197, 260, 186);
    m_group = new QGroupBox(QStringLiteral("File Already Exists"), this);
    m_group->setObjectName(SaveControlName(1036));
    m_group->setFont(SaveFontBold16());
    m_group->setGeometry(DluToPixels(7, 26, 246, 154));

    // Created before the message label so that the label, a later sibling in the same area, is
    // drawn on top of it.
    m_band = new QLabel(this);
    m_band->setObjectName(SaveControlName(1290));
    m_band->setAutoFillBackground(true);
    QPalette band = m_band->palette();
    band.setColor(QPalette::Window, ColorRef(0xCCF7FF));
    m_band->setPalette(band);
    m_band->setGeometry(DluToPixels(14, 40, 232, 54));
    m_message = new QLabel(this);
    m_message->setObjectName(SaveControlName(1291));
    m_message->setFont(SaveFontNormal16());
    m_message->setTextFormat(Qt::PlainText);
    m_message->setGeometry(DluToPixels(18, 41, 226, 52));
    m_message->setText(SaveStr(IDS_FILE_EXISTS) + QString::number(existingSize) + QStringLiteral(" Bytes") +
                       SaveStr(IDS_CURRENT_FILE_SIZE) + QString::number(currentSize) + QStringLiteral(" Bytes"));

    auto* nameLabel = new QLabel(QStringLiteral("File Name:"), this);
    nameLabel->setGeometry(DluToPixels(14, 102, 44, 10));
    m_nameText = new QLabel(SaveQ8(name), this);
    m_nameText->setObjectName(SaveControlName(1134));
    // Plain text keeps a file name that contains markup characters from being rendered as rich
    // text.
    m_nameText->setTextFormat(Qt::PlainText);
    m_nameText->setGeometry(DluToPixels(60, 102, 186, 10));
    auto* renameLabel = new QLabel(QStringLiteral("Rename To:"), this);
    renameLabel->setGeometry(DluToPixels(14, 118, 44, 10));
    m_editNewName = new QLineEdit(SaveQ8(m_pszNewName), this);
    m_editNewName->setObjectName(SaveControlName(1133));
    m_editNewName->setMaxLength(259);
    m_editNewName->setGeometry(DluToPixels(60, 116, 186, 13));
    // Connected after the initial text is set, so that text sends no signal; the constructor calls
    // UpdateRenameButtons itself once both buttons exist.
    connect(m_editNewName, &QLineEdit::textChanged, this, &CFileExistDlg::UpdateRenameButtons);

    struct B {
        int id;
        const char* text;
        int x, y;
    };
    for (const B& b :
         {B{FILE_EXIST_RENAME, "Rename", 14, 138}, B{FILE_EXIST_RENAME_ALL, "Rename All", 94, 138},
          B{FILE_EXIST_OVERWRITE, "Overwrite", 174, 138}, B{FILE_EXIST_OVERWRITE_ALL, "Overwrite All", 14, 158},
          B{FILE_EXIST_SKIP, "Skip", 94, 158}, B{FILE_EXIST_SKIP_ALL, "Skip All", 174, 158}}) {
        auto* button = new QPushButton(QString::fromLatin1(b.text), this);
        button->setObjectName(SaveControlName(b.id));
        button->setGeometry(DluToPixels(b.x, b.y, 72, 14));
        // Without auto-default a focused button leaves Enter to the dialog, so Enter means Rename
        // even when the focus is on Skip.
        button->setAutoDefault(false);
        // Copied by value because the lambda runs long after the loop's table is gone.
        const int id = b.id;
        connect(button, &QPushButton::clicked, this, [this, id] { OnButton(id); });
        if (id == FILE_EXIST_RENAME) m_btnRename = button;
        if (id == FILE_EXIST_RENAME_ALL) m_btnRenameAll = button;
    }
    m_btnRename->setDefault(true);
    UpdateRenameButtons();
}

void CFileExistDlg::UpdateRenameButtons() {
    const bool any = !m_editNewName->text().trimmed().isEmpty();
    m_btnRename->setEnabled(any);
    m_btnRenameAll->setEnabled(any);
}

void CFileExistDlg::OnButton(int id) {
    // Enter calls this directly and so bypasses the disabled state of the buttons; a blank name
    // has to be refused here too, with the dialog left open.
    if ((id == FILE_EXIST_RENAME || id == FILE_EXIST_RENAME_ALL) && m_editNewName->text().trimmed().isEmpty()) return;
    m_answers.Apply(id);
    m_nButton = id;
    // Only Rename writes the edited text back and returns IDOK. After the other five buttons the
    // caller's string still holds the proposal, and Button() or the answers tell them apart.
    if (id == FILE_EXIST_RENAME) {
        m_pszNewName = SaveU8(m_editNewName->text().left(259));
        done(IDOK);
        return;
    }
    done(PROMPT_RESULT_OTHER);
}

void CFileExistDlg::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        OnButton(FILE_EXIST_RENAME);  // the default button, only while enabled
        return;
    }
    // Goes around OnButton so that the recorded answers stay as they were.
    if (e->key() == Qt::Key_Escape) {
        m_nButton = FILE_EXIST_ESC;
        done(IDCANCEL);
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

}  // namespace morvane
