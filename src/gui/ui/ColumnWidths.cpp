#include "gui/ui/ColumnWidths.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <vector>

namespace morvane {

namespace {

struct Column {
    int index;  // logical
    int needed;
    long long weight;
    bool fixed;
};

bool ReadsLeftToRight(Qt::Alignment align) { return !(align & (Qt::AlignRight | Qt::AlignHCenter)); }

// Whether a column that the list's edge cuts still reads in the room left
// before the edge: its heading fits there and it and its texts start at
// its left, so that a long text (a subject, a name) runs on past the edge
// for the scroll bar to show.
bool RunsOnPastTheEdge(const QAbstractItemView* view, const QHeaderView* header, int column, int room) {
    const QAbstractItemModel* model = header->model();
    if (!model || header->sectionSizeHint(column) > room) return false;
    const QVariant heading = model->headerData(column, Qt::Horizontal, Qt::TextAlignmentRole);
    if (!ReadsLeftToRight(heading.isValid() ? Qt::Alignment(heading.toInt()) : header->defaultAlignment()))
        return false;
    if (model->rowCount(view->rootIndex()) == 0) return true;
    const QVariant cell = model->index(0, column, view->rootIndex()).data(Qt::TextAlignmentRole);
    return !cell.isValid() || ReadsLeftToRight(Qt::Alignment(cell.toInt()));
}

// Columns wider together than the list: the first column (in the order
// shown) that the list's edge would cut is moved wholly past the edge, the
// columns before it sharing out the room by their weights, unless it reads
// from its left in the room left. A first column wider than the list keeps
// its width (nothing can be moved out of its way).
void MoveEdgeBetweenColumns(const QAbstractItemView* view, const QHeaderView* header,
                            const std::vector<Column>& columns, std::vector<int>& sizes, int width) {
    std::vector<size_t> shown(columns.size());
    for (size_t i = 0; i < shown.size(); ++i) shown[i] = i;
    std::sort(shown.begin(), shown.end(), [&](size_t a, size_t b) {
        return header->visualIndex(columns[a].index) < header->visualIndex(columns[b].index);
    });
    long long x = 0;
    size_t cut = shown.size();
    for (size_t k = 0; k < shown.size(); ++k) {
        if (x + sizes[shown[k]] > width) {
            cut = k;
            break;
        }
        x += sizes[shown[k]];
    }
    if (cut == 0 || cut == shown.size() || x >= width) return;
    if (RunsOnPastTheEdge(view, header, columns[shown[cut]].index, static_cast<int>(width - x))) return;
    long long weightBefore = 0;
    for (size_t k = 0; k < cut; ++k) weightBefore += columns[shown[k]].weight;
    const long long room = width - x;
    long long given = 0;
    for (size_t k = 0; k < cut; ++k) {
        const long long extra = k + 1 == cut ? room - given : room * columns[shown[k]].weight / weightBefore;
        sizes[shown[k]] += static_cast<int>(extra);
        given += extra;
    }
}

// A cell spanning columns needs its width from them together (the view's
// own hint for a column leaves such cells out): what they lack is added to
// the last one. The rows measured are as many as the header's precision.
void WidenForSpans(const QAbstractItemView* view, std::vector<Column>& columns) {
    const auto* table = qobject_cast<const QTableView*>(view);
    const QAbstractItemModel* model = view->model();
    if (!table || !model) return;
    const int rows = std::min(model->rowCount(table->rootIndex()),
                              std::max(1, table->horizontalHeader()->resizeContentsPrecision()));
    const int cols = model->columnCount(table->rootIndex());
    auto find = [&](int index) {
        return std::find_if(columns.begin(), columns.end(), [index](const Column& c) { return c.index == index; });
    };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int span = table->columnSpan(r, c);
            if (span < 2 || table->rowSpan(r, c) != 1) continue;
            const QModelIndex index = model->index(r, c, table->rootIndex());
            if (table->indexAt(table->visualRect(index).topLeft()) != index) continue;  // covered, not the first
            int have = 0;
            auto last = columns.end();
            for (int k = c; k < c + span; ++k) {
                auto it = find(k);
                if (it == columns.end()) continue;
                have += it->needed;
                last = it;
            }
            // As the view's own column hints do: the grid line is the cell's.
            const int needed = table->sizeHintForIndex(index).width() + (table->showGrid() ? 1 : 0);
            if (last != columns.end() && needed > have) last->needed += needed - have;
            c += span - 1;
        }
    }
}

void FitOnce(QAbstractItemView* view, QHeaderView* header, const int* weights, int count, int width);

// Refits a view's columns when its rows or its width change.
class ColumnFitter : public QObject {
public:
    ColumnFitter(QAbstractItemView* view, std::vector<int> weights)
        : QObject(view), m_view(view), m_viewport(view->viewport()), m_weights(std::move(weights)) {
        view->viewport()->installEventFilter(this);
        if (QAbstractItemModel* model = view->model()) {
            connect(model, &QAbstractItemModel::modelReset, this, &ColumnFitter::Fit);
            connect(model, &QAbstractItemModel::layoutChanged, this, [this] { Fit(); });
            connect(model, &QAbstractItemModel::rowsInserted, this, &ColumnFitter::Fit);
            connect(model, &QAbstractItemModel::rowsRemoved, this, &ColumnFitter::Fit);
            // Cell texts change one by one: one fit once they have.
            connect(model, &QAbstractItemModel::dataChanged, this, [this] {
                if (m_bFitPending) return;
                m_bFitPending = true;
                QTimer::singleShot(0, this, [this] {
                    m_bFitPending = false;
                    Fit();
                });
            });
        }
        Fit();
    }

    void Fit() {
        QHeaderView* header = HeaderOf(m_view);
        if (!header) return;
        FitColumnWidths(m_view, header, m_weights.empty() ? nullptr : m_weights.data(),
                        static_cast<int>(m_weights.size()));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        // The viewport is compared by address: while the view is being
        // destroyed its viewport still sends events, and the view can no
        // longer be asked for anything.
        if (watched == m_viewport && e->type() == QEvent::Resize) Fit();
        return QObject::eventFilter(watched, e);
    }

private:
    static QHeaderView* HeaderOf(QAbstractItemView* view) {
        if (auto* table = qobject_cast<QTableView*>(view)) return table->horizontalHeader();
        if (auto* tree = qobject_cast<QTreeView*>(view)) return tree->header();
        return nullptr;
    }

    QAbstractItemView* m_view;
    const QObject* m_viewport;
    std::vector<int> m_weights;
    bool m_bFitPending = false;
};

}  // namespace

void KeepColumnsFitted(QAbstractItemView* view, std::vector<int> weights) {
    if (view) new ColumnFitter(view, std::move(weights));
}

void FitColumnWidths(QAbstractItemView* view, QHeaderView* header, int width, std::initializer_list<int> weights) {
    FitColumnWidths(view, header, weights.size() ? weights.begin() : nullptr, static_cast<int>(weights.size()), width);
}

void FitColumnWidths(QAbstractItemView* view, QHeaderView* header, const int* weights, int count, int width) {
    if (!view || !header) return;
    // The scroll bars a fit shows or hides resize the view, whose owner may
    // fit it again from there: the fit is redone here instead, for the width
    // the list has then (a scroll bar that comes narrows it once).
    static thread_local std::vector<const QAbstractItemView*> fitting;
    if (std::find(fitting.begin(), fitting.end(), view) != fitting.end()) return;
    fitting.push_back(view);
    struct Done {
        ~Done() { fitting.pop_back(); }
    } done;
    for (int pass = 0; pass < 3; ++pass) {
        const int room = width < 0 ? view->viewport()->width() : width;
        FitOnce(view, header, weights, count, room);
        // The scroll bars follow at once (the view would do it later): a row
        // brought into view next is brought into the view as it now is.
        QMetaObject::invokeMethod(view, "updateGeometries", Qt::DirectConnection);
        if (width >= 0 || view->viewport()->width() == room) break;
    }
}

namespace {

constexpr const char* kYieldingColumn = "morvaneYieldingColumn";

// The columns that give way (SetYieldingColumns), in their order, each need
// no more than the room the other columns leave it, and at least its heading.
void YieldToTheOthers(const QAbstractItemView* view, const QHeaderView* header, std::vector<Column>& columns,
                      int width) {
    const QVariant mark = view->property(kYieldingColumn);
    if (!mark.isValid()) return;
    for (const QVariant& each : mark.toList()) {
        const int yielding = each.toInt();
        long long others = 0;
        Column* own = nullptr;
        for (Column& c : columns) {
            if (c.index == yielding) own = &c;
            else others += c.needed;
        }
        if (!own) continue;
        const long long room = std::max<long long>(header->isHidden() ? 0 : header->sectionSizeHint(yielding),
                                                   width - others);
        own->needed = static_cast<int>(std::min<long long>(own->needed, room));
    }
}

void FitOnce(QAbstractItemView* view, QHeaderView* header, const int* weights, int count, int width) {
    std::vector<Column> columns;
    for (int c = 0; c < header->count(); ++c) {
        if (header->isSectionHidden(c)) continue;
        const int heading = header->isHidden() ? 0 : header->sectionSizeHint(c);
        const int needed = std::max(heading, view->sizeHintForColumn(c));
        const long long weight = weights && c < count ? std::max(1, weights[c]) : 1;
        columns.push_back({c, needed, weight, false});
    }
    if (columns.empty()) return;
    WidenForSpans(view, columns);
    YieldToTheOthers(view, header, columns, width);
    // Columns that need more than their share keep what they need; the
    // others share out what is left, until no share is too small.
    long long left = width;
    for (bool changed = true; changed;) {
        changed = false;
        long long weightLeft = 0;
        for (const Column& c : columns)
            if (!c.fixed) weightLeft += c.weight;
        if (weightLeft == 0) break;
        const long long room = std::max(0LL, left);
        for (Column& c : columns) {
            if (c.fixed || c.needed < room * c.weight / weightLeft) continue;
            c.fixed = true;
            changed = true;
        }
        left = width;
        for (const Column& c : columns)
            if (c.fixed) left -= c.needed;
    }
    long long weightLeft = 0;
    for (const Column& c : columns)
        if (!c.fixed) weightLeft += c.weight;
    std::vector<int> sizes;
    for (const Column& c : columns) {
        const long long share = c.fixed || weightLeft == 0 ? c.needed : std::max(0LL, left) * c.weight / weightLeft;
        sizes.push_back(static_cast<int>(std::max<long long>(c.needed, share)));
    }
    MoveEdgeBetweenColumns(view, header, columns, sizes, width);
    for (size_t i = 0; i < columns.size(); ++i) header->resizeSection(columns[i].index, sizes[i]);
}

}  // namespace

void SetYieldingColumn(QAbstractItemView* view, int column) { SetYieldingColumns(view, {column}); }

void SetYieldingColumns(QAbstractItemView* view, std::initializer_list<int> columns) {
    if (!view) return;
    QVariantList marks;
    for (int c : columns) marks.push_back(c);
    view->setProperty(kYieldingColumn, marks);
    view->setTextElideMode(Qt::ElideMiddle);
}

void FitPopupWidth(QComboBox* combo) {
    if (!combo) return;
    QAbstractItemView* view = combo->view();
    int width = view->sizeHintForColumn(combo->modelColumn()) + 2 * view->frameWidth();
    if (combo->count() > combo->maxVisibleItems())
        width += view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view->verticalScrollBar());
    view->setMinimumWidth(width);
}

}  // namespace morvane
