#pragma once
// CHexViewer: the hex preview (offset, sixteen bytes in hex, their
// printable characters) of the head of a found file, and the reader that
// fetches that head through the engine that found the file.
#include <QAbstractScrollArea>

#include <cstdint>
#include <vector>

#include "scan/FoundItem.h"

namespace morvane {

struct AppState;

// The first `max` bytes of a found file read through its engine's data
// access; empty when no engine holds the results or nothing could be read.
std::vector<uint8_t> ReadFoundFileHead(AppState& app, FoundHandle h, size_t max);

class CHexViewer : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit CHexViewer(QWidget* parent = nullptr);
    void SetData(std::vector<uint8_t> bytes, uint64_t fileSize);
    void Reset();
    const std::vector<uint8_t>& Data() const { return m_data; }
    // The text of one 16-byte line as drawn ("00000010  41 42 ...  AB..").
    QString LineText(size_t line) const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void UpdateScroll();
    std::vector<uint8_t> m_data;
    uint64_t m_fileSize = 0;
};

}  // namespace morvane
