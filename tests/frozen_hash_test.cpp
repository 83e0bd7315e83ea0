// The frozen form's hash table, where the index tests cannot reach it: keys
// that only a tail tells apart from a key with the same slot and
// fingerprint, bits past a key's end, keys that crowd one run of slots, and
// a set large enough that fingerprints are short and match often.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <quorvel/frozen.h>

namespace {

using quorvel::detail::FrozenHashShape;
using quorvel::detail::FrozenHeader;
using quorvel::detail::frozenKeyHash;

FrozenQuorvel::Builder::IndexShape hashedShape() {
    FrozenQuorvel::Builder::IndexShape shape;
    shape.hashed = true;
    return shape;
}

FrozenQuorvel hashedSet(const std::set<std::string>& words) {
    FrozenQuorvel::Builder builder(hashedShape());
    for (const std::string& word : words) builder.add(word);
    return builder.finish();
}

bool hasTable(const FrozenQuorvel& set) {
    const auto header = FrozenHeader::read(reinterpret_cast<const unsigned char*>(set.bytes().data()));
    return header.hasSection(FrozenHeader::kHash);
}

// The hash of a word as the table takes it: head, bit count, tail.
std::uint64_t hashOf(const std::string& word) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
    const std::size_t bits = word.size() * 8;
    return frozenKeyHash(quorvel::detail::headOf(bytes, bits), bits, bytes + 4);
}

// "abcd" and then eight bytes of a number: the same head and bit count.
std::string sameHead(std::uint64_t n) {
    std::string word = "abcd";
    for (int k = 0; k < 8; ++k) word += static_cast<char>(n >> (8 * k));
    return word;
}

// A word that lands where a stored one does, with its fingerprint, its
// head and its bit count: only its tail says it is not stored.
TEST(FrozenHashTable, AKeyWithAStoredKeysSlotAndFingerprintIsNotFound) {
    const FrozenHashShape shape = FrozenHashShape::of(2);
    const auto place = [&](const std::string& word) {
        const std::uint64_t hash = hashOf(word);
        return std::make_pair(shape.homeOf(hash), shape.slotOf(hash, 0));
    };
    // Two numbers whose places meet, found as birthdays are.
    std::map<std::pair<std::size_t, std::uint32_t>, std::uint64_t> seen;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pair;
    for (std::uint64_t n = 0; !pair && n < 4000000; ++n) {
        const auto [it, fresh] = seen.emplace(place(sameHead(n)), n);
        if (!fresh) pair = std::make_pair(it->second, n);
    }
    ASSERT_TRUE(pair) << "no two words met";
    const std::string stored = sameHead(pair->first);
    const std::string other = sameHead(pair->second);
    const FrozenQuorvel set = hashedSet({stored, "zzzz"});
    ASSERT_TRUE(hasTable(set));
    EXPECT_EQ(set.find(stored), std::optional<std::size_t>(0));
    EXPECT_FALSE(set.contains(other));
    EXPECT_FALSE(FrozenQuorvel::Builder(hashedShape()).finish().contains(other)) << "an empty set's table";
}

// Keys given with other bits past their end, in buffers of their exact
// length: every tail length from none to over two words, every end bit.
TEST(FrozenHashTable, BitsPastAKeysEndAreNotRead) {
    std::mt19937_64 random(23);
    std::vector<FrozenQuorvel::Key> keys;
    for (std::size_t bits = 1; bits <= 8 * 22; ++bits) {
        std::vector<unsigned char> key((bits + 7) / 8);
        for (unsigned char& byte : key) byte = static_cast<unsigned char>(random());
        keys.emplace_back(key.data(), bits);
    }
    std::sort(keys.begin(), keys.end());
    FrozenQuorvel::Builder builder(hashedShape());
    for (const FrozenQuorvel::Key& key : keys) builder.add(key.data(), key.size());
    const FrozenQuorvel set = builder.finish();
    ASSERT_TRUE(hasTable(set));
    for (std::size_t ordinal = 0; ordinal < set.size(); ++ordinal) {
        const FrozenQuorvel::Key key = set.keyAt(ordinal);
        std::vector<unsigned char> asked(key.data(), key.data() + (key.size() + 7) / 8);
        if (key.size() % 8 != 0) asked.back() |= static_cast<unsigned char>(0xFFu >> (key.size() % 8));
        EXPECT_EQ(set.find(asked.data(), key.size()), std::optional<std::size_t>(ordinal)) << key.size() << " bits";
        asked.back() ^= static_cast<unsigned char>(0x100u >> (key.size() % 8 == 0 ? 8 : key.size() % 8));
        EXPECT_FALSE(set.contains(asked.data(), key.size())) << "its last bit flipped, " << key.size() << " bits";
    }
}

// Keys chosen so that more of them lie at the first homes than a run may
// hold: the Builder leaves the table out, and a set that has it anyway is
// refused, whatever its slots say.
TEST(FrozenHashTable, KeysThatCrowdOneRunAreWrittenWithoutIt) {
    const std::size_t count = quorvel::detail::kMaxHashRun + 100;
    const FrozenHashShape shape = FrozenHashShape::of(count);
    std::set<std::string> words;
    for (std::uint64_t n = 0; words.size() < count; ++n) {
        if (shape.homeOf(hashOf(sameHead(n))) < shape.homes / 2) words.insert(sameHead(n));
    }
    const FrozenQuorvel set = hashedSet(words);
    EXPECT_FALSE(hasTable(set));
    EXPECT_FALSE(set.indexShape().hashed);
    for (const std::string& word : words) ASSERT_TRUE(set.contains(word)) << "the index answers in its place";
    // The same bytes with the table that those keys would make but for the
    // limit: each in the first slot from its home past the key before.
    std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> places;  // home, ordinal, slot
    for (const std::string& word : words) {
        const std::uint64_t hash = hashOf(word);
        const auto ordinal = static_cast<std::uint32_t>(places.size());
        places.emplace_back(shape.homeOf(hash), ordinal, shape.slotOf(hash, ordinal));
    }
    std::sort(places.begin(), places.end());
    std::vector<std::uint32_t> table(shape.homes + count + 1, 0);
    std::size_t next = 0;
    for (const auto& [home, ordinal, slot] : places) {
        next = std::max(home, next);
        table[next++] = slot;
    }
    table.resize(std::max<std::size_t>(next, shape.homes) + 1);
    std::string bytes(set.bytes());
    auto* raw = reinterpret_cast<unsigned char*>(bytes.data());
    FrozenHeader header = FrozenHeader::read(raw);
    header.sections |= FrozenHeader::kHash;
    header.directory[FrozenHeader::kHashSlot] = table.size();
    const auto plan = quorvel::detail::FrozenPlan::of(quorvel::detail::FrozenCounts::of(header));
    std::string tableBytes(4 * table.size(), '\0');
    for (std::size_t i = 0; i < table.size(); ++i)
        quorvel::detail::store32(reinterpret_cast<unsigned char*>(&tableBytes[4 * i]), table[i]);
    bytes.insert(static_cast<std::size_t>(plan.at[quorvel::detail::kHashTable]), tableBytes);
    header.length = bytes.size();
    raw = reinterpret_cast<unsigned char*>(bytes.data());
    header.write(raw);
    quorvel::detail::store32(raw + FrozenHeader::kChecksumAt, quorvel::detail::frozenChecksum(raw, bytes.size()));
    try {
        static_cast<void>(FrozenQuorvel::view(bytes.data(), bytes.size()));
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("the keys make a run of more than 4096 slots"), std::string::npos)
            << error.what();
    }
}

// 300,000 keys of one head and bit count, so that fingerprints are 13 bits
// and a miss meets a matching one now and then, which only its tail tells
// apart: every key is found at its ordinal, no other, on the set built and
// on its bytes viewed on threads.
TEST(FrozenHashTable, ALargeSetFindsEachKeyAndNoOther) {
    std::set<std::string> words;
    for (std::uint64_t n = 0; n < 600000; n += 2) words.insert(sameHead(n * 0x9E3779B97F4A7C15ull));
    const FrozenQuorvel built = hashedSet(words);
    ASSERT_TRUE(hasTable(built));
    const std::string bytes(built.bytes());
    const FrozenQuorvel viewed = FrozenQuorvel::view(bytes.data(), bytes.size(), 4);
    ASSERT_TRUE(viewed.indexShape().hashed);
    for (const FrozenQuorvel* set : {&built, &viewed}) {
        std::size_t ordinal = 0;
        for (const std::string& word : words) ASSERT_EQ(set->find(word), std::optional<std::size_t>(ordinal++));
        for (std::uint64_t n = 1; n < 600000; n += 2)
            ASSERT_FALSE(set->contains(sameHead(n * 0x9E3779B97F4A7C15ull))) << n;
    }
}

// What view says of bytes on `threads` threads: its message, or "accepted".
std::string verdictOf(const std::string& bytes, unsigned threads) {
    try {
        static_cast<void>(FrozenQuorvel::view(bytes.data(), bytes.size(), threads));
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "accepted";
}

// Damage to slots at the edges of the ranges that threads check, resealed:
// refused on four threads with the message that one pass gives.
TEST(FrozenHashTable, ThreadsCheckItAsOnePassDoes) {
    std::set<std::string> words;
    for (std::uint64_t n = 0; n < 200000; ++n) words.insert(sameHead(n * 0x9E3779B97F4A7C15ull));
    const std::string bytes(hashedSet(words).bytes());
    ASSERT_EQ(verdictOf(bytes, 4), "accepted");
    const auto header = FrozenHeader::read(reinterpret_cast<const unsigned char*>(bytes.data()));
    const auto plan = quorvel::detail::FrozenPlan::of(quorvel::detail::FrozenCounts::of(header));
    const std::size_t slots = static_cast<std::size_t>(header.directory[FrozenHeader::kHashSlot]);
    const std::size_t ranges = 13;  // as four threads cut 200,000 keys
    std::size_t refusals = 0;
    for (const std::size_t range : {1u, 6u, 12u}) {
        const std::size_t edge = slots * range / ranges;
        for (std::size_t slot = edge - 2; slot <= edge + 1; ++slot) {
            const std::size_t offset = static_cast<std::size_t>(plan.at[quorvel::detail::kHashTable]) + 4 * slot;
            // A bit of the ordinal, of the fingerprint, the slot emptied, or
            // swapped with the next one.
            for (const std::uint32_t mask : {0x1u, 0x80000000u, 0u, 0xFFFFFFFFu}) {
                std::string damaged = bytes;
                auto* raw = reinterpret_cast<unsigned char*>(damaged.data());
                const std::uint32_t was = quorvel::detail::load32(raw + offset);
                const std::uint32_t next = quorvel::detail::load32(raw + offset + 4);
                if (mask == 0xFFFFFFFFu) quorvel::detail::store32(raw + offset + 4, was);
                quorvel::detail::store32(raw + offset, mask == 0 ? 0 : mask == 0xFFFFFFFFu ? next : was ^ mask);
                if (damaged == bytes) continue;
                quorvel::detail::store32(raw + FrozenHeader::kChecksumAt,
                                         quorvel::detail::frozenChecksum(raw, damaged.size()));
                const std::string single = verdictOf(damaged, 1);
                EXPECT_NE(single, "accepted") << "slot " << slot << ", mask " << mask;
                EXPECT_EQ(verdictOf(damaged, 4), single) << "slot " << slot << ", mask " << mask;
                ++refusals;
            }
        }
    }
    EXPECT_GT(refusals, 20u);
}

}  // namespace
