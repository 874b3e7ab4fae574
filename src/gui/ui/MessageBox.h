#pragma once
// The program's own modal message box (template 202): the shared dialog
// background with its title band and title strip, a picture, the text and
// the buttons of one of four styles. DoModal returns IDOK 1, IDCANCEL 2
// (also for Esc and close, in every style), IDYES 6 or IDNO 7.
//
// Tests answer boxes through SetAutoAnswer: the hook sees the fully set-up
// box (it may grab it) and returns the code DoModal gives back without
// running the modal loop, or 0 to let the box run as usual.
#include <QImage>
#include <QPointer>
#include <QString>

#include <string>

#include "gui/ui/DragTitle.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/UiArt.h"  // the pictures IDB_MSG_ERROR 223, IDB_MSG_QUESTION 224, IDB_MSG_INFO 225, IDB_MSG_WARNING 241

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace morvane {

enum : unsigned {
    MSGBOX_OK = 401,
    MSGBOX_OKCANCEL = 402,
    MSGBOX_YESNO = 403,
    MSGBOX_YESNOCANCEL = 404,
};

class CMessageBox : public CGradientDialog {
    Q_OBJECT
public:
    CMessageBox(const QString& text, unsigned bitmapId, unsigned style, QWidget* parent = nullptr);
    CMessageBox(const std::string& utf8Text, unsigned bitmapId, unsigned style, QWidget* parent = nullptr);
    CMessageBox(const char* utf8Text, unsigned bitmapId, unsigned style, QWidget* parent = nullptr);
    ~CMessageBox() override;

    int DoModal() override;

    // Shows a box from any thread: on the GUI thread directly, from another
    // thread through the GUI thread, blocking the caller until answered.
    static int Show(const QString& text, unsigned bitmapId, unsigned style);

    using AutoAnswerFn = int (*)(CMessageBox& box);
    static void SetAutoAnswer(AutoAnswerFn fn);

    // A long list that goes with the text (one line per item of an
    // outcome): shown below it in a text that scrolls, the box made wider
    // and taller for it. Set before the box is shown.
    void SetDetails(const QString& details) { m_strDetails = details; }
    const QString& Details() const { return m_strDetails; }

    const QString& Text() const { return m_strText; }
    unsigned Style() const { return m_nStyle; }
    // Lays the box out as it is shown (done by DoModal; tests may call it
    // to inspect or grab a box without running it).
    void OnInitDialog();

    QLabel* m_pTextCtrl = nullptr;        // 1094
    QLabel* m_pBitmapCtrl = nullptr;      // 1095
    QPushButton* m_pOkBtn = nullptr;      // 1
    QPushButton* m_pCancelBtn = nullptr;  // 2
    QPushButton* m_pYesBtn = nullptr;     // 6
    QPushButton* m_pNoBtn = nullptr;      // 7
    CDragTitle* m_title = nullptr;        // 1093
    QPlainTextEdit* m_pDetailsCtrl = nullptr;  // "details", made when there are details

private:
    void Build();
    void PlaceDetails();
    void GrowForText();
    void EndWithPump(int code);

    QString m_strText;
    QString m_strDetails;
    unsigned m_nStyle;
    unsigned m_nBitmapId;
    QImage m_bitmap;
    bool m_bInitDone = false;
};

}  // namespace morvane
