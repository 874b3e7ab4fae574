#pragma once
// The rows of a source list by the identity of what each stands for, so that
// a list refilled after a device change keeps its chosen row and its scroll:
// before the refill the chosen row's identity and the scroll are held; after
// it that row is chosen again (without acting on it: the choice is the
// application's already) and the list scrolled as it was. A row whose source
// went away is not chosen.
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
    // Chooses the held row again where it is listed and scrolls as held,
    // moved by as many rows as came or went above that row (it stays where
    // it was in view); returns that row (-1: not listed).
    int Restore(QAbstractItemView* list, const Held& held) const;

private:
    std::vector<std::optional<SourceKey>> m_keys;
};

// The row a list shows as chosen (its selected row), -1 for none.
int ChosenRow(const QAbstractItemView* list);
// Makes row the chosen row of list (current and selected) without the
// signals a click gives.
void ShowChosenRow(QAbstractItemView* list, int row);

}  // namespace morvane
