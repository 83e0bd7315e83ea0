// Very deep tries and very long runs: nothing may recurse on depth, and no
// cost may grow with the square of a key or with the length of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/trie_text.h"

namespace quorvel_test {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 0101...: every bit starts a new run, so the trie is as deep as the key.
IntKey alternatingKey(int bits) {
    IntKey key{std::vector<int>(bits), bits};
    for (int i = 0; i < bits; ++i) key.values[i] = i % 2;
    return key;
}

std::string textOf(const IntKey& key) {
    std::string text;
    for (int bit : key.values) text += static_cast<char>('0' + bit);
    return text;
}

TEST(DeepTrie, KeyOfTenMillionRunsIsStoredListedCutAndDestroyed) {
    const IntKey key = alternatingKey(10'000'000);
    IntKey prefix = key;
    prefix.count -= 1;
    const std::string text = textOf(key);
    {
        Quorvel trie;
        insert(trie, key);
        EXPECT_TRUE(contains(trie, key));
        EXPECT_FALSE(contains(trie, prefix));
        EXPECT_TRUE(stringListing(trie) == text + "\n");
        EXPECT_TRUE(vectorListing(trie) == vectorLines({text}));
        cut(trie, key);
        EXPECT_FALSE(contains(trie, key));
        EXPECT_EQ(stringListing(trie), "");
        insert(trie, prefix);  // the cut left the path; the prefix ends on it
        EXPECT_TRUE(contains(trie, prefix));
    }  // destroys ten million nodes
}

TEST(DeepTrie, StringListingCostGrowsWithWhatItPrints) {
    // Copying the key so far into every level would move 8 * 10^10 bytes here.
    const IntKey key = alternatingKey(400'000);
    Quorvel trie;
    insert(trie, key);
    const auto start = std::chrono::steady_clock::now();
    const std::string listing = stringListing(trie);
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(listing.size(), 400'001u);
}

// Key 0 followed by `run` ones: zeroRoot (1) -> right (run, marked).
IntKey longRunKey(int run) {
    IntKey key{std::vector<int>(run + 1, 1), run + 1};
    key.values[0] = 0;
    return key;
}

// Splits the long run after its second bit by storing 011, then folds it
// back by cutting 011, `cycles` times.
void splitAndFold(Quorvel& trie, int cycles) {
    IntKey split = keyOf("011");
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
    cut(trie, keyOf("011"));
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), "1(1:10000000*)");

    // Moving the run bit by bit would take 2 * 10^11 steps here.
    const auto start = std::chrono::steady_clock::now();
    splitAndFold(trie, 10'000);
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), "1(1:10000000*)");
    EXPECT_TRUE(contains(trie, longRunKey(10'000'000)));
}

// The loop that erases while it iterates, as with std::set, over a large set:
// a checked build would check the whole trie at every erase.
TEST(Iteration, EraseWhileIteratingVisitsEveryKey) {
    Quorvel trie;
    std::set<std::string> expected;
    for (unsigned n = 0; n < 20000; ++n) {
        const std::string word = std::to_string(n * 2654435761u % 1000003u);
        trie.insert(word);
        expected.insert(word);
    }
    std::vector<std::string> visited;
    std::size_t kept = 0;
    for (auto it = trie.begin(); it != trie.end();) {
        visited.push_back(it->bytes());
        if (visited.size() % 3 == 0) {
            ++it;
            ++kept;
        } else {
            it = trie.erase(it);
        }
    }
    EXPECT_EQ(visited, std::vector<std::string>(expected.begin(), expected.end()));
    EXPECT_EQ(trie.size(), kept);
    EXPECT_EQ(trie.checkInvariants(), "");
    EXPECT_EQ(trie.erase(trie.end()), trie.end());
    EXPECT_EQ(trie.size(), kept);
}

}  // namespace
}  // namespace quorvel_test
