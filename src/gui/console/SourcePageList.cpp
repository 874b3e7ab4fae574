/*
 * Lists drives and volumes as flat, striped rows and draws their small pictures. AddRow appends a
 * row, colours it by its position and refits the columns, as a resize does too. Mouse clicks,
 * keyboard moves and presses beside the rows all leave through rowClicked, so a page handles every
 * choice in one slot. The rows carry only text and colour; what a row stands for has to be kept by
 * the page under the same index.
 */
#include "gui/console/SourcePageList.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>

#include "gui/console/ConsoleUi.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/RowKeys.h"
#include "gui/ui/UiColors.h"

namespace morvane {

QPixmap DriveImage(int image) {
    static QPixmap cache[3];
    // Clamping comes before the cache is indexed: -1 draws picture 0 and 7 draws picture 2.
    image = std::clamp(image, 0, 2);
    if (cache[image].isNull()) {
        QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor body = image == 2 ? QColor(0x6C, 0x9E, 0xD8) : QColor(0xB8, 0xB8, 0xC4);
        p.setPen(QColor(0x50, 0x50, 0x58));
        p.setBrush(body);
        if (image == 1) p.drawRoundedRect(QRectF(0.5, 5.5, 15, 7), 2, 2);
        else p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 2, 2);
        p.setBrush(QColor(0x30, 0xC0, 0x30));
        p.drawEllipse(QRectF(11, image == 1 ? 8 : 10, 2.5, 2.5));
        cache[image] = QPixmap::fromImage(img);
    }
    return cache[image];
}

CDriveListView::CDriveListView(int controlId, const QStringList& headers, QWidget* parent) : QTreeWidget(parent) {
    setObjectName(IdName(controlId));
    setColumnCount(headers.size());
    setHeaderLabels(headers);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAllColumnsShowFocus(true);
    header()->setStretchLastSection(false);
    header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(12);
    setFont(f);
    connect(this, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item, int) { emit rowClicked(indexOfTopLevelItem(item)); });
    // A row reached by the keyboard is chosen as a click chooses it.
    OnKeyboardRowMove(this, [this](int row) { emit rowClicked(row); });
}

namespace {
QColor RowBackground(int row) { return ColorRef(row % 2 ? 0xFAF8F6 : 0xCEE9DD); }
}  // namespace

void CDriveListView::AddRow(int image, const QStringList& cells, bool lost) {
    // Constructing the item with the list as parent appends it at once, so indexOfTopLevelItem
    // below already gives its final row for the stripe.
    auto* item = new QTreeWidgetItem(this, cells);
    item->setIcon(0, DriveImage(image));
    const QColor back = RowBackground(indexOfTopLevelItem(item));
    for (int c = 0; c < columnCount(); ++c) {
        item->setBackground(c, back);
        if (lost) item->setForeground(c, ColorRef(0x966400));
    }
    item->setTextAlignment(columnCount() - 1, Qt::AlignRight | Qt::AlignVCenter);
    FitColumnWidths(this, header());
}

void CDriveListView::RecolourRows() {
    for (int row = 0; row < topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = topLevelItem(row);
        for (int c = 0; c < columnCount(); ++c) item->setBackground(c, RowBackground(row));
    }
}

QString CDriveListView::Cell(int row, int column) const {
    const QTreeWidgetItem* item = topLevelItem(row);
    // A row outside the list has no item and reads as empty text, the same as an empty cell.
    return item ? item->text(column) : QString();
}

void CDriveListView::SelectRow(int row) {
    if (QTreeWidgetItem* item = topLevelItem(row)) {
        setCurrentItem(item);
        item->setSelected(true);
        scrollToItem(item);
    }
}

void CDriveListView::mousePressEvent(QMouseEvent* e) {
    QTreeWidget::mousePressEvent(e);
    // The base class emits itemClicked only for a press on an item, so the empty area is reported
    // here, and no press is reported twice.
    if (!itemAt(e->position().toPoint())) emit rowClicked(-1);
}

void CDriveListView::resizeEvent(QResizeEvent* e) {
    QTreeWidget::resizeEvent(e);
    FitColumnWidths(this, header());
}

}  // namespace morvane
