// The trie as a container: keys in each form, the answers of contains,
// longestPrefix and withPrefix, insert and erase, iteration, and moves,
// swaps and clears.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "support/trie_fixture.h"
#include "support/trie_text.h"

namespace quorvel_test {
namespace {

// A moved-from trie has two roots and stays usable, as the Lifetime tests check. The move has to
// arrange that under noexcept, where an exception leaving it would end the program.
static_assert(std::is_nothrow_move_constructible_v<Quorvel> && std::is_nothrow_move_assignable_v<Quorvel>);
static_assert(std::is_nothrow_swappable_v<Quorvel>);
static_assert(
    std::is_same_v<std::iterator_traits<Quorvel::const_iterator>::iterator_category, std::forward_iterator_tag>);

// A query key written as bits, "[1]" being the one tree's empty key and
// "[0]" the zero tree's, and the form in which it is handed over.
struct Query {
    Form form;
    const char* bits;
};

// The model's entry of a key written as keyOf() reads it.
std::string entryOf(const std::string& bits) {
    // The model writes a key as its tree's digit followed by its bits: 010 becomes 0010, [1]
    // becomes 1, and both empty text and [0] become 0. The added digit keeps the two empty keys
    // apart.
    if (bits == "[0]" || bits == "[1]") return bits.substr(1, 1);
    return (bits.empty() ? "0" : bits.substr(0, 1)) + bits;
}

// The key forms differ in how many arguments they take, a pointer and a count or one text, so call
// receives a pack and passes it on to the trie method under test.
template <class Call>
decltype(auto) withQuery(const Query& query, Call call) {
    return withKeyIn(query.form, entryOf(query.bits), keyOf(query.bits), call);
}

// When contains is true, the query's own bits must stand first in withPrefix, because the find
// test compares the found key with that first entry. An empty key shows as empty text there,
// whichever tree it belongs to.
struct QueryCase {
    const char* name;
    std::vector<std::string> steps;  // as applyStep() reads them
    Query query;
    bool contains;
    int longest;  // -1 for none
    std::vector<std::string> withPrefix;
    const char* lowerBound = "";  // the bits of the first key not before the query; "end" for none
};

// GoogleTest finds this by the argument's type and prints the case's name with a failure, where it
// would otherwise print the struct's raw bytes.
void PrintTo(const QueryCase& c, std::ostream* out) { *out << c.name; }

using Queries = TrieAfterSteps<QueryCase>;

TEST_P(Queries, ContainsLongestPrefixAndWithPrefixAnswer) {
    const QueryCase& c = GetParam();
    EXPECT_EQ(withQuery(c.query, [&](auto... key) { return trie.contains(key...); }), c.contains);
    const std::optional<std::size_t> longest =
        withQuery(c.query, [&](auto... key) { return trie.longestPrefix(key...); });
    // -1 and 0 are different answers: -1 stands for nullopt, no stored prefix, while 0 means that
    // an empty key is stored and matches.
    EXPECT_EQ(longest, c.longest < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(c.longest)));
    const auto range = withQuery(c.query, [&](auto... key) { return trie.withPrefix(key...); });
    EXPECT_EQ(keysIn(range), c.withPrefix);
    EXPECT_EQ(range.empty(), c.withPrefix.empty());
}

// find stands on the key exactly when it is stored; lowerBound on the first
// key not before it.
TEST_P(Queries, FindAndLowerBoundStandWhereTheyShould) {
    const QueryCase& c = GetParam();
    const Quorvel::const_iterator found = withQuery(c.query, [&](auto... key) { return trie.find(key...); });
    // ASSERT ends the test here on a mismatch, so that the end iterator is not dereferenced below.
    ASSERT_EQ(found != trie.end(), c.contains);
    if (c.contains) {
        EXPECT_EQ(bitsOf(*found), c.withPrefix.front());
    }
    const Quorvel::const_iterator bound = withQuery(c.query, [&](auto... key) { return trie.lowerBound(key...); });
    // The word "end" is needed because empty text is already taken: it is what bitsOf gives for a
    // stored empty key.
    EXPECT_EQ(bound == trie.end() ? "end" : bitsOf(*bound), c.lowerBound);
}

// erasePrefix takes out what withPrefix gives, and the trees are then those
// of a fresh trie of the keys left.
TEST_P(Queries, ErasePrefixTakesOutWhatWithPrefixGives) {
    const QueryCase& c = GetParam();
    std::vector<std::string> left;
    for (const Quorvel::Key& key : trie)
        left.push_back(key.size() == 0 ? "[" + std::to_string(key.tree()) + "]" : bitsOf(key));
    const std::size_t removed = withQuery(c.query, [&](auto... key) { return trie.erasePrefix(key...); });
    EXPECT_EQ(removed, c.withPrefix.size());
    EXPECT_EQ(trie.size() + removed, left.size());
    EXPECT_TRUE(withQuery(c.query, [&](auto... key) { return trie.withPrefix(key...); }).empty());
    // Empty keys are written as [0] or [1], because bitsOf gives empty text for both and
    // freshShapes could not tell which root to mark.
    std::vector<std::string> kept;
    for (const Quorvel::Key& key : trie)
        kept.push_back(key.size() == 0 ? "[" + std::to_string(key.tree()) + "]" : bitsOf(key));
    // Comparing shapes, not just keys, shows a run that stayed split or an unmarked branch that
    // stayed behind after the erase.
    EXPECT_EQ(shapesOf(trie), freshShapes(kept));
    EXPECT_EQ(trie.checkInvariants(), "");
}

// An erase in any form takes exactly the key out, silently, and says so.
TEST_P(Queries, EraseTakesOutOnlyAStoredKey) {
    const QueryCase& c = GetParam();
    const std::size_t before = trie.size();
    CoutCapture capture;
    EXPECT_EQ(withQuery(c.query, [&](auto... key) { return trie.erase(key...); }), c.contains);
    EXPECT_FALSE(withQuery(c.query, [&](auto... key) { return trie.contains(key...); }));
    EXPECT_FALSE(withQuery(c.query, [&](auto... key) { return trie.erase(key...); }));
    // The second erase above must have changed nothing, so the size drops by 1 at most.
    EXPECT_EQ(trie.size(), before - (c.contains ? 1 : 0));
    EXPECT_EQ(capture.text(), "");
}

// These vectors have to stand above queryCases, which copies them during initialization: such
// objects in one source file are initialized in the order of their definitions.
const std::vector<std::string> kDriverKeys{"+010", "+011011", "+10110"};
const std::vector<std::string> kEmptyKeys{"+[1]", "+[0]", "+0", "+1", "+11111111"};
// "ab", "abc" and "b" as text, 8 bits a character.
const std::vector<std::string> kWords{"+0110000101100010", "+011000010110001001100011", "+01100010"};

// Fields run name, steps, query, contains, longest, withPrefix, lowerBound. In
// LongerThanAStoredKey, 0101101100 is not stored, its longest stored prefix is 010 with 3 bits, no
// key starts with it, and the first key after it is 011011, as the two differ at the third bit. In
// EmptyIntKeyMatchesEveryKey, [1] is a prefix of keys in both trees, yet its lower bound is 10110,
// because the one tree's empty key sorts after the whole zero tree.
const QueryCase queryCases[] = {
    {"StoredKeyAsBytes", kDriverKeys, {Form::kBytes, "010"}, true, 3, {"010"}, "010"},
    {"StoredKeyAsInts", kDriverKeys, {Form::kInts, "10110"}, true, 5, {"10110"}, "10110"},
    {"PrefixOfTwoKeys", kDriverKeys, {Form::kBytes, "01"}, false, -1, {"010", "011011"}, "010"},
    {"PrefixEndingInsideARun", kDriverKeys, {Form::kInts, "01101"}, false, -1, {"011011"}, "011011"},
    {"PrefixEndingInsideARunAsBytes", kDriverKeys, {Form::kBytes, "1011"}, false, -1, {"10110"}, "10110"},
    {"KeyLeavingTheTrieInsideARun", kDriverKeys, {Form::kBytes, "0111"}, false, -1, {}, "10110"},
    {"KeyLeavingTheTrieAtARunEnd", kDriverKeys, {Form::kInts, "00"}, false, -1, {}, "010"},
    {"LongerThanAStoredKey", kDriverKeys, {Form::kBytes, "0101101100"}, false, 3, {}, "011011"},
    {"LongerThanTheLongestKey", kDriverKeys, {Form::kBytes, "0110111"}, false, 6, {}, "10110"},
    {"EmptyBytesMatchEveryKey", kDriverKeys, {Form::kBytes, ""}, false, -1, {"010", "011011", "10110"}, "010"},
    {"EmptyTextMatchesEveryKey", kDriverKeys, {Form::kText, ""}, false, -1, {"010", "011011", "10110"}, "010"},
    {"EmptyIntKeyMatchesEveryKey", kDriverKeys, {Form::kInts, "[1]"}, false, -1, {"010", "011011", "10110"}, "10110"},
    {"OneTreesEmptyKey", kEmptyKeys, {Form::kInts, "[1]"}, true, 0, {"", "0", "", "1", "11111111"}, ""},
    {"ZeroTreesEmptyKeyAsBytes", kEmptyKeys, {Form::kBytes, ""}, true, 0, {"", "0", "", "1", "11111111"}, ""},
    {"LongestIsTheFirstBit", kEmptyKeys, {Form::kText, "11111110"}, false, 1, {}, "11111111"},
    {"WholeByte", kEmptyKeys, {Form::kText, "11111111"}, true, 8, {"11111111"}, "11111111"},
    {"LongestInTheZeroTree", kEmptyKeys, {Form::kBytes, "0000"}, false, 1, {}, ""},
    {"OnlyTheKeysOwnTreesEmptyKeyCounts", {"+[1]"}, {Form::kBytes, "0"}, false, -1, {}, ""},
    {"EmptyKeyOfTheOneTreeIsAPrefix", {"+[1]"}, {Form::kInts, "101"}, false, 0, {}, "end"},
    {"TextKey",
     kWords,
     {Form::kText, "0110000101100010"},
     true,
     16,
     {"0110000101100010", "011000010110001001100011"},
     "0110000101100010"},
    {"TextPrefixOfAWord",
     kWords,
     {Form::kText, "01100001"},
     false,
     -1,
     {"0110000101100010", "011000010110001001100011"},
     "0110000101100010"},
    {"TextLongerThanTwoWords", kWords, {Form::kText, "01100001011000100110001101100100"}, false, 24, {}, "01100010"},
    {"NothingStored", {}, {Form::kBytes, "1"}, false, -1, {}, "end"},
    {"AfterEveryKeyIsCut", {"+010", "+10110", "-010", "-10110"}, {Form::kBytes, ""}, false, -1, {}, "end"},
    // The byte forms have one empty key, a prefix of every key; the int form one a tree.
    {"OneEmptyKeyForBytes", {"+[0]", "+10"}, {Form::kBytes, "11"}, false, 0, {}, "end"},
    {"OneEmptyKeyForText", {"+[0]"}, {Form::kText, "10000000"}, false, 0, {}, "end"},
    {"TheIntFormsZeroEmptyKeyIsNoPrefixOfOnes", {"+[0]", "+10"}, {Form::kInts, "11"}, false, -1, {}, "end"},
};

// Test names come from the name field, so a new case needs a name that is unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Keys, Queries, ::testing::ValuesIn(queryCases),
                         [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST(KeyForms, ByteFormReadsOnlyTheCountedBits) {
    Quorvel trie;
    const unsigned char stored[] = {0xA0};          // 101, then zeros
    const unsigned char sameBits[] = {0xBF};        // 101, then ones that are not read
    const unsigned char twoBytes[] = {0xA5, 0x80};  // 1010 0101 1
    EXPECT_TRUE(trie.insert(stored, 3));
    EXPECT_FALSE(trie.insert(sameBits, 3));
    EXPECT_TRUE(trie.contains(sameBits, 3));
    // The fourth bit of 0xBF is 1, so with 4 bits this is 1011, a key that was not stored.
    EXPECT_FALSE(trie.contains(sameBits, 4));
    EXPECT_TRUE(trie.insert(twoBytes, 9));
    EXPECT_EQ(stringListing(trie), "101\n101001011\n");
    int ints[] = {1, 0, 1, 0, 0, 1, 0, 1, 1};
    EXPECT_TRUE(trie.contains(ints, 9));
    // Both 101 and 101001011 are prefixes of these 16 bits; the longer one wins.
    EXPECT_EQ(trie.longestPrefix(twoBytes, 16), 9u);
}

TEST(KeyForms, EveryFormNamesTheSameKeys) {
    Quorvel trie;
    // Bytes are read from the highest bit down: 0x41 gives 01000001, where the other direction
    // would give 10000010.
    EXPECT_TRUE(trie.insert("A"));  // 01000001
    int ints[] = {0, 1, 0, 0, 0, 0, 0, 1};
    const unsigned char bytes[] = {0x41};
    EXPECT_TRUE(trie.contains(ints, 8));
    EXPECT_TRUE(trie.contains(bytes, 8));
    EXPECT_EQ(stringListing(trie), "01000001\n");
    EXPECT_TRUE(trie.erase(ints, 8));
    EXPECT_FALSE(trie.contains("A"));
    EXPECT_TRUE(trie.empty());
}

TEST(KeyForms, NullBytesWithBitsAreIgnored) {
    Quorvel trie;
    // The typed pointer selects the byte form; a bare nullptr would fit the int form's pointer
    // too.
    const unsigned char* none = nullptr;
    EXPECT_FALSE(trie.insert(none, 4));
    EXPECT_FALSE(trie.contains(none, 4));
    EXPECT_FALSE(trie.erase(none, 4));
    EXPECT_EQ(trie.longestPrefix(none, 4), std::nullopt);
    EXPECT_TRUE(trie.withPrefix(none, 4).empty());
    EXPECT_TRUE(trie.empty());
    // With no bits there is nothing to read: the zero tree's empty key.
    EXPECT_TRUE(trie.insert(none, 0));
    // A default string_view is a null pointer with length 0, so it names the same empty key.
    EXPECT_TRUE(trie.contains(std::string_view()));
    int zero[] = {0};
    EXPECT_TRUE(trie.contains(zero, 0));
    EXPECT_EQ(shapesOf(trie), "0* | 0");
}

TEST(KeyForms, CutInEveryFormReportsAndRemoves) {
    Quorvel trie;
    trie.insert("ab");
    const unsigned char a[] = {0x61};
    trie.insert(a, 8);
    CoutCapture capture;
    trie.cut("ab");
    trie.cut(a, 8);
    // "zz" is not stored, yet its cut writes the line as well, which gives three.
    trie.cut("zz");
    EXPECT_EQ(capture.text(), "loop starting\nloop starting\nloop starting\n");
    EXPECT_TRUE(trie.empty());
    EXPECT_EQ(trie.nodeCount(), 2u);
}

TEST(KeyForms, KeysLongerThanARunCanHoldAreRefused) {
    Quorvel trie;
    const unsigned char ones[] = {0xFF};
    // The array holds one byte, so the length has to be refused before the bits are read. The
    // checks below show that no node was made either.
    EXPECT_THROW(trie.insert(ones, Quorvel::kMaxKeyBits + 1), std::length_error);
    EXPECT_TRUE(trie.empty());
    EXPECT_EQ(trie.nodeCount(), 2u);
}

TEST(Iteration, KeysComeOutPackedWithTheirLastBitsZero) {
    Quorvel trie;
    for (const char* key : {"+0111111111", "+1", "+1111111111"}) applyStep(trie, key);
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<std::size_t> sizes;
    for (const Quorvel::KeyView& key : trie) {
        // The division rounds up to whole bytes: 10 bits take (10 + 7) / 8 = 2 and 1 bit takes 1.
        // The ten-bit key 0111111111 packs as 0x7F 0xC0, with the last six bits zero.
        bytes.emplace_back(key.data(), key.data() + (key.size() + 7) / 8);
        sizes.push_back(key.size());
    }
    // "1" follows a longer key: no bit of it may be left in the buffer.
    const std::vector<std::vector<unsigned char>> expected{{0x7F, 0xC0}, {0x80}, {0xFF, 0xC0}};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 1, 10}));
}

TEST(Iteration, IteratorsAreIndependentCopies) {
    Quorvel trie;
    for (const char* key : {"+010", "+011011", "+10110"}) applyStep(trie, key);
    EXPECT_EQ(std::distance(trie.begin(), trie.end()), 3);
    Quorvel::const_iterator it = trie.begin();
    Quorvel::const_iterator copy = it;
    EXPECT_EQ(bitsOf(*it++), "010");
    EXPECT_EQ(bitsOf(*copy), "010");
    EXPECT_EQ(it->size(), 6u);
    EXPECT_NE(it, copy);
    ++copy;
    EXPECT_EQ(it, copy);
    // The iterator stands on the second of three keys, so two steps reach the end.
    ++it;
    ++it;
    EXPECT_EQ(it, trie.end());
    EXPECT_EQ(Quorvel().begin(), Quorvel().end());
}

TEST(Iteration, DeepKeyIsWalkedWithoutRecursion) {
    Quorvel trie;
    std::string bits;
    // The bits alternate, so each run is one bit long and the key makes a chain of about 200000
    // nodes. A walk with one call per node would nest as deep.
    for (int i = 0; i < 200000; ++i) bits += i % 2 ? '1' : '0';
    applyStep(trie, "+" + bits);
    applyStep(trie, "+" + bits.substr(0, 1000));
    EXPECT_EQ(keysIn(trie), (std::vector<std::string>{bits.substr(0, 1000), bits}));
    // The 999 bits are a prefix of both stored keys, so the walk under the prefix yields two.
    EXPECT_EQ(keysIn(trie.withPrefix(packedBits(bits.substr(0, 999)).data(), 999)).size(), 2u);
}

// The nodes stay where they are: a move hands over the pool that holds them.
TEST(Lifetime, MoveHandsOverTheNodesAndLeavesAnEmptyUsableTrie) {
    Quorvel trie;
    for (const char* key : {"+010", "+011011", "+10110"}) applyStep(trie, key);
    const Quorvel::Trienode* branch = trie.getZeroRoot()->getRight();
    Quorvel moved(std::move(trie));
    EXPECT_EQ(moved.getZeroRoot()->getRight(), branch);
    EXPECT_EQ(keysIn(moved), (std::vector<std::string>{"010", "011011", "10110"}));
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_TRUE(trie.empty());
    EXPECT_EQ(trie.nodeCount(), 2u);
    EXPECT_EQ(shapesOf(trie), "0 | 0");
    EXPECT_TRUE(trie.insert("x"));
    EXPECT_EQ(keysIn(trie), std::vector<std::string>{"01111000"});

    Quorvel assigned;
    assigned.insert("old");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), 3u);
    EXPECT_EQ(assigned.getZeroRoot()->getRight(), branch);
    EXPECT_FALSE(assigned.contains("old"));
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.nodeCount(), 2u);
    // A self-move must keep the keys: an assignment that first emptied its target would leave 0
    // here instead of 3.
    Quorvel& self = assigned;
    assigned = std::move(self);
    EXPECT_EQ(assigned.size(), 3u);
}

TEST(Lifetime, SwapExchangesEverything) {
    Quorvel a;
    Quorvel b;
    a.insert("a");
    b.insert("b");
    b.insert("bb");
    swap(a, b);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_TRUE(a.contains("bb"));
    EXPECT_EQ(b.size(), 1u);
    EXPECT_TRUE(b.contains("a"));
    // The node counts have to move with the nodes. A swap that exchanged the roots but not the
    // counts would fail here, as the two tries hold different numbers of nodes.
    EXPECT_EQ(a.nodeCount(), reachableNodes(a));
    EXPECT_EQ(b.nodeCount(), reachableNodes(b));
}

// After compact() the nodes lie in key order: a left child right after its
// parent, and the keys, the trees and the node count as they were.
TEST(Lifetime, CompactLaysTheNodesOutInKeyOrder) {
    Quorvel trie;
    std::vector<std::string> keys;
    for (int n = 0; n < 300; ++n) {
        std::string key = n % 3 ? "1" : "0";
        for (int bits = n * 7919; bits > 0; bits /= 3) key += bits % 3 ? "10" : "0";
        keys.push_back(key);
        applyStep(trie, "+" + key);
    }
    for (int n = 0; n < 300; n += 4) applyStep(trie, "-" + keys[static_cast<std::size_t>(n)]);
    const std::string shapes = shapesOf(trie);
    // The expected keys are read back from the trie and not taken from the vector, since ternary
    // digits 1 and 2 both add "10" and different n may thus spell one key.
    const std::vector<std::string> stored = keysIn(trie);
    const std::size_t nodes = trie.nodeCount();
    trie.compact();
    EXPECT_EQ(shapesOf(trie), shapes);
    EXPECT_EQ(keysIn(trie), stored);
    EXPECT_EQ(trie.nodeCount(), nodes);
    EXPECT_EQ(trie.nodeCount(), reachableNodes(trie));
    std::size_t adjacent = 0;
    std::vector<const Quorvel::Trienode*> pending{trie.getZeroRoot()->getLeft(), trie.getZeroRoot()->getRight(),
                                                  trie.getOneRoot()->getLeft(), trie.getOneRoot()->getRight()};
    // An explicit stack takes the place of recursion; null children are pushed too and dropped
    // when taken off.
    while (!pending.empty()) {
        const Quorvel::Trienode* node = pending.back();
        pending.pop_back();
        if (!node) continue;
        if (node->getLeft()) {
            EXPECT_EQ(node->getLeft(), node + 1);
            ++adjacent;
        }
        pending.push_back(node->getLeft());
        pending.push_back(node->getRight());
    }
    // Without this count the loop would also pass on a tree with no left children, having compared
    // nothing.
    EXPECT_GT(adjacent, 100u);
    applyStep(trie, "+0101");  // and it goes on working
    EXPECT_TRUE(contains(trie, keyOf("0101")));
    Quorvel empty;
    empty.compact();
    EXPECT_EQ(empty.nodeCount(), 2u);
}

TEST(Lifetime, ClearLeavesAFreshTrie) {
    Quorvel trie;
    for (const char* key : {"+010", "+[1]", "+10110"}) applyStep(trie, key);
    trie.clear();
    EXPECT_TRUE(trie.empty());
    EXPECT_EQ(trie.nodeCount(), 2u);
    EXPECT_EQ(shapesOf(trie), "0 | 0");
    EXPECT_EQ(trie.begin(), trie.end());
    EXPECT_EQ(trie.longestPrefix("a"), std::nullopt);
    applyStep(trie, "+010");
    EXPECT_EQ(keysIn(trie), std::vector<std::string>{"010"});
    EXPECT_EQ(trie.nodeCount(), reachableNodes(trie));
}

}  // namespace
}  // namespace quorvel_test

namespace quorvel_test {
namespace {

// Keys are yielded by value and own their bits: they outlive the iterator,
// and the trie too. Under AddressSanitizer a dangling key is reported.
TEST(Keys, OutliveTheirIteratorsAndTheTrie) {
    std::vector<Quorvel::Key> kept;
    {
        Quorvel trie;
        const std::string longWord(40, 'q');  // held on the heap, not inline
        for (const char* word : {"ab", "abc", "b"}) trie.insert(word);
        trie.insert(longWord);
        // Dereferencing gives a key by value. Binding it to a const reference extends its life to
        // the end of this scope, so first stays valid after the iterator is gone.
        const auto& first = *trie.begin();
        kept.push_back(first);
        for (auto it = trie.begin(); it != trie.end(); ++it) kept.push_back(*it);
        EXPECT_EQ(first.bytes(), "ab");
    }
    // The first key is kept twice, once through first and once by the loop, so four stored words
    // give five entries.
    ASSERT_EQ(kept.size(), 5u);
    std::vector<std::string> bytes;
    for (const Quorvel::Key& key : kept) bytes.push_back(key.bytes());
    EXPECT_EQ(bytes, (std::vector<std::string>{"ab", "ab", "abc", "b", std::string(40, 'q')}));
}

// ==, < and hash follow the keys' bits, bit counts and trees, in key order.
TEST(Keys, CompareAndHashInKeyOrder) {
    Quorvel trie;
    // Packed bytes alone cannot tell these keys apart: 0 and 00 both pack to 0x00, 1 and 10 both
    // to 0x80. The bit count has to decide there, and the tree has to decide between [0] and [1],
    // which have no bits.
    for (const char* key : {"+[0]", "+0", "+00", "+01", "+[1]", "+1", "+10", "+1000000000"}) applyStep(trie, key);
    std::vector<Quorvel::Key> keys(trie.begin(), trie.end());
    ASSERT_EQ(keys.size(), 8u);
    std::unordered_set<Quorvel::Key> distinct(keys.begin(), keys.end());
    EXPECT_EQ(distinct.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = 0; j < keys.size(); ++j) {
            // The keys are held in iteration order, so comparing the positions i and j gives the
            // expected answer for each operator.
            EXPECT_EQ(keys[i] == keys[j], i == j) << i << " " << j;
            EXPECT_EQ(keys[i] < keys[j], i < j) << i << " " << j;
            EXPECT_EQ(keys[i] >= keys[j], i >= j) << i << " " << j;
        }
    }
    const unsigned char tenBits[] = {0x80, 0x00};
    EXPECT_EQ(*trie.find(tenBits, 10), keys[7]);
    // Equal keys must hash alike even when one came from find and the other from iteration, or an
    // unordered_set could miss a key it holds.
    EXPECT_EQ(std::hash<Quorvel::Key>()(*trie.find(tenBits, 10)), std::hash<Quorvel::Key>()(keys[7]));
    // The length is given because the second byte is zero, where a plain C string would end.
    EXPECT_EQ(keys[7].bytes(), std::string("\x80\x00", 2));
    EXPECT_EQ(keys[4].tree(), 1);
    EXPECT_EQ(keys[0].tree(), 0);
}

// Equal iterators stand on equal keys, and a copy goes on by itself.
TEST(Iteration, EqualIteratorsYieldEqualKeys) {
    Quorvel trie;
    for (const char* word : {"a", "ab", "b"}) trie.insert(word);
    Quorvel::const_iterator a = trie.begin();
    Quorvel::const_iterator b = trie.find("a");
    ASSERT_TRUE(a == b);
    EXPECT_EQ(*a, *b);
    ++a;
    EXPECT_EQ(a, trie.find("ab"));
    EXPECT_EQ(a->size(), 16u);
    EXPECT_NE(a, b);
}

// The listings and cut write to the stream they are given and nothing else.
TEST(Output, ListingsAndCutWriteToTheStreamGiven) {
    Quorvel trie;
    for (const char* key : {"+010", "+10110"}) applyStep(trie, key);
    CoutCapture cout;
    std::ostringstream out;
    trie.print(out);
    trie.myPrintIsBetterThanYoursQuillop(out);
    const int key[] = {0, 1, 0};
    trie.cut(key, 3, out);
    // "x" is not stored: the cut still writes its line to out, and the size stays at the 1 left by
    // the cut before it.
    trie.cut("x", out);
    EXPECT_EQ(out.str(), "010\n10110\n0 1 0 \n1 0 1 1 0 \nloop starting\nloop starting\n");
    EXPECT_EQ(cout.text(), "");
    EXPECT_EQ(trie.size(), 1u);
}

// The int form of insert takes const keys and says whether the key is new.
TEST(KeyForms, IntInsertTakesConstKeysAndAnswers) {
    Quorvel trie;
    const int key[] = {1, 0, 1};
    EXPECT_TRUE(trie.insert(key, 3));
    EXPECT_FALSE(trie.insert(key, 3));
    EXPECT_TRUE(trie.contains(key, 3));
}

}  // namespace
}  // namespace quorvel_test
