// Node lifetimes: the nodes each operation makes or frees, seen through the
// trie's node count, and the heap blocks that a trie's life leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <quorvel/ip.h>

#include "support/heap_counter.h"
#include "support/trie_text.h"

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

class HeapBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!heapCountWorks()) GTEST_SKIP() << "heap blocks cannot be counted: operator new is not the program's own";
    }
};

// Nodes made (positive) or freed (negative) by one step.
long nodesMadeBy(Quorvel& trie, const std::string& step) {
    const auto before = static_cast<long>(trie.nodeCount());
    applyStep(trie, step);
    return static_cast<long>(trie.nodeCount()) - before;
}

TEST(NodeLifetimes, EachOperationMakesOrFreesExactlyItsNodes) {
    Quorvel trie;
    EXPECT_EQ(trie.nodeCount(), 2u);  // the two roots
    struct Step {
        const char* step;
        long nodes;
    };
    const Step steps[] = {
        {"+0111", 1},   // the root's run grows, one new run beside it
        {"+0111", 0},   // already stored
        {"+01", 1},     // splits off a tail
        {"-01", -1},    // folds the tail back
        {"-00", 0},     // absent
        {"+0110", 2},   // a split: tail and new run
        {"-0110", -2},  // a leaf goes, and its parent absorbs the sibling
        {"-0111", -1},  // the branch goes; the root keeps an empty run
        {"+0111", 1},   // the root's run grows again
    };
    for (const Step& step : steps) {
        EXPECT_EQ(nodesMadeBy(trie, step.step), step.nodes) << step.step;
        // A node that is held but cannot be reached was lost by a relink.
        EXPECT_EQ(trie.nodeCount(), reachableNodes(trie)) << step.step;
    }
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), "1(1:3*)");
}

// Each trie draws its nodes from its own pool, whichever thread changes it: a
// trie made on one thread is changed and destroyed on another while a third
// thread works on a trie of its own.
TEST(NodeLifetimes, TriesChangedOnSeveralThreadsKeepTheirNodesApart) {
    auto keyFor = [](int n) {
        std::string key = n % 2 ? "1" : "0";
        for (int bits = n; bits > 0; bits /= 3)
            key += std::string(static_cast<std::size_t>(bits % 3 + 1), bits % 2 ? '1' : '0');
        return keyOf(key);
    };
    auto fill = [&](Quorvel& trie) {
        for (int n = 0; n < 2000; ++n) insert(trie, keyFor(n));
    };
    auto moved = std::make_unique<Quorvel>();
    std::thread maker([&] { fill(*moved); });
    maker.join();
    bool ownTrieRight = true;
    std::thread other([&] {
        Quorvel own;
        fill(own);
        for (int n = 0; n < 2000; ++n) ownTrieRight = ownTrieRight && contains(own, keyFor(n));
        ownTrieRight = ownTrieRight && own.nodeCount() == reachableNodes(own);
    });
    for (int n = 2000; n < 4000; ++n) insert(*moved, keyFor(n));
    other.join();
    EXPECT_TRUE(ownTrieRight);
    for (int n = 0; n < 4000; ++n) EXPECT_TRUE(contains(*moved, keyFor(n))) << n;
    EXPECT_EQ(moved->nodeCount(), reachableNodes(*moved));
    moved.reset();
}

TEST_F(HeapBlocks, FreedNodesAreReusedSoRepeatedCyclesTakeNoMoreMemory) {
    Quorvel trie;
    const char* const cycle[] = {"+0110", "+01", "+0111000", "-0111000", "-01", "-0110"};
    for (const char* step : cycle) applyStep(trie, step);
    const long blocksAfterOneCycle = liveHeapBlocks();
    for (int i = 0; i < 1000; ++i) {
        for (const char* step : cycle) applyStep(trie, step);
    }
    EXPECT_EQ(liveHeapBlocks(), blocksAfterOneCycle);
    EXPECT_EQ(trie.nodeCount(), reachableNodes(trie));
}

// Rounds of fresh random keys, each inserted and then cut: the empty trie
// is back to its two roots after every round, and once the first round has
// grown the pool, the later ones find all the room they need in it.
TEST(NodeLifetimes, KeyChurnGivesEveryNodeBack) {
    Quorvel trie;
    std::mt19937_64 random(20261222);
    std::vector<std::array<unsigned char, 8>> keys(100000);
    long blocksAfterFirstRound = 0;
    for (int round = 0; round < 8; ++round) {
        for (auto& key : keys) {
            const std::uint64_t bits = random();
            for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(bits >> (8 * i));
            trie.insert(key.data(), 64);
        }
        ASSERT_EQ(trie.size(), keys.size());
        for (const auto& key : keys) trie.cut(key.data(), 64, nowhere());
        ASSERT_TRUE(trie.empty()) << "round " << round;
        ASSERT_EQ(trie.nodeCount(), 2u) << "round " << round;
        if (round == 0) blocksAfterFirstRound = liveHeapBlocks();
        if (heapCountWorks()) {
            EXPECT_EQ(liveHeapBlocks(), blocksAfterFirstRound) << "round " << round;
        }
    }
}

// Fills the trie's room while the heap refuses every block, then makes
// inserts that need a node while there is no room for one. Each throws; the
// trie keeps its keys and its shape, and works on once memory is back.
TEST_F(HeapBlocks, AFailedAllocationLeavesTheTrieAsItWas) {
    Quorvel trie;
    std::vector<std::string> stored{"0111111", std::string(61, '0')};
    for (const std::string& key : stored) insert(trie, keyOf(key));
    auto insertWithoutMemory = [&](const std::string& text) {
        IntKey key = keyOf(text);
        try {
            FailingAllocations noMemory;
            trie.insert(key.values.data(), key.count);
        } catch (const std::bad_alloc&) {
            return false;
        }
        stored.push_back(text);
        return true;
    };
    // Keys of many runs, until one finds too little room...
    bool full = false;
    int keysStored = 0;
    for (int n = 0; n < 100000 && !full; ++n) {
        std::string key = "1";
        for (int bits = n; bits > 0; bits /= 2) key += bits % 2 ? "10" : "01";
        full = !insertWithoutMemory(key);
        keysStored += full ? 0 : 1;
    }
    ASSERT_TRUE(full) << "the trie never ran out of room";
    ASSERT_GT(keysStored, 0) << "no insert got room from the trie's own blocks";
    // ...then keys of one node each, which a shorter run of zeros splits off.
    bool roomLeft = true;
    for (std::size_t zeros = 60; zeros >= 2 && roomLeft; --zeros)
        roomLeft = insertWithoutMemory(std::string(zeros, '0'));
    ASSERT_FALSE(roomLeft) << "the room left was not used up";
    std::sort(stored.begin(), stored.end());
    // A tail for a key ending inside a run; a tail and two runs; one new run.
    for (const char* needsNodes : {"0111", "01101", "01111110"}) {
        EXPECT_FALSE(insertWithoutMemory(needsNodes)) << needsNodes;
        EXPECT_EQ(stringListing(trie), stringLines(stored)) << needsNodes;
        EXPECT_EQ(trie.nodeCount(), reachableNodes(trie)) << needsNodes;
        EXPECT_EQ(shapesOf(trie), freshShapes(stored)) << needsNodes;
        EXPECT_EQ(trie.size(), stored.size()) << needsNodes;
    }
    insert(trie, keyOf("0111"));
    EXPECT_TRUE(contains(trie, keyOf("0111")));
    EXPECT_TRUE(contains(trie, keyOf("0111111")));
}

TEST_F(HeapBlocks, CompactWithoutMemoryLeavesTheTrieAsItWas) {
    Quorvel trie;
    for (const char* key : {"+010", "+011011", "+10110", "+0111", "+1"}) applyStep(trie, key);
    const std::string shapes = shapesOf(trie);
    const long blocks = liveHeapBlocks();
    {
        FailingAllocations noMemory;
        EXPECT_THROW(trie.compact(), std::bad_alloc);
    }
    EXPECT_EQ(shapesOf(trie), shapes);
    EXPECT_EQ(liveHeapBlocks(), blocks);
    trie.compact();
    EXPECT_EQ(shapesOf(trie), shapes);
    EXPECT_EQ(trie.nodeCount(), reachableNodes(trie));
}

// Memory that refuses while a table is built or read gives std::bad_alloc
// and takes nothing.
TEST_F(HeapBlocks, AnIpTableWithoutMemoryThrowsAndTakesNothing) {
    const std::string path = ::testing::TempDir() + "/allocation_test.ipmap";
    const long blocks = liveHeapBlocks();
    {
        quorvel::IpMap::Builder builder;
        builder.add("192.0.2.0/24", "doc").add("2001:db8::/32", "doc6");
        const quorvel::IpMap map = builder.finish();
        std::ofstream(path, std::ios::binary) << map.bytes();
        quorvel::IpMap::Builder another;
        another.add("10.0.0.0/8", "ten");
        FailingAllocations noMemory;
        EXPECT_THROW(another.finish(), std::bad_alloc);
        EXPECT_THROW(quorvel::IpMap::open(path), std::bad_alloc);
        EXPECT_THROW(quorvel::IpMap::fromBytes(map.bytes().data(), map.bytes().size()), std::bad_alloc);
    }
    EXPECT_EQ(liveHeapBlocks(), blocks);
    EXPECT_EQ(quorvel::IpMap::open(path).lookup("192.0.2.1")->value, "doc");
    std::remove(path.c_str());
}

// Enough random keys for the pool's largest blocks, which on Linux are
// aligned for huge pages and freed as such; compact() then copies them all
// into one block of that kind. The keys stay, and every block goes back.
TEST_F(HeapBlocks, ALargeTrieCompactedAndDestroyedGivesBackEveryBlock) {
    std::mt19937_64 random(7);
    std::vector<std::array<unsigned char, 8>> keys(20000);
    for (auto& key : keys) {
        const std::uint64_t bits = random();
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    std::sort(keys.begin(), keys.end());
    const long before = liveHeapBlocks();
    {
        Quorvel trie;
        for (const auto& key : keys) trie.insert(key.data(), 64);
        ASSERT_GT(trie.nodeCount(), 200000u) << "too few nodes to fill a 2 MiB block";
        trie.compact();
        std::size_t i = 0;
        for (const Quorvel::KeyView& key : trie) {
            ASSERT_LT(i, keys.size());
            EXPECT_EQ(std::memcmp(key.data(), keys[i].data(), 8), 0) << "key " << i;
            ++i;
        }
        EXPECT_EQ(i, keys.size());
        EXPECT_EQ(trie.nodeCount(), reachableNodes(trie));
    }
    EXPECT_EQ(liveHeapBlocks() - before, 0);
}

TEST_F(HeapBlocks, DeletingTheTrieFreesEveryNodeItEverMade) {
    const long before = liveHeapBlocks();
    {
        Quorvel* trie = new Quorvel();
        for (const char* step : {"+010", "+10110", "+011011", "+111", "+11", "+[1]", "+0100", "+1", "-010", "-11",
                                 "-0100", "-1", "-[0]"}) {
            applyStep(*trie, step);
        }
        delete trie;  // with same-side children, folded and split runs in it
    }
    EXPECT_EQ(liveHeapBlocks() - before, 0);
}

}  // namespace
}  // namespace quorvel_test
