// The frozen form: built from a trie and from keys in order, its bytes, the
// file it is written to and read back from, and the bytes it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

namespace quorvel_test {
namespace {

// The committed file holds these networks, as bytes and bit counts, in key order.
struct Network {
    std::vector<unsigned char> bytes;
    std::size_t bits;
};
const std::vector<Network> kNetworks{
    {{}, 0},         {{10}, 8},        {{10, 1}, 16},         {{10, 1, 128}, 17}, {{0x20, 0x01, 0x0d, 0xb8, 0x12}, 37},
    {{172, 16}, 12}, {{192, 168}, 16}, {{192, 168, 1, 7}, 32}};

FrozenQuorvel networksFromBuilder() {
    FrozenQuorvel::Builder builder;
    for (const Network& network : kNetworks) builder.add(network.bytes.data(), network.bits);
    return builder.finish();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kFixture = std::string(QUORVEL_FROZEN_FIXTURES) + "/networks.qvf";

// A change of format raises the version and replaces the file.
TEST(FrozenFormat, TheCommittedFileStillReadsAndIsWhatTheBuilderWrites) {
    const std::string saved = readFile(kFixture);
    ASSERT_FALSE(saved.empty()) << kFixture;
    const FrozenQuorvel set = FrozenQuorvel::view(saved.data(), saved.size());
    EXPECT_EQ(set.bytes(), networksFromBuilder().bytes());
    ASSERT_EQ(set.size(), kNetworks.size());
    std::size_t ordinal = 0;
    for (const Quorvel::Key& key : set) {
        EXPECT_EQ(key.size(), kNetworks[ordinal].bits);
        EXPECT_EQ(set.find(key.data(), key.size()), ordinal);
        ++ordinal;
    }
}

TEST(FrozenFormat, TrieAndBuilderGiveTheSameBytesWhateverTheHistory) {
    Quorvel trie;
    for (auto it = kNetworks.rbegin(); it != kNetworks.rend(); ++it) trie.insert(it->bytes.data(), it->bits);
    trie.insert("noise");
    trie.erase("noise");
    EXPECT_EQ(FrozenQuorvel(trie).bytes(), networksFromBuilder().bytes());
}

// Ordinals as values: a label for each network, read back for an address.
TEST(FrozenQueries, OrdinalsIndexValuesKeptBeside) {
    const FrozenQuorvel set = networksFromBuilder();
    const std::vector<std::string> labels{"everything", "ten",     "ten-one", "ten-one-high",
                                          "doc",        "private", "home",    "host"};
    const unsigned char address[] = {10, 1, 200, 7};
    const std::optional<FrozenQuorvel::Match> match = set.longestMatch(address, 32);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bits, 17u);
    EXPECT_EQ(labels[match->ordinal], "ten-one-high");
    const unsigned char elsewhere[] = {8, 8, 8, 8};
    EXPECT_EQ(labels[set.longestMatch(elsewhere, 32)->ordinal], "everything");
    EXPECT_EQ(set.longestPrefix(elsewhere, 32), 0u);
    const unsigned char high[] = {200, 0, 0, 1};  // the empty key covers the one tree too
    EXPECT_EQ(set.longestPrefix(high, 32), 0u);
    const int ones[] = {1, 1};  // but not in the int form
    EXPECT_EQ(set.longestPrefix(ones, 2), std::nullopt);
    const unsigned char tenOne[] = {10, 1};
    EXPECT_EQ(set.withPrefix(tenOne, 16).size(), 2u);
    EXPECT_EQ(set.withPrefix(tenOne, 8).size(), 3u);
}

TEST(FrozenBuilder, RefusesKeysOutOfOrderOrRepeatedAndGoesOn) {
    FrozenQuorvel::Builder builder;
    builder.add("b");
    EXPECT_THROW(builder.add("a"), std::invalid_argument);
    EXPECT_THROW(builder.add("b"), std::invalid_argument);
    EXPECT_THROW(builder.add(nullptr, 3), std::invalid_argument);
    builder.add("ba");
    const FrozenQuorvel set = builder.finish();
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains("b") && set.contains("ba") && !set.contains("a"));
    EXPECT_EQ(builder.size(), 0u);
}

TEST(FrozenBytes, CopiesOwnTheirBytesAndViewsDoNot) {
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
TEST(FrozenBytes, AFileWrittenAndMappedBackAnswers) {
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

struct BadBytes {
    const char* name;
    std::size_t at;      // the byte changed, or the length kept when cut
    int change;          // xor mask; 0 cuts the bytes at `at`
    bool reseal;         // the checksum made to match again, as a hostile writer would
    const char* saying;  // what the message must hold
};

void PrintTo(const BadBytes& c, std::ostream* out) { *out << c.name; }

class FrozenRefuses : public ::testing::TestWithParam<BadBytes> {};

TEST_P(FrozenRefuses, BadBytesWithAMessageThatSaysWhat) {
    const BadBytes& c = GetParam();
    std::string bytes(networksFromBuilder().bytes());
    if (c.change == 0) {
        bytes.resize(c.at);
    } else {
        bytes[c.at] = static_cast<char>(bytes[c.at] ^ c.change);
    }
    auto* raw = reinterpret_cast<unsigned char*>(bytes.data());
    if (c.reseal) quorvel::detail::store32(raw + 40, quorvel::detail::frozenChecksum(raw, bytes.size()));
    try {
        static_cast<void>(FrozenQuorvel::view(bytes.data(), bytes.size()));
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(c.saying), std::string::npos) << error.what();
    }
}

// Header: 48 bytes; then 8-byte records (head and bit count, each
// little-endian), the first key's at 48; then the tail offsets, the links,
// the index and the tails.
constexpr std::size_t kRecords = 48;
constexpr std::size_t kOffsets = kRecords + 8 * 8;
constexpr std::size_t kLinks = kOffsets + 8 * 4;
constexpr std::size_t kIndex = kLinks + 8 * 4;
const BadBytes kBadBytes[] = {
    {"Empty", 0, 0, false, "truncated at byte 0"},
    {"CutInTheHeader", 20, 0, false, "truncated at byte 20"},
    {"CutInTheSections", 100, 0, false, "truncated at byte 100"},
    {"Magic", 0, 0x20, false, "bad magic"},
    {"Version", 8, 0x01, false, "unknown version 3"},
    {"AnyByteChanged", kRecords + 8 + 4, 0x01, false, "checksum does not match"},
    {"Flags", 12, 0x08, true, "unknown flags"},
    {"KeyCount", 24, 0x01, true, "do not add up"},
    {"IndexBits", 32, 0x01, true, "bit count"},
    {"BitPastAKeysEnd", kRecords + 8 + 0, 0x01, true, "key 1: bits are set past its end"},
    {"KeysOutOfOrder", kRecords + 7 * 8 + 3, 0x80, true, "key 7: out of key order"},
    {"TailOffset", kOffsets + 4 * 4, 0x01, true, "key 4: its tail"},
    {"PrefixLink", kLinks + 3 * 4, 0x01, true, "key 3: its prefix link is wrong"},
    {"Index", kIndex, 0x01, true, "the index is wrong at bucket 0"},
};

INSTANTIATE_TEST_SUITE_P(Bytes, FrozenRefuses, ::testing::ValuesIn(kBadBytes),
                         [](const ::testing::TestParamInfo<BadBytes>& info) { return std::string(info.param.name); });

// Where no key is a prefix of another, as in a list of hosts, the prefix
// links are left out: 12 bytes a key and its tail. A set that says so but
// holds a prefix is refused.
TEST(FrozenBytes, PrefixFreeSetsLeaveTheLinksOut) {
    FrozenQuorvel::Builder hosts;
    hosts.add("a");
    hosts.add("b");
    const FrozenQuorvel prefixFree = hosts.finish();
    FrozenQuorvel::Builder nested;
    nested.add("a");
    nested.add("ab");
    const FrozenQuorvel withLinks = nested.finish();
    // Header, records and offsets, links where there are any, an index of two
    // entries and one fence.
    EXPECT_EQ(prefixFree.bytes().size(), 48u + 2 * 12 + 8 + 4);
    EXPECT_EQ(withLinks.bytes().size(), 48u + 2 * 16 + 8 + 4);
    EXPECT_EQ(prefixFree.longestPrefix("bc"), 8u);
    EXPECT_EQ(withLinks.longestPrefix("abc"), 16u);
    EXPECT_EQ(withLinks.longestPrefix("ac"), 8u);

    std::string bytes(prefixFree.bytes());
    auto* raw = reinterpret_cast<unsigned char*>(bytes.data());
    quorvel::detail::store32(raw + 48 + 8, 0x61620000u);  // key 1 becomes "ab", which "a" is a prefix of
    quorvel::detail::store32(raw + 48 + 12, 16);
    quorvel::detail::store32(raw + 40, quorvel::detail::frozenChecksum(raw, bytes.size()));
    try {
        static_cast<void>(FrozenQuorvel::view(bytes.data(), bytes.size()));
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("key 1: a prefix of it is stored"), std::string::npos) << error.what();
    }
}
}  // namespace
}  // namespace quorvel_test
