// Quorvel: a run-length-compressed trie of bit strings.
//
// A key is an array of int with a count of bits: element i is bit i, 0 for
// bit 0 and any other value for bit 1. The first element chooses the tree and
// is read even when the count is 0 or below, so the array always holds at
// least one element. A null array is ignored.
//
// What a node means. Every Trienode stands for one run: its run bit repeated
// `mag` times. The run bit is not stored; it follows from where the node hangs:
// 0 for zeroRoot and every left child, 1 for oneRoot and every right child. The
// key of a node is the runs on the way from its root down to it, the node's own
// run included. A node is marked (`flag`) when that key is stored. A child may
// repeat its parent's run bit: such a same-side child exists because the
// parent's run could not be lengthened.
//
// Invariants, kept by every operation:
//  - Every node other than the two roots has a run length of at least 1. A
//    root may hold an empty run; it then has children only on its own side.
//  - Every stored key ends exactly at the end of a run: a key that would end
//    inside a run splits that run first. So a key is stored exactly when the
//    walk along it ends at a run's end in a marked node.
//  - The walk along a key is deterministic, so a bit string has at most one
//    position in the trie and no key is stored twice.
//  - Each node has exactly one owner: its parent, or the trie for a root.
//    Subtrees move between nodes only by relinking, and the old link is
//    cleared or overwritten in the same step.
//  - Only marks change the stored set. Splits, folds, lengthening an unmarked
//    leaf and the unmarked dead branches that a cut may leave behind never
//    change which keys are stored.
//
// A trie is as deep as its longest key, so nothing here recurses on depth:
// listings use an explicit stack and destruction rotates the tree into a list.
// Runs move between nodes as whole counts, so splits and folds cost the same
// for any run length.
//
// Nodes are still made with new and freed with delete, but Trienode's own
// operator new and delete take them from a pool that belongs to the trie
// being changed: nodes of one trie lie close together and cost a few
// instructions to make or free. A trie keeps the pool's blocks until it is
// destroyed, so its memory follows the most nodes it ever held.
//
// The listings write to std::cout, one line per stored key in key order, each
// line ended and flushed. If an allocation fails, std::bad_alloc propagates and
// the trie stays valid with the same stored keys.

#ifndef QUORVEL_TRIE_H
#define QUORVEL_TRIE_H

#include <cstddef>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Under AddressSanitizer a freed node's slot is poisoned, so that a node used
// after it was freed is reported even though its memory stays in the pool.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_POISON_FREED_NODES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_POISON_FREED_NODES 1
#endif
#endif
#ifdef QUORVEL_POISON_FREED_NODES
#include <sanitizer/asan_interface.h>
#endif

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
            NodePool* pool = NodePool::current();
            return pool && size == sizeof(Trienode) ? pool->take() : ::operator new(size);
        }
        static void operator delete(void* node, std::size_t size) noexcept {
            NodePool* pool = NodePool::current();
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
        void print(int value, std::string prefix) const {
            std::string key = std::move(prefix);
            const std::size_t parentEnd = key.size();
            visitInKeyOrder(this, value, parentEnd, [&](const Trienode& node, int runBit, std::size_t start) {
                key.resize(start);
                node.appendRun(key, runBit);
                if (node.flag) writeLine(key);
                return key.size();
            });
        }

    private:
        friend class Quorvel;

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

        void appendRun(std::string& text, int value) const {
            if (value >= 0 && value <= 9) {
                text.append(runLength(), static_cast<char>('0' + value));
                return;
            }
            const std::string digits = std::to_string(value);
            for (std::size_t i = 0; i < runLength(); ++i) text += digits;
        }

        // Frees a subtree without recursion and without allocating: while the
        // top node has a left child, rotate that child up; once it has none,
        // free it and go on with its right subtree. Left goes before right.
        static void destroySubtree(Trienode* node) noexcept {
            while (node) {
                if (Trienode* lower = node->left) {
                    node->left = lower->right;
                    lower->right = node;
                    node = lower;
                } else {
                    Trienode* next = node->right;
                    node->right = nullptr;
                    delete node;
                    node = next;
                }
            }
        }

        // Visits `top`'s subtree in key order: a node, then its left subtree,
        // then its right one. `enter(node, runBit, start)` gets where the
        // node's run starts in the caller's key buffer and returns where it
        // ends, which is where the node's children start.
        template <class Enter>
        static void visitInKeyOrder(const Trienode* top, int topBit, std::size_t start, Enter enter) {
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

        static void writeLine(const std::string& line) {
            std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
            std::cout << std::endl;
        }

        int mag;
        bool flag;
        Trienode* left;
        Trienode* right;
    };

private:
    // Storage for one trie's nodes: slots carved from blocks that the trie
    // owns, in blocks that grow to a few thousand slots, with freed slots
    // reused first. A trie's nodes thus lie close together, and making or
    // freeing one costs a few instructions. Blocks go back to the heap when
    // the trie is destroyed, not before.
    class NodePool {
    public:
        NodePool() = default;
        NodePool(const NodePool&) = delete;
        NodePool& operator=(const NodePool&) = delete;
        ~NodePool() {
            while (blocks) {
                Block* next = blocks->next;
                ::operator delete(blocks);
                blocks = next;
            }
        }

        void* take() {
            if (unused == end && !freed) grow();
            ++live;
            if (FreeSlot* slot = freed) {
                reveal(slot);
                freed = slot->next;
                return slot;
            }
            void* slot = unused;
            unused += kSlotSize;
            return slot;
        }

        void give(void* slot) noexcept {
            --live;
            freed = new (slot) FreeSlot{freed};
            hide(slot);
        }

        std::size_t liveNodes() const { return live; }

        // The pool of the trie that is changing on this thread, if any: the
        // one that Trienode's operator new and delete use.
        static NodePool*& current() noexcept {
            static thread_local NodePool* pool = nullptr;
            return pool;
        }

    private:
        struct FreeSlot {
            FreeSlot* next;
        };
        struct alignas(Trienode) Block {
            Block* next;
        };
        static constexpr std::size_t kSlotSize = sizeof(Trienode);
        static constexpr std::size_t kMaxBlockSlots = 4096;
        static_assert(sizeof(FreeSlot) <= kSlotSize && alignof(FreeSlot) <= alignof(Trienode), "a slot holds a link");
        static_assert(sizeof(Block) % alignof(Trienode) == 0, "slots after a block header are aligned");

        static void hide(void* slot) noexcept {
#ifdef QUORVEL_POISON_FREED_NODES
            ASAN_POISON_MEMORY_REGION(slot, kSlotSize);
#else
            (void)slot;
#endif
        }

        static void reveal(void* slot) noexcept {
#ifdef QUORVEL_POISON_FREED_NODES
            ASAN_UNPOISON_MEMORY_REGION(slot, kSlotSize);
#else
            (void)slot;
#endif
        }

        void grow() {
            void* raw = ::operator new(sizeof(Block) + blockSlots * kSlotSize);
            blocks = new (raw) Block{blocks};
            unused = reinterpret_cast<unsigned char*>(blocks + 1);
            end = unused + blockSlots * kSlotSize;
            if (blockSlots < kMaxBlockSlots) blockSlots *= 2;
        }

        Block* blocks = nullptr;
        unsigned char* unused = nullptr;
        unsigned char* end = nullptr;
        FreeSlot* freed = nullptr;
        std::size_t blockSlots = 8;
        std::size_t live = 0;
    };

    // Makes `pool` the current one while it lives. Scopes nest, and no
    // caller code runs inside one, so every node freed in a scope is one
    // that the scope's trie made.
    class PoolScope {
    public:
        explicit PoolScope(NodePool& pool) : saved(NodePool::current()) { NodePool::current() = &pool; }
        PoolScope(const PoolScope&) = delete;
        PoolScope& operator=(const PoolScope&) = delete;
        ~PoolScope() { NodePool::current() = saved; }

    private:
        NodePool* saved;
    };

public:
    Quorvel() : pool(), zeroRoot(nullptr), oneRoot(nullptr) {
        PoolScope scope(pool);
        // If the second root cannot be made, the pool's destructor frees the
        // first one with its block.
        zeroRoot = new Trienode(0, false);
        oneRoot = new Trienode(0, false);
    }
    Quorvel(const Quorvel&) = delete;
    Quorvel& operator=(const Quorvel&) = delete;
    ~Quorvel() {
        PoolScope scope(pool);
        delete zeroRoot;
        delete oneRoot;
    }

    // Stores the key. Storing a stored key changes nothing.
    void insert(int* values, int count) {
        if (!values) return;
        PoolScope scope(pool);
        Walk walk = startWalk(values[0]);
        for (int i = 0; i < count;) i = insertStep(walk, values, i, count);
        if (walk.remaining != 0) splitRun(walk);
        walk.node->tFlag();
    }

    // Removes the key if it is stored; an absent key changes nothing. Every
    // call reports "loop starting" first.
    void cut(int* values, int count) {
        std::cout << "loop starting" << std::endl;
        Walk walk{};
        if (!values || !findRunEnd(values, count, walk)) return;
        PoolScope scope(pool);
        removeAt(walk);
    }

    // True exactly when the key is stored. Changes and prints nothing.
    [[nodiscard]] bool contains(const int* values, int count) const {
        Walk walk{};
        return values && findRunEnd(values, count, walk) && walk.node->getFlag();
    }

    // Lists the stored keys in key order, each as a line of digits.
    void print() const {
        if (zeroRoot) zeroRoot->print(0, "");
        if (oneRoot) oneRoot->print(1, "");
    }

    // Lists the stored keys in key order, each bit as a number and a blank.
    void myPrintIsBetterThanYoursQuillop() const {
        std::vector<int> zeroPath;
        std::vector<int> onePath;
        mainPrint(zeroRoot, &zeroPath, 0);
        mainPrint(oneRoot, &onePath, 1);
    }

    // The nodes the trie holds: every node reachable from the two roots,
    // the roots and any dead branches included. The trie's memory is about
    // this many times sizeof(Trienode).
    [[nodiscard]] std::size_t nodeCount() const { return pool.liveNodes(); }

    // Read-only views of the two trees, for inspecting their shape.
    const Trienode* getZeroRoot() const { return zeroRoot; }
    const Trienode* getOneRoot() const { return oneRoot; }

private:
    // Where a walk along a key stands: `remaining` bits of `node`'s run are
    // still unmatched; `parent` is the node it was entered from, null while
    // the walk is still in the root.
    struct Walk {
        Trienode* parent;
        Trienode* node;
        int runBit;
        int remaining;
    };

    static int bitOf(int value) { return value != 0 ? 1 : 0; }

    Walk startWalk(int firstValue) const {
        Trienode* root = bitOf(firstValue) ? oneRoot : zeroRoot;
        return Walk{nullptr, root, bitOf(firstValue), root->getMag()};
    }

    static void enterChild(Walk& walk, Trienode* child, int side) {
        walk.parent = walk.node;
        walk.node = child;
        walk.runBit = side;
        walk.remaining = child->getMag() - 1;
    }

    // Consumes the key's bits from `i` on while they continue the walk's run,
    // up to the run's end, and returns where it stopped.
    static int matchRun(Walk& walk, const int* values, int i, int count) {
        const int limit = walk.remaining < count - i ? walk.remaining : count - i;
        const int matched = stretchOf(values + i, limit, walk.runBit);
        walk.remaining -= matched;
        return i + matched;
    }

    // How many bits from `i` on equal bit `i`.
    static int sameBitsFrom(const int* values, int i, int count) {
        return 1 + stretchOf(values + i + 1, count - i - 1, bitOf(values[i]));
    }

    // How many of the `limit` elements from `first` on have bit `bit`. Eight
    // at a time, as a mask that compilers compute with vector compares, so
    // that a long stretch costs few branches; the last few one at a time.
    static int stretchOf(const int* first, int limit, int bit) {
        int length = 0;
        for (; limit - length >= 8; length += 8) {
            const unsigned differ = differingOfEight(first + length, bit);
            if (differ != 0) return length + lowestSetBit(differ);
        }
        while (length < limit && bitOf(first[length]) == bit) ++length;
        return length;
    }

    // Bit k is set where element k from `first` on does not have bit `bit`.
    static unsigned differingOfEight(const int* first, int bit) {
        unsigned differ = 0;
        for (int k = 0; k < 8; ++k) differ |= static_cast<unsigned>(bitOf(first[k]) ^ bit) << k;
        return differ;
    }

    static int lowestSetBit(unsigned mask) {
#if defined(__GNUC__)
        return __builtin_ctz(mask);
#else
        int k = 0;
        for (; (mask & 1u) == 0; mask >>= 1) ++k;
        return k;
#endif
    }

    // One step of insertion from the key's bit `i`; returns where the next
    // step starts. Inside a run, the matching bits are consumed and a bit
    // that differs splits the run there. At a run's end, an unmarked leaf
    // grows by the key's stretch of its bit; otherwise the walk goes into the
    // child on the bit's side, which is made, as long as that stretch, if it
    // is missing. A marked leaf is never lengthened, since that would move
    // its stored key.
    static int insertStep(Walk& walk, const int* values, int i, int count) {
        if (walk.remaining != 0) {
            i = matchRun(walk, values, i, count);
            if (i == count || walk.remaining == 0) return i;
            splitRun(walk);
        }
        const int bit = bitOf(values[i]);
        if (bit == walk.runBit && walk.node->isLeaf() && !walk.node->getFlag()) {
            const int stretch = sameBitsFrom(values, i, count);
            walk.node->addMag(stretch);
            return i + stretch;
        }
        if (Trienode* next = walk.node->child(bit)) {
            enterChild(walk, next, bit);
            return i + 1;
        }
        const int stretch = sameBitsFrom(values, i, count);
        enterChild(walk, walk.node->makeChild(bit, stretch), bit);
        walk.remaining = 0;
        return i + stretch;
    }

    // Ends the walk's node where the walk stands: the unmatched rest of its
    // run moves, with the node's mark and children, into a new tail node on
    // the node's own side. The stored keys stay as they are.
    static void splitRun(Walk& walk) {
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

    // Follows the key without changing anything. True when the whole key lies
    // on the trie and ends at the end of a run, where a stored key would end.
    bool findRunEnd(const int* values, int count, Walk& found) const {
        // A local walk: the compiler can keep it in registers, as no key
        // element can alias it. Most runs are short, so the walk goes a bit
        // at a time and matches a long run's rest in one step.
        Walk walk = startWalk(values[0]);
        for (int i = 0; i < count; ++i) {
            const int bit = bitOf(values[i]);
            if (walk.remaining == 0) {
                Trienode* next = walk.node->child(bit);
                if (!next) return false;
                enterChild(walk, next, bit);
            } else if (bit != walk.runBit) {
                return false;
            } else if (walk.remaining >= 8) {
                i = matchRun(walk, values, i, count) - 1;
            } else {
                --walk.remaining;
            }
        }
        found = walk;
        return walk.remaining == 0;
    }

    // Takes the key that ends at the walk's node out of the trie. A root and a
    // node that other keys still pass through only lose the mark; a leaf is
    // freed; a node whose only child continues its run absorbs that child.
    static void removeAt(const Walk& walk) {
        Trienode* node = walk.node;
        Trienode* ownSide = node->child(walk.runBit);
        Trienode* otherSide = node->child(1 - walk.runBit);
        if (!walk.parent || otherSide) {
            node->fFlag();
        } else if (!ownSide) {
            delete node;
            walk.parent->copyChild(walk.runBit, nullptr);
        } else {
            foldChild(node, ownSide);
        }
    }

    // Moves the child's run, mark and children into `node` and frees the
    // child. Every key below keeps its bits.
    static void foldChild(Trienode* node, Trienode* child) {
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

    // Lists `node`'s subtree in the numbers-and-blanks form; `path` holds the
    // bits of the parent's key and is back to that when the listing is done.
    void mainPrint(Trienode* node, std::vector<int>* path, int value) const {
        if (!node || !path) return;
        const std::size_t parentEnd = path->size();
        std::string line;
        Trienode::visitInKeyOrder(node, value, parentEnd, [&](const Trienode& at, int runBit, std::size_t start) {
            path->resize(start);
            path->insert(path->end(), at.runLength(), runBit);
            if (at.getFlag()) writePath(*path, line);
            return path->size();
        });
        path->resize(parentEnd);
    }

    // The path holds only 0 and 1, so each number is one digit.
    static void writePath(const std::vector<int>& path, std::string& line) {
        line.assign(2 * path.size(), ' ');
        for (std::size_t i = 0; i < path.size(); ++i) line[2 * i] = static_cast<char>('0' + path[i]);
        Trienode::writeLine(line);
    }

    // Holds every node of this trie, the roots included.
    NodePool pool;
    Trienode* zeroRoot;
    Trienode* oneRoot;
};

#endif
