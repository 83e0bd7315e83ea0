// Random inserts, cuts and lookups on the trie and on a std::set side by side;
// both listings are compared with the set after every step.
#include <gtest/gtest.h>

#include <climits>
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
        static const int ones[] = {1, 1, 1, -1, 2, 7, INT_MIN, INT_MAX};
        const int size = pick(1, 8);
        Key key{{}, 0};
        for (int i = 0; i < size; ++i) key.values.push_back(pick(0, 1) ? ones[pick(0, 7)] : 0);
        key.count = pick(0, 9) == 0 ? pick(-2, 0) : pick(1, size);
        return key;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

private:
    std::mt19937 random;
};

class ModelTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ModelTest, TrieAgreesWithSetAfterEveryStep) {
    KeyMaker keys(GetParam());
    Quorvel trie;
    Model model;
    for (int step = 0; step < 3000; ++step) {
        Key key = keys.next();
        const std::string entry = modelKey(key);
        const int operation = keys.pick(0, 9);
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
    }
    for (const std::string& entry : model) {
        const Key key = entry.size() == 1 ? keyOf("[" + entry + "]") : keyOf(entry.substr(1));
        EXPECT_TRUE(contains(trie, key)) << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Values(1u, 2u, 3u, 20261222u));

}  // namespace
}  // namespace quorvel_test
