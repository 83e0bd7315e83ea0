// Helpers shared by the trie's tests: keys written as text, the listings as
// text, capture of std::cout, and a compact picture of a tree's shape.
#ifndef QUORVEL_TESTS_SUPPORT_TRIE_TEXT_H
#define QUORVEL_TESTS_SUPPORT_TRIE_TEXT_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <quorvel/trie.h>

#include "key_forms.h"

namespace quorvel_test {

// "010" is the three-bit key 0, 1, 0. "[1]" is one element 1 with a count of
// 0: the empty key of the one tree, and likewise "[0]".
inline IntKey keyOf(const std::string& text) {
    if (text == "[0]" || text == "[1]") return IntKey{{text[1] - '0'}, 0};
    IntKey key{{}, static_cast<int>(text.size())};
    for (char c : text) key.values.push_back(c - '0');
    return key;
}

// A stream that drops what it is given, without allocating.
inline std::ostream& nowhere() {
    struct Discard : std::streambuf {
        int overflow(int c) override { return c; }
    };
    static Discard sink;
    static std::ostream stream(&sink);
    return stream;
}

inline void insert(Quorvel& trie, const IntKey& key) { trie.insert(key.values.data(), key.count); }
inline void cut(Quorvel& trie, const IntKey& key, std::ostream& out = nowhere()) {
    trie.cut(key.values.data(), key.count, out);
}
inline bool contains(const Quorvel& trie, const IntKey& key) { return trie.contains(key.values.data(), key.count); }

// One step of a test sequence: "+010" inserts the key 010, "-010" cuts it,
// writing "loop starting" to `out`.
inline void applyStep(Quorvel& trie, const std::string& step, std::ostream& out = nowhere()) {
    const IntKey key = keyOf(step.substr(1));
    if (step[0] == '+') {
        insert(trie, key);
    } else {
        cut(trie, key, out);
    }
}

// The bits of a key that an iterator yields, as text.
inline std::string bitsOf(const Quorvel::Key& key) {
    std::string bits;
    for (std::size_t i = 0; i < key.size(); ++i) bits += static_cast<char>('0' + key[i]);
    return bits;
}

// The keys of a range, or of the whole trie, as text in the order visited.
template <class Range>
std::vector<std::string> keysIn(const Range& range) {
    std::vector<std::string> keys;
    for (const Quorvel::Key& key : range) keys.push_back(bitsOf(key));
    return keys;
}

// Points std::cout at another buffer while it lives.
class CoutRedirect {
public:
    explicit CoutRedirect(std::streambuf* target) : saved(std::cout.rdbuf(target)) {}
    CoutRedirect(const CoutRedirect&) = delete;
    CoutRedirect& operator=(const CoutRedirect&) = delete;
    ~CoutRedirect() { std::cout.rdbuf(saved); }

private:
    std::streambuf* saved;
};

// Collects what is written to std::cout while it lives, and counts flushes.
class CoutCapture {
public:
    std::string text() const { return sink.str(); }
    int flushes() const { return sink.syncs; }

private:
    struct CountingBuffer : std::stringbuf {
        int syncs = 0;
        int sync() override {
            ++syncs;
            return std::stringbuf::sync();
        }
    };
    CountingBuffer sink;
    CoutRedirect redirect{&sink};
};

inline std::string stringListing(const Quorvel& trie) {
    std::ostringstream out;
    trie.print(out);
    return out.str();
}

inline std::string vectorListing(const Quorvel& trie) {
    std::ostringstream out;
    trie.myPrintIsBetterThanYoursQuillop(out);
    return out.str();
}

// The lines that the string form writes for these keys, in the given order.
inline std::string stringLines(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) text += key + "\n";
    return text;
}

// The lines that the vector form writes: every bit followed by a blank.
inline std::string vectorLines(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) {
        for (char bit : key) text += std::string(1, bit) + " ";
        text += "\n";
    }
    return text;
}

// A tree as text: a node is its run length, then "*" when marked, then its
// children in parentheses, "0:" before a left and "1:" before a right child.
// zeroRoot (1) -> right (1) -> left (1, marked) is "1(1:1(0:1*))".
inline std::string shapeOf(const Quorvel::Trienode* node) {
    std::string text = std::to_string(node->getMag()) + (node->getFlag() ? "*" : "");
    if (!node->getLeft() && !node->getRight()) return text;
    text += "(";
    if (node->getLeft()) text += "0:" + shapeOf(node->getLeft());
    if (node->getLeft() && node->getRight()) text += " ";
    if (node->getRight()) text += "1:" + shapeOf(node->getRight());
    return text + ")";
}

// Both trees, the zero tree first.
inline std::string shapesOf(const Quorvel& trie) {
    return shapeOf(trie.getZeroRoot()) + " | " + shapeOf(trie.getOneRoot());
}

// The trees of a fresh trie that stores these keys, written as applyStep
// reads them without the sign: what any trie storing them must look like.
inline std::string freshShapes(const std::vector<std::string>& keys) {
    Quorvel fresh;
    for (const std::string& key : keys) insert(fresh, keyOf(key));
    return shapesOf(fresh);
}

// The shortest run below `node`, or INT_MAX when it has no children. Every
// node below a root must hold at least one bit: an empty one would throw the
// walks off by one. Recursive, so for small trees only.
inline int shortestRunBelow(const Quorvel::Trienode* node) {
    int shortest = INT_MAX;
    for (const Quorvel::Trienode* child : {node->getLeft(), node->getRight()}) {
        if (!child) continue;
        shortest = std::min({shortest, child->getMag(), shortestRunBelow(child)});
    }
    return shortest;
}

// The nodes reachable from both roots, the roots included.
inline std::size_t reachableNodes(const Quorvel& trie) {
    std::size_t count = 0;
    std::vector<const Quorvel::Trienode*> pending{trie.getZeroRoot(), trie.getOneRoot()};
    while (!pending.empty()) {
        const Quorvel::Trienode* node = pending.back();
        pending.pop_back();
        ++count;
        if (node->getLeft()) pending.push_back(node->getLeft());
        if (node->getRight()) pending.push_back(node->getRight());
    }
    return count;
}

}  // namespace quorvel_test

#endif
