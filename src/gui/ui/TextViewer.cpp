#include "gui/ui/TextViewer.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>

#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiFonts.h"
#include "platform/Text.h"

namespace morvane {

CTextViewer::CTextViewer(QWidget* previewParent) : QPlainTextEdit(previewParent) {
    setObjectName(ControlName(kWindowId));
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    setContextMenuPolicy(Qt::NoContextMenu);
    setFocusPolicy(Qt::StrongFocus);
    setFont(ArialFont(16));
    viewport()->installEventFilter(this);
    hide();
}

QString CTextViewer::TextFromBytes(const uint8_t* data, size_t size) {
    QString text;
    if (!data) return text;
    const size_t n = std::min(size, kMaxBytes);
    text.reserve(static_cast<qsizetype>(n));
    for (size_t i = 0; i < n; ++i)
        if (data[i] != 0) text.append(QChar(static_cast<char16_t>(Cp1252ToUnicode(data[i]))));
    return text;
}

bool CTextViewer::ShowText(std::vector<uint8_t>& buffer, const QRect& rc) {
    const QString text = TextFromBytes(buffer.data(), buffer.size());
    setGeometry(rc);
    setPlainText(text);
    buffer.clear();
    buffer.shrink_to_fit();
    if (text.isEmpty()) {
        hide();
        return false;
    }
    show();
    return true;
}

bool CTextViewer::Swallows(QEvent* e) {
    switch (e->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut: return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove: {
        auto* me = static_cast<QMouseEvent*>(e);
        if (me->button() == Qt::RightButton) return true;
        return (me->modifiers() & Qt::ControlModifier) != 0;
    }
    case QEvent::ContextMenu: return true;
    default: return false;
    }
}

bool CTextViewer::event(QEvent* e) {
    if (Swallows(e)) {
        e->accept();
        return true;
    }
    return QPlainTextEdit::event(e);
}

bool CTextViewer::eventFilter(QObject* watched, QEvent* e) {
    if (watched == viewport() && Swallows(e)) {
        e->accept();
        return true;
    }
    return QPlainTextEdit::eventFilter(watched, e);
}

void CTextViewer::keyPressEvent(QKeyEvent* e) { e->accept(); }

void CTextViewer::contextMenuEvent(QContextMenuEvent* e) { e->accept(); }

}  // namespace morvane
