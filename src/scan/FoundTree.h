// The structure of one console tree view (Classic, File Type, Filtered), kept
// in the core so that what is shown does not depend on the screens. Items are
// handles (index + 1); children keep their insertion order here and the view
// sorts them case-insensitively for display (SortedChildren).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan/FoundItem.h"

namespace morvane {

struct FoundTreeNode {
    TreeItemHandle parent = 0;
    TreeItemHandle firstChild = 0;
    TreeItemHandle lastChild = 0;
    TreeItemHandle nextSibling = 0;
    TreeItemHandle prevSibling = 0;
    int32_t data = 0;   // the record's itemId (roots: the root id)
    uint8_t image = 0;  // picture index (0 root, 1 folder, 2 deleted folder, 5.. optical)
    uint8_t selectedImage = 0;
    uint8_t statePicture = 1;  // 1 empty, 2 ticked, 3 partial
    bool expanded = false;
    std::u16string text;     // only roots and nodes whose text is not a record's name
    FoundHandle record = 0;  // the record the item shows (0 for roots of views 1 and 2)
};

class FoundTree {
public:
    void Clear();
    TreeItemHandle Insert(TreeItemHandle parent, int32_t data, FoundHandle record, uint8_t image, uint8_t selectedImage,
                          std::u16string text = {});
    const FoundTreeNode& Node(TreeItemHandle h) const { return m_nodes[h - 1]; }
    FoundTreeNode& Node(TreeItemHandle h) { return m_nodes[h - 1]; }
    bool Valid(TreeItemHandle h) const { return h != 0 && h <= m_nodes.size(); }
    size_t Size() const { return m_nodes.size(); }
    TreeItemHandle Root() const { return m_root; }
    void SetRoot(TreeItemHandle h) { m_root = h; }
    // Children in insertion order.
    std::vector<TreeItemHandle> Children(TreeItemHandle h) const;
    // h and every descendant, breadth first.
    std::vector<TreeItemHandle> Subtree(TreeItemHandle h) const;
    // Ancestors from the parent up to the top level item.
    std::vector<TreeItemHandle> Ancestors(TreeItemHandle h) const;
    bool IsAncestor(TreeItemHandle ancestor, TreeItemHandle h) const;
    void CollapseChildren(TreeItemHandle h);

private:
    std::vector<FoundTreeNode> m_nodes;
    TreeItemHandle m_root = 0;
};

}  // namespace morvane
