#pragma once
// The header editor "Add/Edit Header File": edits one header entry (a new
// user entry, or an entry of the master list) and, for a new entry, appends
// it to HeaderFile.cfg. Controls carry their ids as object names.
#include "gui/ui/GradientDialog.h"
#include <functional>
#include <string>

class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace morvane {

struct AppState;
struct HeaderEntry;

class CAddHeader : public CGradientDialog {
    Q_OBJECT
public:
    // entry: the master entry to edit, or nullptr for a new user entry.
    CAddHeader(AppState& app, HeaderEntry* entry, QWidget* parent = nullptr);

    // Shows a message of the editor (text of a string id); the program's
    // message box by default, replaced by tests.
    std::function<void(const std::string&)> m_fnShowMessage;

    void accept() override;  // OnOK
    void SwitchUnit();       // the up-down control 1129
    void OnHelp();           // 1059

private:
    void UpdateOk();

    AppState& m_app;
    HeaderEntry* m_pEntry;
    QLineEdit* m_name;
    QComboBox* m_group;
    QLineEdit* m_ext;
    QLineEdit* m_size;
    QLineEdit* m_unit;
    QToolButton* m_unitSpin;
    QLineEdit* m_sig;
    QLineEdit* m_offset;
    QPushButton* m_ok;
};

}  // namespace morvane
