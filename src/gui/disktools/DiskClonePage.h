#pragma once
// CDiskClone: the "Create Disk Clone" page of the Disk Tools tab (template
// 135). It lists the machine's fixed disks twice, as sources and as
// destinations; as soon as both are chosen it checks the pair (the same
// disk, a destination that holds the running system, has something mounted
// or is too small are each refused on the red message line 1171) and opens
// the option panel for the clone when the pair is valid.
#include <QWidget>

#include <optional>

#include "disktools/DiskClone.h"

class QComboBox;
class QLabel;

namespace morvane {

class CZOKRAApp;
struct AppState;

// Control ids of the page.
enum : int {
    IDC_CLONE_SOURCE_COMBO = 1055,
    IDC_CLONE_DEST_COMBO = 1056,
    IDC_CLONE_MESSAGE = 1171,
};

class CDiskClone : public QWidget {
    Q_OBJECT
public:
    CDiskClone(CZOKRAApp& app, QWidget* parent = nullptr);

    // Fills both lists with the fixed disks of the drive list, in the order
    // of their texts, nothing chosen.
    void FillDiskCombos();
    void OnSourceChanged();
    void OnDestChanged();
    // Checks the chosen pair and stores it in the application object; on a
    // refusal shows its text on the message line.
    bool ValidateSelection();

    QComboBox* SourceCombo() const { return m_comboSource; }
    QComboBox* DestCombo() const { return m_comboDest; }
    QLabel* MessageLine() const { return m_message; }
    // Picks the row whose disk number is disk, as the user does (false when
    // no row has it).
    bool ChooseDisk(bool source, int disk);
    // Tests: the running system the checks compare with.
    void SetSystemView(std::optional<CloneSystemView> view) { m_view = std::move(view); }

public slots:
    void RefreshDriveLists();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void Build();
    void Relayout();
    void OnChanged(QComboBox* other);

    CZOKRAApp& m_app;
    AppState& m_state;
    std::optional<CloneSystemView> m_view;
    bool m_bFilling = false;
    QLabel* m_labelSource = nullptr;
    QLabel* m_labelDest = nullptr;
    QComboBox* m_comboSource = nullptr;  // 1055
    QComboBox* m_comboDest = nullptr;    // 1056
    QLabel* m_message = nullptr;         // 1171
};

// "model [serial] size (Disk n)" of a fixed disk node, as the lists show it.
QString CloneDiskText(const struct DriveNode& node);

}  // namespace morvane
