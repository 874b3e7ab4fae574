#include "gui/ui/RowKeys.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QItemSelectionModel>

#include <utility>

namespace morvane {

namespace {

// Watches the view's key presses (without taking them: the view, its
// dialog and other filters see them as before) and reports the first change
// of the current row that a key causes. The view moves its current row
// while it handles the key, after this filter; the flag set here lasts until
// the event loop runs again, so that a row the program makes current later
// is not taken for the key's.
class KeyboardRowWatch : public QObject {
public:
    KeyboardRowWatch(QAbstractItemView* view, std::function<void(int)> moved)
        : QObject(view), m_view(view), m_moved(std::move(moved)) {
        view->installEventFilter(this);
        if (QItemSelectionModel* selection = view->selectionModel())
            connect(selection, &QItemSelectionModel::currentRowChanged, this,
                    [this](const QModelIndex& current) { OnCurrentRowChanged(current); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == m_view && e->type() == QEvent::KeyPress && !m_keyActive) {
            m_keyActive = true;
            QMetaObject::invokeMethod(this, [this] { m_keyActive = false; }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, e);
    }

private:
    void OnCurrentRowChanged(const QModelIndex& current) {
        if (!m_keyActive || !current.isValid()) return;
        // One report per key: what the handler does to the list is its own.
        m_keyActive = false;
        m_moved(current.row());
    }

    const QObject* m_view;
    std::function<void(int)> m_moved;
    bool m_keyActive = false;
};

}  // namespace

void OnKeyboardRowMove(QAbstractItemView* view, std::function<void(int row)> moved) {
    if (view && moved) new KeyboardRowWatch(view, std::move(moved));
}

}  // namespace morvane
