#pragma once
// The log viewer: shows the run log's viewer text, saves it to a text file
// and clears it (back to the header).
#include "gui/ui/GradientDialog.h"

class QPlainTextEdit;

namespace morvane {

class CZOKRAApp;

class CLogViewer : public CGradientDialog {
    Q_OBJECT
public:
    CLogViewer(CZOKRAApp& app, QWidget* parent = nullptr);

    void OnSaveLog();
    void OnClearLog();
    QPlainTextEdit* Edit() const { return m_edit; }

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    CZOKRAApp& m_app;
    QPlainTextEdit* m_edit = nullptr;
};

// Writes text to file as the log file is written (line ends CR LF); false
// when the file cannot be created or written.
bool WriteLogTextFile(const QString& path, const QString& text);

}  // namespace morvane
