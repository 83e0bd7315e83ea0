// Random inserts, cuts and lookups on the trie and on a std::set side by side;
// both listings are compared with the set after every step.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace quorvel_test {
namespace {

// A set entry is the key's tree ('0' or '1') followed by its bits, so that the
// empty keys of the two trees stay apart and the set's order is listing order.
using Model = std::set<std::string>;

std::string modelKey(const Key& key) {
    std::string entry(1, key.values[0] != 0 ? '1' : '0');
    for (int i = 0; i < key.count; ++i) entry += key.values[i] != 0 ? '1' : '0';
    return entry;
}

std::vector<std::string> modelLines(const Model& model) {
    std::vector<std::string> lines;
    for (const std::string& entry : model) lines.push_back(entry.substr(1));
    return lines;
}

// Short keys, so that the same keys and prefixes come back often. Bit 1 is
// written as many different values; counts of 0 and below occur too.
class KeyMaker {
public:
    explicit KeyMaker(unsigned seed) : random(seed) {}

    Key next() {
        const int size = pick(1, 8);
        Key key{{}, 0};
        for (int i = 0; i < size; ++i) key.values.push_back(element(pick(0, 1)));
        key.count = pick(0, 9) == 0 ? pick(-2, 0) : pick(1, size);
        return key;
    }

    // The key of a set entry, written with other elements than last time.
    Key of(const std::string& entry) {
        if (entry.size() == 1) return Key{{element(entry[0] - '0')}, pick(-2, 0)};
        Key key{{}, static_cast<int>(entry.size()) - 1};
        for (std::size_t i = 1; i < entry.size(); ++i) key.values.push_back(element(entry[i] - '0'));
        return key;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

private:
    int element(int bit) {
        static const int ones[] = {1, 1, 1, -1, 2, 7, INT_MIN, INT_MAX};
        return bit != 0 ? ones[pick(0, 7)] : 0;
    }

    std::mt19937 random;
};

class ModelTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ModelTest, TrieAgreesWithSetAfterEveryStep) {
    KeyMaker keys(GetParam());
    Quorvel trie;
    Model model;
    for (int step = 0; step < 3000; ++step) {
        const int operation = keys.pick(0, 9);
        // Half of the cuts and lookups aim at a stored key.
        const bool aimAtStored = operation >= 5 && !model.empty() && keys.pick(0, 1) == 1;
        Key key = aimAtStored ? keys.of(*std::next(model.begin(), keys.pick(0, static_cast<int>(model.size()) - 1)))
                              : keys.next();
        const std::string entry = modelKey(key);
        SCOPED_TRACE("step " + std::to_string(step) + ", op " + std::to_string(operation) + ", key " + entry);
        if (operation < 5) {
            insert(trie, key);
            model.insert(entry);
        } else if (operation < 8) {
            CoutCapture capture;
            cut(trie, key);
            ASSERT_EQ(capture.text(), "loop starting\n");
            model.erase(entry);
        } else {
            ASSERT_EQ(contains(trie, key), model.count(entry) == 1);
        }
        const std::vector<std::string> lines = modelLines(model);
        ASSERT_EQ(stringListing(trie), stringLines(lines));
        ASSERT_EQ(vectorListing(trie), vectorLines(lines));
        ASSERT_GE(shortestRunBelow(trie.getZeroRoot()), 1);
        ASSERT_GE(shortestRunBelow(trie.getOneRoot()), 1);
        ASSERT_EQ(trie.nodeCount(), reachableNodes(trie));
    }
    for (const std::string& entry : model) EXPECT_TRUE(contains(trie, keys.of(entry))) << entry;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Values(1u, 2u, 3u, 20261222u));

}  // namespace
}  // namespace quorvel_test
