// The frozen form: built from a trie and from keys in order, its bytes, the
// file it is written to and read back from, and the bytes it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__unix__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <quorvel/frozen.h>

#include "support/trie_text.h"

#ifndef QUORVEL_FROZEN_FIXTURES
#error "QUORVEL_FROZEN_FIXTURES names the folder of the committed frozen sets"
#endif

#if defined(__linux__)
#include <sys/mman.h>
// The headers advise huge pages without <sys/mman.h>, which they keep from
// their users: the number they give is the system's.
static_assert(quorvel::detail::kAdviseHugePages == MADV_HUGEPAGE, "huge pages advised with another number");
#endif

namespace quorvel_test {
namespace {

using Header = quorvel::detail::FrozenHeader;
using quorvel::detail::FrozenPlan;

// The committed file maps these networks, as bytes and bit counts, in key
// order, to their labels; "doc" has none.
struct Network {
    std::vector<unsigned char> bytes;
    std::size_t bits;
    const char* label;
};
const std::vector<Network> kNetworks{{{}, 0, "everything"},
                                     {{10}, 8, "ten"},
                                     {{10, 1}, 16, "ten-one"},
                                     {{10, 1, 128}, 17, "ten-one-high"},
                                     {{0x20, 0x01, 0x0d, 0xb8, 0x12}, 37, ""},
                                     {{172, 16}, 12, "private"},
                                     {{192, 168}, 16, "home"},
                                     {{192, 168, 1, 7}, 32, "host"}};

FrozenQuorvel networksFromBuilder(bool withLabels = true) {
    FrozenQuorvel::Builder builder;
    for (const Network& network : kNetworks)
        builder.add(network.bytes.data(), network.bits, withLabels ? network.label : "");
    return builder.finish();
}

// The int form's two empty keys, each with a key after it.
FrozenQuorvel bothEmptyKeys() {
    const int zero[] = {0, 1};
    const int one[] = {1, 1};
    FrozenQuorvel::Builder builder;
    builder.add(zero, 0, "zero tree");
    builder.add(zero, 2);
    builder.add(one, 0, "one tree");
    builder.add(one, 2);
    return builder.finish();
}

FrozenQuorvel networkMap() { return networksFromBuilder(true); }

// Enough keys under 10.0.0.0/16 for a match index of three levels of nodes:
// /24s 10.0.0.0 to 10.0.149.0, the /16 over them, and a /25 past a /24,
// which hands over to the records.
FrozenQuorvel indexedTable() {
    FrozenQuorvel::Builder builder;
    const unsigned char block[] = {10, 0, 0, 0};
    builder.add(block, 16);
    for (unsigned x = 0; x < 150; ++x) {
        const unsigned char network[] = {10, 0, static_cast<unsigned char>(x), 0};
        builder.add(network, 24);
        if (x == 7) builder.add(network, 25);
    }
    return builder.finish();
}
FrozenQuorvel emptySet() { return FrozenQuorvel::Builder().finish(); }

// Words with a hash table: tails of none to more than eight bytes, and
// words that share their first four bytes, which only the tails tell apart.
FrozenQuorvel hashedWords() {
    FrozenQuorvel::Builder::IndexShape shape;
    shape.hashed = true;
    FrozenQuorvel::Builder builder(shape);
    for (const char* word : {"a", "ab", "abc", "abcd", "abcde", "abcdefgh", "abcdefghi", "abcdefghijklmnop",
                             "abcdefghijklmnopq", "zebra", "zebras"})
        builder.add(word);
    return builder.finish();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kFixture = std::string(QUORVEL_FROZEN_FIXTURES) + "/networks.qvf";

// A change of format raises the version and replaces the file: run this
// test once with QUORVEL_REWRITE_FIXTURE=1 in the environment.
TEST(FrozenFormat, TheCommittedFileStillReadsAndIsWhatTheBuilderWrites) {
    if (std::getenv("QUORVEL_REWRITE_FIXTURE")) {
        const FrozenQuorvel fresh = networksFromBuilder();
        std::ofstream(kFixture, std::ios::binary) << fresh.bytes();
    }
    const std::string saved = readFile(kFixture);
    ASSERT_FALSE(saved.empty()) << kFixture;
    const FrozenQuorvel set = FrozenQuorvel::view(saved.data(), saved.size());
    EXPECT_EQ(set.bytes(), networksFromBuilder().bytes());
    ASSERT_EQ(set.size(), kNetworks.size());
    ASSERT_TRUE(set.hasValues());
    std::size_t ordinal = 0;
    for (const FrozenQuorvel::Key& key : set) {
        EXPECT_EQ(key.size(), kNetworks[ordinal].bits);
        EXPECT_EQ(set.find(key.data(), key.size()), ordinal);
        EXPECT_EQ(set.value(ordinal), kNetworks[ordinal].label);
        ++ordinal;
    }
}

TEST(FrozenFormat, TrieAndBuilderGiveTheSameBytesWhateverTheHistory) {
    Quorvel trie;
    for (auto it = kNetworks.rbegin(); it != kNetworks.rend(); ++it) trie.insert(it->bytes.data(), it->bits);
    trie.insert("noise");
    trie.erase("noise");
    EXPECT_EQ(FrozenQuorvel(trie).bytes(), networksFromBuilder(false).bytes());
}

// A map: the label of the longest network that holds an address, read from
// the set's own bytes.
TEST(FrozenQueries, ValuesAreFoundByTheOrdinalOfAMatch) {
    const FrozenQuorvel set = networksFromBuilder();
    const unsigned char address[] = {10, 1, 200, 7};
    const std::optional<FrozenQuorvel::Match> match = set.longestMatch(address, 32);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bits, 17u);
    EXPECT_EQ(set.value(match->ordinal), "ten-one-high");
    EXPECT_GE(set.value(match->ordinal).data(), set.bytes().data());  // not a copy
    EXPECT_LT(set.value(match->ordinal).data(), set.bytes().data() + set.bytes().size());
    const unsigned char elsewhere[] = {8, 8, 8, 8};
    EXPECT_EQ(set.value(set.longestMatch(elsewhere, 32)->ordinal), "everything");
    EXPECT_EQ(set.longestPrefix(elsewhere, 32), 0u);
    const unsigned char high[] = {200, 0, 0, 1};  // the empty key covers the one tree too
    EXPECT_EQ(set.longestPrefix(high, 32), 0u);
    const int ones[] = {1, 1};  // but not in the int form
    EXPECT_EQ(set.longestPrefix(ones, 2), std::nullopt);
    const unsigned char tenOne[] = {10, 1};
    EXPECT_EQ(set.withPrefix(tenOne, 16).size(), 2u);
    EXPECT_EQ(set.withPrefix(tenOne, 8).size(), 3u);
}

// Without a value anywhere there is no values section: a set stays a set.
TEST(FrozenQueries, ASetWithoutValuesHasNoValuesSection) {
    const FrozenQuorvel set = networksFromBuilder(false);
    const FrozenQuorvel map = networksFromBuilder(true);
    EXPECT_FALSE(set.hasValues());
    EXPECT_TRUE(map.hasValues());
    EXPECT_EQ(set.value(3), "");
    // A map pays a value number a key, and each value once: its offset and
    // its bytes.
    std::set<std::string> values;
    for (const Network& network : kNetworks) values.insert(network.label);
    std::size_t text = 0;
    for (const std::string& value : values) text += value.size();
    EXPECT_EQ(map.bytes().size(), set.bytes().size() + 4 * kNetworks.size() + 4 * (values.size() + 1) + text);
    EXPECT_THROW(static_cast<void>(set.value(set.size())), std::out_of_range);
    EXPECT_THROW(static_cast<void>(set.keyAt(set.size())), std::out_of_range);
    const FrozenQuorvel ints = bothEmptyKeys();
    const int one[] = {1};
    EXPECT_EQ(ints.value(*ints.find(one, 0)), "one tree");
}

// A set told that its values are text keeps it in its bytes, and only that:
// the same set otherwise, and one not told says no.
TEST(FrozenQueries, ValuesMarkedTextSaySoThroughTheirBytes) {
    const auto build = [](bool text) {
        FrozenQuorvel::Builder builder;
        if (text) builder.markValuesText();
        builder.add("fig", "green");
        builder.add("pear", "gr\xc3\xbcn");
        return builder.finish();
    };
    const FrozenQuorvel text = build(true), raw = build(false);
    EXPECT_TRUE(text.valuesAreText());
    EXPECT_FALSE(raw.valuesAreText());
    const FrozenQuorvel again = FrozenQuorvel::view(text.bytes().data(), text.bytes().size());
    EXPECT_TRUE(again.valuesAreText());
    EXPECT_EQ(again.value(1), "gr\xc3\xbcn");
    ASSERT_EQ(text.bytes().size(), raw.bytes().size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < text.bytes().size(); ++i) differ += text.bytes()[i] != raw.bytes()[i] ? 1 : 0;
    EXPECT_LE(differ, 5u);  // the flags' byte and the checksum
    EXPECT_FALSE(networksFromBuilder(true).valuesAreText());
}

std::string refusalOf(FrozenQuorvel::Builder& builder, const char* key) {
    try {
        builder.add(key);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "accepted";
}

// A refused key is named by the number of its add and what is wrong with it.
TEST(FrozenBuilder, RefusesKeysOutOfOrderOrRepeatedAndGoesOn) {
    FrozenQuorvel::Builder builder;
    builder.add("b", "first");
    EXPECT_EQ(refusalOf(builder, "a"),
              "FrozenQuorvel::Builder: add 2, 0x61/8, is out of key order: it comes before 0x62/8 of add 1");
    EXPECT_EQ(refusalOf(builder, "b"),
              "FrozenQuorvel::Builder: add 3, 0x62/8, was added before (add 1): each key once");
    EXPECT_THROW(builder.add(nullptr, 3), std::invalid_argument);
    EXPECT_THROW(builder.add(static_cast<const int*>(nullptr), 1), std::invalid_argument);
    builder.add("ba");
    const FrozenQuorvel set = builder.finish();
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains("b") && set.contains("ba") && !set.contains("a"));
    EXPECT_EQ(set.value(0), "first");
    EXPECT_EQ(builder.size(), 0u);
}

// The index's shape is the builder's to choose, within what a reader takes,
// and stays with the builder for the next set it makes.
TEST(FrozenBuilder, TakesAHandOverCountAReaderAccepts) {
    using Shape = FrozenQuorvel::Builder::IndexShape;
    EXPECT_THROW(FrozenQuorvel::Builder(Shape{0}), std::invalid_argument);
    EXPECT_THROW(FrozenQuorvel::Builder(Shape{quorvel::detail::kMaxHandOverKeys + 1}), std::invalid_argument);
    EXPECT_THROW(FrozenQuorvel::Builder(Shape{8, 7}), std::invalid_argument);
    EXPECT_THROW(FrozenQuorvel::Builder(Shape{8, 30}), std::invalid_argument);
    FrozenQuorvel::Builder builder(Shape{1});
    for (int round = 0; round < 2; ++round) {
        for (unsigned x = 0; x < 2; ++x) {
            const unsigned char network[] = {10, static_cast<unsigned char>(x), 0};
            builder.add(network, 24);
        }
        const FrozenQuorvel set = builder.finish();
        const std::string bytes(set.bytes());
        const auto header = quorvel::detail::FrozenHeader::read(reinterpret_cast<const unsigned char*>(bytes.data()));
        EXPECT_EQ(header.handOverKeys, 1u);
        EXPECT_GT(header.nodeCount, 0u);  // two keys, a node: the default hands them over
        const FrozenQuorvel viewed = FrozenQuorvel::view(bytes.data(), bytes.size());
        EXPECT_EQ(viewed.size(), 2u);
        // The shape goes with the bytes, so that they can be made again.
        ASSERT_EQ(viewed.indexShape().handOverKeys, 1u);
        FrozenQuorvel::Builder again(viewed.indexShape());
        for (const FrozenQuorvel::Key& key : viewed) again.add(key.data(), key.size());
        EXPECT_EQ(again.finish().bytes(), viewed.bytes());
    }
}

// A direct table of the builder's choosing, larger or smaller than the key
// count's: in the header, accepted by a reader, answering as the default
// one does, and made again from the viewed set's shape.
TEST(FrozenBuilder, TakesADirectTableAReaderAccepts) {
    using Shape = FrozenQuorvel::Builder::IndexShape;
    const FrozenQuorvel plain = networksFromBuilder();
    for (const std::uint32_t bits : {0u, 6u, 18u, 24u}) {
        FrozenQuorvel::Builder builder(Shape{quorvel::detail::kDefaultHandOverKeys, bits});
        for (const Network& network : kNetworks) builder.add(network.bytes.data(), network.bits);
        const std::string bytes(builder.finish().bytes());
        const auto header = quorvel::detail::FrozenHeader::read(reinterpret_cast<const unsigned char*>(bytes.data()));
        EXPECT_EQ(header.directBits, bits);
        const FrozenQuorvel viewed = FrozenQuorvel::view(bytes.data(), bytes.size());
        ASSERT_EQ(viewed.size(), plain.size());
        for (const Network& network : kNetworks) {
            for (std::size_t prefix = 0; prefix <= network.bits + 8 && prefix <= 8 * network.bytes.size(); ++prefix) {
                EXPECT_EQ(viewed.longestMatch(network.bytes.data(), prefix),
                          plain.longestMatch(network.bytes.data(), prefix))
                    << bits << " bits, " << prefix;
            }
        }
        FrozenQuorvel::Builder again(viewed.indexShape());
        for (const FrozenQuorvel::Key& key : viewed) again.add(key.data(), key.size());
        EXPECT_EQ(again.finish().bytes(), viewed.bytes()) << bits << " bits";
    }
}

// Keys made from bytes, text and ints sort as the set orders them, so that
// a program sorts its own keys and builds from them.
TEST(FrozenBuilder, KeysSortedWithLessBuildInOrder) {
    std::vector<FrozenQuorvel::Key> keys;
    for (const Network& network : kNetworks) keys.emplace_back(network.bytes.data(), network.bits);
    keys.emplace_back(std::string_view("\xff\x01"));
    const int ints[] = {1, 0, 7};
    keys.emplace_back(ints, 3);
    const unsigned char dirty[] = {0xAB};  // the bits past a key's end do not count
    keys.emplace_back(dirty, 4);
    const unsigned char clean[] = {0xA0};
    EXPECT_EQ(keys.back(), FrozenQuorvel::Key(clean, 4));
    std::mt19937 random(3);
    std::shuffle(keys.begin(), keys.end(), random);
    std::sort(keys.begin(), keys.end());
    FrozenQuorvel::Builder builder;
    for (const FrozenQuorvel::Key& key : keys) builder.add(key.data(), key.size());
    const FrozenQuorvel set = builder.finish();
    ASSERT_EQ(set.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(set.keyAt(i), keys[i]);
}

// A set at the start of a larger buffer: its header says where it ends.
TEST(OwnedBytes, LengthOfFindsASetFollowedByOtherBytes) {
    const FrozenQuorvel set = networksFromBuilder();
    const std::string file = std::string(set.bytes()) + "and more";
    const std::size_t length = FrozenQuorvel::lengthOf(file.data(), file.size());
    EXPECT_EQ(length, set.bytes().size());
    EXPECT_EQ(FrozenQuorvel::view(file.data(), length).value(1), "ten");
    EXPECT_THROW(static_cast<void>(FrozenQuorvel::lengthOf(file.data(), length - 1)), std::invalid_argument);
    EXPECT_THROW(static_cast<void>(FrozenQuorvel::lengthOf(file.data(), 10)), std::invalid_argument);
    EXPECT_THROW(static_cast<void>(FrozenQuorvel::lengthOf("not a set at all, but long enough to hold a header of "
                                                           "eighty bytes, which it is not, nor anything else",
                                                           90)),
                 std::invalid_argument);
}

// No bytes at all: refused by every reader, not read.
TEST(OwnedBytes, ANullPointerIsRefused) {
    EXPECT_THROW(static_cast<void>(FrozenQuorvel::view(nullptr, 100)), std::invalid_argument);
    EXPECT_THROW(static_cast<void>(FrozenQuorvel::fromBytes(nullptr, 100)), std::invalid_argument);
    EXPECT_THROW(static_cast<void>(FrozenQuorvel::lengthOf(nullptr, 100)), std::invalid_argument);
}

// Addresses in an array, a fixed stride apart: the same answers as one by one.
TEST(FrozenQueries, AStridedBatchAnswersAsSingleCalls) {
    const FrozenQuorvel set = networksFromBuilder();
    struct Entry {
        unsigned char address[4];
        int other;
    };
    std::vector<Entry> entries;
    std::mt19937 random(5);
    const unsigned char firsts[] = {10, 172, 192, 8, 0x20};
    for (int i = 0; i < 100; ++i) {
        Entry entry{{firsts[random() % 5], static_cast<unsigned char>(random() % 3 == 0 ? 1 : random()),
                     static_cast<unsigned char>(random()), static_cast<unsigned char>(random())},
                    i};
        entries.push_back(entry);
    }
    std::vector<std::optional<FrozenQuorvel::Match>> out(entries.size());
    set.longestMatches(entries[0].address, sizeof(Entry), 32, entries.size(), out.data());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(out[i], set.longestMatch(entries[i].address, 32)) << i;
    // The same addresses as numbers, in words, and at every length of
    // their leading bits; a word holds no more than 64.
    std::vector<std::uint64_t> words;
    for (const Entry& entry : entries) {
        words.push_back(std::uint64_t{entry.address[0]} << 56 | std::uint64_t{entry.address[1]} << 48 |
                        std::uint64_t{entry.address[2]} << 40 | std::uint64_t{entry.address[3]} << 32 | 0xDEADu);
    }
    for (std::size_t bits = 0; bits <= 32; ++bits) {
        set.longestMatches(words.data(), bits, words.size(), out.data());
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(out[i], set.longestMatch(entries[i].address, bits)) << i << " of " << bits << " bits";
    }
    EXPECT_THROW(set.longestMatches(words.data(), 65, words.size(), out.data()), std::invalid_argument);
}

TEST(OwnedBytes, CopiesOwnTheirBytesAndViewsDoNot) {
    const FrozenQuorvel built = networksFromBuilder();
    const std::string bytes(built.bytes());
    const FrozenQuorvel viewed = FrozenQuorvel::view(bytes.data(), bytes.size());
    EXPECT_TRUE(built.ownsBytes());
    EXPECT_FALSE(viewed.ownsBytes());
    FrozenQuorvel copy = built;
    EXPECT_NE(copy.bytes().data(), built.bytes().data());
    EXPECT_EQ(copy.bytes(), built.bytes());
    const FrozenQuorvel loaded = FrozenQuorvel::fromBytes(bytes.data(), bytes.size());
    EXPECT_TRUE(loaded.ownsBytes());
    EXPECT_EQ(loaded.size(), kNetworks.size());
    EXPECT_TRUE(FrozenQuorvel().empty());
    FrozenQuorvel moved = std::move(copy);
    EXPECT_EQ(moved.size(), kNetworks.size());
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty and usable
    EXPECT_FALSE(copy.contains("a"));
}

// Written to a file, mapped back where the platform maps files, and queried.
TEST(OwnedBytes, AFileWrittenAndMappedBackAnswers) {
    const std::string path = testing::TempDir() + "frozen_round_trip.qvf";
    {
        const FrozenQuorvel set = networksFromBuilder();
        std::ofstream out(path, std::ios::binary);
        out.write(set.bytes().data(), static_cast<std::streamsize>(set.bytes().size()));
    }
    const unsigned char host[] = {192, 168, 1, 7};
#if defined(__unix__)
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    {
        const FrozenQuorvel set = FrozenQuorvel::view(mapped, size);
        EXPECT_EQ(set.find(host, 32), 7u);
        EXPECT_EQ(set.longestPrefix(host, 30), 16u);
    }
    ::munmap(mapped, size);
    ::close(fd);
#else
    const std::string bytes = readFile(path);
    const FrozenQuorvel set = FrozenQuorvel::view(bytes.data(), bytes.size());
    EXPECT_EQ(set.find(host, 32), 7u);
#endif
    std::remove(path.c_str());
}

// Text keys crowd into few buckets of the index: words that share their
// first bytes, some sharing all four of a head. Every lookup of every key and
// of its neighbours must find what a plain ordered set finds.
TEST(FrozenQueries, CrowdedBucketsAnswerAsAnOrderedSet) {
    std::set<std::string> words;
    std::mt19937 random(7);
    for (int n = 0; n < 5000; ++n) {
        std::string word = n % 3 == 0 ? "inter" : (n % 3 == 1 ? "in" : "i");
        for (std::size_t length = random() % 6; length > 0; --length) word += static_cast<char>('a' + random() % 4);
        words.insert(word);
    }
    FrozenQuorvel::Builder builder;
    for (const std::string& word : words) builder.add(word);
    const FrozenQuorvel set = builder.finish();
    const std::vector<std::string> inOrder(words.begin(), words.end());
    std::vector<std::string> probes = inOrder;
    for (const std::string& word : inOrder) {
        probes.push_back(word + "a");
        probes.push_back(word.substr(0, word.size() - 1) + "z");
        probes.push_back(word.substr(0, word.size() - 1));
    }
    for (const std::string& probe : probes) {
        const auto at = std::lower_bound(inOrder.begin(), inOrder.end(), probe);
        const auto ordinal = static_cast<std::size_t>(at - inOrder.begin());
        ASSERT_EQ(set.lowerBound(probe), ordinal) << probe;
        const bool stored = at != inOrder.end() && *at == probe;
        ASSERT_EQ(set.find(probe), stored ? std::optional<std::size_t>(ordinal) : std::nullopt) << probe;
        std::optional<std::size_t> longest;
        for (std::size_t length = probe.size(); length > 0 && !longest; --length) {
            if (words.count(probe.substr(0, length))) longest = length * 8;
        }
        ASSERT_EQ(set.longestPrefix(probe), longest) << probe;
    }
}

// Where the sections of a set lie, read from its header as the reader does.
FrozenPlan planOf(const std::string& bytes) {
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    return FrozenPlan::of(quorvel::detail::FrozenCounts::of(Header::read(raw)));
}

struct BadBytes {
    const char* name;
    FrozenQuorvel (*fixture)();
    void (*damage)(std::string& bytes, const FrozenPlan& plan);
    bool reseal;         // the checksum made to match again, as a hostile writer would
    const char* saying;  // what the message must hold
};

void PrintTo(const BadBytes& c, std::ostream* out) { *out << c.name; }

unsigned char* at(std::string& bytes, std::uint64_t offset) {
    return reinterpret_cast<unsigned char*>(bytes.data()) + offset;
}
void flip(std::string& bytes, std::uint64_t offset, unsigned mask) { *at(bytes, offset) ^= mask; }
void set32(std::string& bytes, std::uint64_t offset, std::uint32_t value) {
    quorvel::detail::store32(at(bytes, offset), value);
}

class FrozenRefuses : public ::testing::TestWithParam<BadBytes> {};

TEST_P(FrozenRefuses, BadBytesWithAMessageThatSaysWhat) {
    const BadBytes& c = GetParam();
    std::string bytes(c.fixture().bytes());
    ASSERT_NO_THROW(static_cast<void>(FrozenQuorvel::view(bytes.data(), bytes.size())));
    c.damage(bytes, planOf(bytes));
    auto* raw = reinterpret_cast<unsigned char*>(bytes.data());
    if (c.reseal) set32(bytes, Header::kChecksumAt, quorvel::detail::frozenChecksum(raw, bytes.size()));
    for (const bool copy : {false, true}) {
        try {
            static_cast<void>(copy ? FrozenQuorvel::fromBytes(bytes.data(), bytes.size())
                                   : FrozenQuorvel::view(bytes.data(), bytes.size()));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.saying), std::string::npos) << error.what();
        }
    }
}

using quorvel::detail::FrozenNode;
using quorvel::detail::kBucketIndex;
using quorvel::detail::kDirect;
using quorvel::detail::kFences;
using quorvel::detail::kHashTable;
using quorvel::detail::kLeafBytes;
using quorvel::detail::kLeaves;
using quorvel::detail::kNodes;
using quorvel::detail::kPrefixLinks;
using quorvel::detail::kRecords;
using quorvel::detail::kTailOffsets;
using quorvel::detail::kTails;
using quorvel::detail::kValueNumbers;
using quorvel::detail::kValueOffsets;
using quorvel::detail::kValueText;
using Plan = const FrozenPlan&;
// Where the hash table's first full slot lies.
std::uint64_t firstFullSlot(const std::string& b, Plan p) {
    std::uint64_t offset = p.at[kHashTable];
    while (quorvel::detail::load32(reinterpret_cast<const unsigned char*>(b.data()) + offset) == 0) offset += 4;
    return offset;
}
// The hash table's homes for the set's key count.
std::uint64_t hashHomes(const std::string& b) {
    return quorvel::detail::FrozenHashShape::of(Header::read(reinterpret_cast<const unsigned char*>(b.data())).count)
        .homes;
}
// Key i's head and bit count lie at 8 i and 8 i + 4 of the records.
const BadBytes kBadBytes[] = {
    {"Empty", networkMap, [](std::string& b, Plan) { b.resize(0); }, false,
     "truncated at byte 0: the header takes 104 bytes"},
    {"CutInTheHeader", networkMap, [](std::string& b, Plan) { b.resize(20); }, false,
     "truncated at byte 20: the header takes 104 bytes"},
    {"CutInTheSections", networkMap, [](std::string& b, Plan) { b.resize(110); }, false, "truncated at byte 110"},
    {"Magic", networkMap, [](std::string& b, Plan) { flip(b, Header::kMagicAt, 0x20); }, false, "bad magic"},
    {"Version", networkMap, [](std::string& b, Plan) { flip(b, Header::kVersionAt, 0x01); }, false,
     "unknown version 6"},
    {"LengthLongerThanGiven", networkMap,
     [](std::string& b, Plan) { set32(b, Header::kLengthAt, static_cast<std::uint32_t>(b.size() + 1)); }, false,
     "the set says it has"},
    {"LengthShorterThanGiven", networkMap,
     [](std::string& b, Plan) { set32(b, Header::kLengthAt, static_cast<std::uint32_t>(b.size() - 1)); }, false,
     "bytes, but"},
    {"LengthShorterThanTheHeader", networkMap, [](std::string& b, Plan) { set32(b, Header::kLengthAt, 8); }, false,
     "less than its header"},
    {"AnyByteChanged", networkMap, [](std::string& b, Plan p) { flip(b, p.at[kRecords] + 12, 0x01); }, false,
     "checksum does not match"},
    {"Flags", networkMap, [](std::string& b, Plan) { flip(b, Header::kFlagsAt, 0x10); }, true, "unknown flags"},
    {"AnUnknownSection", networkMap, [](std::string& b, Plan) { flip(b, Header::kSectionsAt, 0x04); }, true,
     "optional sections 5 that this reader does not know"},
    {"ADirectorySizeOfAnAbsentSection", networkMap,
     [](std::string& b, Plan) { flip(b, Header::kDirectoryAt + 8, 0x01); }, true, "for absent section 1"},
    {"ADirectorySizePastTheEnd", networkMap, [](std::string& b, Plan) { flip(b, Header::kDirectoryAt + 6, 0x01); },
     true, "runs past the set's length"},
    {"AValuesSectionWithoutAValue", networkMap, [](std::string& b, Plan) { set32(b, Header::kDirectoryAt, 0); }, true,
     "a values section without a value"},
    {"KeyCount", networkMap, [](std::string& b, Plan) { flip(b, Header::kCountAt, 0x01); }, true, "do not add up"},
    {"KeyCountOutOfRange", networkMap, [](std::string& b, Plan) { set32(b, Header::kCountAt, 0xFFFFFFFFu); }, true,
     "the key count is out of range"},
    {"IndexBits", networkMap, [](std::string& b, Plan) { flip(b, Header::kIndexBitsAt, 0x01); }, true, "bit count"},
    {"OneEmptyKeyWithoutItsFlag", bothEmptyKeys, [](std::string& b, Plan) { flip(b, Header::kFlagsAt, 0x02); }, true,
     "disagrees with the flags"},
    {"OneEmptyKeysOrdinalPastTheKeys", bothEmptyKeys, [](std::string& b, Plan) { set32(b, Header::kOneEmptyAt, 4); },
     true, "ordinal is out of range"},
    {"OneEmptyKeysOrdinalAtAnotherKey", bothEmptyKeys, [](std::string& b, Plan) { set32(b, Header::kOneEmptyAt, 3); },
     true, "key 2: an empty key where the flags"},
    {"OneEmptyKeyBeforeTheZeroTreesOne", bothEmptyKeys, [](std::string& b, Plan) { set32(b, Header::kOneEmptyAt, 0); },
     true, "the zero tree's empty key is missing"},
    {"ZeroEmptyKeyFlagInAnEmptySet", emptySet, [](std::string& b, Plan) { flip(b, Header::kFlagsAt, 0x01); }, true,
     "the zero tree's empty key is missing"},
    {"ZeroEmptyKeyWithoutItsFlag", networkMap, [](std::string& b, Plan) { flip(b, Header::kFlagsAt, 0x01); }, true,
     "key 0: an empty key where the flags have none"},
    {"BitPastAKeysHead", networkMap, [](std::string& b, Plan p) { flip(b, p.at[kRecords] + 8, 0x01); }, true,
     "key 1: bits are set past its end"},
    {"BitPastAKeysTail", networkMap, [](std::string& b, Plan p) { flip(b, p.at[kTails], 0x01); }, true,
     "key 4: bits are set past its end"},
    {"KeysOutOfOrder", networkMap, [](std::string& b, Plan p) { flip(b, p.at[kRecords] + 7 * 8 + 3, 0x80); }, true,
     "key 7: out of key order"},
    {"TailOffset", networkMap, [](std::string& b, Plan p) { flip(b, p.at[kTailOffsets] + 4 * 4, 0x01); }, true,
     "key 4: its tail is out of place"},
    {"ATailPastTheTails", networkMap, [](std::string& b, Plan p) { set32(b, p.at[kRecords] + 7 * 8 + 4, 40); }, true,
     "key 7: its tail runs past the end"},
    {"TailsLongerThanTheKeys", networkMap,
     [](std::string& b, Plan p) {
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(p.at[kTails] + p.size[kTails]), '\0');
         set32(b, Header::kTailBytesAt, static_cast<std::uint32_t>(p.size[kTails] + 1));
         set32(b, Header::kLengthAt, static_cast<std::uint32_t>(b.size()));
     },
     true, "the tails' length disagrees with the keys"},
    {"PrefixLink", networkMap, [](std::string& b, Plan p) { flip(b, p.at[kPrefixLinks] + 3 * 4, 0x01); }, true,
     "key 3: its prefix link is wrong"},
    {"Index", networkMap, [](std::string& b, Plan p) { flip(b, p.at[kBucketIndex], 0x01); }, true,
     "the index is wrong at bucket 0"},
    {"IndexAfterTheLastKey", networkMap,
     [](std::string& b, Plan p) { flip(b, p.at[kBucketIndex] + p.size[kBucketIndex] - 4, 0x01); }, true,
     "the index is wrong at bucket 4"},
    {"Fence", networkMap, [](std::string& b, Plan p) { flip(b, p.at[kFences], 0x01); }, true,
     "fence 0 is not its key's head"},
    {"FirstValueNotAtTheStart", networkMap, [](std::string& b, Plan p) { set32(b, p.at[kValueOffsets], 1); }, true,
     "value 0 lies outside"},
    {"ValueOffsetsBackwards", networkMap, [](std::string& b, Plan p) { set32(b, p.at[kValueOffsets] + 3 * 4, 5); },
     true, "value 3 lies outside"},
    {"AValuePastTheText", networkMap, [](std::string& b, Plan p) { set32(b, p.at[kValueOffsets] + 7 * 4, 0xFFFF); },
     true, "value 7 lies outside"},
    {"TextAfterTheLastValue", networkMap, [](std::string& b, Plan p) { flip(b, p.at[kValueOffsets] + 8 * 4, 0x01); },
     true, "bytes after the last value"},
    // Each value once, in byte order, each some key's: the values are
    // "", "everything", "home", "host", ...; key 0's is "everything".
    {"AValueNumberPastTheValues", networkMap, [](std::string& b, Plan p) { set32(b, p.at[kValueNumbers] + 4, 8); },
     true, "key 1: its value number is out of range"},
    {"ValuesOutOfOrder", networkMap, [](std::string& b, Plan p) { b[p.at[kValueText]] = 'z'; }, true,
     "values 1 and 2 are not in order"},
    {"AValueNoKeyHas", networkMap, [](std::string& b, Plan p) { set32(b, p.at[kValueNumbers], 2); }, true,
     "value 1 is no key's"},
    {"AFieldThatMustBeZero", networkMap, [](std::string& b, Plan) { set32(b, Header::kZeroAt, 1); }, true,
     "a field that must be zero is not"},
    // The match index: a number off by one anywhere leads elsewhere.
    {"DirectEntry", indexedTable, [](std::string& b, Plan p) { flip(b, p.at[kDirect] + 2 * 4, 0x01); }, true,
     "the direct table is wrong at entry 2"},
    {"NodeChildren", indexedTable,
     [](std::string& b, Plan p) { flip(b, p.at[kNodes] + FrozenNode::kChildrenAt + 1, 0x01); }, true,
     "index node 0 is wrong"},
    {"NodeRunStartsOneLate", indexedTable,
     [](std::string& b, Plan p) {
         const std::uint64_t runs = quorvel::detail::load64(at(b, p.at[kNodes] + FrozenNode::kRunsAt));
         quorvel::detail::store64(at(b, p.at[kNodes] + FrozenNode::kRunsAt), runs << 1);
     },
     true, "index node 0 is wrong"},
    {"NodeFirstLeaf", indexedTable,
     [](std::string& b, Plan p) { flip(b, p.at[kNodes] + FrozenNode::kFirstLeafAt, 0x01); }, true,
     "index node 0 is wrong"},
    {"LeafOrdinalOffByOne", indexedTable,
     [](std::string& b, Plan p) { flip(b, p.at[kLeaves] + p.size[kLeaves] - kLeafBytes, 0x01); }, true, "index leaf"},
    {"LeafBitCount", indexedTable, [](std::string& b, Plan p) { flip(b, p.at[kLeaves] + p.size[kLeaves] - 1, 0x02); },
     true, "index leaf"},
    {"MoreNodesThanTheKeysGive", indexedTable,
     [](std::string& b, Plan p) {
         b.insert(static_cast<std::size_t>(p.at[kNodes] + p.size[kNodes]), FrozenNode::kBytes, '\0');
         set32(b, Header::kNodeCountAt, static_cast<std::uint32_t>(p.size[kNodes] / FrozenNode::kBytes + 1));
         set32(b, Header::kLengthAt, static_cast<std::uint32_t>(b.size()));
     },
     true, "the index has fewer nodes than the set says"},
    {"DirectBitsOtherThanTheSectionsHold", indexedTable,
     [](std::string& b, Plan) { set32(b, Header::kDirectBitsAt, 18); }, true,
     "the sections do not add up to the set's length"},
    {"DirectBitsNotAMultipleOfTheStride", indexedTable,
     [](std::string& b, Plan) { set32(b, Header::kDirectBitsAt, 13); }, true,
     "the direct table's bit count 13 is not a multiple of 6 from 0 to 24"},
    {"DirectBitsPastTheLargest", indexedTable, [](std::string& b, Plan) { set32(b, Header::kDirectBitsAt, 30); }, true,
     "the direct table's bit count 30 is not a multiple of 6 from 0 to 24"},
    {"NoHandOverCount", indexedTable, [](std::string& b, Plan) { set32(b, Header::kHandOverKeysAt, 0); }, true,
     "the index's hand-over count 0 is out of range"},
    {"HandOverCountPastTheLargest", indexedTable,
     [](std::string& b, Plan) { set32(b, Header::kHandOverKeysAt, quorvel::detail::kMaxHandOverKeys + 1); }, true,
     "the index's hand-over count 65 is out of range"},
    {"HandOverCountOtherThanTheIndexWasMadeWith", indexedTable,
     [](std::string& b, Plan) { set32(b, Header::kHandOverKeysAt, quorvel::detail::kMaxHandOverKeys); }, true,
     "index leaf 2 is wrong"},
    // The hash table: a key's slot moved, emptied or changed, and counts
    // that do not fit.
    {"HashSlotsOrdinal", hashedWords, [](std::string& b, Plan p) { flip(b, firstFullSlot(b, p), 0x01); }, true,
     "the hash table is wrong at slot"},
    {"HashSlotsFingerprint", hashedWords, [](std::string& b, Plan p) { flip(b, firstFullSlot(b, p) + 3, 0x80); }, true,
     "the hash table is wrong at slot"},
    {"HashKeyLeftOut", hashedWords, [](std::string& b, Plan p) { set32(b, firstFullSlot(b, p), 0); }, true,
     "the hash table is wrong at slot"},
    {"HashKeyOneSlotLate", hashedWords,
     [](std::string& b, Plan p) {
         std::uint64_t full = firstFullSlot(b, p);
         while (quorvel::detail::load32(at(b, full + 4)) != 0) full += 4;  // the last of its run
         set32(b, full + 4, quorvel::detail::load32(at(b, full)));
         set32(b, full, 0);
     },
     true, "the hash table is wrong at slot"},
    {"HashSlotsNoMoreThanTheHomes", hashedWords,
     [](std::string& b, Plan) { set32(b, Header::kDirectoryAt + 8, static_cast<std::uint32_t>(hashHomes(b))); }, true,
     "slots do not fit the key count"},
    {"HashSlotsPastAnyKeys", hashedWords,
     [](std::string& b, Plan) {
         set32(b, Header::kDirectoryAt + 8, static_cast<std::uint32_t>(hashHomes(b) + 11 + 2));
     },
     true, "slots do not fit the key count"},
    {"HashTableLongerThanItsKeysMake", hashedWords,
     [](std::string& b, Plan p) {
         b.insert(static_cast<std::size_t>(p.at[kHashTable] + p.size[kHashTable]), 4, '\0');
         set32(b, Header::kDirectoryAt + 8, static_cast<std::uint32_t>(p.size[kHashTable] / 4 + 1));
         set32(b, Header::kLengthAt, static_cast<std::uint32_t>(b.size()));
     },
     true, "slots do not end where its last run does"},
};

INSTANTIATE_TEST_SUITE_P(Bytes, FrozenRefuses, ::testing::ValuesIn(kBadBytes),
                         [](const ::testing::TestParamInfo<BadBytes>& info) { return std::string(info.param.name); });

// What view says of bytes on `threads` threads: its message, or "accepted".
std::string verdictOf(const std::string& bytes, unsigned threads) {
    try {
        static_cast<void>(FrozenQuorvel::view(bytes.data(), bytes.size(), threads));
    } catch (const std::invalid_argument& error) {
        return std::string(error.what());
    }
    return std::string("accepted");
}

// The bytes with `mask` flipped at `offset` and the checksum made to match
// are refused, on four threads with the message that one pass gives.
void expectThreadsRefuseAsOnePass(const std::string& bytes, std::uint64_t offset, unsigned mask,
                                  const std::string& where) {
    std::string damaged = bytes;
    flip(damaged, offset, mask);
    set32(damaged, Header::kChecksumAt,
          quorvel::detail::frozenChecksum(reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size()));
    const std::string single = verdictOf(damaged, 1);
    EXPECT_NE(single, "accepted") << where << ", byte " << offset;
    EXPECT_EQ(verdictOf(damaged, 4), single) << where << ", byte " << offset;
}

// A large set checked on several threads, each a range of the keys: any
// damage is refused with the message that one pass gives, wherever it lies
// against the ranges' edges.
TEST(OwnedBytes, ThreadsCheckAsOnePassDoes) {
    FrozenQuorvel::Builder builder;
    for (std::uint32_t i = 0; i < 100000; ++i) {
        const unsigned char key[] = {static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                                     static_cast<unsigned char>(i), 7, 9};
        // Nested three deep, the longest with a tail; values of 0 to 2 bytes.
        builder.add(key, 24, std::string_view("ab", i % 3));
        builder.add(key, 32, std::string_view("cd", (i + 1) % 3));
        builder.add(key, 40);
    }
    const std::string bytes(builder.finish().bytes());
    ASSERT_EQ(verdictOf(bytes, 4), "accepted");
    const FrozenPlan plan = planOf(bytes);
    const std::size_t count = 300000;
    for (const std::size_t edge : {count / 4, count / 2, 3 * count / 4}) {
        for (const std::size_t at : {edge - 1, edge, edge + 1}) {
            const std::uint64_t record = plan.at[kRecords] + 8 * at;
            const std::pair<std::uint64_t, unsigned> damages[] = {
                {record + 3, 0x01},                           // a head out of order, or bits past its end
                {record + 4, 0x08},                           // a bit count
                {plan.at[kTailOffsets] + 4 * at, 0x01},       // a tail offset
                {plan.at[kPrefixLinks] + 4 * at, 0x02},       // a prefix link
                {plan.at[kPrefixLinks] + 4 * at + 3, 0x80},   // a link far out of range
                {plan.at[kValueNumbers] + 4 * at + 3, 0x80},  // a value number far out of range
                {plan.at[kFences] + 4 * (at / quorvel::detail::kFenceStride), 0x01}};  // the fence of its stride
            for (const auto& [offset, mask] : damages) {
                expectThreadsRefuseAsOnePass(bytes, offset, mask, "key " + std::to_string(at));
            }
        }
    }
}

// The match index checked on several threads, each a range of the direct
// table from a slot that leads to a node: damage at those slots, in the
// nodes they lead to and in the leaves is refused with the message that one
// pass gives. The set: a /12, a /16 in it and 64 /24s under the /16, 4,096
// times across the space, so that every range starts inside a /12 that
// covers it.
TEST(OwnedBytes, ThreadsCheckTheIndexAsOnePassDoes) {
    FrozenQuorvel::Builder builder;
    for (unsigned q = 0; q < 4096; ++q) {
        const unsigned sixteen = 16 * q + 5;
        const unsigned char twelve[] = {static_cast<unsigned char>(q >> 4), static_cast<unsigned char>((q & 15) << 4)};
        builder.add(twelve, 12);
        const unsigned char block[] = {static_cast<unsigned char>(sixteen >> 8), static_cast<unsigned char>(sixteen),
                                       0};
        builder.add(block, 16);
        for (unsigned quarter = 0; quarter < 4; ++quarter) {
            for (unsigned k = 0; k < 16; ++k) {
                const unsigned char network[] = {block[0], block[1], static_cast<unsigned char>(quarter * 64 + 3 * k)};
                builder.add(network, 24);
            }
        }
    }
    const std::string bytes(builder.finish().bytes());
    ASSERT_EQ(verdictOf(bytes, 4), "accepted");
    const FrozenPlan plan = planOf(bytes);
    const Header header = Header::read(reinterpret_cast<const unsigned char*>(bytes.data()));
    ASSERT_EQ(header.directBits, 12u);
    const std::size_t slots = std::size_t{1} << header.directBits;
    const auto entryOf = [&](std::size_t slot) {
        return quorvel::detail::load32(reinterpret_cast<const unsigned char*>(bytes.data()) + plan.at[kDirect] +
                                       4 * slot);
    };
    std::vector<std::uint64_t> places{plan.at[kLeaves] + plan.size[kLeaves] / 2, plan.at[kLeaves] + 4 * kLeafBytes + 4};
    for (const std::size_t edge : {slots / 4, slots / 2, 3 * slots / 4}) {
        std::size_t found = 0;
        for (std::size_t slot = edge; slot < slots && found < 3; ++slot) {
            const std::uint32_t entry = entryOf(slot);
            if ((entry & quorvel::detail::kNodeEntry) == 0) continue;
            const std::uint64_t node = plan.at[kNodes] + FrozenNode::kBytes * (entry & ~quorvel::detail::kNodeEntry);
            places.insert(places.end(), {plan.at[kDirect] + 4 * slot, node + FrozenNode::kFirstLeafAt,
                                         node + FrozenNode::kChildrenAt, node + FrozenNode::kRunsAt + 2});
            ++found;
        }
        ASSERT_EQ(found, 3u) << "slots that lead to nodes after " << edge;
    }
    for (const std::uint64_t offset : places) expectThreadsRefuseAsOnePass(bytes, offset, 0x01, "the index");
    // A node or a leaf more than the keys give, at the end of its section:
    // every range agrees with the bytes, and only where the last one ends
    // tells them apart.
    const struct {
        std::size_t section;
        std::size_t bytesEach;
        std::size_t countAt;
        const char* what;
    } extras[] = {{kNodes, FrozenNode::kBytes, Header::kNodeCountAt, "a node more"},
                  {kLeaves, kLeafBytes, Header::kLeafCountAt, "a leaf more"}};
    for (const auto& extra : extras) {
        std::string damaged = bytes;
        damaged.insert(static_cast<std::size_t>(plan.at[extra.section] + plan.size[extra.section]), extra.bytesEach,
                       '\0');
        set32(damaged, extra.countAt, static_cast<std::uint32_t>(plan.size[extra.section] / extra.bytesEach + 1));
        set32(damaged, Header::kLengthAt, static_cast<std::uint32_t>(damaged.size()));
        set32(damaged, Header::kChecksumAt,
              quorvel::detail::frozenChecksum(reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size()));
        const std::string single = verdictOf(damaged, 1);
        EXPECT_NE(single.find("the index has fewer"), std::string::npos) << extra.what << ": " << single;
        EXPECT_EQ(verdictOf(damaged, 4), single) << extra.what;
    }
}

// Where no key is a prefix of another, as in a list of hosts, the prefix
// links are left out: 12 bytes a key and its tail. A set that says so but
// holds a prefix is refused.
TEST(OwnedBytes, PrefixFreeSetsLeaveTheLinksOut) {
    FrozenQuorvel::Builder hosts;
    hosts.add("a");
    hosts.add("b");
    const FrozenQuorvel prefixFree = hosts.finish();
    FrozenQuorvel::Builder nested;
    nested.add("a");
    nested.add("ab");
    const FrozenQuorvel withLinks = nested.finish();
    // Header, records and offsets, links where there are any, a bucket index
    // of two entries, one fence, and a match index of one direct entry that
    // hands over to the records (a leaf and its bit count).
    EXPECT_EQ(prefixFree.bytes().size(), Header::kBytes + 2 * 12 + 8 + 4 + 9);
    EXPECT_EQ(withLinks.bytes().size(), Header::kBytes + 2 * 16 + 8 + 4 + 9);
    EXPECT_EQ(prefixFree.longestPrefix("bc"), 8u);
    EXPECT_EQ(withLinks.longestPrefix("abc"), 16u);
    EXPECT_EQ(withLinks.longestPrefix("ac"), 8u);

    std::string bytes(prefixFree.bytes());
    const FrozenPlan plan = planOf(bytes);
    set32(bytes, plan.at[kRecords] + 8, 0x61620000u);  // key 1 becomes "ab", which "a" is a prefix of
    set32(bytes, plan.at[kRecords] + 12, 16);
    set32(bytes, Header::kChecksumAt,
          quorvel::detail::frozenChecksum(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    try {
        static_cast<void>(FrozenQuorvel::view(bytes.data(), bytes.size()));
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("key 1: a prefix of it is stored"), std::string::npos) << error.what();
    }
}

// Every refusal says which check failed, so that a caller tells a set of
// another build from a damaged one without reading its bytes.
TEST(OwnedBytes, ARefusalSaysItsKind) {
    using Kind = quorvel::FormatError::Kind;
    FrozenQuorvel::Builder builder;
    builder.add("a");
    builder.add("ab");
    const std::string bytes(builder.finish().bytes());
    const auto resealed = [](std::string damaged) {
        set32(damaged, Header::kChecksumAt,
              quorvel::detail::frozenChecksum(reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size()));
        return damaged;
    };
    std::string magic = bytes, version = bytes, flipped = bytes, outOfOrder = bytes;
    magic[0] = 'X';
    set32(version, Header::kVersionAt, 99);
    flipped[bytes.size() - 1] ^= 1;
    set32(outOfOrder, planOf(bytes).at[kRecords] + 8, 0x60000000u);  // key 1 before key 0
    const struct {
        std::string bytes;
        Kind kind;
    } cases[] = {
        {bytes.substr(0, 20), Kind::size},       {magic, Kind::notThisFormat},
        {resealed(version), Kind::version},      {flipped, Kind::checksum},
        {resealed(outOfOrder), Kind::structure},
    };
    for (const auto& c : cases) {
        try {
            static_cast<void>(FrozenQuorvel::view(c.bytes.data(), c.bytes.size()));
            ADD_FAILURE() << "accepted";
        } catch (const quorvel::FormatError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

// The converse: links kept, all of them none, where the keys have no stored
// prefix, in a set of no keys and in one of two hosts whose bytes are given
// the links section a builder leaves out. Neither is what its keys make.
TEST(OwnedBytes, LinksWhereNoKeyHasAPrefixAreRefused) {
    const auto withLinksOfNone = [](const FrozenQuorvel& set) {
        std::string bytes(set.bytes());
        const FrozenPlan plan = planOf(bytes);
        const std::uint32_t keys = quorvel::detail::load32(at(bytes, Header::kCountAt));
        bytes.insert(plan.at[kPrefixLinks], std::string(4 * std::size_t{keys}, '\xff'));
        quorvel::detail::store64(at(bytes, Header::kLengthAt), bytes.size());
        set32(bytes, Header::kFlagsAt, quorvel::detail::load32(at(bytes, Header::kFlagsAt)) & ~Header::kPrefixFree);
        set32(bytes, Header::kChecksumAt,
              quorvel::detail::frozenChecksum(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        return bytes;
    };
    FrozenQuorvel::Builder hosts;
    hosts.add("a");
    hosts.add("b");
    for (const std::string& bytes :
         {withLinksOfNone(FrozenQuorvel::Builder().finish()), withLinksOfNone(hosts.finish())}) {
        try {
            static_cast<void>(FrozenQuorvel::view(bytes.data(), bytes.size()));
            ADD_FAILURE() << "accepted " << bytes.size() << " bytes";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "FrozenQuorvel: no key has a stored prefix, but the set keeps prefix links");
        }
    }
}
}  // namespace
}  // namespace quorvel_test
