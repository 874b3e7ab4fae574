#pragma once
// The start screen: the skinned main window (the frame with its minimize and
// close skin buttons) around the content dialog CZOKRADlg.
#include "gui/ui/TransDlg.h"

namespace morvane {

class CZOKRAApp;
class CTransBtn;
class CZOKRADlg;

class CTransLayerDlg : public CTransDlg {
    Q_OBJECT
public:
    explicit CTransLayerDlg(CZOKRAApp& app, QWidget* parent = nullptr);
    ~CTransLayerDlg() override;

    CZOKRADlg* ContentDialog() const;

protected:
    CStandardDlg* CreateContentDialog() override;
    void CreateButtons() override;
    void moveEvent(QMoveEvent* e) override;

private:
    CZOKRAApp& m_app;
    CTransBtn* m_btnMinimize = nullptr;
    CTransBtn* m_btnClose = nullptr;
};

// Builds a start screen and runs it until it ends.
void RunStartScreen(CZOKRAApp& app);

}  // namespace morvane
