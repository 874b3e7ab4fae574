#pragma once
// CHexViewer: a found file as a hexadecimal dump, one page of 256 bytes at a
// time: a header line, sixteen rows of an offset, sixteen byte values and
// the bytes as text, and a vertical scroll bar over the pages. Only the page
// on screen is read, so files of any size open at once.
#include <QWidget>

#include <array>
#include <cstdint>

#include "preview/HexPage.h"
#include "preview/PreviewFile.h"

class QScrollBar;

namespace morvane {

class CHexViewer : public QWidget {
    Q_OBJECT
public:
    explicit CHexViewer(QWidget* parent = nullptr);

    // Shows the file that info describes, from page 0 (the viewer keeps its
    // own copy of the description).
    void ShowFile(const PreviewFileInfo& info);
    // Forgets the file: no source, no page.
    void Reset();

    // Moves to a page (clamped to the last page) and reads it.
    void GoToPage(uint64_t page);
    uint64_t Page() const { return m_nPage; }
    uint64_t LastPage() const { return m_nLastPage; }
    // The rows of the page on screen, as drawn.
    const std::array<HexRow, kHexPageRows>& PageRows() const { return m_rows; }
    // Pages read since ShowFile (one per page shown).
    uint64_t PagesRead() const { return m_nPagesRead; }
    QScrollBar* ScrollBar() const { return m_scrollBar; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

private:
    void OnAction(int action);
    void OnValueChanged(int value);
    void LoadPage();
    // The scroll bar holds int positions: files of more pages than an int
    // counts are mapped onto its range.
    int PositionOfPage(uint64_t page) const;
    uint64_t PageOfPosition(int position) const;
    int BarMaximum() const;
    uint64_t PagesPerPosition() const;

    QScrollBar* m_scrollBar = nullptr;  // 8994
    PreviewFileInfo m_info;
    bool m_bHasFile = false;
    uint64_t m_nPage = 0;
    uint64_t m_nLastPage = 0;
    uint64_t m_nPagesRead = 0;
    bool m_bInAction = false;
    std::array<HexRow, kHexPageRows> m_rows{};
};

}  // namespace morvane
