/*
 * The quick-search box and the search it starts. The cue is real text, so it is set apart by font:
 * ShowCue writes it in italics, getting the focus empties the box and makes it bold, and leaving
 * it empty brings the cue back. Enter emits quickFind, which the console connects to QuickFind.
 * That swaps the find buttons, closes the preview, runs a new query on the view on screen and
 * selects the hit.
 */
#include "gui/console/QuickSearch.h"

#include <QKeyEvent>

#include "app/AppState.h"
#include "app/FilterWorker.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/FileListCtrl.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"
#include "scan/MaskFilter.h"

namespace morvane {

CEditFind::CEditFind(QWidget* parent) : QLineEdit(parent) {
    setObjectName(IdName(1087));
    setMaxLength(250);
    ShowCue();
}

void CEditFind::ShowCue() {
    QFont f = font();
    f.setItalic(true);
    f.setBold(false);
    f.setPixelSize(14);
    setFont(f);
    setText(Str(IDS_SEARCH_FILE));
}

void CEditFind::ShowBold(const QString& text) {
    setText(text);
    // Empty text leaves the font as it was; for the cue look the caller uses ShowCue, as ShowView
    // does.
    if (text.isEmpty()) return;
    QFont f = font();
    f.setItalic(false);
    f.setBold(true);
    f.setPixelSize(13);
    setFont(f);
}

void CEditFind::focusInEvent(QFocusEvent* e) {
    QLineEdit::focusInEvent(e);
    clear();
    QFont f = font();
    f.setItalic(false);
    f.setBold(true);
    f.setPixelSize(13);
    setFont(f);
    emit focused();
}

void CEditFind::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    if (text().isEmpty()) ShowCue();
}

void CEditFind::keyPressEvent(QKeyEvent* e) {
    // Enter is accepted even for a blank box, so it does not travel on to the dialog.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        const QString t = text().trimmed();
        if (!t.isEmpty()) emit quickFind(t);
        e->accept();
        return;
    }
    QLineEdit::keyPressEvent(e);
}

// QuickFind: a "Find Files" search with the default options, started at the
// head of the list in the view on screen.
void CRecoveryConsole::QuickFind(const QString& text) {
    if (m_app.scan.m_bConsoleBusy.load() || !m_app.scan.m_bScanHasResults.load() || text.isEmpty()) return;
    if (!m_app.scan.m_pFoundList) return;
    m_btnFindNow->hide();
    m_btnFindNext->show();
    m_btnFindNext->m_nState = 0;
    m_btnFindNext->setEnabled(true);
    ClosePreview();
    const int view = m_nView;
    auto query = std::make_unique<FindQuery>();
    query->criteria = FindCriteria{};
    query->SetPatternText(U16(text));
    m_find.hasHit[view] = false;
    FindHit hit;
    const FindOutcome outcome = SearchNow(m_find, view, std::move(query), *m_app.scan.m_pFoundList,
                                          CurrentTimeCoding(m_app), TodayUtc(), &hit);
    // The shared scan state gets a copy of the hit flag, as it does after a repeated find in OnF3.
    m_app.scan.m_bFindHasHit[view] = m_find.hasHit[view] ? 1 : 0;
    if (outcome == FindOutcome::Hit) SelectFindHit(hit);
    else if (outcome == FindOutcome::NoMatch366)
        ConsoleMessage(this, Str(IDS_NO_MATCHING_ENTRY), IDB_MSG_INFO, MSGBOX_OK);
    m_list->setFocus();
}

}  // namespace morvane
