#pragma once
// What the saving screens share: string-table texts as QString, the
// program's message box as a question sink for the dialogs' own checks, the
// title strip and the dialog frame, the picture buttons of the progress
// dialog, the group font, and the help call.
#include <QString>

#include <string>

#include "scan/ScanInterfaces.h"

class QFont;
class QGroupBox;
class QWidget;

namespace morvane {

struct AppState;
class CDragTitle;
class CXBitmapButton;

QString SaveStr(unsigned id);
QString SaveQ8(const std::string& utf8);
std::string SaveU8(const QString& text);
QString SaveControlName(int id);

// The program's message box owned by parent; 1 OK, 2 Cancel, 6 Yes, 7 No.
int SaveMessage(QWidget* parent, const QString& text, unsigned picture, unsigned style);

// The dialogs' own questions (the checks of OK): the message box on the
// calling (GUI) thread, owned by the dialog.
class DialogQuestionSink : public IQuestionSink {
public:
    explicit DialogQuestionSink(QWidget* parent) : m_parent(parent) {}
    int Ask(const std::string& text, int picture, int style) override;

private:
    QWidget* m_parent;
};

// "Arial" 16 bold and 16 normal, 14 bold: the groups' and prompts' fonts.
QFont SaveFontBold16();
QFont SaveFontBold14();
QFont SaveFontNormal16();

// A frameless dialog of the program's look: object name = template id,
// client size in dialog units, title strip 1093 across the top.
CDragTitle* SetUpSaveDialog(QWidget* dlg, int templateId, int cxDlu, int cyDlu);

// The picture buttons of the progress dialog (bitmap ids 220 OK, 226
// close, 227 minimise, 243 Stop, 260 help), drawn in code.
CXBitmapButton* MakeSaveButton(QWidget* parent, int controlId, unsigned bitmapId, int width, int height, int x, int y,
                               const QString& tooltip = {});
// Enabled with frame 0, or disabled with frame 3.
void SetSaveButtonEnabled(CXBitmapButton* button, bool enabled);

// Opens the help page of a context id.
void OpenSaveHelp(const AppState& app, int contextId);

// Help topics of the saving screens.
enum : int {
    HELP_SAVE_RECOVERY = 179,
    HELP_SAVE_PROCESS = 146,
    HELP_SAVE_HOME = 148,
    HELP_FTP_SETTINGS = 181,
    HELP_SAVE_FILTER = 178,
};

}  // namespace morvane
