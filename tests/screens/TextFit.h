#pragma once
// Finds texts that a screen cuts off: labels, buttons, check and radio boxes,
// group-box titles, header sections, list cells, combo-box items and tabs,
// each measured in the font it is drawn with against the room the style
// leaves it. Word-wrapping labels are judged by the height their lines
// take. A text that is elided (shown with an ellipsis) is cut, and so is a
// heading or cell that the edge of a list scrolled sideways shows in part;
// a column wholly out of view is reached by the scroll bar and left alone,
// while that scroll bar is in view (one that the list's parents hide in part
// counts as cut).
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace morvane::test {

struct CutText {
    QString control;  // the control's id (object name) or class, with the nearest named parent
    QString part;     // "label", "button", "header 2", "row 0 column 1", "item 3", "tab 1", ...
    QString text;
    int needed = 0;  // pixels the text takes
    int room = 0;    // pixels its box leaves it
    bool height = false;  // the lines do not fit the box's height (word wrap, multi-line)
};

// Every visible text under root (root included) that does not fit.
std::vector<CutText> FindCutTexts(const QWidget* root);

// One line per cut text: "<control> <part> \"text\" needs N px, has M".
QString DescribeCutTexts(const std::vector<CutText>& cuts);

// Saves a grab of w as screens-textfits-<name>.png.
void SaveTextFitGrab(QWidget* w, const std::string& name);

// Saves a grab of a shown screen as screens-textfits-<name>.png and expects
// every text in it to fit.
void ExpectTextsFit(QWidget* screen, const std::string& name);

// While it lives, every dialog that opens (modal or not) after it was made
// is checked and grabbed as <prefix>-<class>, then handed to `answer`;
// without one, a modal dialog is closed with Cancel and a modeless one left
// open. Make it after showing the screen under test, so that it leaves that
// one alone.
class DialogSweep {
public:
    explicit DialogSweep(std::string prefix, std::function<void(QWidget*)> answer = {});
    // The classes of the dialogs seen, in order.
    const QStringList& Seen() const { return m_names; }

private:
    void Poll();
    void Remember(QWidget* w);
    std::string m_prefix;
    std::function<void(QWidget*)> m_answer;
    QTimer m_timer;
    std::set<QWidget*> m_seen;
    QStringList m_names;
};

}  // namespace morvane::test
