/*
 * Shows the run log in a read-only edit and lets the user write that text to a file or reset the
 * log. The text comes from the log held in the application state, is turned from CR LF into plain
 * LF for the edit, and goes back to CR LF on its way to disk. Saving takes what the edit shows,
 * while clearing changes the log first and then fills the edit from it again.
 */
#include "gui/start/LogViewer.h"

#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/AppState.h"
#include "gui/start/Screens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiFonts.h"
#include "res/StringIds.h"

namespace morvane {

namespace {
// The log texts use CR LF; the edit shows plain lines.
QString ForDisplay(const std::string& text) {
    QString s = QString::fromStdString(text);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return s;
}
}  // namespace

bool WriteLogTextFile(const QString& path, const QString& text) {
    QFile f(path);
    // Truncate empties an existing file at the open, so its old content is gone even if the write
    // then fails.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QString out = text;
    // Folding CR LF into LF first keeps the next replace from doubling the CR: "a\r\nb" would
    // otherwise end up as "a\r\r\nb".
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    const QByteArray bytes = out.toUtf8();
    const bool ok = f.write(bytes) == bytes.size();
    // A write may only reach the QFile buffer, so the flush runs in both cases and its failure
    // also gives false.
    return f.flush() && ok;
}

CLogViewer::CLogViewer(CZOKRAApp& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(QStringLiteral("200"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(DluToPixels(0, 0, 320, 300).size());
    setFont(DialogFont());
    SetBlackFrame(true);
    auto* title = new CDragTitle(this, 1093);
    title->setGeometry(DluToPixels(0, 0, 320, 22));
    auto* group = new QGroupBox(QStringLiteral("Log Viewer"), this);
    group->setObjectName(ControlName(1036));
    group->setGeometry(DluToPixels(5, 30, 310, 245));
    group->setFont(m_app.m_fontBold16);
    m_edit = new QPlainTextEdit(this);
    m_edit->setObjectName(ControlName(1092));
    m_edit->setGeometry(DluToPixels(12, 45, 296, 224));
    m_edit->setReadOnly(true);
    m_edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_edit->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgb(255,247,204); }"));
    m_edit->setPlainText(ForDisplay(m_app.State().m_log.LogText()));

    auto button = [this](int id, const QString& t, int x) {
        auto* b = new QPushButton(t, this);
        b->setObjectName(ControlName(id));
        b->setGeometry(DluToPixels(x, 281, 50, 14));
        // A push button in a QDialog is auto-default unless told otherwise, and Enter could then
        // press it.
        b->setAutoDefault(false);
        return b;
    };
    QPushButton* clear = button(1059, QStringLiteral("Clear Log"), 150);
    QPushButton* save = button(1067, QStringLiteral("Save Log"), 207);
    QPushButton* close = button(IDCANCEL, QStringLiteral("Close"), 264);
    connect(clear, &QPushButton::clicked, this, [this] { OnClearLog(); });
    connect(save, &QPushButton::clicked, this, [this] { OnSaveLog(); });
    connect(close, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

void CLogViewer::OnSaveLog() {
    const QString path = AskSaveFileName(this, StringText(IDS_TEXT_FILE) + QStringLiteral(" (*.TXT *.txt)"),
                                         QStringLiteral("txt"));
    // An empty path ends the save without a message.
    if (path.isEmpty()) return;
    if (!WriteLogTextFile(path, m_edit->toPlainText()))
        ShowMessage(this, StringText(IDS_CANNOT_OPEN_FILE) + path, IDB_MSG_ERROR, MSGBOX_OK);
}

void CLogViewer::OnClearLog() {
    if (ShowMessage(this, StringText(IDS_ASK_CLEAR_LOG), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES) return;
    m_app.State().m_log.ClearLogText();
    // The edit is filled from the log again instead of being emptied, because a cleared log still
    // has its header.
    m_edit->setPlainText(ForDisplay(m_app.State().m_log.LogText()));
}

void CLogViewer::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->accept();  // Enter does nothing here
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

}  // namespace morvane
