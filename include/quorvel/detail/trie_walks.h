// The trie's engine: the bodies of Quorvel's walks, which follow a key's
// path, build it, cut it and restore the shape the invariants at the top of
// trie.h require, of the node's own walks (freeing, listing in key order)
// and of the whole-trie passes (compact, the invariant check, the console
// listing). The container's members are thin calls on these, and trie.h
// declares each with what it does. Included by trie.h after the class,
// never on its own.
#ifndef QUORVEL_DETAIL_TRIE_WALKS_H
#define QUORVEL_DETAIL_TRIE_WALKS_H

namespace quorvel {

// Keeps bit keys as runs: a node stands for a stretch of equal bits, its left child goes on with a
// 0, its right child with a 1, and a flag marks the end of a key. Lookups, bounds, insertion and
// erasure use follow, which moves a Walk along a key and calls back at the run ends it reaches.
// Insertion and erasure open a PoolScope before making or deleting nodes, then leave the shape and
// keyCount in step. Long keys cannot exhaust the call stack, as the passes over subtrees do not
// recurse.
inline void Quorvel::Trienode::print(int value, std::string prefix, std::ostream& out) const {
    std::string key = std::move(prefix);
    const std::size_t parentEnd = key.size();
    visitInKeyOrder(this, value, parentEnd, [&](const Trienode& node, int runBit, std::size_t start) {
        key.resize(start);
        node.appendRun(key, runBit);
        if (node.flag) writeLine(out, key);
        return key.size();
    });
}

// Inside a PoolScope the node must lie in that scope's pool. With no scope open it must lie in no
// live pool at all.
inline void Quorvel::Trienode::checkFreedFromItsPool(const void* node) noexcept {
#ifdef QUORVEL_CHECK_EVERY_CHANGE
    const Pool* pool = Pool::current();
    const bool right = pool ? pool->holds(node) : !Pool::anyHolds(node);
    if (!right) stopChecked("a node is freed outside the pool it came from");
#else
    (void)node;
#endif
}

inline void Quorvel::Trienode::appendRun(std::string& text, int value) const {
    if (value >= 0 && value <= 9) {
        text.append(runLength(), static_cast<char>('0' + value));
        return;
    }
    const std::string digits = std::to_string(value);
    for (std::size_t i = 0; i < runLength(); ++i) text += digits;
}

// Frees without recursion or allocation. While the top node has a left child, it is rotated under
// that child's right link; once it has none, it is deleted and its right child becomes the top.
// Returns how many keys the subtree held, 0 for null.
inline std::size_t Quorvel::Trienode::destroySubtree(Trienode* node) noexcept {
    std::size_t keys = 0;
    while (node) {
        if (Trienode* lower = node->left) {
            node->left = lower->right;
            lower->right = node;
            node = lower;
        } else {
            Trienode* next = node->right;
            node->right = nullptr;
            keys += node->flag ? 1 : 0;
            delete node;
            node = next;
        }
    }
    return keys;
}

// Visits a node before its children and 0 before 1, so a key comes before its extensions. enter
// receives the text length above the node and returns the length including its run, which both
// children get as their start.
template <class Enter>
void Quorvel::Trienode::visitInKeyOrder(const Trienode* top, int topBit, std::size_t start, Enter enter) {
    struct Pending {
        const Trienode* node;
        int runBit;
        std::size_t start;
    };
    std::vector<Pending> pending{{top, topBit, start}};
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        const std::size_t end = enter(*next.node, next.runBit, next.start);
        if (next.node->right) pending.push_back({next.node->right, 1, end});
        if (next.node->left) pending.push_back({next.node->left, 0, end});
    }
}

// The old nodes stay untouched while the copies are made, so a failed allocation throws with the
// trie unchanged. The roots are not pool nodes: they stay in place and get new child links.
inline void Quorvel::compact() {
    Pool fresh;
    fresh.reserveInOneBlock(pool.liveSlots());
    Trienode* children[2][2] = {};
    {
        PoolScope scope(fresh);
        copyInKeyOrder(zeroRoot, children[0]);
        copyInKeyOrder(oneRoot, children[1]);
    }
    for (int tree = 0; tree < 2; ++tree) {
        Trienode& root = tree == 0 ? zeroRoot : oneRoot;
        root.copyLeft(children[tree][0]);
        root.copyRight(children[tree][1]);
    }
    pool.swap(fresh);  // the old nodes go back with the old blocks
    checkChange();
}

// Returns the first fault found, or an empty string. Counting nodes before following their links
// also ends the pass when links form a cycle.
inline std::string Quorvel::checkInvariants() const {
    struct Pending {
        const Trienode* node;
        int runBit;
    };
    std::size_t nodes = 0;
    std::size_t keys = 0;
    std::vector<Pending> pending{{&zeroRoot, 0}, {&oneRoot, 1}};
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        // More nodes than the pool holds: a node is reached twice.
        if (++nodes > nodeCount()) return "a node is reached twice, or lies in no pool slot";
        if (std::string fault = nodeFault(*next.node, next.runBit); !fault.empty()) return fault;
        keys += next.node->getFlag() ? 1 : 0;
        if (next.node->getLeft()) pending.push_back({next.node->getLeft(), 0});
        if (next.node->getRight()) pending.push_back({next.node->getRight(), 1});
    }
    if (nodes != nodeCount()) return "the pool holds a node that no root reaches";
    if (keys != keyCount) return "size() differs from the marked nodes";
    return {};
}

inline std::string Quorvel::nodeFault(const Trienode& node, int runBit) const {
    const bool root = isRoot(&node);
    if (node.getMag() < (root ? 0 : 1)) return root ? "a root has a negative run" : "a node has an empty run";
    if (!root && !pool.holds(&node)) return "a node lies outside its trie's pool";
    const Trienode* ownSide = node.child(runBit);
    const Trienode* otherSide = node.child(1 - runBit);
    if (root && node.getMag() == 0 && otherSide) return "an empty root has a child on the other side";
    // A marked node may be a leaf or have a lone child of its own bit: with 00 and 000 stored, the
    // run of 2 keeps a left child of 1.
    if (node.getFlag()) return {};
    if (!ownSide && !otherSide && (!root || node.getMag() != 0)) return "an unmarked node has no children";
    // Such a pair is one run in two pieces: 3 zeros above a lone child of 2 zeros belong in one
    // node of 5.
    if (ownSide && !otherSide) return "an unmarked node's only child repeats its run bit";
    return {};
}

inline void Quorvel::checkChange() const {
#ifdef QUORVEL_CHECK_EVERY_CHANGE
    const std::string fault = checkInvariants();
    if (!fault.empty()) Trienode::stopChecked(fault.c_str());
#endif
}

inline Quorvel::Walk Quorvel::startWalk(int tree) const {
    Trienode* root = rootOf(tree);
    return Walk{root, 0, tree, root->getMag()};
}

// The child was chosen by the key's bit at pos, so the first bit of its run is already matched: a
// run of 4 leaves 3.
inline void Quorvel::enterChild(Walk& walk, Trienode* child, int side) {
    walk.node = child;
    walk.runBit = side;
    walk.remaining = child->getMag() - 1;
    ++walk.pos;
}

template <class Bits>
void Quorvel::matchRun(Walk& walk, const Bits& key) {
    const std::size_t left = key.size() - walk.pos;
    const auto remaining = static_cast<std::size_t>(walk.remaining);
    const std::size_t matched = key.stretch(walk.pos, remaining < left ? remaining : left, walk.runBit);
    walk.pos += matched;
    walk.remaining -= static_cast<int>(matched);
}

// Returns true when the key is used up, even inside a run, and false when it leaves the trie. With
// only 000 stored, 00 gives true with 1 remaining, and 001 gives false at pos 2. A lookup of an
// exact key must therefore also test remaining and the flag.
template <class Bits, class AtRunEnd>
bool Quorvel::follow(const Bits& key, Walk& walk, AtRunEnd&& atRunEnd) const {
    walk = startWalk(key.tree());
    for (;;) {
        if (walk.remaining != 0) {
            matchRun(walk, key);
            if (walk.remaining != 0) return walk.pos == key.size();
        }
        atRunEnd(static_cast<const Walk&>(walk));
        if (walk.pos == key.size()) return true;
        const int bit = key.bit(walk.pos);
        Trienode* next = walk.node->child(bit);
        if (!next) return false;
        enterChild(walk, next, bit);
    }
}

template <class Bits>
bool Quorvel::containsKey(const Bits& key) const {
    Walk walk{};
    return key.valid() && follow(key, walk, [](const Walk&) {}) && walk.remaining == 0 && walk.node->getFlag();
}

template <class Bits>
std::optional<std::size_t> Quorvel::longestPrefixOf(const Bits& key) const {
    std::optional<std::size_t> longest;
    if (!key.valid()) return longest;
    // A key that begins with 1 never passes zeroRoot, where the empty key is marked, so that match
    // is noted before the walk.
    if (Bits::kOneEmptyKey && zeroRoot.getMag() == 0 && zeroRoot.getFlag()) longest = 0;
    Walk walk{};
    follow(key, walk, [&](const Walk& at) {
        if (at.node->getFlag()) longest = at.pos;
    });
    return longest;
}

template <class Bits>
Quorvel::KeyRange Quorvel::rangeOf(const Bits& prefix) const {
    if (!prefix.valid()) return {};
    if (prefix.size() == 0) return KeyRange(begin());
    Walk walk{};
    if (!follow(prefix, walk, [](const Walk&) {})) return {};
    // The prefix ends in walk.node's run: that node and all below it
    // begin with the prefix, and nothing else does.
    const std::size_t start = runStart(walk);
    const_iterator it;
    it.key.setPrefix(prefix, start);
    it.pending.push_back({walk.node, start, walk.runBit});
    it.advance();
    return KeyRange(std::move(it));
}

// Follows the key and queues the subtrees that sort after it: where the key goes on with 0,
// everything under the right child is greater. Deeper ones are pushed later and sort earlier, so
// oneRoot, pushed first, comes last. The node where the walk ends is left to the caller.
template <class Bits>
Quorvel::const_iterator Quorvel::seek(const Bits& key, Walk& walk, bool& onTrie) const {
    const_iterator it;
    it.tree = key.tree();
    if (key.tree() == 0) it.pending.push_back({&oneRoot, 0, 1});
    onTrie = follow(key, walk, [&](const Walk& at) {
        if (at.pos < key.size() && key.bit(at.pos) == 0 && at.node->getRight())
            it.pending.push_back({at.node->getRight(), at.pos, 1});
    });
    it.key.setPrefix(key, walk.pos);
    return it;
}

// The matched part of a run is its length less remaining: at pos 5, in a run of 4 with 1
// remaining, the run began at 5 - 3 = 2.
inline std::size_t Quorvel::runStart(const Walk& walk) {
    return walk.pos - (walk.node->runLength() - static_cast<std::size_t>(walk.remaining));
}

template <class Bits>
Quorvel::const_iterator Quorvel::findKey(const Bits& key) const {
    if (!key.valid()) return end();
    Walk walk{};
    bool onTrie = false;
    const_iterator it = seek(key, walk, onTrie);
    if (!onTrie || walk.remaining != 0 || !walk.node->getFlag()) return end();
    it.pending.push_back({walk.node, runStart(walk), walk.runBit});
    it.advance();
    return it;
}

template <class Bits>
Quorvel::const_iterator Quorvel::lowerBoundOf(const Bits& key) const {
    if (!key.valid()) return end();
    Walk walk{};
    bool onTrie = false;
    const_iterator it = seek(key, walk, onTrie);
    // A key that leaves a run of ones has a 0 there, so the whole node sorts after it, as 111 does
    // after 10. A node whose run of zeros is left sorts before the key.
    const bool leavesARunOfOne = walk.remaining != 0 && walk.runBit == 1;
    if (onTrie || leavesARunOfOne) it.pending.push_back({walk.node, runStart(walk), walk.runBit});
    it.advance();
    return it;
}

template <class Bits>
Quorvel::const_iterator Quorvel::eraseAndFindNext(const Bits& key) {
    eraseKey(key);
    return lowerBoundOf(key);
}

template <class Bits>
std::size_t Quorvel::erasePrefixOf(const Bits& prefix) {
    if (!prefix.valid()) return 0;
    if (prefix.size() == 0) {
        const std::size_t all = keyCount;
        clear();
        return all;
    }
    Walk walk{};
    Anchor anchor{};
    if (!followToAnchor(prefix, walk, anchor)) return 0;
    PoolScope scope(pool);
    std::size_t removed = 0;
    if (isRoot(walk.node)) {
        // The prefix ends in the root's run: the whole tree begins with it.
        removed = (walk.node->getFlag() ? 1 : 0) + Trienode::destroySubtree(walk.node->getLeft()) +
                  Trienode::destroySubtree(walk.node->getRight());
        resetRoot(*walk.node);
    } else {
        // Below the anchor, the path to the prefix's end has only unmarked nodes with one child,
        // so this cut removes just the keys with the prefix and leaves no dead path.
        removed = cutBranch(anchor, prefix.bit(anchor.pos));
        restoreShape(anchor.node, anchor.runBit);
    }
    keyCount -= removed;
    checkChange();
    return removed;
}

// The walk changes nothing, and room for the new nodes is reserved before the first change, so a
// failed allocation leaves the trie as it was.
template <class Bits>
bool Quorvel::insertKey(const Bits& key) {
    if (!key.valid()) return false;
    if (key.size() > kMaxKeyBits) throw std::length_error("Quorvel: a key has more than INT_MAX bits");
    PoolScope scope(pool);
    Walk walk{};
    follow(key, walk, [](const Walk&) {});
    // A key needs at most a node a bit, and one more for a split.
    if (pool.room() <= key.size() - walk.pos) pool.reserve(nodesToBuild(walk, key));
    if (walk.remaining != 0) splitRun(walk);
    while (walk.pos < key.size()) buildStep(walk, key);
    const bool added = !walk.node->getFlag();
    walk.node->tFlag();
    if (added) ++keyCount;
    checkChange();
    return added;
}

// Counts a node for each stretch of equal bits, one more for a split, and one less when an empty
// root takes the first stretch itself. Inserting 0010 into an empty trie needs 3 - 1 = 2.
template <class Bits>
std::size_t Quorvel::nodesToBuild(const Walk& walk, const Bits& key) {
    if (walk.remaining != 0) return 1 + runsFrom(walk.pos, key);
    if (walk.pos == key.size()) return 0;
    const bool rootGrows = key.bit(walk.pos) == walk.runBit && walk.node->isLeaf() && !walk.node->getFlag();
    return runsFrom(walk.pos, key) - (rootGrows ? 1 : 0);
}

template <class Bits>
std::size_t Quorvel::runsFrom(std::size_t pos, const Bits& key) {
    std::size_t runs = 0;
    for (; pos < key.size(); pos += stretchAt(pos, key)) ++runs;
    return runs;
}

// An empty root grows in place. A node made by the step before is an unmarked leaf too, but a
// stretch runs up to the next change of bit, so the following bit differs and gets a child.
template <class Bits>
void Quorvel::buildStep(Walk& walk, const Bits& key) {
    const int bit = key.bit(walk.pos);
    const std::size_t stretch = stretchAt(walk.pos, key);
    if (bit == walk.runBit && walk.node->isLeaf() && !walk.node->getFlag()) {
        walk.node->addMag(static_cast<int>(stretch));
    } else {
        walk.node = walk.node->makeChild(bit, static_cast<int>(stretch));
        walk.runBit = bit;
    }
    walk.pos += stretch;
}

template <class Bits>
std::size_t Quorvel::stretchAt(std::size_t pos, const Bits& key) {
    return key.stretch(pos, key.size() - pos, key.bit(pos));
}

// The tail takes the unmatched bits, the flag and both children, so the keys below keep their
// bits. With 00000 stored and 00 matched, the node keeps 2 and a tail of 3 becomes its left child,
// leaving the right side free.
inline void Quorvel::splitRun(Walk& walk) {
    Trienode* node = walk.node;
    Trienode* tail = new Trienode(0, node->getFlag());
    node->fFlag();
    node->subMag(walk.remaining);
    tail->addMag(walk.remaining);
    walk.remaining = 0;
    tail->copyLeft(node->getLeft());
    tail->copyRight(node->getRight());
    node->copyChild(walk.runBit, tail);
    node->copyChild(1 - walk.runBit, nullptr);
}

template <class Bits>
void Quorvel::cutKey(const Bits& key, std::ostream& out) {
    out << "loop starting" << std::endl;
    eraseKey(key);
}

template <class Bits>
bool Quorvel::eraseKey(const Bits& key) {
    if (!key.valid()) return false;
    Walk walk{};
    Anchor anchor{};
    const bool onTrie = followToAnchor(key, walk, anchor);
    if (!onTrie || walk.remaining != 0 || !walk.node->getFlag()) return false;
    PoolScope scope(pool);
    walk.node->fFlag();
    --keyCount;
    Trienode* node = walk.node;
    int runBit = walk.runBit;
    // A leaf without its flag ends no key, so the branch is cut back to the anchor. A node with
    // children stays and may just need folding.
    if (node->isLeaf() && !isRoot(node)) {
        cutBranch(anchor, key.bit(anchor.pos));
        node = anchor.node;
        runBit = anchor.runBit;
    }
    restoreShape(node, runBit);
    checkChange();
    return true;
}

// Notes the last node above the key's end that must survive a cut: a root, a marked node or a
// fork. Requiring pos < key.size() excludes the node where the key ends and keeps
// key.bit(anchor.pos) within the key.
template <class Bits>
bool Quorvel::followToAnchor(const Bits& key, Walk& walk, Anchor& anchor) const {
    anchor = Anchor{rootOf(key.tree()), 0, key.tree()};
    return follow(key, walk, [&](const Walk& at) {
        if (at.pos < key.size() && keepsBranch(at.node)) anchor = Anchor{at.node, at.pos, at.runBit};
    });
}

inline std::size_t Quorvel::cutBranch(const Anchor& anchor, int side) noexcept {
    Trienode* branch = anchor.node->child(side);
    anchor.node->copyChild(side, nullptr);
    return Trienode::destroySubtree(branch);
}

inline bool Quorvel::keepsBranch(const Trienode* node) const {
    return isRoot(node) || node->getFlag() || (node->getLeft() && node->getRight());
}

// A flag or a child on the other side justifies the node as it stands. With just a child of its
// own bit it absorbs that child, and a childless root drops to an empty run.
inline void Quorvel::restoreShape(Trienode* node, int runBit) {
    if (node->getFlag()) return;
    Trienode* ownSide = node->child(runBit);
    if (node->child(1 - runBit)) return;
    if (ownSide) {
        foldChild(node, ownSide);
    } else if (isRoot(node)) {
        node->subMag(node->getMag());
    }
}

// The node must be unmarked, or its own key would be lost, and the child must be its only one and
// repeat its bit. The delete relies on the PoolScope the caller opened.
inline void Quorvel::foldChild(Trienode* node, Trienode* child) {
    const int run = child->getMag();
    child->subMag(run);
    node->addMag(run);
    if (child->getFlag()) {
        node->tFlag();
    } else {
        node->fFlag();
    }
    node->copyLeft(child->getLeft());
    node->copyRight(child->getRight());
    child->copyLeft(nullptr);
    child->copyRight(nullptr);
    delete child;
}

// Right is pushed before left, so nodes are copied in key order and take slots in that order. Each
// entry carries the link that its copy must fill.
inline void Quorvel::copyInKeyOrder(const Trienode& root, Trienode* (&children)[2]) {
    struct Pending {
        const Trienode* from;
        Trienode** link;
    };
    std::vector<Pending> pending;
    if (root.right) pending.push_back({root.right, &children[1]});
    if (root.left) pending.push_back({root.left, &children[0]});
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        Trienode* copy = new Trienode(next.from->mag, next.from->flag);
        *next.link = copy;
        if (next.from->right) pending.push_back({next.from->right, &copy->right});
        if (next.from->left) pending.push_back({next.from->left, &copy->left});
    }
}

inline void Quorvel::resetRoot(Trienode& root) noexcept {
    root.subMag(root.getMag());
    root.fFlag();
    root.copyLeft(nullptr);
    root.copyRight(nullptr);
}

// path serves as the working buffer and is cut back at the end, so the caller's entries are kept.
inline void Quorvel::mainPrint(const Trienode* node, std::vector<int>* path, int value, std::ostream& out) const {
    if (!node || !path) return;
    const std::size_t parentEnd = path->size();
    std::string line;
    Trienode::visitInKeyOrder(node, value, parentEnd, [&](const Trienode& at, int runBit, std::size_t start) {
        path->resize(start);
        path->insert(path->end(), at.runLength(), runBit);
        if (at.getFlag()) writePath(out, *path, line);
        return path->size();
    });
    path->resize(parentEnd);
}

// Each entry takes two characters, so 0, 1, 1 becomes "0 1 1 " with a trailing space. Only entries
// from 0 to 9 come out as digits.
inline void Quorvel::writePath(std::ostream& out, const std::vector<int>& path, std::string& line) {
    line.assign(2 * path.size(), ' ');
    for (std::size_t i = 0; i < path.size(); ++i) line[2 * i] = static_cast<char>('0' + path[i]);
    Trienode::writeLine(out, line);
}

}  // namespace quorvel

#endif
