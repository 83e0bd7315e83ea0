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
// The listings write to std::cout, one line per stored key in key order, each
// line ended and flushed. If an allocation fails, std::bad_alloc propagates and
// the trie stays valid with the same stored keys.

#ifndef QUORVEL_TRIE_H
#define QUORVEL_TRIE_H

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
        Trienode* makeChild(int side) { return side == 0 ? setLeft(1, false) : setRight(1, false); }
        bool isLeaf() const { return !left && !right; }
        std::size_t runLength() const { return mag > 0 ? static_cast<std::size_t>(mag) : 0; }

        void appendRun(std::string& text, int value) const {
            const std::string digits = std::to_string(value);
            if (digits.size() == 1) {
                text.append(runLength(), digits[0]);
            } else {
                for (std::size_t i = 0; i < runLength(); ++i) text += digits;
            }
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

    Quorvel() : zeroRoot(nullptr), oneRoot(nullptr) {
        // Held apart until both exist, so that a failed second allocation
        // does not leak the first root.
        std::unique_ptr<Trienode> zero(new Trienode(0, false));
        oneRoot = new Trienode(0, false);
        zeroRoot = zero.release();
    }
    Quorvel(const Quorvel&) = delete;
    Quorvel& operator=(const Quorvel&) = delete;
    ~Quorvel() {
        delete zeroRoot;
        delete oneRoot;
    }

    // Stores the key. Storing a stored key changes nothing.
    void insert(int* values, int count) {
        if (!values) return;
        Walk walk = startWalk(values[0]);
        for (int i = 0; i < count; ++i) insertBit(walk, bitOf(values[i]));
        if (walk.remaining != 0) splitRun(walk);
        walk.node->tFlag();
    }

    // Removes the key if it is stored; an absent key changes nothing. Every
    // call reports "loop starting" first.
    void cut(int* values, int count) {
        std::cout << "loop starting" << std::endl;
        Walk walk{};
        if (!values || !findRunEnd(values, count, walk)) return;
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

    // One bit of insertion. Inside a run, a matching bit is consumed and any
    // other splits the run there. At a run's end, an unmarked leaf grows its
    // run; otherwise the walk goes into the child on the bit's side, which is
    // created if missing. A marked leaf is never lengthened, since that would
    // move its stored key.
    static void insertBit(Walk& walk, int bit) {
        if (walk.remaining != 0) {
            if (bit == walk.runBit) {
                --walk.remaining;
                return;
            }
            splitRun(walk);
        } else if (bit == walk.runBit && walk.node->isLeaf() && !walk.node->getFlag()) {
            walk.node->addMag();
            return;
        }
        Trienode* next = walk.node->child(bit);
        enterChild(walk, next ? next : walk.node->makeChild(bit), bit);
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
    bool findRunEnd(const int* values, int count, Walk& walk) const {
        walk = startWalk(values[0]);
        for (int i = 0; i < count; ++i) {
            const int bit = bitOf(values[i]);
            if (walk.remaining != 0) {
                if (bit != walk.runBit) return false;
                --walk.remaining;
                continue;
            }
            Trienode* next = walk.node->child(bit);
            if (!next) return false;
            enterChild(walk, next, bit);
        }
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

    static void writePath(const std::vector<int>& path, std::string& line) {
        line.clear();
        for (int bit : path) {
            line += std::to_string(bit);
            line += ' ';
        }
        Trienode::writeLine(line);
    }

    Trienode* zeroRoot;
    Trienode* oneRoot;
};

#endif
