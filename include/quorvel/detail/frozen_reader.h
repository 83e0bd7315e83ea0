// The reader of the frozen form: a set's header and sections where they lie,
// its records, keys and values, and the walks over them. It trusts its
// bytes: frozen_verify.h is what judges them, before a reader is made.
#ifndef QUORVEL_DETAIL_FROZEN_READER_H
#define QUORVEL_DETAIL_FROZEN_READER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frozen_format.h"
#include "frozen_hash.h"
#include "frozen_index.h"
#include "frozen_probe.h"
#include "key_bits.h"

namespace quorvel::detail {

class PrefixChain;

// Reads the bytes of a frozen set: the header's fields and the sections, at
// the places that FrozenPlan gives.
class FrozenLayout {
public:
    using Header = FrozenHeader;
    static constexpr std::uint32_t kNone = Header::kNone;
    static constexpr std::size_t kHeadBytes = 4;
    static constexpr std::size_t kRecordBytes = 8;

    // The index's bit count for a number of keys: a bucket holds about two
    // keys, and the index at most 2^16 + 1 entries.
    static std::uint32_t indexBitsFor(std::size_t keys) {
        std::uint32_t bits = 0;
        while (bits < 16 && (std::size_t{2} << (bits + 1)) <= keys) ++bits;
        return bits;
    }

    FrozenLayout() = default;

    // For bytes that this header wrote itself.
    static FrozenLayout trusted(const unsigned char* data, std::size_t size) {
        FrozenLayout layout(data, size, Header::read(data));
        layout.place();
        return layout;
    }

    // Bytes from anywhere are checked by FrozenCheck (frozen_verify.h)
    // first: the reader trusts what it is given.

    const unsigned char* data() const { return base; }
    std::size_t byteSize() const { return length; }
    std::size_t keyCount() const { return header.count; }
    bool hasZeroEmptyKey() const { return header.has(Header::kZeroEmptyKey); }
    // The ordinal of the one tree's empty key, kNone when it is not stored.
    std::uint32_t oneEmptyKey() const { return header.oneEmpty; }
    bool prefixFree() const { return header.has(Header::kPrefixFree); }
    bool hasValues() const { return header.hasSection(Header::kValues); }
    bool valuesAreText() const { return header.has(Header::kTextValues); }
    bool hashed() const { return header.hasSection(Header::kHash); }
    FrozenIndexShape indexShape() const { return FrozenIndexShape{header.handOverKeys, header.directBits, hashed()}; }

    std::uint32_t head(std::size_t i) const { return load32(section[kRecords] + i * kRecordBytes); }
    std::size_t bitCount(std::size_t i) const { return load32(section[kRecords] + i * kRecordBytes + 4); }
    const unsigned char* tail(std::size_t i) const { return section[kTails] + tailOffset(i); }
    std::size_t tailOffset(std::size_t i) const { return load32(section[kTailOffsets] + i * 4); }
    std::uint32_t parent(std::size_t i) const { return prefixFree() ? kNone : load32(section[kPrefixLinks] + i * 4); }
    int tree(std::size_t i) const {
        if (bitCount(i) != 0) return static_cast<int>(head(i) >> 31);
        return i == header.oneEmpty ? 1 : 0;
    }
    FrozenKey keyOf(std::size_t i) const { return FrozenKey{tree(i), head(i), bitCount(i), tail(i)}; }
    void headBytes(std::size_t i, unsigned char* out) const {
        const std::uint32_t value = head(i);
        for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(value >> (24 - 8 * k));
    }
    std::string_view value(std::size_t i) const {
        if (!hasValues()) return {};
        const std::uint32_t number = load32(section[kValueNumbers] + i * 4);
        const std::uint32_t begin = load32(section[kValueOffsets] + number * std::size_t{4});
        const std::uint32_t end = load32(section[kValueOffsets] + number * std::size_t{4} + 4);
        return std::string_view(reinterpret_cast<const char*>(section[kValueText]) + begin, end - begin);
    }

    // The ordinal of the key of `bits` bits (one or more) whose head is
    // `head` and tail `tail`, by the hash table, which the set must have;
    // kNone where it is not stored. The bits past the key's end may be
    // anything.
    std::uint32_t hashFind(std::uint32_t head, std::size_t bits, const unsigned char* tail) const {
        const FrozenHashShape& shape = hashShape;
        const std::uint64_t hash = frozenKeyHash(head, bits, tail);
        // The last slot is empty: the scan ends within the table.
        for (const unsigned char* at = section[kHashTable] + 4 * shape.homeOf(hash);; at += 4) {
            const std::uint32_t slot = load32(at);
            if (slot == 0) return kNone;
            if (!shape.fingerprintMatches(slot, hash)) continue;
            const std::uint32_t ordinal = (slot & shape.ordinalMask) - 1;
            if (this->head(ordinal) == head && bitCount(ordinal) == bits &&
                (bits <= 32 || compareFirstBits(this->tail(ordinal), tail, bits - 32) == 0))
                return ordinal;
        }
    }

    // The match index's answer for a probe of at least one bit: the longest
    // stored key that is a prefix of it, empty keys aside.
    struct Answer {
        std::uint32_t ordinal;  // kNone for none
        std::size_t bits;
    };
    const FrozenIndexReader& matchIndex() const { return index; }
    // The same answer from the records alone, as if the whole set were one
    // hand-over: what the index must agree with.
    Answer recordsMatch(const FrozenProbe& probe) const { return handOverMatch(0, probe); }
    Answer indexMatch(const FrozenProbe& probe) const {
        return answerOf(index.leafOf(probe.indexQuery()), probe.bits(), [&]() -> const FrozenProbe& { return probe; });
    }

    // The answer of leaf `number` for a key of `bits` bits, which reached
    // it. `probe()` gives the key as a probe, which only a hand-over needs:
    // a key in the byte form becomes one only if the records are searched.
    template <class MakeProbe>
    Answer answerOf(std::uint32_t number, std::size_t bits, MakeProbe probe) const {
        const std::uint32_t value = index.leaf(number);
        if ((value & kHandOverLeaf) != 0) return handOverMatch(value & ~kHandOverLeaf, probe());
        if (value == kNoAnswer) return Answer{kNone, 0};
        return cutTo(Answer{value, index.leafBits(number)}, bits);
    }

    // What a hand-over's search from `first` reads first, so that a batch
    // can ask for all of its keys' at once: the records from `first` to past
    // the hand-over's last key, their tail offsets and prefix links; the
    // first tail, `tail(first)`, once the offsets are in.
    template <class Prefetch>
    void handOverReads(std::uint32_t first, Prefetch prefetch) const {
        const std::size_t last = std::min<std::size_t>(first + header.handOverKeys, keyCount() - 1);
        prefetch(section[kRecords] + first * kRecordBytes);
        prefetch(section[kRecords] + last * kRecordBytes);
        prefetch(section[kTailOffsets] + first * 4);
        if (!prefixFree()) prefetch(section[kPrefixLinks] + first * 4);
    }

    // Two heads that differ and are not zero decide at once: neither key is
    // then empty, so both trees are their heads' first bits.
    int compare(std::size_t i, const FrozenProbe& probe) const {
        const std::uint32_t mine = head(i);
        const std::uint32_t theirs = probe.frozenKey().head;
        if (mine != theirs && mine != 0 && theirs != 0) return mine < theirs ? -1 : 1;
        return compareFrozen(keyOf(i), probe.frozenKey());
    }
    std::size_t sharedBits(std::size_t i, const FrozenProbe& probe) const {
        return sharedFrozenBits(keyOf(i), probe.frozenKey());
    }

    // The first ordinal whose key does not come before the probe's.
    std::size_t lowerBound(const FrozenProbe& probe) const {
        return search(probe, [&](std::size_t i) { return compare(i, probe) < 0; });
    }
    // The first ordinal whose key comes after the probe's.
    std::size_t upperBound(const FrozenProbe& probe) const {
        return search(probe, [&](std::size_t i) { return compare(i, probe) <= 0; });
    }

    // The end of the keys from `first` on that begin with the prefix.
    std::size_t endOfPrefix(std::size_t first, const FrozenProbe& prefix) const {
        std::size_t low = first;
        std::size_t high = keyCount();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (isFrozenPrefix(prefix.frozenKey(), keyOf(middle))) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }

    // The bucket of a key: its first indexBits bits; an empty key is at the
    // start of its tree.
    std::uint32_t bucketOf(const FrozenKey& key) const { return bucketOf(key, header.indexBits); }
    static std::uint32_t bucketOf(const FrozenKey& key, std::uint32_t indexBits) {
        if (indexBits == 0) return 0;
        if (key.bits == 0) return static_cast<std::uint32_t>(key.tree) << (indexBits - 1);
        return key.head >> (32 - indexBits);
    }

protected:
    // The check reads what the reader reads, and its own fields besides.
    FrozenLayout(const unsigned char* data, std::size_t size, const Header& header)
        : base(data), length(size), header(header) {}

    std::size_t bucketStart(std::size_t bucket) const { return load32(section[kBucketIndex] + bucket * 4); }
    std::uint32_t fence(std::size_t i) const { return load32(section[kFences] + i * 4); }

    // An answer for the query's bits followed by zeros, cut to the query's
    // own length: the longest of its stored prefixes that fits.
    Answer cutTo(Answer answer, std::size_t bits) const {
        while (answer.ordinal != kNone && answer.bits > bits) {
            answer.ordinal = parent(answer.ordinal);
            answer.bits = answer.ordinal == kNone ? 0 : bitCount(answer.ordinal);
        }
        return answer;
    }

    // The keys of a hand-over, from `first` on, are searched as a set
    // without an index would search them all: the last key not after the
    // probe, then down its prefixes to one that the probe begins with. Every
    // key before `first` comes before a probe under the hand-over, and the
    // keys after those that go on past its chunk come after it: the search
    // gallops from `first` until it passes the probe.
    Answer handOverMatch(std::uint32_t first, const FrozenProbe& probe) const {
        std::size_t low = first;
        std::size_t high = first;
        for (std::size_t step = 1; high < keyCount() && compare(high, probe) <= 0; step *= 2) {
            low = high + 1;
            high = step < keyCount() - high ? high + step : keyCount();
        }
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (compare(middle, probe) <= 0) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        if (low == 0) return Answer{kNone, 0};
        std::uint32_t at = static_cast<std::uint32_t>(low - 1);
        const std::size_t shared = sharedBits(at, probe);
        while (at != kNone && bitCount(at) > shared) at = parent(at);
        if (at == kNone || tree(at) != probe.tree()) return Answer{kNone, 0};
        return Answer{at, bitCount(at)};
    }

    // Halves the bucket of the probe: `before(i)` is true for the ordinals
    // before the one sought, and false from it on.
    template <class Before>
    std::size_t search(const FrozenProbe& probe, Before before) const {
        const std::uint32_t bucket = bucketOf(probe.frozenKey());
        std::size_t low = bucketStart(bucket);
        std::size_t high = bucketStart(bucket + 1);
        if (high - low > 2 * kFenceStride) narrowByFences(probe.frozenKey().head, low, high);
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (before(middle)) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }

    // A large bucket, as text keys make, is narrowed by the fences, which lie
    // densely and stay in the caches: a fence's head below the probe's puts
    // every key before the fence below it, one above puts the fence and all
    // after it above. A head of zero decides nothing (an empty key has one).
    void narrowByFences(std::uint32_t head, std::size_t& low, std::size_t& high) const {
        if (head == 0) return;
        std::size_t first = (low + kFenceStride - 1) / kFenceStride;  // fences within [low, high)
        std::size_t last = (high + kFenceStride - 1) / kFenceStride;
        // The last fence whose head is below: keys before it come before the probe.
        std::size_t a = first;
        std::size_t b = last;
        while (a < b) {
            const std::size_t middle = a + (b - a) / 2;
            if (fence(middle) != 0 && fence(middle) < head) {
                a = middle + 1;
            } else {
                b = middle;
            }
        }
        if (a > first) low = (a - 1) * kFenceStride;
        // The first fence whose head is above: it and all after come after.
        b = last;
        while (a < b) {
            const std::size_t middle = a + (b - a) / 2;
            if (fence(middle) <= head) {
                a = middle + 1;
            } else {
                b = middle;
            }
        }
        if (a < last) high = a * kFenceStride;
    }

    void place() {
        const FrozenPlan plan = FrozenPlan::of(FrozenCounts::of(header));
        for (unsigned s = 0; s < kSectionCount; ++s) section[s] = base + plan.at[s];
        index = FrozenIndexReader(section[kDirect], section[kNodes], section[kLeaves], header.directBits);
        hashShape = FrozenHashShape::of(header.count);
    }

    const unsigned char* base = nullptr;
    std::size_t length = 0;
    Header header;
    const unsigned char* section[kSectionCount] = {};
    FrozenIndexReader index;
    FrozenHashShape hashShape;
};

// The keys' prefix links: for each key, the ordinal of its longest stored
// proper prefix in its tree. The keys come in key order, so a key's stored
// prefixes are the chain of the one before it, down to where it leaves it.
class PrefixChain {
public:
    template <class KeyOf>
    std::uint32_t linkOf(const FrozenKey& key, KeyOf keyOf) {
        while (!chain.empty() && !isFrozenPrefix(keyOf(chain.back()), key)) chain.pop_back();
        return chain.empty() ? FrozenLayout::kNone : chain.back();
    }
    void push(std::uint32_t ordinal) { chain.push_back(ordinal); }

private:
    std::vector<std::uint32_t> chain;
};

}  // namespace quorvel::detail

#endif
