// The trie's interface: how keys are read, what each call writes, and the
// node's own text and listing.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <type_traits>
#include <vector>

#include "support/trie_text.h"

namespace quorvel_test {
namespace {

// Both classes own raw pointers: a copy would free every node twice.
static_assert(!std::is_copy_constructible_v<Quorvel> && !std::is_copy_assignable_v<Quorvel>);
static_assert(!std::is_copy_constructible_v<Quorvel::Trienode> && !std::is_copy_assignable_v<Quorvel::Trienode>);

TEST(KeyElements, EveryNonzeroValueIsBitOne) {
    Quorvel trie;
    // INT_MIN and 2 are nonzero but have a clear lowest bit. A reading by that bit would list
    // 1010100 instead of 1011101, so these two elements tell the two readings apart.
    int values[] = {7, 0, -1, INT_MIN, INT_MAX, 0, 2};
    trie.insert(values, 7);
    EXPECT_EQ(stringListing(trie), "1011101\n");
    int sameBits[] = {1, 0, 1, 1, 1, 0, 1};
    EXPECT_TRUE(trie.contains(sameBits, 7));
    sameBits[6] = 0;
    EXPECT_FALSE(trie.contains(sameBits, 7));
}

TEST(KeyElements, OnlyTheCountedElementsAreRead) {
    Quorvel trie;
    int values[] = {0, 1, 1, 1};
    trie.insert(values, 2);
    EXPECT_EQ(stringListing(trie), "01\n");
    EXPECT_TRUE(contains(trie, keyOf("01")));
    EXPECT_FALSE(contains(trie, keyOf("011")));
}

TEST(KeyElements, CountBelowZeroIsTheEmptyKeyOfTheFirstElementsTree) {
    Quorvel trie;
    // A count of -3 acts as zero, yet the first element is still read, because it picks the tree.
    // Here -4 is nonzero, so the key lands in the one tree. The array must hold one element even
    // for such a count.
    int values[] = {-4};
    trie.insert(values, -3);
    EXPECT_TRUE(contains(trie, keyOf("[1]")));
    EXPECT_FALSE(contains(trie, keyOf("[0]")));
    EXPECT_EQ(shapeOf(trie.getOneRoot()), "0*");
    // A stored key without bits still takes a line, so the listing is one newline and not empty
    // text.
    EXPECT_EQ(stringListing(trie), "\n");
    EXPECT_EQ(vectorListing(trie), "\n");
    int other[] = {1};
    CoutCapture capture;
    trie.cut(other, INT_MIN);
    EXPECT_EQ(capture.text(), "loop starting\n");
    EXPECT_FALSE(contains(trie, keyOf("[1]")));
}

TEST(KeyElements, NullArrayIsIgnored) {
    Quorvel trie;
    insert(trie, keyOf("10"));
    trie.insert(nullptr, 3);
    trie.insert(nullptr, 0);
    EXPECT_FALSE(trie.contains(nullptr, 0));
    CoutCapture capture;
    trie.cut(nullptr, 2);
    EXPECT_EQ(capture.text(), "loop starting\n");
    // An unmarked root with a run of 0 shows that the null insert with count 0 stored no empty
    // key. The byte form differs: there, null with no bits is the zero tree's empty key.
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), "0");
    EXPECT_EQ(shapeOf(trie.getOneRoot()), "1(0:1*)");
}

TEST(Output, CutReportsEveryCallWhetherTheKeyIsStoredOrNot) {
    Quorvel trie;
    insert(trie, keyOf("010"));
    CoutCapture capture;
    cut(trie, keyOf("11"), std::cout);   // path leaves the trie
    cut(trie, keyOf("01"), std::cout);   // ends inside a run
    cut(trie, keyOf("010"), std::cout);  // stored
    EXPECT_EQ(capture.text(), "loop starting\nloop starting\nloop starting\n");
    EXPECT_EQ(capture.flushes(), 3);
}

TEST(Output, ContainsWritesNothingAndChangesNothing) {
    Quorvel trie;
    for (const char* key : {"010", "011011", "10110", "0"}) insert(trie, keyOf(key));
    const std::string zeroBefore = shapeOf(trie.getZeroRoot());
    const std::string oneBefore = shapeOf(trie.getOneRoot());
    CoutCapture capture;
    for (const char* key : {"010", "01", "0110", "1", "[0]", "[1]", "10110", "101101", "0111"}) {
        static_cast<void>(contains(trie, keyOf(key)));
    }
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(shapeOf(trie.getZeroRoot()), zeroBefore);
    EXPECT_EQ(shapeOf(trie.getOneRoot()), oneBefore);
}

TEST(Output, EveryListingLineIsFlushed) {
    Quorvel trie;
    for (const char* key : {"010", "011011", "10110"}) insert(trie, keyOf(key));
    {
        CoutCapture capture;
        trie.print();
        EXPECT_EQ(capture.flushes(), 3);
    }
    CoutCapture capture;
    trie.myPrintIsBetterThanYoursQuillop();
    EXPECT_EQ(capture.flushes(), 3);
}

TEST(Output, UnmarkedNodesListNothing) {
    Quorvel trie;
    insert(trie, keyOf("0110"));
    insert(trie, keyOf("0100"));
    CoutCapture quiet;
    cut(trie, keyOf("0100"));
    cut(trie, keyOf("0110"));
    // Both trees are down to unmarked roots, which list nothing. A marked root would still give
    // one newline.
    EXPECT_EQ(stringListing(trie), "");
    EXPECT_EQ(vectorListing(trie), "");
}

struct NodeText {
    int mag;
    int value;
    const char* text;
};

class NodeValue : public ::testing::TestWithParam<NodeText> {};

TEST_P(NodeValue, RepeatsTheValuesDigitsOncePerBit) {
    const Quorvel::Trienode node(GetParam().mag, false);
    EXPECT_EQ(node.getNodeVal(GetParam().value), GetParam().text);
}

// The value's decimal text is repeated as it stands, so 10 twice gives 1010 and -1 three times
// gives -1-1-1. A run of 0 or -2 gives empty text.
INSTANTIATE_TEST_SUITE_P(Runs, NodeValue,
                         ::testing::Values(NodeText{3, 1, "111"}, NodeText{2, 0, "00"}, NodeText{0, 1, ""},
                                           NodeText{-2, 1, ""}, NodeText{2, 10, "1010"}, NodeText{3, -1, "-1-1-1"}));

TEST(Node, NewNodeHasItsRunAndMarkAndNoChildren) {
    const Quorvel::Trienode node(4, true);
    EXPECT_EQ(node.getMag(), 4);
    EXPECT_TRUE(node.getFlag());
    EXPECT_EQ(node.getLeft(), nullptr);
    EXPECT_EQ(node.getRight(), nullptr);
}

// A node is built from its run length and mark, not its bit, which the caller of print passes. The
// same marked node of run 2 prints 0111 for bit 1 after the prefix 01, and 00 for bit 0 with no
// prefix. The unmarked one adds no line.
TEST(Node, PrintListsTheSubtreeAfterThePrefix) {
    const Quorvel::Trienode marked(2, true);
    const Quorvel::Trienode unmarked(2, false);
    CoutCapture capture;
    marked.print(1, "01");
    unmarked.print(1, "01");
    marked.print(0, "");
    EXPECT_EQ(capture.text(), "0111\n00\n");
}

TEST(Node, PrintOfAnInnerNodeListsOnlyItsKeys) {
    Quorvel trie;
    for (const char* key : {"010", "011011", "10110", "0"}) insert(trie, keyOf(key));
    CoutCapture capture;
    // The prefix has to be the path above the node, here the root's run 0. The key 0 itself is
    // marked on the root, so it is missing from this listing.
    trie.getZeroRoot()->getRight()->print(1, "0");
    EXPECT_EQ(capture.text(), "010\n011011\n");
}

}  // namespace
}  // namespace quorvel_test
