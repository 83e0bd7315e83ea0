// The frozen form's match index against two references that share nothing
// with it: a plain set of the keys probed at every length, and the records'
// own search, which the set would do without an index. The key sets are the
// ones that stress an index of 6-bit steps: keys sharing long prefixes, keys
// of every length around the direct table's and the nodes' boundaries, the
// empty key, hosts only, sets where no key is a prefix of another, chains of
// prefixes, text, and one set large enough for the widest direct table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <quorvel/frozen.h>

namespace quorvel::detail {
// A shape in a test's name: its fields, not its bytes with their padding.
void PrintTo(const FrozenIndexShape& shape, std::ostream* out) {
    *out << "hand-over " << shape.handOverKeys << ", direct " << shape.directBits << (shape.hashed ? ", hashed" : "");
}
}  // namespace quorvel::detail

namespace {

using quorvel::detail::FrozenHeader;
using quorvel::detail::FrozenLayout;
using quorvel::detail::FrozenProbe;

// A key as a string of '0' and '1'.
using Bits = std::string;

std::vector<unsigned char> packed(const Bits& bits) {
    std::vector<unsigned char> bytes((bits.size() + 7) / 8 + 1, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') bytes[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
    }
    return bytes;
}

Bits randomBits(std::mt19937_64& random, std::size_t length) {
    Bits bits;
    for (std::size_t i = 0; i < length; ++i) bits += (random() & 1) != 0 ? '1' : '0';
    return bits;
}

// The set and its references, built from keys in any order.
class IndexedSet {
public:
    explicit IndexedSet(const std::set<Bits>& keys, FrozenQuorvel::Builder::IndexShape shape = {})
        : stored(keys.begin(), keys.end()) {
        std::vector<std::pair<FrozenQuorvel::Key, std::size_t>> inOrder;
        for (const Bits& key : keys) {
            const std::vector<unsigned char> bytes = packed(key);
            inOrder.emplace_back(FrozenQuorvel::Key(bytes.data(), key.size()), key.size());
            lengths.insert(key.size());
        }
        std::sort(inOrder.begin(), inOrder.end());
        FrozenQuorvel::Builder builder(shape);
        for (const auto& entry : inOrder) builder.add(entry.first.data(), entry.second);
        frozen = builder.finish();
        // What a reader gets: the bytes checked, index and all.
        saved.assign(frozen.bytes().begin(), frozen.bytes().end());
        viewed = FrozenQuorvel::view(saved.data(), saved.size());
        layout = FrozenLayout::trusted(reinterpret_cast<const unsigned char*>(saved.data()), saved.size());
    }

    // Every answer for one probe, from the index (single and batched, on
    // the built set and the viewed one) against the model and the records.
    void verify(const Bits& probe) const {
        const std::vector<unsigned char> bytes = packed(probe);
        std::optional<std::size_t> longest;
        for (auto it = lengths.rbegin(); it != lengths.rend() && !longest; ++it) {
            if (*it <= probe.size() && stored.count(probe.substr(0, *it))) longest = *it;
        }
        const bool held = stored.count(probe) != 0;
        const FrozenProbe records = FrozenProbe::ofBytes(bytes.data(), probe.size());
        const FrozenLayout::Answer fromRecords = layout.recordsMatch(records);
        const std::optional<std::size_t> recordsBits =
            fromRecords.ordinal != FrozenLayout::kNone
                ? std::optional<std::size_t>(fromRecords.bits)
                : (layout.hasZeroEmptyKey() ? std::optional<std::size_t>(0) : std::nullopt);
        ASSERT_EQ(recordsBits, longest) << "the records' search, " << probe;
        // The walk that the processor's bit count picks, against the one
        // that counts by halves.
        const quorvel::detail::FrozenIndexReader& index = layout.matchIndex();
        const auto query = quorvel::detail::IndexQuery::ofBytes(bytes.data(), probe.size());
        ASSERT_EQ(index.leafOf(query), index.walk<quorvel::detail::PortableBitCount>(query)) << probe;
        for (const FrozenQuorvel* set : {&frozen, &viewed}) {
            const auto match = set->longestMatch(bytes.data(), probe.size());
            ASSERT_EQ(match ? std::optional<std::size_t>(match->bits) : std::nullopt, longest) << probe;
            if (match) {
                ASSERT_EQ(set->keyAt(match->ordinal).size(), match->bits) << probe;
            }
            ASSERT_EQ(set->contains(bytes.data(), probe.size()), held) << probe;
            const auto found = set->find(bytes.data(), probe.size());
            ASSERT_EQ(found.has_value(), held) << probe;
            if (found) {
                ASSERT_EQ(set->keyAt(*found).size(), probe.size()) << probe;
            }
            const unsigned char* keys[] = {bytes.data()};
            const std::size_t bitCounts[] = {probe.size()};
            std::optional<FrozenQuorvel::Match> batched;
            set->longestMatches(keys, bitCounts, 1, &batched);
            ASSERT_EQ(batched, match) << "batched, " << probe;
            if (probe.size() <= 64) {
                const std::uint64_t word = wordOf(probe);
                std::optional<FrozenQuorvel::Match> fromWord;
                set->longestMatches(&word, probe.size(), 1, &fromWord);
                ASSERT_EQ(fromWord, match) << "from a word, " << probe;
            }
        }
    }

    // A probe of at most 64 bits in a word, most significant bit first, the
    // bits after it set: they must not be looked at.
    static std::uint64_t wordOf(const Bits& probe) {
        std::uint64_t word = probe.size() == 64 ? 0 : ~std::uint64_t{0} >> probe.size();
        for (std::size_t i = 0; i < probe.size(); ++i) {
            if (probe[i] == '1') word |= std::uint64_t{1} << (63 - i);
        }
        return word;
    }

    // Every key, each one cut short, flipped at its end, and followed by
    // more bits, and random probes.
    void verifyAround(const std::set<Bits>& keys, std::mt19937_64& random, std::size_t randomProbes) const {
        for (const Bits& key : keys) {
            verify(key);
            if (!key.empty()) {
                verify(key.substr(0, key.size() - 1));
                Bits flipped = key;
                flipped.back() = flipped.back() == '0' ? '1' : '0';
                verify(flipped);
            }
            verify(key + randomBits(random, 1 + random() % 13));
            if (::testing::Test::HasFatalFailure()) return;
        }
        for (std::size_t i = 0; i < randomProbes; ++i) verify(randomBits(random, random() % 140));
    }

    // A batch of every probe at once answers as single calls do.
    void verifyBatch(const std::vector<Bits>& probes) const {
        std::vector<std::vector<unsigned char>> bytes;
        std::vector<const unsigned char*> keys;
        std::vector<std::size_t> bitCounts;
        for (const Bits& probe : probes) bytes.push_back(packed(probe));
        for (std::size_t i = 0; i < probes.size(); ++i) {
            keys.push_back(bytes[i].data());
            bitCounts.push_back(probes[i].size());
        }
        std::vector<std::optional<FrozenQuorvel::Match>> out(probes.size());
        viewed.longestMatches(keys.data(), bitCounts.data(), probes.size(), out.data());
        for (std::size_t i = 0; i < probes.size(); ++i)
            ASSERT_EQ(out[i], viewed.longestMatch(keys[i], bitCounts[i])) << probes[i];
        // The walk in step that the processor's bit count picks, against the
        // one that counts by halves, 16 probes a round.
        const quorvel::detail::FrozenIndexReader& index = layout.matchIndex();
        for (std::size_t first = 0; first < probes.size(); first += 16) {
            const std::size_t n = std::min<std::size_t>(16, probes.size() - first);
            std::vector<quorvel::detail::IndexQuery> queries;
            for (std::size_t i = first; i < first + n; ++i)
                queries.push_back(quorvel::detail::IndexQuery::ofBytes(keys[i], bitCounts[i]));
            std::uint32_t picked[16];
            std::uint32_t byHalves[16];
            index.leavesOf(queries.data(), n, picked);
            index.walkInStep<quorvel::detail::PortableBitCount>(queries.data(), n, byHalves);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(picked[i], byHalves[i]) << probes[first + i];
        }
        // And those of each length up to 64 in words, in one batch a length.
        std::map<std::size_t, std::vector<std::size_t>> ofLength;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (probes[i].size() <= 64) ofLength[probes[i].size()].push_back(i);
        }
        for (const auto& [length, which] : ofLength) {
            std::vector<std::uint64_t> words;
            for (const std::size_t i : which) words.push_back(wordOf(probes[i]));
            std::vector<std::optional<FrozenQuorvel::Match>> fromWords(words.size());
            viewed.longestMatches(words.data(), length, words.size(), fromWords.data());
            for (std::size_t k = 0; k < which.size(); ++k)
                ASSERT_EQ(fromWords[k], out[which[k]]) << "from words, " << probes[which[k]];
        }
    }

    const FrozenHeader header() const {
        return FrozenHeader::read(reinterpret_cast<const unsigned char*>(saved.data()));
    }

private:
    std::unordered_set<Bits> stored;
    std::set<std::size_t> lengths;
    FrozenQuorvel frozen;
    std::string saved;
    FrozenQuorvel viewed;
    FrozenLayout layout;
};

struct KeySet {
    const char* name;
    std::set<Bits> (*make)(std::mt19937_64& random);
};

void PrintTo(const KeySet& c, std::ostream* out) { *out << c.name; }

const KeySet kKeySets[] = {
    // 40 groups of 30 keys, each group sharing 150 bits: chains of nodes
    // down to the deepest level, then hand-overs.
    {"LongSharedPrefixes",
     [](std::mt19937_64& random) {
         std::set<Bits> keys;
         for (int group = 0; group < 40; ++group) {
             const Bits shared = randomBits(random, 150);
             for (int i = 0; i < 30; ++i) keys.insert(shared + randomBits(random, 1 + random() % 20));
         }
         return keys;
     }},
    // Keys of every length from 1 to 45 bits under a few bases, with their
    // neighbours: every key ends at, just before or just after a boundary
    // of the direct table (6 or 12 bits here) and of the nodes.
    {"EveryLengthAroundTheBoundaries",
     [](std::mt19937_64& random) {
         std::set<Bits> keys;
         for (int base = 0; base < 30; ++base) {
             const Bits bits = randomBits(random, 45);
             for (std::size_t length = 1; length <= 45; ++length) {
                 keys.insert(bits.substr(0, length));
                 Bits sibling = bits.substr(0, length);
                 sibling.back() = sibling.back() == '0' ? '1' : '0';
                 keys.insert(sibling);
             }
         }
         return keys;
     }},
    // The empty key, a prefix of every key, among short and long ones.
    {"TheEmptyKey",
     [](std::mt19937_64& random) {
         std::set<Bits> keys{""};
         for (int i = 0; i < 500; ++i) keys.insert(randomBits(random, random() % 40));
         return keys;
     }},
    // Hosts only: 32-bit keys crowded into a few /24 and /20 blocks.
    {"HostsOnly",
     [](std::mt19937_64& random) {
         std::set<Bits> keys;
         const Bits blocks[] = {randomBits(random, 24), randomBits(random, 24), randomBits(random, 20)};
         for (int i = 0; i < 3000; ++i) {
             const Bits& block = blocks[random() % 3];
             keys.insert(block + randomBits(random, 32 - block.size()));
         }
         return keys;
     }},
    // No key a prefix of another: random 128-bit keys, sparse and dense.
    {"PrefixFree",
     [](std::mt19937_64& random) {
         std::set<Bits> keys;
         const Bits dense = randomBits(random, 100);
         for (int i = 0; i < 2000; ++i) keys.insert(randomBits(random, 128));
         for (int i = 0; i < 2000; ++i) keys.insert(dense + randomBits(random, 28));
         return keys;
     }},
    // Chains: every prefix of a few long keys, deeper than the index goes.
    {"DeeplyNested",
     [](std::mt19937_64& random) {
         std::set<Bits> keys;
         for (int chain = 0; chain < 8; ++chain) {
             const Bits bits = randomBits(random, 200);
             for (std::size_t length = 1; length <= bits.size(); ++length) keys.insert(bits.substr(0, length));
         }
         return keys;
     }},
    // Words: bytes of text, sharing their first letters.
    {"Text",
     [](std::mt19937_64& random) {
         std::set<Bits> keys;
         for (int i = 0; i < 3000; ++i) {
             std::string word = i % 2 == 0 ? "inter" : "s";
             for (std::size_t n = random() % 8; n > 0; --n) word += static_cast<char>('a' + random() % 6);
             Bits bits;
             for (unsigned char c : word) {
                 for (int b = 7; b >= 0; --b) bits += (c >> b & 1) != 0 ? '1' : '0';
             }
             keys.insert(bits);
         }
         return keys;
     }},
};

// Each key set under indexes of every shape: from a node wherever two keys
// go on to the largest hand-over, and direct tables from none to 2^18.
using Shape = FrozenQuorvel::Builder::IndexShape;
class FrozenIndex : public ::testing::TestWithParam<std::tuple<KeySet, Shape>> {};

TEST_P(FrozenIndex, AnswersAsTheRecordsAndAPlainSetDo) {
    std::mt19937_64 random(20261222);
    const std::set<Bits> keys = std::get<0>(GetParam()).make(random);
    const Shape shape = std::get<1>(GetParam());
    const IndexedSet set(keys, shape);
    ASSERT_EQ(set.header().handOverKeys, shape.handOverKeys);
    ASSERT_EQ(set.header().hasSection(FrozenHeader::kHash), shape.hashed);
    if (shape.directBits != Shape::kByKeyCount) {
        ASSERT_EQ(set.header().directBits, shape.directBits);
    }
    // Each set reaches nodes under the default shape, or it tests less than
    // it says; the largest hand-over leaves some with none, and so may a
    // table larger than the key count's, with few keys under each entry.
    const bool tableOfItsSize = set.header().directBits <= quorvel::detail::directBitsFor(keys.size());
    if (shape.handOverKeys <= quorvel::detail::kDefaultHandOverKeys && tableOfItsSize) {
        EXPECT_GT(set.header().nodeCount, 0u);
    }
    set.verifyAround(keys, random, 3000);
    std::vector<Bits> probes;
    for (const Bits& key : keys) probes.push_back(key + randomBits(random, random() % 9));
    set.verifyBatch(probes);
}

INSTANTIATE_TEST_SUITE_P(
    KeySets, FrozenIndex,
    ::testing::Combine(::testing::ValuesIn(kKeySets),
                       ::testing::Values(Shape{1}, Shape{2}, Shape{}, Shape{quorvel::detail::kMaxHandOverKeys},
                                         Shape{8, 0}, Shape{2, 18}, Shape{8, 18}, Shape{8, Shape::kByKeyCount, true},
                                         Shape{1, 0, true})),
    [](const ::testing::TestParamInfo<FrozenIndex::ParamType>& info) {
        const Shape shape = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + "_HandOver" + std::to_string(shape.handOverKeys) +
               (shape.directBits == Shape::kByKeyCount ? std::string() : "_Direct" + std::to_string(shape.directBits)) +
               (shape.hashed ? "_Hashed" : "");
    });

// A table large enough for the widest direct table (12 bits): /24s and
// their neighbours inside /16 blocks, with a tail of longer and shorter
// keys, so that every kind of entry is there: leaves, nodes, hand-overs.
TEST(FrozenIndexLarge, ATableForTheWidestDirectTable) {
    std::mt19937_64 random(7);
    std::set<Bits> keys;
    std::vector<Bits> blocks;
    for (int i = 0; i < 4000; ++i) blocks.push_back(randomBits(random, 16));
    while (keys.size() < 300000) {
        const Bits& block = blocks[random() % blocks.size()];
        const std::size_t length = random() % 10 == 0 ? 8 + random() % 25 : 24;
        keys.insert((block + randomBits(random, 16)).substr(0, length));
    }
    const IndexedSet set(keys);
    const FrozenHeader header = set.header();
    EXPECT_EQ(header.directBits, 12u);
    EXPECT_GT(header.nodeCount, 0u);
    std::vector<Bits> probes;
    for (int i = 0; i < 100000; ++i) {
        Bits address = randomBits(random, 32);
        if (i % 2 == 0) address = blocks[random() % blocks.size()] + address.substr(16);
        set.verify(address);
        if (HasFatalFailure()) return;
        probes.push_back(address);
    }
    set.verifyBatch(probes);
}

// The int form: a tree's empty key answers for its own tree only, beside
// the index, which holds the keys of both trees.
TEST(FrozenIndexBitCounts, EachWayCountsAsABitLoopDoes) {
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> words = {0, 1, ~std::uint64_t{0}, std::uint64_t{1} << 63, 0x5555555555555555ull};
    for (int i = 0; i < 1000; ++i) words.push_back(random() & random());
    for (const std::uint64_t word : words) {
        unsigned bits = 0;
        for (std::uint64_t left = word; left != 0; left >>= 1) bits += static_cast<unsigned>(left & 1);
        ASSERT_EQ(quorvel::detail::PortableBitCount{}(word), bits) << word;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__POPCNT__)
        ASSERT_EQ(quorvel::detail::InstructionBitCount{}(word), bits) << word;
#endif
    }
}

TEST(FrozenIndexTrees, EachTreesEmptyKeyAnswersForItsTree) {
    const int zeroOneOne[] = {0, 1, 1};
    const int one[] = {1};
    const int oneZeroOne[] = {1, 0, 1};
    const int oneOne[] = {1, 1};
    FrozenQuorvel::Builder builder;
    builder.add(zeroOneOne, 3);  // ordinal 0
    builder.add(one, 0);         // 1: the one tree's empty key
    builder.add(oneZeroOne, 3);  // 2
    builder.add(oneOne, 2);      // 3
    const FrozenQuorvel set = builder.finish();
    using Match = FrozenQuorvel::Match;
    struct Query {
        std::vector<int> bits;
        int count;
        std::optional<Match> expected;
    };
    const Query queries[] = {
        {{1, 1, 1}, 3, Match{2, 3}},    {{1, 0, 0}, 3, Match{0, 1}}, {{0, 0, 0}, 3, std::nullopt},
        {{0, 1, 1, 1}, 4, Match{3, 0}}, {{1}, 0, Match{0, 1}},       {{0}, 0, std::nullopt},
    };
    for (const Query& query : queries) {
        EXPECT_EQ(set.longestMatch(query.bits.data(), query.count), query.expected) << query.count;
    }
    // The byte form: a key of the one tree begins with a one.
    const unsigned char oneZero[] = {0x80};
    const unsigned char zeroOneOneZero[] = {0x60};
    const unsigned char zeros[] = {0x00};
    EXPECT_EQ(set.longestMatch(oneZero, 4), (Match{0, 1}));
    EXPECT_EQ(set.longestMatch(zeroOneOneZero, 4), (Match{3, 0}));
    EXPECT_EQ(set.longestMatch(zeros, 4), std::nullopt);
}

}  // namespace
