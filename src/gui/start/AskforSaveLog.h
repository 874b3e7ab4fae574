#pragma once
// "Do you want to save log before closing application?" with Always, Never
// and Ask Me later; the answer is stored in the profile.
#include "gui/ui/GradientDialog.h"

namespace morvane {

class CZOKRAApp;

class CAskforSaveLog : public CGradientDialog {
    Q_OBJECT
public:
    CAskforSaveLog(CZOKRAApp& app, QWidget* parent = nullptr);
    // Stores the answer of button 1 "Always", 1059 "Never" or 2 "Ask Me later".
    void OnAnswer(int button);

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    CZOKRAApp& m_app;
};

// CZOKRAApp::AskSaveLog: asks unless the profile says not to ask. Task
// screens call it when they close.
void AskSaveLog(CZOKRAApp& app, QWidget* parent = nullptr);

}  // namespace morvane
