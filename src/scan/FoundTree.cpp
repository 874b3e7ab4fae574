/*
 * Keeps a tree as links between the elements of one vector, where a handle is an element's index
 * plus one and 0 ends every chain. Insert appends a node and hooks it in as its parent's last
 * child; the walks then follow firstChild and nextSibling downwards or parent upwards. No single
 * node is ever removed, so handles stay good until Clear. The root is a separate setting that
 * Insert leaves alone.
 */
#include "scan/FoundTree.h"

#include <deque>

namespace morvane {

// Every handle given out before is void afterwards, as the next Insert starts again at 1.
void FoundTree::Clear() {
    m_nodes.clear();
    m_nodes.shrink_to_fit();
    m_root = 0;
}

TreeItemHandle FoundTree::Insert(TreeItemHandle parent, int32_t data, FoundHandle record, uint8_t image,
                                 uint8_t selectedImage, std::u16string text) {
    FoundTreeNode node;
    node.parent = Valid(parent) ? parent : 0;
    node.data = data;
    node.record = record;
    node.image = image;
    node.selectedImage = selectedImage;
    node.text = std::move(text);
    m_nodes.push_back(std::move(node));
    const auto h = static_cast<TreeItemHandle>(m_nodes.size());
    if (Valid(parent)) {
        // The reference is taken only after push_back, which may move the nodes and would leave an
        // earlier one dangling.
        FoundTreeNode& p = Node(parent);
        if (p.lastChild != 0) {
            Node(p.lastChild).nextSibling = h;
            Node(h).prevSibling = p.lastChild;
        } else {
            p.firstChild = h;
        }
        p.lastChild = h;
    }
    return h;
}

std::vector<TreeItemHandle> FoundTree::Children(TreeItemHandle h) const {
    std::vector<TreeItemHandle> out;
    if (!Valid(h)) return out;
    for (TreeItemHandle c = Node(h).firstChild; c != 0; c = Node(c).nextSibling) out.push_back(c);
    return out;
}

std::vector<TreeItemHandle> FoundTree::Subtree(TreeItemHandle h) const {
    std::vector<TreeItemHandle> out;
    if (!Valid(h)) return out;
    out.push_back(h);
    // Breadth first; the vector itself is the queue.
    for (size_t i = 0; i < out.size(); ++i) {
        for (TreeItemHandle c = Node(out[i]).firstChild; c != 0; c = Node(c).nextSibling) out.push_back(c);
    }
    return out;
}

std::vector<TreeItemHandle> FoundTree::Ancestors(TreeItemHandle h) const {
    std::vector<TreeItemHandle> out;
    if (!Valid(h)) return out;
    // Parents always precede their children, so the walk ends.
    for (TreeItemHandle p = Node(h).parent; p != 0; p = Node(p).parent) out.push_back(p);
    return out;
}

bool FoundTree::IsAncestor(TreeItemHandle ancestor, TreeItemHandle h) const {
    if (!Valid(ancestor) || !Valid(h)) return false;
    for (TreeItemHandle p = Node(h).parent; p != 0; p = Node(p).parent)
        if (p == ancestor) return true;
    return false;
}

// Touches direct children only: h keeps its own state, and deeper items keep theirs for when their
// parent is opened again.
void FoundTree::CollapseChildren(TreeItemHandle h) {
    if (!Valid(h)) return;
    for (TreeItemHandle c = Node(h).firstChild; c != 0; c = Node(c).nextSibling) Node(c).expanded = false;
}

}  // namespace morvane
