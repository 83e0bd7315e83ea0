// The frozen form's searches: every walk that a query of FrozenQuorvel
// makes, over a reader's layout, the batches with their walks side by side
// and the prefetches of their hand-overs. FrozenQuorvel enters here once a
// query and turns what comes back into its answers.
#ifndef QUORVEL_DETAIL_FROZEN_SEARCH_H
#define QUORVEL_DETAIL_FROZEN_SEARCH_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "frozen_index.h"
#include "frozen_probe.h"
#include "frozen_reader.h"
#include "key_bits.h"

namespace quorvel::detail {

// The longest stored prefix of a key: its bit count and its ordinal.
struct FrozenMatch {
    std::size_t bits;
    std::size_t ordinal;
    friend bool operator==(const FrozenMatch& a, const FrozenMatch& b) {
        return a.bits == b.bits && a.ordinal == b.ordinal;
    }
    friend bool operator!=(const FrozenMatch& a, const FrozenMatch& b) { return !(a == b); }
};

class FrozenSearch {
public:
    using Match = FrozenMatch;
    using Probe = FrozenProbe;

    explicit FrozenSearch(const FrozenLayout& layout) noexcept : layout(layout) {}

    // find and longestMatch by form: the byte forms go straight to the
    // match index (or the hash table), with no probe made of the key.
    std::optional<std::size_t> find(const int* values, int count) const {
        return findProbe(Probe::ofInts(values, count));
    }
    std::optional<std::size_t> find(const unsigned char* bytes, std::size_t bitCount) const {
        if (!bytes || bitCount == 0) return findProbe(Probe::ofBytes(bytes, bitCount));
        if (layout.hashed()) {
            const std::uint32_t head = IndexQuery::ofBytes(bytes, bitCount).head;
            return hashFind(head, bitCount, bitCount > 32 ? bytes + 4 : bytes);
        }
        const FrozenLayout::Answer answer = byteAnswer(bytes, bitCount);
        if (answer.ordinal == FrozenLayout::kNone || answer.bits != bitCount) return std::nullopt;
        return answer.ordinal;
    }
    std::optional<std::size_t> find(std::string_view text) const {
        return find(reinterpret_cast<const unsigned char*>(text.data()), text.size() * 8);
    }
    std::optional<Match> longestMatch(const int* values, int count) const {
        return longestMatchOf(Probe::ofInts(values, count));
    }
    std::optional<Match> longestMatch(const unsigned char* bytes, std::size_t bitCount) const {
        if (!bytes || bitCount == 0) return longestMatchOf(Probe::ofBytes(bytes, bitCount));
        return byteMatch(byteAnswer(bytes, bitCount), packedBit(bytes, 0));
    }
    std::optional<Match> longestMatch(std::string_view text) const {
        return longestMatch(reinterpret_cast<const unsigned char*>(text.data()), text.size() * 8);
    }

    // longestMatch of a batch of byte keys, from an array of pointers, kInFlight walks side by side.
    void longestMatches(const unsigned char* const* keys, const std::size_t* bitCounts, std::size_t count,
                        std::optional<Match>* out) const {
        inFlight(count, [&](std::size_t first, std::size_t n) {
            matchesInStep(keys + first, bitCounts + first, n, out + first);
        });
    }
    // The same for keys `stride` bytes apart.
    void longestMatches(const unsigned char* keys, std::size_t stride, std::size_t bitCount, std::size_t count,
                        std::optional<Match>* out) const {
        const unsigned char* pointers[kInFlight];
        std::size_t bitCounts[kInFlight];
        for (std::size_t i = 0; i < kInFlight; ++i) bitCounts[i] = bitCount;
        inFlight(count, [&](std::size_t first, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) pointers[i] = keys ? keys + (first + i) * stride : nullptr;
            matchesInStep(pointers, bitCounts, n, out + first);
        });
    }
    // The same for keys of up to 64 bits held in words.
    void longestMatches(const std::uint64_t* keys, std::size_t bitCount, std::size_t count,
                        std::optional<Match>* out) const {
        inFlight(count,
                 [&](std::size_t first, std::size_t n) { wordMatchesInStep(keys + first, bitCount, n, out + first); });
    }

    std::optional<std::size_t> findProbe(const Probe& probe) const {
        if (!probe.valid()) return std::nullopt;
        if (probe.bits() == 0) {
            const std::size_t at = layout.lowerBound(probe);
            if (at == layout.keyCount() || layout.compare(at, probe) != 0) return std::nullopt;
            return at;
        }
        if (layout.hashed()) return hashFind(probe.frozenKey().head, probe.bits(), probe.frozenKey().tail);
        // The longest stored prefix of the key is the key when it is as long.
        const FrozenLayout::Answer answer = layout.indexMatch(probe);
        if (answer.ordinal == FrozenLayout::kNone || answer.bits != probe.bits()) return std::nullopt;
        return answer.ordinal;
    }

    // A key of a bit or more by the hash table; no stored key has 2^32 bits.
    std::optional<std::size_t> hashFind(std::uint32_t head, std::size_t bits, const unsigned char* tail) const {
        if (bits > 0xFFFFFFFFu) return std::nullopt;
        const std::uint32_t ordinal = layout.hashFind(head, bits, tail);
        if (ordinal == FrozenLayout::kNone) return std::nullopt;
        return ordinal;
    }

    std::size_t lowerBound(const Probe& probe) const {
        return probe.valid() ? layout.lowerBound(probe) : layout.keyCount();
    }

    std::optional<Match> longestMatchOf(const Probe& probe) const {
        if (!probe.valid()) return std::nullopt;
        if (probe.bits() != 0) {
            const FrozenLayout::Answer answer = layout.indexMatch(probe);
            if (answer.ordinal != FrozenLayout::kNone) return Match{answer.bits, answer.ordinal};
        }
        return emptyMatch(probe.tree(), probe.oneEmptyKey());
    }

private:
    // The walks down the index that go side by side: enough to keep the
    // misses of a set larger than the caches overlapping.
    static constexpr std::size_t kInFlight = 16;
    // batch(first, n) for the runs of up to kInFlight of `count` lookups.
    template <class Batch>
    static void inFlight(std::size_t count, Batch batch) {
        for (std::size_t first = 0; first < count; first += kInFlight)
            batch(first, count - first < kInFlight ? count - first : kInFlight);
    }

    // Up to kInFlight walks down the index side by side, then the first
    // reads of those that hand over. Each query has a head and chunks.
    template <class Query>
    void walkInStep(const Query* queries, std::size_t n, std::uint32_t* leaves) const {
        layout.matchIndex().leavesOf(queries, n, leaves);
        prefetchHandOvers(leaves, n);
    }

    void matchesInStep(const unsigned char* const* keys, const std::size_t* bitCounts, std::size_t n,
                       std::optional<Match>* out) const {
        IndexQuery queries[kInFlight] = {};  // set below for each key asked; zero for the compiler's sake
        std::uint32_t leaves[kInFlight];
        for (std::size_t i = 0; i < n; ++i) {
            const bool plain = keys[i] && bitCounts[i] != 0;
            queries[i] = plain ? IndexQuery::ofBytes(keys[i], bitCounts[i]) : IndexQuery{nullptr, 0, 0};
        }
        walkInStep(queries, n, leaves);
        for (std::size_t i = 0; i < n; ++i) {
            if (!queries[i].bytes) {
                out[i] = longestMatchOf(Probe::ofBytes(keys[i], bitCounts[i]));
                continue;
            }
            out[i] = byteMatch(answerOf(leaves[i], keys[i], bitCounts[i]), packedBit(keys[i], 0));
        }
    }

    // The same for keys in words: a hand-over, which searches the records,
    // reads the key as bytes.
    void wordMatchesInStep(const std::uint64_t* keys, std::size_t bits, std::size_t n,
                           std::optional<Match>* out) const {
        if (bits == 0) {
            for (std::size_t i = 0; i < n; ++i) out[i] = longestMatchOf(Probe::ofBytes(nullptr, 0));
            return;
        }
        WordQuery queries[kInFlight] = {};
        std::uint32_t leaves[kInFlight];
        for (std::size_t i = 0; i < n; ++i) queries[i] = WordQuery::of(keys[i], bits);
        walkInStep(queries, n, leaves);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t word = queries[i].word;
            // Only a hand-over reads the key as bytes: most keys never make them.
            const FrozenLayout::Answer answer = layout.answerOf(leaves[i], bits, [=] {
                unsigned char bytes[8];
                for (std::size_t k = 0; k < 8; ++k) bytes[k] = static_cast<unsigned char>(word >> (56 - 8 * k));
                return Probe::ofBytes(bytes, bits);
            });
            out[i] = byteMatch(answer, static_cast<int>(word >> 63));
        }
    }

    // The leaves that hand over to the records: their first reads are asked
    // for across the batch, then their tails, so that a large set's misses
    // overlap as the walks' do.
    void prefetchHandOvers(const std::uint32_t* leaves, std::size_t n) const {
        const FrozenIndexReader& index = layout.matchIndex();
        std::uint32_t firsts[kInFlight];
        std::size_t handOvers = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t value = index.leaf(leaves[i]);
            if ((value & kHandOverLeaf) == 0) continue;
            firsts[handOvers++] = value & ~kHandOverLeaf;
            layout.handOverReads(value & ~kHandOverLeaf, [](const unsigned char* at) { prefetch(at); });
        }
        for (std::size_t i = 0; i < handOvers; ++i) prefetch(layout.tail(firsts[i]));
    }

    // The index's answer from leaf `number` for a key in the byte form.
    FrozenLayout::Answer answerOf(std::uint32_t number, const unsigned char* bytes, std::size_t bits) const {
        return layout.answerOf(number, bits, [=] { return Probe::ofBytes(bytes, bits); });
    }

    // The match that the index's answer for a byte key of a bit or more
    // gives: the answer, or else an empty key; `firstBit` is the key's.
    std::optional<Match> byteMatch(const FrozenLayout::Answer& answer, int firstBit) const {
        if (answer.ordinal != FrozenLayout::kNone) return Match{answer.bits, answer.ordinal};
        return emptyMatch(firstBit, true);
    }

    // The index's answer for a key of a bit or more in the byte form.
    FrozenLayout::Answer byteAnswer(const unsigned char* bytes, std::size_t bits) const {
        const auto query = IndexQuery::ofBytes(bytes, bits);
        return answerOf(layout.matchIndex().leafOf(query), bytes, bits);
    }

    // Where no key of a bit or more is a prefix of the query: its tree's
    // empty key, and for the byte forms the zero tree's, which is a prefix
    // of the keys of both trees.
    std::optional<Match> emptyMatch(int tree, bool byteForm) const {
        if (tree == 1 && layout.oneEmptyKey() != FrozenLayout::kNone) return Match{0, layout.oneEmptyKey()};
        if ((tree == 0 || byteForm) && layout.hasZeroEmptyKey()) return Match{0, 0};
        return std::nullopt;
    }

    const FrozenLayout& layout;
};

}  // namespace quorvel::detail

#endif
