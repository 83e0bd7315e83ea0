// Node lifetimes, seen through the count of live heap blocks.
#include <gtest/gtest.h>

#include "heap_count.h"
#include "support.h"

namespace quorvel_test {
namespace {

// False when the count does not move, as under valgrind, which puts its own
// operator new in place of the program's. The probe is a call, not a
// new-expression, so that it cannot be elided.
bool heapCountWorks() {
    const long before = liveHeapBlocks();
    void* probe = ::operator new(1);
    const bool counted = liveHeapBlocks() == before + 1;
    ::operator delete(probe);
    return counted;
}

class NodeLifetimes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!heapCountWorks()) GTEST_SKIP() << "heap blocks cannot be counted: operator new is not the program's own";
    }
};

// Blocks made (positive) or freed (negative) by one operation on the trie.
template <class Operation>
long blocksMadeBy(Operation operation) {
    const long before = liveHeapBlocks();
    operation();
    return liveHeapBlocks() - before;
}

TEST_F(NodeLifetimes, EachOperationMakesOrFreesExactlyItsNodes) {
    CoutDiscard quiet;
    Quorvel trie;
    struct Step {
        const char* step;
        long blocks;
    };
    const Step steps[] = {
        {"+0111", 1},   // the root's run grows, one new run beside it
        {"+0111", 0},   // already stored
        {"+01", 1},     // splits off a tail
        {"-01", -1},    // folds the tail back
        {"-00", 0},     // absent
        {"+0110", 2},   // a split: tail and new run
        {"-0110", -1},  // a leaf goes
    };
    for (const Step& step : steps) {
        const std::string text = step.step;
        EXPECT_EQ(blocksMadeBy([&] { applyStep(trie, text); }), step.blocks) << text;
    }
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), "1(1:2(1:1*))");
}

TEST_F(NodeLifetimes, DeletingTheTrieFreesEveryNodeItEverMade) {
    const long before = liveHeapBlocks();
    {
        CoutDiscard quiet;
        Quorvel* trie = new Quorvel();
        for (const char* step : {"+010", "+10110", "+011011", "+111", "+11", "+[1]", "+0100", "+1", "-010", "-11",
                                 "-0100", "-1", "-[0]"}) {
            applyStep(*trie, step);
        }
        delete trie;  // with dead branches, same-side children and split runs in it
    }
    EXPECT_EQ(liveHeapBlocks() - before, 0);
}

}  // namespace
}  // namespace quorvel_test
