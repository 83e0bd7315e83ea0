// Sequences of inserts and cuts, each with the keys it leaves stored and,
// where the shape matters, the trees it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/trie_fixture.h"
#include "support/trie_text.h"

namespace quorvel_test {
namespace {

struct Case {
    const char* name;
    // Steps as applyStep() reads them.
    std::vector<std::string> steps;
    // The stored keys in listing order.
    std::vector<std::string> stored;
    // Expected shapes as shapeOf() writes them; null where not checked.
    const char* zeroShape = nullptr;
    const char* oneShape = nullptr;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The bits that a listing shows for a key.
std::string listedBits(const std::string& key) { return key == "[0]" || key == "[1]" ? "" : key; }

// Every key that the case names, and every prefix of a stored key: the
// candidates that contains() must answer exactly.
std::set<std::string> keysToProbe(const Case& c) {
    std::set<std::string> probes;
    for (const std::string& step : c.steps) probes.insert(step.substr(1));
    for (const std::string& key : c.stored) {
        const std::string bits = listedBits(key);
        probes.insert(bits.empty() ? key : "[" + bits.substr(0, 1) + "]");
        for (std::size_t length = 1; length <= bits.size(); ++length) probes.insert(bits.substr(0, length));
    }
    return probes;
}

using StoredKeys = TrieAfterSteps<Case>;

TEST_P(StoredKeys, BothListingsShowExactlyTheStoredKeysInOrder) {
    std::vector<std::string> lines;
    for (const std::string& key : GetParam().stored) lines.push_back(listedBits(key));
    EXPECT_EQ(stringListing(trie), stringLines(lines));
    EXPECT_EQ(vectorListing(trie), vectorLines(lines));
}

TEST_P(StoredKeys, ContainsAnswersForEveryNamedKeyAndPrefix) {
    const std::vector<std::string>& stored = GetParam().stored;
    for (const std::string& probe : keysToProbe(GetParam())) {
        const bool expected = std::find(stored.begin(), stored.end(), probe) != stored.end();
        EXPECT_EQ(contains(trie, keyOf(probe)), expected) << "key " << probe;
    }
}

TEST_P(StoredKeys, TreesHaveTheExpectedShape) {
    if (GetParam().zeroShape) {
        EXPECT_EQ(shapeOf(trie.getZeroRoot()), GetParam().zeroShape);
    }
    if (GetParam().oneShape) {
        EXPECT_EQ(shapeOf(trie.getOneRoot()), GetParam().oneShape);
    }
}

TEST_P(StoredKeys, IterationAndSizeFollowTheStoredKeys) {
    std::vector<std::string> bits;
    for (const std::string& key : GetParam().stored) bits.push_back(listedBits(key));
    EXPECT_EQ(keysIn(trie), bits);
    EXPECT_EQ(trie.size(), bits.size());
}

// Whatever inserts and cuts led here, the trees are those of a fresh trie.
TEST_P(StoredKeys, TreesAreThoseOfAFreshTrieWithTheSameKeys) {
    EXPECT_EQ(shapesOf(trie), freshShapes(GetParam().stored));
}

const Case cases[] = {
    {"Fresh", {}, {}, "0", "0"},
    {"OneKey", {"+010"}, {"010"}, "1(1:1(0:1*))", "0"},
    {"TwoTrees", {"+010", "+10110"}, {"010", "10110"}, "1(1:1(0:1*))", "1(0:1(1:2(0:1*)))"},
    {"SameSideChildBesideOtherChild", {"+010", "+011011"}, {"010", "011011"}, "1(1:1(0:1* 1:1(0:1(1:2*))))"},
    {"SameKeyTwice", {"+010", "+010"}, {"010"}, "1(1:1(0:1*))"},
    {"ListingOrderIsKeyOrder",
     {"+10110", "+011011", "+010"},
     {"010", "011011", "10110"},
     "1(1:1(0:1* 1:1(0:1(1:2*))))"},
    // A marked leaf gets a same-side child instead of a longer run.
    {"LongerKeyKeepsMarkedShorterOne", {"+11", "+111"}, {"11", "111"}, nullptr, "2*(1:1*)"},
    {"LongerKeyOnRightOfMarkedRoot", {"+1", "+1111"}, {"1", "1111"}, nullptr, "1*(1:3*)"},
    {"LongerKeyOnLeftOfMarkedRoot", {"+1", "+1000"}, {"1", "1000"}, nullptr, "1*(0:3*)"},
    // A key that ends inside a run splits it and is stored as itself.
    {"ShorterKeyEndingInsideRun", {"+111", "+11"}, {"11", "111"}, nullptr, "2*(1:1*)"},
    {"ShortKeyEndingInsideRoot", {"+110", "+1"}, {"1", "110"}, nullptr, "1*(1:1(0:1*))"},
    {"EmptyKeyAfterLongerKey", {"+111", "+[1]"}, {"[1]", "111"}, nullptr, "0*(1:3*)"},
    {"EmptyKeyOnFreshTrie", {"+[1]"}, {"[1]"}, "0", "0*"},
    {"LongerKeyAfterEmptyKey", {"+[1]", "+111"}, {"[1]", "111"}, nullptr, "0*(1:3*)"},
    {"EmptyKeyOfEachTree", {"+[1]", "+[0]"}, {"[0]", "[1]"}, "0*", "0*"},
    {"RootRunAndBothChildren", {"+1", "+10", "+11"}, {"1", "10", "11"}, nullptr, "1*(0:1* 1:1*)"},
    {"SplitOfInnerRun", {"+0110", "+0100"}, {"0100", "0110"}, "1(1:1(0:2* 1:1(0:1*)))"},
    {"SplitOfRoot", {"+111", "+10"}, {"10", "111"}, nullptr, "1(0:1* 1:2*)"},
    // Cuts.
    {"CutLeafKeepsSibling",
     {"+010", "+10110", "+011011", "-010"},
     {"011011", "10110"},
     "1(1:2(0:1(1:2*)))",
     "1(0:1(1:2(0:1*)))"},
    // A cut takes the branch that led only to its key, and a node left with
    // one child on its own side absorbs it: the trees are as if freshly built.
    {"CutLeafTakesItsBranch", {"+010", "+10110", "-010"}, {"10110"}, "0"},
    {"CutLeafFoldsSiblingIntoParent", {"+0110", "+0111", "-0110"}, {"0111"}, "1(1:3*)"},
    {"CutLeafFoldsSiblingIntoRoot", {"+10", "+111", "-10"}, {"111"}, nullptr, "3*"},
    {"CutTakesBranchUpToMarkedNode", {"+01", "+010101", "-010101"}, {"01"}, "1(1:1*)"},
    {"CutTakesBranchUpToFork", {"+0100", "+011010", "-011010"}, {"0100"}, "1(1:1(0:2*))"},
    {"InsertAfterCutBranch", {"+010", "-010", "+0111"}, {"0111"}, "1(1:3*)"},
    {"CutOnFreshTrie", {"-1"}, {}, "0", "0"},
    {"CutKeyEndingInsideRootRun", {"+110", "-1"}, {"110"}, nullptr, "2(0:1*)"},
    {"CutShorterKeyOfRootRun", {"+00", "-0"}, {"00"}, "2*"},
    {"CutWholeRootRun", {"+00", "-00"}, {}, "0"},
    {"CutUnstoredKeyWithChildOnOtherSide", {"+1101", "-110"}, {"1101"}, nullptr, "2(0:1(1:1*))"},
    {"CutKeyEndingInsideLeafRun", {"+011011", "-01101"}, {"011011"}, "1(1:2(0:1(1:2*)))"},
    {"CutMarkedRoot", {"+1", "+10", "+11", "-1"}, {"10", "11"}, nullptr, "1(0:1* 1:1*)"},
    {"CutUnmarkedRootRun", {"+1100", "+1111", "-11"}, {"1100", "1111"}, nullptr, "2(0:2* 1:2*)"},
    {"CutPathLeavingTrie", {"+101", "-100"}, {"101"}},
    {"CutNodeWithBothChildren", {"+10", "+101", "+100", "-10"}, {"100", "101"}, nullptr, "1(0:1(0:1* 1:1*))"},
    {"CutFoldsOwnSideChild", {"+101", "+100", "-101", "+10", "-10"}, {"100"}, nullptr, "1(0:2*)"},
    {"CutAfterFoldEndsInsideRun", {"+101", "+100", "-101", "+10", "-10", "-10"}, {"100"}, nullptr, "1(0:2*)"},
    {"CutFoldedKey", {"+101", "+100", "-101", "+10", "-10", "-100"}, {}, nullptr, "0"},
    {"CutEmptyKey", {"+111", "+[1]", "-[1]"}, {"111"}, nullptr, "3*"},
    {"CutEmptyKeyOfOtherTree", {"+[1]", "-[0]"}, {"[1]"}},
    {"CutEverything", {"+010", "+011011", "-011011", "-010", "+10", "-10"}, {}, "0", "0"},
};

INSTANTIATE_TEST_SUITE_P(Sequences, StoredKeys, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel_test
