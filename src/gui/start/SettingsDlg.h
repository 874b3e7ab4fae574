#pragma once
// The settings dialog: start-up update check, the run log (keep it, where),
// the FAT linking mode of the current FAT scan, the signature search of
// Advance Recovery, and the list of file signatures used by raw recovery.
// OK stores the options in the profile.
#include <QString>

#include "gui/ui/GradientDialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace morvane {

class CZOKRAApp;
class CXColorTab;

class CSettings : public CGradientDialog {
    Q_OBJECT
public:
    CSettings(CZOKRAApp& app, QWidget* parent = nullptr);

    void OnTabChanged(int page);
    void OnSaveLogClicked();
    void OnBrowse();
    void OnSelectAll();
    void OnUnselectAll();
    void OnGroupChanged(int group);
    void OnEdit();
    void OnAppendHeader();
    void OnUpdateNow();
    // Toggles the check of the list's selected row (the space key).
    void ToggleSelectedRow();
    void accept() override;  // OK

    QWidget* Control(int id) const;
    QTreeWidget* FileTypeList() const { return m_list; }
    QComboBox* FatModeCombo() const { return m_cbFatMode; }

    // Profile values as the dialog holds them.
    QString m_strLogPath;
    int m_bOptCheckUpdate = 0;
    int m_bOptSaveLog = 0;
    int m_bOptSetRaw = 1;
    int m_nTypeCount = 0;
    int m_nCheckedCount = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    void FillFileTypes(bool reverse, int group);
    void OnItemChanged(QTreeWidgetItem* item);
    void UpdateSelectButtons();
    void ControlsFromMembers();
    void MembersFromControls();

    CZOKRAApp& m_app;
    CXColorTab* m_tab = nullptr;
    QCheckBox* m_chkUpdate = nullptr;
    QCheckBox* m_chkSaveLog = nullptr;
    QCheckBox* m_chkSetRaw = nullptr;
    QLineEdit* m_editLogPath = nullptr;
    QPushButton* m_btnBrowse = nullptr;
    QComboBox* m_cbFatMode = nullptr;
    QComboBox* m_cbGroup = nullptr;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_btnSelectAll = nullptr;
    QPushButton* m_btnUnselectAll = nullptr;
    QPushButton* m_btnEdit = nullptr;
    bool m_bFilling = false;
};

}  // namespace morvane
