/*
 * Asks whether the log should be saved and passes the answer to the application state. AskSaveLog
 * is the way in and builds the dialog only when ShouldAskSaveLog agrees. Each button, and the
 * Escape key, ends in OnAnswer, which applies the answer and closes the box with the button id as
 * its result.
 */
#include "gui/start/AskforSaveLog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "app/AppLifecycle.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

CAskforSaveLog::CAskforSaveLog(CZOKRAApp& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(QStringLiteral("195"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(DluToPixels(0, 0, 250, 100).size());
    setFont(DialogFont());
    SetBlackFrame(true);
    auto* title = new CDragTitle(this, 1093);
    title->setGeometry(DluToPixels(0, 0, 250, 22));
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("224"));
    picture->setPixmap(QPixmap::fromImage(LoadBitmapResource(IDB_MSG_QUESTION)));
    picture->setGeometry(DluToPixels(10, 32, 36, 36));
    auto* text = new QLabel(QStringLiteral("Do you want to save log before closing application?"), this);
    text->setObjectName(QStringLiteral("1094"));
    text->setWordWrap(true);
    text->setGeometry(DluToPixels(55, 38, 185, 24));
    struct B {
        int id;
        const char* text;
        int x;
    };
    // Each id serves as object name, as answer code for OnAnswer and as dialog result, so the
    // three uses have to stay in step.
    for (const B& b : {B{1, "Always", 70}, B{1059, "Never", 130}, B{2, "Ask Me later", 190}}) {
        auto* button = new QPushButton(QString::fromLatin1(b.text), this);
        button->setObjectName(ControlName(b.id));
        button->setGeometry(DluToPixels(b.x, 78, 55, 14));
        // Push buttons in a QDialog are auto-default unless told otherwise; this keeps Enter from
        // picking an answer that way.
        button->setAutoDefault(false);
        const int id = b.id;
        connect(button, &QPushButton::clicked, this, [this, id] { OnAnswer(id); });
    }
}

void CAskforSaveLog::OnAnswer(int button) {
    // Applied before done ends the dialog, so the answer has been handled when DoModal returns.
    ApplySaveLogAnswer(m_app.State(), button);
    done(button == 1059 ? 1059 : button);
}

// QDialog answers Escape with reject, which would bypass OnAnswer, so the key is handled here and
// not passed on.
void CAskforSaveLog::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        OnAnswer(2);  // closing without an answer is "Ask Me later"
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

void AskSaveLog(CZOKRAApp& app, QWidget* parent) {
    if (!ShouldAskSaveLog(app.State())) return;
    CAskforSaveLog dlg(app, parent);
    dlg.DoModal();
}

}  // namespace morvane
