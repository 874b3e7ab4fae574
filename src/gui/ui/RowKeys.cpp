#include "gui/ui/RowKeys.h"

#include <QAbstractItemView>
#include <QEvent>

#include <utility>

namespace morvane {

namespace {

class KeyboardRowWatch : public QObject {
public:
    KeyboardRowWatch(QAbstractItemView* view, std::function<void(int)> moved)
        : QObject(view), m_view(view), m_moved(std::move(moved)) {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched != m_view || e->type() != QEvent::KeyPress) return QObject::eventFilter(watched, e);
        // The view takes the key here, so that the row it moved to is known
        // while the key is still the cause. Returning true keeps the view
        // from taking it twice; a key the view leaves unaccepted still goes
        // on to its parents (Enter to the default button, Escape).
        const QPersistentModelIndex before = m_view->currentIndex();
        static_cast<QObject*>(m_view)->event(e);
        const QModelIndex after = m_view->currentIndex();
        if (after.isValid() && (!before.isValid() || after.row() != before.row() || after.parent() != before.parent()))
            m_moved(after.row());
        return true;
    }

private:
    QAbstractItemView* m_view;
    std::function<void(int)> m_moved;
};

}  // namespace

void OnKeyboardRowMove(QAbstractItemView* view, std::function<void(int row)> moved) {
    if (view && moved) new KeyboardRowWatch(view, std::move(moved));
}

}  // namespace morvane
