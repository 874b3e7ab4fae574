#pragma once
// "File Already Exists" (template 197): a file of the same name is already
// at the destination. Shows both sizes, proposes the first free name
// "Copy<N>_<name>" and offers Rename, Rename All, Overwrite, Overwrite All,
// Skip and Skip All. Each button sets one of the six answers and clears the
// other five; Esc changes none.
#include <cstdint>
#include <functional>
#include <string>

#include "gui/ui/GradientDialog.h"
#include "save/SaveCodes.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace morvane {

class CDragTitle;

class CFileExistDlg : public CGradientDialog {
    Q_OBJECT
public:
    // newName receives the proposal now and, after Rename, the typed name
    // (at most 259 characters, untrimmed). exists probes the destination's
    // current folder (null: every name counts as free, as a failed probe).
    CFileExistDlg(std::string& newName, uint64_t existingSize, uint64_t currentSize, const std::string& name,
                  uint8_t destKind, const std::function<bool(const std::string&)>& exists, FileExistAnswers& answers,
                  QWidget* parent = nullptr);

    // The button that closed the dialog (FILE_EXIST_*, 2 for Esc).
    int Button() const { return m_nButton; }
    void OnButton(int id);
    // Rename and Rename All are enabled while the edit holds a non-blank text.
    void UpdateRenameButtons();

    uint64_t m_llExistingSize;
    uint64_t m_llCurrentSize;
    std::string& m_pszNewName;
    std::string m_pszName;
    uint16_t m_nCopyNumber = 1;
    uint8_t m_nExistDestKind;

    QGroupBox* m_group = nullptr;           // 1036
    QLabel* m_band = nullptr;               // 1290
    QLabel* m_message = nullptr;            // 1291
    QLabel* m_nameText = nullptr;           // 1134
    QLineEdit* m_editNewName = nullptr;     // 1133
    QPushButton* m_btnRename = nullptr;     // 1
    QPushButton* m_btnRenameAll = nullptr;  // 1059
    CDragTitle* m_title = nullptr;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    FileExistAnswers& m_answers;
    int m_nButton = FILE_EXIST_ESC;
};

}  // namespace morvane
