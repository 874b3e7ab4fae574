#pragma once
// The header list "Add New Header" (dialog 194): every entry of
// HeaderFile.cfg, with Add (the header editor for a new user entry), Edit
// (the header editor on the selected entry, then the file rewritten) and
// Remove (user entries only, then the file rewritten). The list reloads the
// file after every change, so it always shows the file.
#include "gui/ui/GradientDialog.h"

class QPushButton;

namespace morvane {

struct AppState;
struct HeaderEntry;
class CDragTitle;
class CXColorListCtrl;

class CAppendHeader : public CGradientDialog {
    Q_OBJECT
public:
    explicit CAppendHeader(AppState& app, QWidget* parent = nullptr);
    ~CAppendHeader() override;

    // Frees the master list, loads the file into it, marks every entry
    // selected and adds one row per entry (each at the top).
    void LoadHeaderList();
    void OnAddHeader();     // 1067
    void OnEditHeader();    // 1119
    void OnRemoveHeader();  // 1120
    void OnHelp();          // 1059
    // A click on a row: Remove is enabled for a user entry only.
    void OnRowClicked(int row);

    // The master entry of a row: first with the row's name and extension.
    HeaderEntry* EntryOfRow(int row);

    CXColorListCtrl* List() const { return m_list; }

private:
    void UpdateEdit();
    void Reload();
    int SelectedRow() const;

    AppState& m_app;
    CDragTitle* m_title = nullptr;
    QPushButton* m_remove = nullptr;    // 1120
    QPushButton* m_close = nullptr;     // 2
    QPushButton* m_edit = nullptr;      // 1119
    QPushButton* m_add = nullptr;       // 1067
    CXColorListCtrl* m_list = nullptr;  // 1121
};

// The settings dialog's "Append Header File": runs the header list modally.
int RunHeaderList(AppState& app, QWidget* parent);

}  // namespace morvane
