#include "TextFit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTableView>
#include <QTextDocument>
#include <QTreeView>

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "TestPaths.h"

namespace morvane::test {

namespace {

constexpr int kMaxRows = 300;  // rows of a list that are measured

// The dynamic class of a widget, also for classes without Q_OBJECT.
QString TypeName(const QObject* o) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(*o).name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? QString::fromLatin1(name.get()) : QString::fromLatin1(o->metaObject()->className());
}

// "1019" or "QLabel in 1036" (the nearest parent with a numeric id).
QString ControlOf(const QWidget* w) {
    if (!w->objectName().isEmpty()) return w->objectName();
    QString name = TypeName(w).section(QLatin1String("::"), -1);
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (!p->objectName().isEmpty()) return name + QStringLiteral(" in ") + p->objectName();
    return name;
}

// A button's caption as drawn: "&&" is one ampersand, a single '&' marks the mnemonic.
QString WithoutMnemonic(const QString& text) {
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// The widest line of text.
int LinesWidth(const QFontMetrics& fm, const QString& text) {
    int w = 0;
    for (const QString& line : text.split(u'\n')) w = std::max(w, fm.horizontalAdvance(line));
    return w;
}

// The height a block of text lines needs in a box of boxHeight where it is
// placed as `align` says: the span from its first line's highest ink to its
// last line's lowest, plus whatever of that span lies outside the box. A
// line box is taller than its letters (room for accents above, descenders
// below), so a text is cut only where its letters leave the box.
int InkHeightNeeded(const QFontMetrics& fm, const QString& text, int lines, int blockHeight, Qt::Alignment align,
                    int boxHeight) {
    const QRect ink = fm.tightBoundingRect(QString(text).replace(u'\n', u' '));
    int blockTop = 0;
    if (align & Qt::AlignBottom) blockTop = boxHeight - blockHeight;
    else if (align & Qt::AlignVCenter) blockTop = (boxHeight - blockHeight) / 2;
    const int inkTop = blockTop + fm.ascent() + ink.top();
    const int inkBottom = blockTop + (lines - 1) * fm.lineSpacing() + fm.ascent() + ink.bottom() + 1;
    return std::max(inkBottom, boxHeight) - std::min(inkTop, 0);
}

// The part of w that its parents (up to root) leave visible, in w's coordinates.
QRect VisiblePart(const QWidget* w, const QWidget* root) {
    QRect clip = w->rect();
    for (const QWidget* p = w; p != root && !p->isWindow() && p->parentWidget(); p = p->parentWidget()) {
        const QWidget* parent = p->parentWidget();
        clip &= QRect(w->mapFrom(parent, QPoint(0, 0)), parent->size());
    }
    return clip;
}

struct Finder {
    const QWidget* root;
    std::vector<CutText> cuts;

    void Add(const QWidget* w, const QString& part, const QString& text, int needed, int room, bool height = false) {
        if (needed > room) cuts.push_back({ControlOf(w), part, text, needed, room, height});
    }

    // A box of `room` that the text fills from `left` (as aligned); also cut
    // when its parents hide part of it.
    void AddInBox(const QWidget* w, const QString& part, const QString& text, int needed, const QRect& room,
                  Qt::Alignment align) {
        Add(w, part, text, needed, room.width());
        if (needed > room.width()) return;
        int left = room.left();
        if (align & Qt::AlignRight) left = room.right() + 1 - needed;
        else if (align & Qt::AlignHCenter) left = room.left() + (room.width() - needed) / 2;
        const QRect visible = VisiblePart(w, root);
        const int shown = std::min(visible.right() + 1, left + needed) - std::max(visible.left(), left);
        if (shown < needed) Add(w, part + QStringLiteral(" (hidden by its parent)"), text, needed, std::max(0, shown));
    }

    void Label(const QLabel* l) {
        // A label that ends its text in an ellipsis when it is too long is
        // measured as any other: an elided text is a cut one.
        if (!l->pixmap().isNull() || l->movie() || l->text().isEmpty()) return;
        const QFontMetrics fm(l->font());
        // A label that lays its text out itself says whether it had to elide it.
        if (const QVariant elided = l->property("textElided"); elided.isValid()) {
            if (elided.toBool())
                Add(l, QStringLiteral("label (elided)"), l->text(), LinesWidth(fm, l->text()), l->width());
            return;
        }
        QRect box = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
        int indent = l->indent();
        if (indent < 0) indent = l->frameWidth() > 0 ? fm.horizontalAdvance(u'x') / 2 : 0;
        const Qt::Alignment align = QStyle::visualAlignment(l->layoutDirection(), l->alignment());
        if (indent > 0) {
            if (align & Qt::AlignLeft) box.setLeft(box.left() + indent);
            if (align & Qt::AlignRight) box.setRight(box.right() - indent);
        }
        const bool rich = l->textFormat() == Qt::RichText ||
                          (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
        int width = 0, height = 0;
        if (rich) {
            QTextDocument doc;
            doc.setDefaultFont(l->font());
            doc.setDocumentMargin(0);
            doc.setHtml(l->text());
            if (l->wordWrap()) doc.setTextWidth(box.width());
            width = static_cast<int>(std::ceil(l->wordWrap() ? std::min<qreal>(doc.idealWidth(), doc.size().width())
                                                             : doc.idealWidth()));
            height = static_cast<int>(std::ceil(doc.size().height()));
        } else if (l->wordWrap()) {
            const QRect r = fm.boundingRect(QRect(0, 0, box.width(), 1 << 20), Qt::TextWordWrap | Qt::AlignLeft,
                                            l->text());
            width = r.width();
            const int lines = std::max(1, (r.height() - fm.height()) / fm.lineSpacing() + 1);
            height = InkHeightNeeded(fm, l->text(), lines, r.height(), align, box.height());
        } else {
            width = LinesWidth(fm, l->text());
            const int lines = static_cast<int>(l->text().count(u'\n') + 1);
            height = InkHeightNeeded(fm, l->text(), lines, fm.height() + (lines - 1) * fm.lineSpacing(), align,
                                     box.height());
        }
        AddInBox(l, QStringLiteral("label"), l->text(), width, box, align);
        Add(l, QStringLiteral("label"), l->text(), height, box.height(), true);
    }

    void Button(const QAbstractButton* b) {
        // Picture buttons draw a frame of their bitmap, not their text.
        if (b->inherits("morvane::CXBitmapButton")) return;
        const QString text = WithoutMnemonic(b->text());
        if (text.isEmpty()) return;
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        opt.icon = b->icon();
        opt.iconSize = b->iconSize();
        QStyle::SubElement contents = QStyle::SE_PushButtonContents;
        const QString kind = qobject_cast<const QCheckBox*>(b)      ? QStringLiteral("check box")
                             : qobject_cast<const QRadioButton*>(b) ? QStringLiteral("radio button")
                                                                    : QStringLiteral("button");
        if (qobject_cast<const QCheckBox*>(b)) contents = QStyle::SE_CheckBoxContents;
        else if (qobject_cast<const QRadioButton*>(b)) contents = QStyle::SE_RadioButtonContents;
        else if (const auto* push = qobject_cast<const QPushButton*>(b)) {
            if (push->autoDefault() || push->isDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
            if (push->isFlat()) opt.features |= QStyleOptionButton::Flat;
        } else {
            return;  // tool buttons and the program's own buttons paint themselves
        }
        const QRect box = b->style()->subElementRect(contents, &opt, b);
        const QFontMetrics fm(b->font());
        if (TypeName(b).endsWith(QLatin1String("WrapButton"))) {
            // Wraps its caption over the button's lines, down to a 9-pixel font.
            QFont small = b->font();
            small.setPixelSize(9);
            const QRect area = b->rect().adjusted(4, 2, -4, -2);
            const QRect r = QFontMetrics(small).boundingRect(area, Qt::AlignCenter | Qt::TextWordWrap, text);
            Add(b, kind, text, r.height(), area.height(), true);
            Add(b, kind, text, r.width(), area.width());
            return;
        }
        int needed = LinesWidth(fm, text);
        if (!b->icon().isNull() && contents == QStyle::SE_PushButtonContents) needed += b->iconSize().width() + 4;
        const Qt::Alignment align = contents == QStyle::SE_PushButtonContents ? Qt::AlignHCenter : Qt::AlignLeft;
        AddInBox(b, kind, text, needed, box, align);
        const int lines = static_cast<int>(text.count(u'\n') + 1);
        Add(b, kind, text,
            InkHeightNeeded(fm, text, lines, fm.height() + (lines - 1) * fm.lineSpacing(), Qt::AlignVCenter,
                            box.height()),
            box.height(), true);
    }

    void GroupBox(const QGroupBox* g) {
        if (g->title().isEmpty()) return;
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        opt.lineWidth = 1;
        opt.midLineWidth = 0;
        opt.textAlignment = g->alignment();
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        if (g->isCheckable()) opt.subControls |= QStyle::SC_GroupBoxCheckBox;
        if (g->isFlat()) opt.features |= QStyleOptionFrame::Flat;
        const QRect label = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        const QRect inside = label & g->rect() & VisiblePart(g, root);
        Add(g, QStringLiteral("title"), g->title(), label.width(), inside.width());
    }

    // A text of `needed` pixels placed in [left, left + room) as align says
    // must lie wholly inside [0, width) when any of its box is shown there:
    // a list that scrolls sideways shows part of a column at its edge. A
    // cell's text that starts in view at its left may run on past the right
    // edge (a long subject read from its start; the scroll bar shows the
    // rest); a heading never.
    void AddAtEdge(const QWidget* w, const QString& part, const QString& text, int needed, int left, int room,
                   Qt::Alignment align, int width, bool mayRunOn = false) {
        if (left >= width || left + room <= 0) return;  // wholly out of view: the scroll bar reaches it
        int start = left;
        if (align & Qt::AlignRight) start = left + room - needed;
        else if (align & Qt::AlignHCenter) start = left + (room - needed) / 2;
        if (mayRunOn && !(align & (Qt::AlignRight | Qt::AlignHCenter)) && start >= 0) return;
        const int shown = std::min(width, start + needed) - std::max(0, start);
        if (shown < needed) Add(w, part + QStringLiteral(" (cut by the list's edge)"), text, needed, std::max(0, shown));
    }

    static Qt::Alignment AlignmentOf(const QVariant& v, Qt::Alignment fallback) {
        return v.isValid() ? Qt::Alignment(v.toInt()) : fallback;
    }

    void Header(const QHeaderView* h) {
        const QAbstractItemModel* model = h->model();
        if (!model) return;
        const int margin = h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
        const bool across = h->orientation() == Qt::Horizontal;
        for (int i = 0; i < h->count(); ++i) {
            if (h->isSectionHidden(i) || h->sectionSize(i) <= 0) continue;
            const QString text = model->headerData(i, h->orientation(), Qt::DisplayRole).toString();
            if (text.isEmpty()) continue;
            const QVariant fontData = model->headerData(i, h->orientation(), Qt::FontRole);
            const QFont font = fontData.canConvert<QFont>() ? qvariant_cast<QFont>(fontData) : h->font();
            const int textWidth = LinesWidth(QFontMetrics(font), text);
            int needed = textWidth + 2 * margin;
            if (h->isSortIndicatorShown() && h->sortIndicatorSection() == i)
                needed += h->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, h) + margin;
            const QString part = QStringLiteral("header %1").arg(i);
            Add(h, part, text, needed, across ? h->sectionSize(i) : h->width());
            if (!across || needed > h->sectionSize(i)) continue;
            const Qt::Alignment align = QStyle::visualAlignment(
                h->layoutDirection(),
                AlignmentOf(model->headerData(i, h->orientation(), Qt::TextAlignmentRole), h->defaultAlignment()));
            AddAtEdge(h, part, text, textWidth, h->sectionViewportPosition(i) + margin, h->sectionSize(i) - 2 * margin,
                      align, h->viewport()->width());
        }
    }

    // Whether column c of v is the one that gives way (SetYieldingColumn)
    // and has given way: narrower than its cells, as wide as its heading.
    static bool YieldsTo(const QAbstractItemView* v, int c, int width) {
        const QVariant mark = v->property("morvaneYieldingColumn");
        if (!mark.toList().contains(QVariant(c)) || v->textElideMode() == Qt::ElideNone) return false;
        const auto* table = qobject_cast<const QTableView*>(v);
        return !table || width >= table->horizontalHeader()->sectionSizeHint(c);
    }

    void Cells(const QAbstractItemView* v) {
        const QAbstractItemModel* model = v->model();
        if (!model || qobject_cast<const QHeaderView*>(v)) return;
        const auto* tree = qobject_cast<const QTreeView*>(v);
        const auto* table = qobject_cast<const QTableView*>(v);
        const int rows = std::min(model->rowCount(v->rootIndex()), kMaxRows);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < model->columnCount(v->rootIndex()); ++c) {
                const QModelIndex index = model->index(r, c, v->rootIndex());
                if (tree && tree->isColumnHidden(c)) continue;
                if (table && (table->isColumnHidden(c) || table->isRowHidden(r))) continue;
                // A cell that another one's span covers is not drawn.
                if (table && table->rowSpan(r, c) * table->columnSpan(r, c) > 1 &&
                    table->indexAt(table->visualRect(index).topLeft()) != index)
                    continue;
                const QString text = index.data(Qt::DisplayRole).toString();
                if (text.isEmpty()) continue;
                const QRect cell = v->visualRect(index);
                if (cell.width() <= 0) continue;
                const QString part = QStringLiteral("row %1 column %2").arg(r).arg(c);
                const int needed = v->sizeHintForIndex(index).width();
                // The column a list lets give way to the others (a long
                // volume name) shows its text elided, by design.
                if (YieldsTo(v, c, cell.width())) continue;
                Add(v, part, text, needed, cell.width());
                if (needed > cell.width()) continue;
                const Qt::Alignment align = QStyle::visualAlignment(
                    v->layoutDirection(), AlignmentOf(index.data(Qt::TextAlignmentRole), Qt::AlignLeft));
                AddAtEdge(v, part, text, needed, cell.left(), cell.width(), align, v->viewport()->width(), true);
            }
        }
    }

    void Combo(const QComboBox* c) {
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = c->isEditable();
        opt.frame = c->hasFrame();
        const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
        const QFontMetrics fm(c->font());
        const QAbstractItemView* view = c->view();
        // The drop-down list: as wide as the combo box or its own minimum, less its frame and scroll bar.
        int listRoom = std::max(c->width(), view->minimumWidth()) - 2 * view->frameWidth();
        if (c->count() > c->maxVisibleItems())
            listRoom -= view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view->verticalScrollBar());
        for (int i = 0; i < c->count(); ++i) {
            const QString text = c->itemText(i);
            if (c->isEditable()) {
                // The field is a line edit that scrolls its text; the items are read whole in the list.
                const QModelIndex index = c->model()->index(i, c->modelColumn(), c->rootModelIndex());
                Add(c, QStringLiteral("item %1 in the list").arg(i), text, view->sizeHintForIndex(index).width(),
                    listRoom);
                continue;
            }
            int needed = fm.horizontalAdvance(text);
            if (!c->itemIcon(i).isNull()) needed += c->iconSize().width() + 4;
            // The label is drawn one pixel in from each side of the field.
            Add(c, QStringLiteral("item %1").arg(i), text, needed, field.width() - 2);
        }
    }

    void Tabs(const QTabBar* t) {
        const QFontMetrics fm(t->font());
        const bool ownerDrawn = t->inherits("morvane::CXTabCtrl");
        for (int i = 0; i < t->count(); ++i) {
            const QString text = WithoutMnemonic(t->tabText(i));
            if (text.isEmpty()) continue;
            int room = 0;
            if (ownerDrawn) {
                // The program's tabs draw their text 3 pixels in from each side, after the icon.
                room = t->tabRect(i).width() - 6 - (t->tabIcon(i).isNull() ? 0 : 19);
            } else {
                QStyleOptionTab opt;
                opt.initFrom(t);
                opt.rect = t->tabRect(i);
                opt.text = t->tabText(i);
                opt.icon = t->tabIcon(i);
                opt.iconSize = t->iconSize();
                opt.shape = t->shape();
                room = t->style()->subElementRect(QStyle::SE_TabBarTabText, &opt, t).width();
            }
            Add(t, QStringLiteral("tab %1").arg(i), text, fm.horizontalAdvance(text), room);
        }
    }

    // A list's horizontal scroll bar that its parents hide in part: the
    // columns beyond the list's edge are then out of the mouse's reach.
    void ScrollBar(const QAbstractItemView* v) {
        const QScrollBar* bar = v->horizontalScrollBar();
        if (!bar || !bar->isVisibleTo(v) || bar->maximum() <= bar->minimum()) return;
        const QRect shown = VisiblePart(bar, root);
        if (shown.height() < bar->height() || shown.width() < bar->width())
            Add(v, QStringLiteral("horizontal scroll bar (hidden by its parent)"), QStringLiteral("scroll bar"),
                bar->height(), std::max(0, shown.height()), true);
    }

    void Visit(const QWidget* w) {
        if (w != root && (w->isWindow() || !w->isVisibleTo(root))) return;
        if (w->width() <= 0 || w->height() <= 0) return;
        // Wholly outside its parents (a compact dialog's advanced part): not shown at all.
        if (w != root && VisiblePart(w, root).isEmpty()) return;
        if (const auto* l = qobject_cast<const QLabel*>(w)) Label(l);
        else if (const auto* b = qobject_cast<const QAbstractButton*>(w)) Button(b);
        else if (const auto* g = qobject_cast<const QGroupBox*>(w)) GroupBox(g);
        else if (const auto* h = qobject_cast<const QHeaderView*>(w)) Header(h);
        else if (const auto* v = qobject_cast<const QAbstractItemView*>(w)) {
            Cells(v);
            ScrollBar(v);
        }
        else if (const auto* c = qobject_cast<const QComboBox*>(w)) Combo(c);
        else if (const auto* t = qobject_cast<const QTabBar*>(w)) Tabs(t);
        if (qobject_cast<const QComboBox*>(w)) return;  // its own line edit and list are measured as items
        for (const QObject* child : w->children())
            if (const auto* cw = qobject_cast<const QWidget*>(child)) Visit(cw);
    }
};

}  // namespace

std::vector<CutText> FindCutTexts(const QWidget* root) {
    Finder finder{root, {}};
    if (root) finder.Visit(root);
    return finder.cuts;
}

QString DescribeCutTexts(const std::vector<CutText>& cuts) {
    QString out;
    for (const CutText& c : cuts)
        out += QStringLiteral("  %1 %2 \"%3\" needs %4 px %5, has %6\n")
                   .arg(c.control, c.part, c.text.left(80))
                   .arg(c.needed)
                   .arg(c.height ? QStringLiteral("of height") : QStringLiteral("of width"))
                   .arg(c.room);
    return out;
}

void SaveTextFitGrab(QWidget* w, const std::string& name) {
    const std::filesystem::path file = GrabDir() / ("screens-textfits-" + name + ".png");
    w->grab().save(QString::fromStdString(file.string()));
}

namespace {

void CheckShownScreen(QWidget* screen, const std::string& name) {
    SaveTextFitGrab(screen, name);
    const std::vector<CutText> cuts = FindCutTexts(screen);
    EXPECT_TRUE(cuts.empty()) << name << " cuts off:\n" << DescribeCutTexts(cuts).toStdString();
}

}  // namespace

void ExpectTextsFit(QWidget* screen, const std::string& name) {
    ASSERT_NE(screen, nullptr) << name;
    QApplication::processEvents();
    CheckShownScreen(screen, name);
}

DialogSweep::DialogSweep(std::string prefix, std::function<void(QWidget*)> answer)
    : m_prefix(std::move(prefix)), m_answer(std::move(answer)) {
    for (QWidget* w : QApplication::topLevelWidgets()) Remember(w);  // only dialogs opened from now on
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
    m_timer.start(20);
}

void DialogSweep::Remember(QWidget* w) {
    // A later dialog may be made at the address of one that is gone.
    if (m_seen.insert(w).second) QObject::connect(w, &QObject::destroyed, &m_timer, [this, w] { m_seen.erase(w); });
}

void DialogSweep::Poll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog || !dialog->isVisible() || m_seen.count(w)) continue;
        Remember(w);
        const QString name = TypeName(w).section(QLatin1String("::"), -1);
        m_names << name;
        // Only the posted events (layouts): a timer of the screen that opens a
        // modal box now would wait for it inside this poll, which cannot answer it.
        QCoreApplication::sendPostedEvents();
        CheckShownScreen(w, m_prefix + "-" + name.toStdString());
        if (m_answer) m_answer(w);
        else if (dialog->isModal()) dialog->reject();
        return;  // one at a time: the answer may have opened or closed others
    }
}

}  // namespace morvane::test
