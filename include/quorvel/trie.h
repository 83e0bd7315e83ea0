// Quorvel: a run-length-compressed trie of bit strings.
//
// Keys. Every operation that takes a key takes it in three forms:
//  - an array of int with a count of bits: element i is bit i, 0 for bit 0
//    and any other value for bit 1. The first element chooses the tree and is
//    read even when the count is 0 or below, so the array always holds at
//    least one element. A null array is ignored.
//  - bytes with a count of bits: bit i is bit 7 - i % 8 of byte i / 8, most
//    significant first, as network addresses are written. Exactly
//    ceil(bits / 8) bytes are read. A key of 0 bits is the zero tree's empty
//    key; a null pointer with bits is ignored.
//  - a std::string_view: 8 bits a byte, most significant first.
//
// What a node means. Every Trienode stands for one run: its run bit repeated
// `mag` times. The run bit is not stored; it follows from where the node hangs:
// 0 for zeroRoot and every left child, 1 for oneRoot and every right child. The
// key of a node is the runs on the way from its root down to it, the node's own
// run included. A node is marked (`flag`) when that key is stored. A child may
// repeat its parent's run bit: such a same-side child exists because the
// parent's run cannot be lengthened without moving a stored key or a branch.
//
// Invariants, kept by every operation:
//  - Every node other than the two roots has a run length of at least 1. A
//    root may hold an empty run; it then has children only on its own side.
//  - Every stored key ends exactly at the end of a run: a key that would end
//    inside a run splits that run first. So a key is stored exactly when the
//    walk along it ends at a run's end in a marked node.
//  - Every run ends for a reason: a stored key ends there, or the path
//    branches there, or its only child repeats the other bit. So no unmarked
//    node is childless, but for an empty root, and no unmarked node has its
//    only child on its own side. The trees are then a function of the stored
//    keys: whatever the operations that led to them, they are the trees that
//    inserting the stored keys into a fresh trie builds, and a trie's nodes
//    follow the keys it stores now, not the keys it ever stored.
//  - The walk along a key is deterministic, so a bit string has at most one
//    position in the trie and no key is stored twice.
//  - Each node has exactly one owner: its parent, or the trie for a root.
//    Subtrees move between nodes only by relinking, and the old link is
//    cleared or overwritten in the same step.
//
// A trie is as deep as its longest key, so nothing here recurses on depth:
// listings and iterators keep an explicit stack, and a subtree is freed by
// rotating it into a list. Runs move between nodes as whole counts, so splits
// and folds cost the same for any run length.
//
// Costs. insert, erase, cut, contains, longestPrefix and withPrefix walk the
// key once: their time follows the key's bits and the runs it passes, not the
// number of stored keys. Iteration costs time in the bits it yields and the
// nodes it passes. size() is O(1); moves and swap are O(1) and noexcept.
//
// Iterators. An iterator stands on one stored key and holds that key's bits
// itself. Any change of the trie invalidates every iterator and range of it.
// A yielded key stays valid until its iterator moves or the trie changes.
//
// Memory. Nodes are made with new and freed with delete, but Trienode's own
// operator new and delete take them from a pool that belongs to the trie
// being changed: nodes of one trie lie close together and cost a few
// instructions to make or free. The roots live in the trie itself. A freed
// node's slot is reused by later inserts; the pool's blocks go back to the
// heap when the trie is cleared or destroyed. Blocks double up to 2 MiB; on
// Linux those are aligned and advised as huge pages, since a walk down a
// large trie is otherwise a TLB miss a node.
//
// The listings and cut write to std::cout, one line per stored key in key
// order and "loop starting" for a cut, each line ended and flushed; nothing
// else writes. If an allocation fails, std::bad_alloc propagates and the trie
// stays as it was.

#ifndef QUORVEL_TRIE_H
#define QUORVEL_TRIE_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quorvel/trie.h needs C++17 or later: compile with -std=c++17 or newer"
#else

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/key_bits.h"
#include "detail/node_pool.h"

namespace quorvel {

class Quorvel {
public:
    class Trienode {
    public:
        Trienode(int mag, bool flag) : mag(mag), flag(flag), left(nullptr), right(nullptr) {}
        Trienode(const Trienode&) = delete;
        Trienode& operator=(const Trienode&) = delete;
        // Destroys the left subtree, then the right one.
        ~Trienode() {
            destroySubtree(left);
            destroySubtree(right);
        }

        // A node made while a trie changes comes from that trie's pool and
        // goes back to it; any other node uses the global heap.
        static void* operator new(std::size_t size) {
            Pool* pool = Pool::current();
            return pool && size == sizeof(Trienode) ? pool->take() : ::operator new(size);
        }
        static void operator delete(void* node, std::size_t size) noexcept {
            Pool* pool = Pool::current();
            checkFreedFromItsPool(node);
            if (pool && size == sizeof(Trienode)) {
                pool->give(node);
            } else {
                ::operator delete(node);
            }
        }

        int getMag() const { return mag; }
        bool getFlag() const { return flag; }
        Trienode* getLeft() { return left; }
        Trienode* getRight() { return right; }
        const Trienode* getLeft() const { return left; }
        const Trienode* getRight() const { return right; }

        // The decimal text of `value`, repeated once per bit of the run.
        std::string getNodeVal(int value) const {
            std::string text;
            appendRun(text, value);
            return text;
        }

        // Lists the keys stored in this subtree as strings of digits. `value`
        // is this node's run bit, `prefix` the key of its parent.
        void print(int value, std::string prefix, std::ostream& out = std::cout) const;

    private:
        friend class Quorvel;

        // With QUORVEL_CHECK_EVERY_CHANGE, a node goes back only to the pool
        // it came from: freed in a scope, it lies in that scope's pool, and
        // freed outside every scope, in no pool at all.
        static void checkFreedFromItsPool(const void* node) noexcept;

        // A checked build stops at the first fault, with what broke.
        [[noreturn]] static void stopChecked(const char* fault) noexcept {
            std::fprintf(stderr, "Quorvel: %s\n", fault);
            std::abort();
        }

        void addMag() { ++mag; }
        void subMag() { --mag; }
        void addMag(int count) { mag += count; }
        void subMag(int count) { mag -= count; }
        void tFlag() { flag = true; }
        void fFlag() { flag = false; }

        // Child creation overwrites the old link unread: only for an empty side.
        Trienode* setLeft(int childMag, bool childFlag) { return left = new Trienode(childMag, childFlag); }
        Trienode* setRight(int childMag, bool childFlag) { return right = new Trienode(childMag, childFlag); }
        // Plain relinking: nothing is copied or freed.
        void copyLeft(Trienode* node) { left = node; }
        void copyRight(Trienode* node) { right = node; }

        Trienode* child(int side) const { return side == 0 ? left : right; }
        void copyChild(int side, Trienode* node) { (side == 0 ? left : right) = node; }
        Trienode* makeChild(int side, int run) { return side == 0 ? setLeft(run, false) : setRight(run, false); }
        bool isLeaf() const { return !left && !right; }
        std::size_t runLength() const { return mag > 0 ? static_cast<std::size_t>(mag) : 0; }

        // Exchanges everything two nodes hold: how a root moves between tries.
        void swapContents(Trienode& other) noexcept {
            std::swap(mag, other.mag);
            std::swap(flag, other.flag);
            std::swap(left, other.left);
            std::swap(right, other.right);
        }

        void appendRun(std::string& text, int value) const;

        // Frees a subtree without recursion and without allocating: while the
        // top node has a left child, rotate that child up; once it has none,
        // free it and go on with its right subtree. Left goes before right.
        // Gives the number of keys that the subtree stored.
        static std::size_t destroySubtree(Trienode* node) noexcept;

        // Visits `top`'s subtree in key order: a node, then its left subtree,
        // then its right one. `enter(node, runBit, start)` gets where the
        // node's run starts in the caller's key buffer and returns where it
        // ends, which is where the node's children start.
        template <class Enter>
        static void visitInKeyOrder(const Trienode* top, int topBit, std::size_t start, Enter enter);

        static void writeLine(std::ostream& out, const std::string& line) {
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
            out << std::endl;
        }

        int mag;
        bool flag;
        Trienode* left;
        Trienode* right;
    };

private:
    using Pool = quorvel::detail::NodePool<sizeof(Trienode), alignof(Trienode)>;

public:
    // A stored key as an iterator yields it, by value: it owns its bits and
    // outlives the iterator and the trie. size() bits, bit i as key[i] (0 or
    // 1), data(), the bits packed most significant first with the bits after
    // the last one zero, bytes() the same as a std::string, and tree(). Each
    // tree's empty key has 0 bits. ==, < and <=> follow the trie's key order,
    // and std::hash takes it. Keys of up to 192 bits are held inline.
    using Key = quorvel::detail::OwnedKey;
    // The earlier name of Key.
    using KeyView = Key;

    // Visits stored keys in key order: the zero tree before the one tree, a
    // key before its extensions, 0 before 1. It keeps its own stack and key,
    // which grow to the trie's depth and are then reused, key after key.
    class const_iterator {
    public:
        // Holds the key that operator-> points into.
        class KeyArrow {
        public:
            const Key* operator->() const { return &key; }

        private:
            friend class const_iterator;
            explicit KeyArrow(Key key) : key(std::move(key)) {}
            Key key;
        };

        using iterator_category = std::forward_iterator_tag;
        using value_type = Key;
        using difference_type = std::ptrdiff_t;
        using pointer = KeyArrow;
        // Keys are yielded by value, so that they outlive the iterator.
        using reference = Key;

        // The end of every range.
        const_iterator() = default;

        reference operator*() const { return Key(key.data(), key.size(), tree); }
        pointer operator->() const { return KeyArrow(**this); }
        const_iterator& operator++() {
            advance();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            advance();
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at == b.at; }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.at != b.at; }

    private:
        friend class Quorvel;
        struct Pending {
            const Trienode* node;
            std::size_t start;
            int runBit;
        };

        // Goes on from the pending nodes to the next marked one, writing each
        // node's run into the key where its parent's key ends.
        void advance() {
            at = nullptr;
            while (!pending.empty() && !at) {
                const Pending next = pending.back();
                pending.pop_back();
                // Only a root, or a child of an empty root on its own side, starts at 0.
                if (next.start == 0) tree = next.runBit;
                key.setRun(next.start, next.node->runLength(), next.runBit);
                const std::size_t end = key.size();
                if (next.node->right) pending.push_back({next.node->right, end, 1});
                if (next.node->left) pending.push_back({next.node->left, end, 0});
                if (next.node->flag) at = next.node;
            }
        }

        std::vector<Pending> pending;
        quorvel::detail::KeyBuffer key;
        int tree = 0;
        const Trienode* at = nullptr;
    };
    using iterator = const_iterator;

    // The stored keys that begin with a prefix, in key order.
    class KeyRange {
    public:
        KeyRange() = default;
        const_iterator begin() const { return first; }
        const_iterator end() const { return {}; }
        bool empty() const { return first == const_iterator(); }

    private:
        friend class Quorvel;
        explicit KeyRange(const_iterator first) : first(std::move(first)) {}
        const_iterator first;
    };

    // The longest key insert takes: every run must fit a node's int.
    static constexpr std::size_t kMaxKeyBits = INT_MAX;

    Quorvel() noexcept : pool(), zeroRoot(0, false), oneRoot(0, false) {}
    Quorvel(const Quorvel&) = delete;
    Quorvel& operator=(const Quorvel&) = delete;
    // The pool and the roots' contents move; the moved-from trie is empty.
    Quorvel(Quorvel&& other) noexcept : Quorvel() { swap(other); }
    Quorvel& operator=(Quorvel&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }
    ~Quorvel() { clear(); }

    void swap(Quorvel& other) noexcept {
        pool.swap(other.pool);
        zeroRoot.swapContents(other.zeroRoot);
        oneRoot.swapContents(other.oneRoot);
        std::swap(keyCount, other.keyCount);
    }
    friend void swap(Quorvel& a, Quorvel& b) noexcept { a.swap(b); }

    // Lays the nodes out again in key order, in as few blocks as the pool
    // allows: a node's left child comes right after it and every subtree is
    // one stretch of memory, so that a walk touches fewer cache lines and
    // pages. Worth it after many inserts in no particular order. The keys and
    // trees stay as they are; iterators are invalidated. Needs room for a
    // second copy of the nodes while it runs; if that fails, std::bad_alloc
    // propagates and the trie is unchanged.
    void compact();

    // Removes every key and gives all node memory back: the trie is as fresh.
    // The pool's blocks go back whole, without a visit to each node.
    void clear() noexcept {
        pool.release();
        resetRoot(zeroRoot);
        resetRoot(oneRoot);
        keyCount = 0;
        checkChange();
    }

    // Stores the key; true when it was not stored before. Storing a stored
    // key changes nothing.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    bool insert(const Key&... key) {
        return insertKey(quorvel::detail::keyBits(key...));
    }

    // Takes the key out; true when it was stored. Writes nothing.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    bool erase(const Key&... key) {
        return eraseKey(quorvel::detail::keyBits(key...));
    }

    // Takes out the key at `position`, which must stand on a key of this
    // trie, and returns an iterator on the key after it: the loop that erases
    // while it iterates works as with std::set.
    const_iterator erase(const const_iterator& position) {
        if (position.at == nullptr) return end();
        const Key key = *position;
        if (key.size() != 0) return eraseAndFindNext(PackedBits(key.data(), key.size()));
        const int tree = key.tree();
        return eraseAndFindNext(IntBits(&tree, 0));
    }

    // Takes out every key that begins with the prefix, the prefix itself
    // included, and gives how many went. Frees the prefix's subtree in one
    // pass. A prefix of 0 bits takes every key of both trees.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    std::size_t erasePrefix(const Key&... key) {
        return erasePrefixOf(quorvel::detail::keyBits(key...));
    }

    // Reports "loop starting" on `out`, then takes the key out if it is stored.
    void cut(const int* values, int count, std::ostream& out = std::cout) { cutKey(IntBits(values, count), out); }
    void cut(const unsigned char* bytes, std::size_t bitCount, std::ostream& out = std::cout) {
        cutKey(PackedBits(bytes, bitCount), out);
    }
    void cut(std::string_view bytes, std::ostream& out = std::cout) { cutKey(PackedBits(bytes), out); }

    // An iterator on the key, or end() when it is not stored.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] const_iterator find(const Key&... key) const {
        return findKey(quorvel::detail::keyBits(key...));
    }

    // An iterator on the first stored key that does not come before the key
    // in key order, or end().
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] const_iterator lowerBound(const Key&... key) const {
        return lowerBoundOf(quorvel::detail::keyBits(key...));
    }

    // True exactly when the key is stored.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] bool contains(const Key&... key) const {
        return containsKey(quorvel::detail::keyBits(key...));
    }

    // The bit count of the longest stored key that is a prefix of the key,
    // the key itself included, or nullopt. In the int form an empty key
    // counts when the key's own tree stores it; the byte forms have one empty
    // key, a prefix of every key. One walk along the key; allocates nothing.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] std::optional<std::size_t> longestPrefix(const Key&... key) const {
        return longestPrefixOf(quorvel::detail::keyBits(key...));
    }

    // The stored keys that begin with the prefix, the prefix itself included,
    // in key order. A prefix of 0 bits gives every key of both trees.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] KeyRange withPrefix(const Key&... key) const {
        return rangeOf(quorvel::detail::keyBits(key...));
    }

    [[nodiscard]] const_iterator begin() const {
        const_iterator it;
        it.pending = {{&oneRoot, 0, 1}, {&zeroRoot, 0, 0}};
        it.advance();
        return it;
    }
    [[nodiscard]] const_iterator end() const { return {}; }
    [[nodiscard]] const_iterator cbegin() const { return begin(); }
    [[nodiscard]] const_iterator cend() const { return {}; }

    // How many keys are stored.
    [[nodiscard]] std::size_t size() const noexcept { return keyCount; }
    [[nodiscard]] bool empty() const noexcept { return keyCount == 0; }

    // Lists the stored keys in key order on `out`, each as a line of digits.
    void print(std::ostream& out = std::cout) const {
        zeroRoot.print(0, "", out);
        oneRoot.print(1, "", out);
    }

    // Lists the stored keys in key order on `out`, each bit as a number and
    // a blank.
    void myPrintIsBetterThanYoursQuillop(std::ostream& out = std::cout) const {
        std::vector<int> zeroPath;
        std::vector<int> onePath;
        mainPrint(&zeroRoot, &zeroPath, 0, out);
        mainPrint(&oneRoot, &onePath, 1, out);
    }

    // The nodes the trie holds, the two roots included; a fresh or emptied
    // trie holds 2. Apart from the roots, the trie's node memory is about
    // this many times sizeof(Trienode).
    [[nodiscard]] std::size_t nodeCount() const noexcept { return pool.liveSlots() + 2; }

    // Read-only views of the two trees, for inspecting their shape.
    const Trienode* getZeroRoot() const { return &zeroRoot; }
    const Trienode* getOneRoot() const { return &oneRoot; }

    // Checks the trees against every invariant stated at the top of this
    // header, and the counts against the trees; gives the first one broken,
    // or an empty string. Time in the nodes; allocates a stack of the depth.
    // Built with QUORVEL_CHECK_EVERY_CHANGE, every change runs it and aborts
    // with its report.
    [[nodiscard]] std::string checkInvariants() const;

private:
    // The invariants that one node breaks, if any.
    std::string nodeFault(const Trienode& node, int runBit) const;

    // With QUORVEL_CHECK_EVERY_CHANGE, a change that breaks an invariant
    // stops the program at once, with what broke.
    void checkChange() const;

    using IntBits = quorvel::detail::IntBits;
    using PackedBits = quorvel::detail::PackedBits;
    using PoolScope = quorvel::detail::PoolScope<Pool>;

    // Where a walk along a key stands: the key's first `pos` bits are matched
    // and end inside `node`'s run, of which `remaining` bits are unmatched.
    struct Walk {
        Trienode* node;
        std::size_t pos;
        int runBit;
        int remaining;
    };

    // A node on a key's path that stays when the key goes, and where the path
    // leaves it: the bit at `pos` picks the child the path goes on in.
    struct Anchor {
        Trienode* node;
        std::size_t pos;
        int runBit;
    };

    // The walks that only read use the roots as well.
    Trienode* rootOf(int tree) const { return const_cast<Trienode*>(tree != 0 ? &oneRoot : &zeroRoot); }
    bool isRoot(const Trienode* node) const { return node == &zeroRoot || node == &oneRoot; }

    Walk startWalk(int tree) const;

    static void enterChild(Walk& walk, Trienode* child, int side);

    // Consumes the key's bits from the walk's position on while they continue
    // the walk's run, up to the run's end.
    template <class Bits>
    static void matchRun(Walk& walk, const Bits& key);

    // Follows the key as far as the trie holds it, calling `atRunEnd(walk)`
    // at every run's end that the key reaches, the root's included. True when
    // the whole key lies on the trie; the walk then stands where it ends.
    template <class Bits, class AtRunEnd>
    bool follow(const Bits& key, Walk& walk, AtRunEnd&& atRunEnd) const;

    template <class Bits>
    bool containsKey(const Bits& key) const;

    template <class Bits>
    std::optional<std::size_t> longestPrefixOf(const Bits& key) const;

    template <class Bits>
    KeyRange rangeOf(const Bits& prefix) const;

    // Walks along the key as far as the trie holds it and gives an iterator
    // whose pending nodes are the subtrees that come after the walk's path in
    // key order: the one tree for a key of the zero tree, and every right
    // subtree that the path passes on its left. Its key holds the matched bits.
    template <class Bits>
    const_iterator seek(const Bits& key, Walk& walk, bool& onTrie) const;

    // Where the walk's node starts in the key.
    static std::size_t runStart(const Walk& walk);

    template <class Bits>
    const_iterator findKey(const Bits& key) const;

    // The keys not before `key` are those below where its walk ends, if it
    // ends on the trie or leaves a run of 1 with a 0, and the pending ones.
    template <class Bits>
    const_iterator lowerBoundOf(const Bits& key) const;

    template <class Bits>
    const_iterator eraseAndFindNext(const Bits& key);

    // The prefix's subtree goes whole, with the branch that led only to it,
    // and the node it hung from is restored as erase restores it.
    template <class Bits>
    std::size_t erasePrefixOf(const Bits& prefix);

    // Follows the key as far as the trie holds it, then builds the rest: a
    // split where the key leaves a run, and a node for each run of the key
    // after that. The nodes are reserved first, so nothing fails half-way.
    template <class Bits>
    bool insertKey(const Bits& key);

    // Exactly the nodes that the rest of the key needs: a tail where it
    // leaves a run, and a node for each run after that but one that an
    // empty root takes into its own run.
    template <class Bits>
    static std::size_t nodesToBuild(const Walk& walk, const Bits& key);

    template <class Bits>
    static std::size_t runsFrom(std::size_t pos, const Bits& key);

    // One run of the key past the end of the trie, at the end of the walk's
    // run: an unmarked leaf, which only an empty root is, grows by the run;
    // otherwise the run becomes a new child on its side. A marked leaf is
    // never lengthened, since that would move its stored key.
    template <class Bits>
    static void buildStep(Walk& walk, const Bits& key);

    // How many bits from `pos` on equal bit `pos`.
    template <class Bits>
    static std::size_t stretchAt(std::size_t pos, const Bits& key);

    // Ends the walk's node where the walk stands: the unmatched rest of its
    // run moves, with the node's mark and children, into a new tail node on
    // the node's own side. The stored keys stay as they are.
    static void splitRun(Walk& walk);

    template <class Bits>
    void cutKey(const Bits& key, std::ostream& out);

    // Takes the key out and keeps every run ending for a reason: a node left
    // without key or children goes, with the branch that led only to it, and
    // a node left with one child on its own side absorbs that child.
    template <class Bits>
    bool eraseKey(const Bits& key);

    // Follows the key as `follow` does, and sets `anchor` to the last node on
    // its path that stays when the path below it goes (see keepsBranch).
    template <class Bits>
    bool followToAnchor(const Bits& key, Walk& walk, Anchor& anchor) const;

    // Frees the anchor's subtree on `side`, which led only to what goes, and
    // gives how many keys it held.
    static std::size_t cutBranch(const Anchor& anchor, int side) noexcept;

    // True when the node stays if one of the paths through it goes: it is a
    // root, holds a key, or has another path through it.
    bool keepsBranch(const Trienode* node) const;

    // Restores the shape around an unmarked node: an unmarked root without
    // children holds an empty run, and a node whose only child is on its own
    // side absorbs it.
    void restoreShape(Trienode* node, int runBit);

    // Moves the child's run, mark and children into `node` and frees the
    // child. Every key below keeps its bits.
    static void foldChild(Trienode* node, Trienode* child);

    // Copies the root's subtrees into the current pool in preorder, left
    // before right, and gives the copies' links in `children`. If something
    // throws, the copies are left to the pool, which the caller drops.
    static void copyInKeyOrder(const Trienode& root, Trienode* (&children)[2]);

    static void resetRoot(Trienode& root) noexcept;

    // Lists `node`'s subtree in the numbers-and-blanks form; `path` holds the
    // bits of the parent's key and is back to that when the listing is done.
    void mainPrint(const Trienode* node, std::vector<int>* path, int value, std::ostream& out) const;

    // The path holds only 0 and 1, so each number is one digit.
    static void writePath(std::ostream& out, const std::vector<int>& path, std::string& line);

    // Holds every node of this trie but the roots.
    Pool pool;
    Trienode zeroRoot;
    Trienode oneRoot;
    std::size_t keyCount = 0;
};

}  // namespace quorvel

#include "detail/trie_walks.h"

// The design's name, as every caller knows it.
using Quorvel = quorvel::Quorvel;

#endif  // C++17 or later
#endif
