#pragma once
// The rows of a source list by the identity of what each stands for, so that
// a list refilled after a device change keeps its rows in place: before the
// refill the rows' identities, the chosen row and the row under the pointer
// are held; after it the rows still listed stand in the order they stood in
// (a row whose source went away leaves its place, a new source's row comes
// after them), the chosen row is chosen again (without acting on it: the
// choice is the application's already) and the row under the pointer (or
// the chosen one) is scrolled back to where it was in view, so that a click
// meant for it lands on it. A row whose source went away is not chosen.
#include <optional>
#include <vector>

#include "gui/start/SourceKeys.h"

class QAbstractItemView;

namespace morvane {

struct DriveNode;

class CSourceRows {
public:
    // What Hold keeps of a list.
    struct Held {
        std::optional<SourceKey> chosen;
        int row = -1;  // the chosen row
        int scroll = 0;
        std::vector<std::optional<SourceKey>> rows;  // every row's, in order
        // The row under the pointer (or a click held meanwhile), else the
        // chosen row, and the top of its place in the view.
        std::optional<SourceKey> anchor;
        int anchorTop = 0;
        bool anchorChosen = false;
    };

    void Clear() { m_keys.clear(); }
    // The row made for node, appended or inserted at row (its key taken from
    // the device map of the moment, which the drive list was built with).
    void Append(const DriveNode& node);
    void Insert(int row, const DriveNode& node);
    void Remove(int row);
    // The row whose source has key; -1 when none.
    int RowOf(const SourceKey& key) const;
    // The node of the list headed by head that row stands for; null when it
    // has none there (gone, or a row made without a key).
    DriveNode* Node(int row, DriveNode* head) const;

    Held Hold(const QAbstractItemView* list) const;
    // Puts the rows back in their held order (a list of top-level tree
    // items), chooses the held row again where it is listed and scrolls so
    // that the held anchor row stays where it was in view (without one: as
    // held, moved by as many rows as came or went above the chosen row);
    // returns the chosen row (-1: not listed).
    int Restore(QAbstractItemView* list, const Held& held);

private:
    int RowOfSame(const SourceKey& key) const;
    void KeepPlaces(QAbstractItemView* list, const std::vector<std::optional<SourceKey>>& before);

    std::vector<std::optional<SourceKey>> m_keys;
};

// The row a list shows as chosen (its selected row), -1 for none.
int ChosenRow(const QAbstractItemView* list);
// Makes row the chosen row of list (current and selected) without the
// signals a click gives.
void ShowChosenRow(QAbstractItemView* list, int row);

}  // namespace morvane
