#pragma once
// The volume and disk lists of the Drive and Photo Recovery pages: five
// text columns with a picture (0 fixed disk and lost volumes, 1 fixed
// volume, 2 removable disk or volume), striped rows, the lost-row colour,
// and a click that reports the row under the mouse (-1 beside the rows).
#include <QStringList>
#include <QTreeWidget>

namespace morvane {

class CDriveListView : public QTreeWidget {
    Q_OBJECT
public:
    CDriveListView(int controlId, const QStringList& headers, QWidget* parent = nullptr);
    // Appends a row; lost rows are drawn in the lost colour.
    void AddRow(int image, const QStringList& cells, bool lost = false);
    QString Cell(int row, int column) const;
    int Rows() const { return topLevelItemCount(); }
    void SelectRow(int row);
    // Gives each row the background of its place again (rows were moved).
    void RecolourRows();
    // A click as the user makes it (row -1: beside the rows).
    void ClickRow(int row) { emit rowClicked(row); }

signals:
    void rowClicked(int row);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
};

QPixmap DriveImage(int image);

}  // namespace morvane
