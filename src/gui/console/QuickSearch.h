#pragma once
// CEditFind: the console's quick-search box (1087). With the focus it is
// emptied and bold; left empty it shows the cue text "Search File…" in
// italics (real text, which the console compares with string 313). Enter
// with a non-blank text asks for QuickFind.
#include <QLineEdit>

namespace morvane {

class CEditFind : public QLineEdit {
    Q_OBJECT
public:
    explicit CEditFind(QWidget* parent = nullptr);
    // The cue state: text 313 in italics.
    void ShowCue();
    void ShowBold(const QString& text);

signals:
    void quickFind(const QString& text);
    void focused();

protected:
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
};

}  // namespace morvane
