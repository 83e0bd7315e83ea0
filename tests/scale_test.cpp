// Very deep tries and very long runs: nothing may recurse on depth, and no
// cost may grow with the square of a key or with the length of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"

namespace quorvel_test {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 0101...: every bit starts a new run, so the trie is as deep as the key.
Key alternatingKey(int bits) {
    Key key{std::vector<int>(bits), bits};
    for (int i = 0; i < bits; ++i) key.values[i] = i % 2;
    return key;
}

std::string textOf(const Key& key) {
    std::string text;
    for (int bit : key.values) text += static_cast<char>('0' + bit);
    return text;
}

TEST(DeepTrie, KeyOfTenMillionRunsIsStoredListedCutAndDestroyed) {
    const Key key = alternatingKey(10'000'000);
    Key prefix = key;
    prefix.count -= 1;
    const std::string text = textOf(key);
    {
        Quorvel trie;
        insert(trie, key);
        EXPECT_TRUE(contains(trie, key));
        EXPECT_FALSE(contains(trie, prefix));
        EXPECT_TRUE(stringListing(trie) == text + "\n");
        EXPECT_TRUE(vectorListing(trie) == vectorLines({text}));
        CoutCapture quiet;
        cut(trie, key);
        EXPECT_FALSE(contains(trie, key));
        EXPECT_EQ(stringListing(trie), "");
        insert(trie, prefix);  // the cut left the path; the prefix ends on it
        EXPECT_TRUE(contains(trie, prefix));
    }  // destroys ten million nodes
}

TEST(DeepTrie, StringListingCostGrowsWithWhatItPrints) {
    // Copying the key so far into every level would move 8 * 10^10 bytes here.
    const Key key = alternatingKey(400'000);
    Quorvel trie;
    insert(trie, key);
    const auto start = std::chrono::steady_clock::now();
    const std::string listing = stringListing(trie);
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(listing.size(), 400'001u);
}

// Key 0 followed by `run` ones: zeroRoot (1) -> right (run, marked).
Key longRunKey(int run) {
    Key key{std::vector<int>(run + 1, 1), run + 1};
    key.values[0] = 0;
    return key;
}

// Splits the long run after its second bit by storing 011, then folds it
// back by cutting 011, `cycles` times.
void splitAndFold(Quorvel& trie, int cycles) {
    Key split = keyOf("011");
    CoutCapture quiet;
    for (int i = 0; i < cycles; ++i) {
        insert(trie, split);
        cut(trie, split);
    }
}

TEST(LongRun, SplitAndFoldCostTheSameForAnyRunLength) {
    Quorvel trie;
    insert(trie, longRunKey(10'000'000));
    insert(trie, keyOf("011"));
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), "1(1:2*(1:9999998*))");
    CoutCapture quiet;
    cut(trie, keyOf("011"));
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), "1(1:10000000*)");

    // Moving the run bit by bit would take 2 * 10^11 steps here.
    const auto start = std::chrono::steady_clock::now();
    splitAndFold(trie, 10'000);
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), "1(1:10000000*)");
    EXPECT_TRUE(contains(trie, longRunKey(10'000'000)));
}

}  // namespace
}  // namespace quorvel_test
