// Node lifetimes, seen through a count of live heap blocks: this test program
// replaces the global operator new and delete to keep that count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support.h"

namespace {
std::atomic<long> liveBlocks{0};
}

void* operator new(std::size_t size) {
    if (void* block = std::malloc(size != 0 ? size : 1)) {
        ++liveBlocks;
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    if (!block) return;
    --liveBlocks;
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace quorvel_test {
namespace {

// Blocks made (positive) or freed (negative) by one operation on the trie.
template <class Operation>
long blocksMadeBy(Operation operation) {
    const long before = liveBlocks;
    operation();
    return liveBlocks - before;
}

TEST(NodeLifetimes, EachOperationMakesOrFreesExactlyItsNodes) {
    CoutDiscard quiet;
    Quorvel trie;
    struct Step {
        char operation;
        const char* key;
        long blocks;
    };
    const Step steps[] = {
        {'+', "0111", 1},   // the root's run grows, one new run beside it
        {'+', "0111", 0},   // already stored
        {'+', "01", 1},     // splits off a tail
        {'-', "01", -1},    // folds the tail back
        {'-', "00", 0},     // absent
        {'+', "0110", 2},   // a split: tail and new run
        {'-', "0110", -1},  // a leaf goes
    };
    for (const Step& step : steps) {
        Key key = keyOf(step.key);
        const long made =
            step.operation == '+' ? blocksMadeBy([&] { insert(trie, key); }) : blocksMadeBy([&] { cut(trie, key); });
        EXPECT_EQ(made, step.blocks) << step.operation << step.key;
    }
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), "1(1:2(1:1*))");
}

TEST(TrieLifetime, DeletingTheTrieFreesEveryNodeItEverMade) {
    const long before = liveBlocks;
    {
        CoutDiscard quiet;
        Quorvel* trie = new Quorvel();
        for (const char* text : {"010", "10110", "011011", "111", "11", "[1]", "0100", "1"}) insert(*trie, keyOf(text));
        for (const char* text : {"010", "11", "0100", "1", "[0]"}) cut(*trie, keyOf(text));
        delete trie;  // with dead branches, same-side children and split runs in it
    }
    EXPECT_EQ(liveBlocks - before, 0);
}

}  // namespace
}  // namespace quorvel_test
