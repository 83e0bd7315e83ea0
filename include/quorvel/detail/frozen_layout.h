// The frozen form's bytes: how they are written, read and checked. Users of
// the frozen form never name these; frozen.h describes the layout.
#ifndef QUORVEL_DETAIL_FROZEN_LAYOUT_H
#define QUORVEL_DETAIL_FROZEN_LAYOUT_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "../parallel.h"
#include "frozen_format.h"
#include "frozen_hash.h"
#include "frozen_index.h"
#include "key_bits.h"

namespace quorvel::detail {

// Negative, zero or positive as `a` comes before, with or after `b` in key
// order. Heads decide unless they are equal: a head is monotone in key order.
inline int compareFrozen(const FrozenKey& a, const FrozenKey& b) {
    if (a.tree != b.tree) return a.tree < b.tree ? -1 : 1;
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    const std::size_t common = a.bits < b.bits ? a.bits : b.bits;
    if (common > 32) {
        if (int order = compareFirstBits(a.tail, b.tail, common - 32)) return order;
    }
    return a.bits == b.bits ? 0 : (a.bits < b.bits ? -1 : 1);
}

// How many first bits the two keys share; 0 across trees.
inline std::size_t sharedFrozenBits(const FrozenKey& a, const FrozenKey& b) {
    const std::size_t common = a.bits < b.bits ? a.bits : b.bits;
    if (a.tree != b.tree) return 0;
    if (const std::uint32_t differ = a.head ^ b.head) {
        const std::size_t lead = static_cast<std::size_t>(leadingZeros(differ) - 32);
        return lead < common ? lead : common;
    }
    if (common <= 32) return common;
    std::size_t shared = 32;
    for (std::size_t i = 0; shared < common; ++i, shared += 8) {
        if (const unsigned differ = (a.tail[i] ^ b.tail[i]) & 0xFFu) {
            shared += static_cast<std::size_t>(leadingZeros(differ) - 56);
            break;
        }
    }
    return shared < common ? shared : common;
}

// True when `prefix` is a prefix of `key`, in the same tree.
inline bool isFrozenPrefix(const FrozenKey& prefix, const FrozenKey& key) {
    return prefix.tree == key.tree && prefix.bits <= key.bits && sharedFrozenBits(prefix, key) == prefix.bits;
}

// A query key, packed, with the bits after its end cleared. Short keys are
// held inline, so that a query allocates nothing for them.
class FrozenProbe {
public:
    static FrozenProbe ofInts(const int* values, int count) {
        FrozenProbe probe;
        if (!values) return probe;
        const IntBits ints(values, count);
        probe.setBits(ints.size());
        for (std::size_t i = 0; i < ints.size(); ++i) {
            if (ints.bit(i)) probe.buffer()[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
        }
        probe.finish(ints.tree(), false);
        return probe;
    }

    static FrozenProbe ofBytes(const unsigned char* bytes, std::size_t bits) {
        FrozenProbe probe;
        if (!bytes && bits != 0) return probe;
        probe.setBits(bits);
        const std::size_t used = (bits + 7) / 8;
        if (used <= kShortKeyBytes) {
            // An address: copied a byte at a time, with no call.
            for (std::size_t i = 0; i < used; ++i) probe.inlineBytes[i] = bytes[i];
        } else {
            std::memcpy(probe.buffer(), bytes, used);
        }
        if (bits % 8 != 0) probe.buffer()[bits / 8] &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
        probe.finish(bits != 0 ? packedBit(bytes, 0) : 0, true);
        return probe;
    }

    static FrozenProbe ofText(std::string_view text) {
        return ofBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size() * 8);
    }

    FrozenProbe(const FrozenProbe&) = delete;
    FrozenProbe& operator=(const FrozenProbe&) = delete;
    FrozenProbe(FrozenProbe&& other) noexcept
        : heap(std::move(other.heap)), key(other.key), usable(other.usable), sharedEmpty(other.sharedEmpty) {
        if (usable && heap.empty()) std::memcpy(inlineBytes, other.inlineBytes, (key.bits + 7) / 8 + 4);
        key.tail = buffer() + 4;
    }

    bool valid() const { return usable; }
    int tree() const { return key.tree; }
    std::size_t bits() const { return key.bits; }
    // True for the byte forms, whose one empty key is a prefix of every key.
    bool oneEmptyKey() const { return sharedEmpty; }
    const FrozenKey& frozenKey() const { return key; }
    // The key's packed bits, the bits after its end zero.
    const unsigned char* packed() const { return key.tail - 4; }
    IndexQuery indexQuery() const { return IndexQuery{packed(), key.bits, key.head}; }

private:
    FrozenProbe() = default;
    void setBits(std::size_t bits) {
        key.bits = bits;
        // Four bytes more than the key needs: the tail may be read as empty.
        const std::size_t bytes = (bits + 7) / 8 + 4;
        if (bytes > sizeof inlineBytes) {
            heap.assign(bytes, 0);
        } else if (bytes <= kShortKeyBytes + 4) {
            std::memset(inlineBytes, 0, kShortKeyBytes + 4);  // a fixed size: a few stores
        } else {
            std::memset(inlineBytes, 0, bytes);
        }
    }
    unsigned char* buffer() { return heap.empty() ? inlineBytes : heap.data(); }
    void finish(int tree, bool bytes) {
        key.tree = tree;
        key.head = headOf(buffer(), key.bits);
        key.tail = buffer() + 4;
        usable = true;
        sharedEmpty = bytes;
    }

    static constexpr std::size_t kShortKeyBytes = 20;
    std::vector<unsigned char> heap;
    unsigned char inlineBytes[64];
    FrozenKey key{0, 0, 0, nullptr};
    bool usable = false;
    bool sharedEmpty = false;
};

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

    // For bytes from anywhere: every field and section is checked first, the
    // checksum and the keys on up to `threads` threads.
    static FrozenLayout checked(const unsigned char* data, std::size_t size, unsigned threads = 1);

    // The length that the header at `data` declares, after checking the
    // header alone: the magic, the version, and that the length fits in
    // `available` bytes.
    static std::size_t declaredLength(const unsigned char* data, std::size_t available);

    const unsigned char* data() const { return base; }
    std::size_t byteSize() const { return length; }
    std::size_t keyCount() const { return header.count; }
    bool hasZeroEmptyKey() const { return header.has(Header::kZeroEmptyKey); }
    // The ordinal of the one tree's empty key, kNone when it is not stored.
    std::uint32_t oneEmptyKey() const { return header.oneEmpty; }
    bool prefixFree() const { return header.has(Header::kPrefixFree); }
    bool hasValues() const { return header.hasSection(Header::kValues); }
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
        const std::uint32_t begin = load32(section[kValueOffsets] + i * 4);
        const std::uint32_t end = load32(section[kValueOffsets] + i * 4 + 4);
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

private:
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

    [[noreturn]] static void fail(const std::string& what) { throw std::invalid_argument("FrozenQuorvel: " + what); }
    void checkHeader() const;
    void checkKeys(std::size_t first, std::size_t end) const;
    std::size_t tailBytesOf(std::size_t i) const {
        const std::size_t bytes = (bitCount(i) + 7) / 8;
        return bytes > kHeadBytes ? bytes - kHeadBytes : 0;
    }
    FrozenKey boundedKey(std::size_t i) const;
    void seedChain(std::size_t last, PrefixChain& chain) const;
    void checkFences(std::size_t first, std::size_t end) const;
    void checkValues(std::size_t first, std::size_t end) const;
    void checkIndex(unsigned threads) const;
    void checkHashTable(unsigned threads) const;
    std::size_t checkHashSlots(std::size_t first, std::size_t end) const;
    std::uint32_t hashSlot(std::size_t slot) const { return load32(section[kHashTable] + 4 * slot); }
    void checkIndexInOnePass() const;
    std::vector<IndexStart> indexStarts(std::size_t ranges) const;
    // How many ranges the keys and the index are checked in on `threads`
    // threads: large enough that a thread pays for itself, a few for each
    // thread, so that one slow range does not hold up the rest.
    static std::size_t checkRanges(std::size_t keys, unsigned threads) {
        return threads <= 1 ? 1 : std::min<std::size_t>(std::size_t{4} * threads, keys / 16384 + 1);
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

inline std::size_t FrozenLayout::declaredLength(const unsigned char* data, std::size_t available) {
    if (!data && available != 0) fail("no bytes at a null pointer");
    if (available < Header::kBytes) {
        fail("truncated at byte " + std::to_string(available) + ": the header takes " + std::to_string(Header::kBytes) +
             " bytes");
    }
    if (std::memcmp(data + Header::kMagicAt, Header::kMagic, 8) != 0)
        fail("bad magic: these bytes are not a frozen set");
    const std::uint32_t version = load32(data + Header::kVersionAt);
    if (version != Header::kVersion) fail("unknown version " + std::to_string(version));
    const std::uint64_t said = load64(data + Header::kLengthAt);
    if (said > available) {
        fail("truncated at byte " + std::to_string(available) + ": the set says it has " + std::to_string(said));
    }
    if (said < Header::kBytes) fail("the set says it has " + std::to_string(said) + " bytes, less than its header");
    return static_cast<std::size_t>(said);
}

inline FrozenLayout FrozenLayout::checked(const unsigned char* data, std::size_t size, unsigned threads) {
    const std::size_t said = declaredLength(data, size);
    if (said < size)
        fail("the set says it has " + std::to_string(said) + " bytes, but " + std::to_string(size) + " were given");
    FrozenLayout layout(data, size, Header::read(data));
    std::vector<std::uint64_t> chunks((size + kChecksumChunk - 1) / kChecksumChunk);
    const auto hashChunk = [&](std::size_t chunk) {
        const std::size_t begin = chunk * kChecksumChunk;
        chunks[chunk] = frozenChunkHash(data, begin, size - begin > kChecksumChunk ? begin + kChecksumChunk : size);
    };
    // Damaged bytes are named by the checksum, whatever else they break.
    const auto requireChecksum = [&] {
        if (layout.header.checksum != frozenChecksumOf(size, [&](std::size_t chunk) { return chunks[chunk]; }))
            fail("the checksum does not match: the bytes are corrupt");
    };
    // The header first, which places the sections that the keys' check reads.
    try {
        layout.checkHeader();
        layout.place();
    } catch (const std::invalid_argument&) {
        for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) hashChunk(chunk);
        requireChecksum();
        throw;
    }
    // Then the checksum's chunks and ranges of keys on the same threads, so
    // that the first are read while the second are thought over. Each range
    // checks its keys, their fences and their values. A few megabytes take
    // less time than threads take to start.
    constexpr std::size_t kBytesForThreads = std::size_t{4} << 20;
    const unsigned working = size < kBytesForThreads ? 1 : threads;
    const std::size_t ranges = checkRanges(layout.header.count, working);
    try {
        onThreads(chunks.size() + ranges, working, [&](std::size_t part) {
            if (part < chunks.size()) return hashChunk(part);
            const std::size_t range = part - chunks.size();
            const std::size_t first = layout.header.count * range / ranges;
            const std::size_t end = layout.header.count * (range + 1) / ranges;
            layout.checkKeys(first, end);
            layout.checkFences(first, end);
            layout.checkValues(first, end);
        });
    } catch (const std::invalid_argument&) {
        requireChecksum();  // every chunk was hashed: a part's fault stops no other
        throw;
    }
    requireChecksum();
    layout.checkIndex(threads);
    layout.checkHashTable(threads);
    return layout;
}

// A key before a range, read to seed its check: its tail must lie within the
// tails, so that reading it stays inside the bytes. The range that holds it
// checks the rest.
inline FrozenKey FrozenLayout::boundedKey(std::size_t i) const {
    if (tailOffset(i) > header.tailBytes || tailBytesOf(i) > header.tailBytes - tailOffset(i))
        fail("key " + std::to_string(i) + ": its tail runs past the end, index out of range");
    return keyOf(i);
}

// The chain of stored prefixes after key `last`, from the links of the keys
// before a range: each link must go back, so that following them ends.
inline void FrozenLayout::seedChain(std::size_t last, PrefixChain& chain) const {
    std::vector<std::uint32_t> prefixes{static_cast<std::uint32_t>(last)};
    for (std::uint32_t at = parent(last); !prefixFree() && at != kNone; at = parent(at)) {
        if (at >= prefixes.back()) fail("key " + std::to_string(prefixes.back()) + ": its prefix link is wrong");
        static_cast<void>(boundedKey(at));
        prefixes.push_back(at);
    }
    for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) chain.push(*it);
}

inline void FrozenLayout::checkHeader() const {
    if ((header.flags & ~Header::kKnownFlags) != 0) fail("unknown flags " + std::to_string(header.flags));
    if ((header.sections & ~Header::kKnownSections) != 0)
        fail("optional sections " + std::to_string(header.sections) + " that this reader does not know");
    for (std::uint32_t slot = 0; slot < Header::kDirectorySlots; ++slot) {
        if (!header.hasSection(1u << slot) && header.directory[slot] != 0)
            fail("the section directory gives a size for absent section " + std::to_string(slot));
        if (header.directory[slot] > length) fail("the section directory runs past the set's length");
    }
    if (hasValues() && header.directory[Header::kValuesSlot] == 0) fail("a values section without a value");
    if (header.count > kMaxKeys) fail("the key count is out of range");
    if (hashed()) {
        const std::uint64_t homes = FrozenHashShape::of(header.count).homes;
        const std::uint64_t slots = header.directory[Header::kHashSlot];
        if (slots <= homes || slots - homes > std::uint64_t{header.count} + 1)
            fail("the hash table's " + std::to_string(slots) + " slots do not fit the key count");
    }
    if (header.indexBits != indexBitsFor(header.count)) fail("the index's bit count does not fit the key count");
    if (header.handOverKeys == 0 || header.handOverKeys > kMaxHandOverKeys)
        fail("the index's hand-over count " + std::to_string(header.handOverKeys) + " is out of range");
    if (!isDirectBitCount(header.directBits))
        fail("the direct table's bit count " + std::to_string(header.directBits) + " is not a multiple of " +
             std::to_string(kStride) + " from 0 to " + std::to_string(kMaxChosenDirectBits));
    const FrozenPlan plan = FrozenPlan::of(FrozenCounts::of(header));
    if (plan.length != length) fail("the sections do not add up to the set's length");
    const bool oneEmptyStored = header.has(Header::kOneEmptyKey);
    if (oneEmptyStored != (header.oneEmpty != kNone)) fail("the one tree's empty key disagrees with the flags");
    if (oneEmptyStored && header.oneEmpty >= header.count) fail("the one tree's empty key's ordinal is out of range");
    if (hasZeroEmptyKey() && (header.count == 0 || header.oneEmpty == 0)) fail("the zero tree's empty key is missing");
}

// Each key's tail lies where the keys before it end, no bit is set past a
// key's end, empty keys stand only where the flags say, every key comes
// after the one before it, and the prefix links and the index hold exactly
// what the keys imply. One pass over the keys [first, end), each read once;
// what the keys before `first` imply (where the tail starts, the previous
// key, its chain of prefixes, the next bucket) is read from them, and the
// range that holds them checks it.
inline void FrozenLayout::checkKeys(std::size_t first, std::size_t end) const {
    PrefixChain chain;
    const auto keyAt = [this](std::uint32_t ordinal) { return keyOf(ordinal); };
    const unsigned char* tails = section[kTails];
    std::size_t tailAt = 0;
    std::size_t bucket = 0;
    FrozenKey previous{0, 0, 0, nullptr};
    if (first > 0) {
        previous = boundedKey(first - 1);
        tailAt = tailOffset(first - 1) + tailBytesOf(first - 1);
        bucket = bucketOf(previous) + 1;
        seedChain(first - 1, chain);
    }
    for (std::size_t i = first; i < end; ++i) {
        const auto which = [i] { return "key " + std::to_string(i); };
        const std::size_t bits = bitCount(i);
        const std::size_t bytes = (bits + 7) / 8;
        const std::size_t tailBytes = bytes > kHeadBytes ? bytes - kHeadBytes : 0;
        if (tailOffset(i) != tailAt) fail(which() + ": its tail is out of place");
        if (tailBytes > header.tailBytes - tailAt) fail(which() + ": its tail runs past the end, index out of range");
        const std::uint32_t value = head(i);
        if (bits < 32 && (value & (0xFFFFFFFFu >> bits)) != 0) fail(which() + ": bits are set past its end");
        if (tailBytes != 0 && bits % 8 != 0 && (tails[tailAt + tailBytes - 1] & (0xFFu >> (bits % 8))) != 0)
            fail(which() + ": bits are set past its end");
        const bool mayBeEmpty = (i == 0 && hasZeroEmptyKey()) || i == header.oneEmpty;
        if ((bits == 0) != mayBeEmpty)
            fail(which() + ": an empty key where the flags have none, or none where they do");
        const int tree = bits != 0 ? static_cast<int>(value >> 31) : (i == header.oneEmpty ? 1 : 0);
        const FrozenKey key{tree, value, bits, tails + tailAt};
        if (i > 0 && compareFrozen(previous, key) >= 0) fail(which() + ": out of key order");
        if (chain.linkOf(key, keyAt) != parent(i)) {
            fail(which() + (prefixFree() ? ": a prefix of it is stored, but the set says none is"
                                         : ": its prefix link is wrong"));
        }
        chain.push(static_cast<std::uint32_t>(i));
        // Bucket b holds the first ordinal whose key's bucket is b or later.
        for (const std::size_t upTo = bucketOf(key); bucket <= upTo; ++bucket) {
            if (bucketStart(bucket) != i) fail("the index is wrong at bucket " + std::to_string(bucket));
        }
        previous = key;
        tailAt += tailBytes;
    }
    if (end != header.count) return;
    if (tailAt != header.tailBytes) fail("the tails' length disagrees with the keys");
    for (; bucket <= (std::size_t{1} << header.indexBits); ++bucket) {
        if (bucketStart(bucket) != header.count) fail("the index is wrong at bucket " + std::to_string(bucket));
    }
}

// The fences of the keys [first, end).
inline void FrozenLayout::checkFences(std::size_t first, std::size_t end) const {
    for (std::size_t i = (first + kFenceStride - 1) / kFenceStride; i * kFenceStride < end; ++i) {
        if (fence(i) != head(i * kFenceStride)) fail("fence " + std::to_string(i) + " is not its key's head");
    }
}

// The match index is made again from the keys, which are checked by now,
// and each part compared with the bytes as it is made: so an accepted index
// is the one that the keys give, and each of its numbers leads where the
// builder's do.
class IndexChecker {
public:
    IndexChecker(const FrozenIndexReader& index, const FrozenHeader& header) : index(index), header(header) {}

    void direct(std::size_t slot, std::uint32_t entry) const {
        if (index.directEntry(static_cast<std::uint32_t>(slot)) != entry)
            fail("the direct table is wrong at entry " + std::to_string(slot));
    }
    void directs(std::size_t first, std::size_t end, std::uint32_t entry) const {
        for (std::size_t slot = first; slot < end; ++slot) direct(slot, entry);
    }
    void node(std::uint32_t number, std::uint64_t children, std::uint64_t runs, std::uint32_t firstChild,
              std::uint32_t firstLeaf) const {
        if (number >= header.nodeCount) fail("the index has more nodes than the set says");
        const unsigned char* at = index.nodeAt(number);
        if (load64(at + FrozenNode::kChildrenAt) != children || load64(at + FrozenNode::kRunsAt) != runs ||
            load32(at + FrozenNode::kFirstChildAt) != firstChild || load32(at + FrozenNode::kFirstLeafAt) != firstLeaf)
            fail("index node " + std::to_string(number) + " is wrong");
    }
    void leaf(std::uint32_t number, std::uint32_t value, unsigned bits) const {
        if (number >= header.leafCount) fail("the index has more leaves than the set says");
        if (index.leaf(number) != value || index.leafBits(number) != bits)
            fail("index leaf " + std::to_string(number) + " is wrong");
    }

private:
    [[noreturn]] static void fail(const std::string& what) { throw std::invalid_argument("FrozenQuorvel: " + what); }
    const FrozenIndexReader& index;
    const FrozenHeader& header;
};

inline void FrozenLayout::checkIndexInOnePass() const {
    IndexChecker checker(index, header);
    auto builder = makeIndexBuilder(header.count, *this, checker, indexShape());
    try {
        builder.build();
    } catch (const std::length_error&) {
        fail("the index has more parts than an index can");
    }
    if (builder.nodeCount() != header.nodeCount) fail("the index has fewer nodes than the set says");
    if (builder.leafCount() != header.leafCount) fail("the index has fewer leaves than the set says");
}

// On several threads, the direct table is cut into ranges, each from a slot
// that leads to a node. Each range is made and compared from the start that
// the bytes give for it, and the ranges must meet: each ends with the counts
// that the next one starts from, the last with the header's. Any fault is
// then found again by one pass, for its message. The ranges of the most
// keys go first, so that one under a single slot is not left to the end
// (a list's IPv6 networks, most under 2000::/11: one slot of 12 bits).
inline void FrozenLayout::checkIndex(unsigned threads) const {
    const std::vector<IndexStart> starts = indexStarts(checkRanges(header.count, threads));
    if (starts.size() <= 1) return checkIndexInOnePass();
    const std::size_t slots = std::size_t{1} << header.directBits;
    const auto keysIn = [&](std::size_t part) {
        return (part + 1 < starts.size() ? starts[part + 1].key : header.count) - starts[part].key;
    };
    std::vector<std::size_t> largestFirst(starts.size());
    for (std::size_t part = 0; part < starts.size(); ++part) largestFirst[part] = part;
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [&](std::size_t a, std::size_t b) { return keysIn(a) > keysIn(b); });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ends(starts.size());
    bool sound = true;
    try {
        onThreads(starts.size(), threads, [&](std::size_t turn) {
            const std::size_t part = largestFirst[turn];
            IndexChecker checker(index, header);
            auto builder = makeIndexBuilder(header.count, *this, checker, indexShape());
            builder.buildFrom(starts[part], part + 1 < starts.size() ? starts[part + 1].slot : slots);
            ends[part] = {builder.nodeCount(), builder.leafCount()};
        });
    } catch (const std::invalid_argument&) {
        sound = false;
    } catch (const std::length_error&) {
        sound = false;
    }
    for (std::size_t part = 0; sound && part < starts.size(); ++part) {
        const bool last = part + 1 == starts.size();
        const std::uint64_t nodes = last ? header.nodeCount : starts[part + 1].nodes;
        const std::uint64_t leaves = last ? header.leafCount : starts[part + 1].leaves;
        sound = ends[part] == std::make_pair(nodes, leaves);
    }
    if (sound) return;
    checkIndexInOnePass();
    fail("the index is wrong");
}

// The starts of up to `ranges` ranges of the direct table, the first at
// slot 0. A later one is the first slot past its share that leads to a node
// and begins a bucket, whose first key the bucket index gives; the short
// keys that cover it are among the stored prefixes of the key before. The
// shares are of the keys, not of the slots, as a list's keys crowd into a
// few parts of the table (a million networks in 60 equal ranges of slots:
// from none of the keys in a range to 100,000).
inline std::vector<IndexStart> FrozenLayout::indexStarts(std::size_t ranges) const {
    std::size_t first = 0;
    while (first < header.count && bitCount(first) == 0) ++first;
    std::vector<IndexStart> starts{IndexStart{0, first, {}, 0, 0}};
    const std::uint32_t bits = header.directBits;
    if (ranges <= 1 || bits == 0 || header.count < 65536) return starts;
    const std::size_t slots = std::size_t{1} << bits;
    const std::size_t step = bits > header.indexBits ? std::size_t{1} << (bits - header.indexBits) : 1;
    // The slot of the key that begins a share: the top bits of its head.
    const auto shareStart = [&](std::size_t range) {
        return range == ranges ? slots : std::size_t{head(header.count * range / ranges) >> (32 - bits)};
    };
    for (std::size_t range = 1; range < ranges; ++range) {
        const std::size_t until = shareStart(range + 1);
        for (std::size_t slot = (shareStart(range) + step - 1) / step * step; slot < until; slot += step) {
            const std::uint32_t entry = index.directEntry(static_cast<std::uint32_t>(slot));
            const std::uint32_t node = entry & ~kNodeEntry;
            if ((entry & kNodeEntry) == 0 || node >= header.nodeCount || slot <= starts.back().slot) continue;
            const std::size_t bucket =
                bits > header.indexBits ? slot >> (bits - header.indexBits) : slot << (header.indexBits - bits);
            std::size_t key = bucketStart(bucket);
            while (key < header.count && bitCount(key) == 0) ++key;
            IndexStart start{slot, key, {}, node, load32(index.nodeAt(node) + FrozenNode::kFirstLeafAt)};
            for (std::uint32_t at = key == 0 ? kNone : static_cast<std::uint32_t>(key - 1); at != kNone;
                 at = parent(at)) {
                const std::size_t length = bitCount(at);
                const std::size_t from = length == 0 ? 0 : head(at) >> (32 - bits);
                if (length != 0 && length <= bits && from <= slot && slot - from < (std::size_t{1} << (bits - length)))
                    start.covers.insert(start.covers.begin(), at);
            }
            starts.push_back(std::move(start));
            break;
        }
    }
    return starts;
}

// The hash table holds what its keys make when, in order of its slots:
//  - each full slot holds a key of a bit or more with its fingerprint, at
//    or past the key's home;
//  - a run of full slots starts at its first key's home, and its keys go on
//    in order of home, then ordinal; no run is longer than kMaxHashRun;
//  - the last slot is empty, and the one before it is full or the last home;
//  - the full slots are as many as the keys of a bit or more.
// Then the keys lie in order of home and ordinal, each in the first slot
// from its home past the key before: the table that the Builder makes. No
// key is there twice, since the same key twice would have the same home
// and ordinal, which only rise along a run, and a later run starts past
// that home. Each slot is checked once, against its key and the slot
// before it, so that ranges of slots are checked on threads.
inline void FrozenLayout::checkHashTable(unsigned threads) const {
    if (!hashed()) return;
    const std::size_t slots = static_cast<std::size_t>(header.directory[Header::kHashSlot]);
    const std::size_t homes = hashShape.homes;
    if (hashSlot(slots - 1) != 0 || (slots - 1 > homes && hashSlot(slots - 2) == 0))
        fail("the hash table's " + std::to_string(slots) + " slots do not end where its last run does");
    const std::size_t ranges = checkRanges(header.count, threads);
    std::vector<std::size_t> full(ranges);
    onThreads(ranges, threads, [&](std::size_t range) {
        full[range] = checkHashSlots(slots * range / ranges, slots * (range + 1) / ranges);
    });
    std::size_t keys = 0;
    for (const std::size_t inRange : full) keys += inRange;
    const std::size_t stored = header.count - (hasZeroEmptyKey() ? 1 : 0) - (header.oneEmpty != kNone ? 1 : 0);
    if (keys != stored)
        fail("the hash table holds " + std::to_string(keys) + " keys where the set has " + std::to_string(stored));
}

// The slots [first, end): the run that goes on into the first is read back
// to its start, which the range before checks.
inline std::size_t FrozenLayout::checkHashSlots(std::size_t first, std::size_t end) const {
    const FrozenHashShape& shape = hashShape;
    const auto placeOf = [&](std::size_t slot, std::uint32_t ordinal) {
        const std::uint64_t hash = frozenKeyHash(head(ordinal), bitCount(ordinal), tail(ordinal));
        if (hashSlot(slot) != shape.slotOf(hash, ordinal)) return ~std::uint64_t{0};
        return static_cast<std::uint64_t>(shape.homeOf(hash)) << 32 | ordinal;
    };
    const auto ordinalAt = [&](std::size_t slot) { return (hashSlot(slot) & shape.ordinalMask) - 1; };
    const auto holdsAKey = [&](std::uint32_t ordinal) { return ordinal < header.count && bitCount(ordinal) != 0; };
    std::uint64_t previous = 0;  // the home and ordinal of the key before
    std::size_t run = 0;
    if (first > 0 && hashSlot(first - 1) != 0) {
        const std::uint32_t before = ordinalAt(first - 1);
        if (!holdsAKey(before)) return 0;  // the range before fails, at an earlier slot
        previous = placeOf(first - 1, before);
        while (run <= kMaxHashRun && first > run && hashSlot(first - 1 - run) != 0) ++run;
    }
    std::size_t full = 0;
    for (std::size_t slot = first; slot < end; ++slot) {
        if (hashSlot(slot) == 0) {
            run = 0;
            continue;
        }
        const std::uint32_t ordinal = ordinalAt(slot);
        const std::uint64_t place = holdsAKey(ordinal) ? placeOf(slot, ordinal) : ~std::uint64_t{0};
        const std::uint64_t home = place >> 32;
        if (place == ~std::uint64_t{0} || home > slot || (run == 0 ? home != slot : place <= previous))
            fail("the hash table is wrong at slot " + std::to_string(slot));
        if (++run > kMaxHashRun)
            fail("the keys make a run of more than " + std::to_string(kMaxHashRun) + " slots in the hash table");
        previous = place;
        ++full;
    }
    return full;
}

// The values' offsets start at 0, never go back and end at the text's end:
// here those that bound the values of the keys [first, end).
inline void FrozenLayout::checkValues(std::size_t first, std::size_t end) const {
    if (!hasValues()) return;
    const std::uint64_t text = header.directory[Header::kValuesSlot];
    std::uint32_t previous = 0;
    for (std::size_t i = first; i <= end; ++i) {
        const std::uint32_t at = load32(section[kValueOffsets] + i * 4);
        if ((i == 0 && at != 0) || (i > first && at < previous) || at > text)
            fail("value " + std::to_string(i) + " lies outside the values' text");
        previous = at;
    }
    if (end == header.count && previous != text) fail("the values' text has bytes after the last value");
}
// The bytes that an owning frozen set holds. Large ones take whole huge
// pages where the platform has them, since a lookup in a large set is
// otherwise a TLB miss or two; the memory is the same.
class FrozenBytes {
public:
    FrozenBytes() = default;
    // `size` zero bytes, for a writer to fill.
    explicit FrozenBytes(std::size_t size) : length(size) {
        if (size == 0) return;
        huge = size >= kHugePageBytes;
        void* raw = huge ? ::operator new (roundedUp(size), std::align_val_t{kHugePageBytes}) : ::operator new(size);
#if defined(__linux__)
        if (huge) (void)::madvise(raw, roundedUp(size), MADV_HUGEPAGE);
#endif
        storage = static_cast<unsigned char*>(raw);
        std::memset(storage, 0, size);
    }
    FrozenBytes(const unsigned char* bytes, std::size_t size) : FrozenBytes(size) {
        if (size != 0) std::memcpy(storage, bytes, size);
    }
    FrozenBytes(const FrozenBytes& other) : FrozenBytes(other.storage, other.length) {}
    FrozenBytes(FrozenBytes&& other) noexcept
        : storage(std::exchange(other.storage, nullptr)), length(std::exchange(other.length, 0)), huge(other.huge) {}
    FrozenBytes& operator=(FrozenBytes other) noexcept {
        std::swap(storage, other.storage);
        std::swap(length, other.length);
        std::swap(huge, other.huge);
        return *this;
    }
    ~FrozenBytes() {
        if (huge) {
            ::operator delete (storage, std::align_val_t{kHugePageBytes});
        } else {
            ::operator delete(storage);
        }
    }

    const unsigned char* data() const { return storage; }
    unsigned char* data() { return storage; }
    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }

private:
    static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
    static std::size_t roundedUp(std::size_t size) { return (size + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

    unsigned char* storage = nullptr;
    std::size_t length = 0;
    bool huge = false;
};

// A key for a message: its bytes in hex and its bit count, "0x0a01/16".
inline std::string describeFrozenKey(const FrozenKey& key) {
    if (key.bits == 0) return key.tree == 0 ? "the empty key" : "the one tree's empty key";
    static const char kHex[] = "0123456789abcdef";
    std::string text = "0x";
    const std::size_t bytes = (key.bits + 7) / 8;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned byte = i < 4 ? (key.head >> (24 - 8 * i)) & 0xFFu : key.tail[i - 4];
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text + "/" + std::to_string(key.bits);
}

// Collects keys in key order, each with its value, and writes their frozen
// form.
class FrozenWriter {
public:
    FrozenWriter() = default;
    explicit FrozenWriter(FrozenIndexShape shape) : shape(shape) {}

    // Room for `keys` more keys with `tailBytes` bytes past their first four.
    void reserve(std::size_t keys, std::size_t tailBytes) {
        records.reserve(records.size() + 2 * keys);
        offsets.reserve(offsets.size() + keys);
        links.reserve(links.size() + keys);
        trees.reserve(trees.size() + keys);
        valueStarts.reserve(valueStarts.size() + keys);
        tails.reserve(tails.size() + tailBytes);
    }

    void add(const unsigned char* packed, std::size_t bits, int tree, std::string_view value = {}) {
        ++adds;
        if (bits > 0xFFFFFFFFu) throw std::length_error(refusal("has more than 2^32 - 1 bits"));
        if (size() >= kMaxKeys) throw std::length_error(refusal("is one key too many"));
        const std::size_t bytes = (bits + 7) / 8;
        const std::size_t tailBytes = bytes > 4 ? bytes - 4 : 0;
        if (tailBytes > kMaxSection - tails.size()) throw std::length_error(refusal("takes the tails past 4 GiB"));
        if (value.size() > kMaxSection - valueText.size())
            throw std::length_error(refusal("takes the values past 4 GiB"));
        const std::size_t tailAt = tails.size();
        tails.insert(tails.end(), packed + (tailBytes ? 4 : 0), packed + (tailBytes ? bytes : 0));
        if (bits % 8 != 0 && tailBytes != 0) tails.back() &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
        const FrozenKey key{tree, headOf(packed, bits), bits, tails.data() + tailAt};
        const std::size_t ordinal = size();
        if (ordinal > 0) {
            const FrozenKey before = keyAt(ordinal - 1);
            if (const int order = compareFrozen(before, key); order >= 0) {
                const std::string what = describeFrozenKey(key);
                const std::string earlier = describeFrozenKey(before);
                tails.resize(tailAt);
                throw std::invalid_argument(order == 0 ? "FrozenQuorvel::Builder: add " + std::to_string(adds) + ", " +
                                                             what + ", was added before (add " +
                                                             std::to_string(lastTaken) + "): each key once"
                                                       : "FrozenQuorvel::Builder: add " + std::to_string(adds) + ", " +
                                                             what + ", is out of key order: it comes before " +
                                                             earlier + " of add " + std::to_string(lastTaken));
            }
        }
        lastTaken = adds;
        links.push_back(chain.linkOf(key, [&](std::uint32_t i) { return keyAt(i); }));
        chain.push(static_cast<std::uint32_t>(ordinal));
        records.insert(records.end(), {key.head, static_cast<std::uint32_t>(bits)});
        offsets.push_back(static_cast<std::uint32_t>(tailAt));
        valueStarts.push_back(static_cast<std::uint32_t>(valueText.size()));
        if (!value.empty()) valueText.append(value.data(), value.size());  // most keys have none: no call
        if (bits == 0) header.flags |= tree == 0 ? FrozenHeader::kZeroEmptyKey : FrozenHeader::kOneEmptyKey;
        if (bits == 0 && tree == 1) header.oneEmpty = static_cast<std::uint32_t>(ordinal);
        trees.push_back(static_cast<unsigned char>(tree));
    }

    std::size_t size() const { return offsets.size(); }

    // The bytes of the set of the keys added; the writer is then empty.
    FrozenBytes finish() {
        bool prefixFree = true;
        for (std::uint32_t link : links) prefixFree = prefixFree && link == FrozenLayout::kNone;
        if (prefixFree) header.flags |= FrozenHeader::kPrefixFree;
        if (!valueText.empty()) header.sections |= FrozenHeader::kValues;
        header.count = static_cast<std::uint32_t>(size());
        header.tailBytes = static_cast<std::uint32_t>(tails.size());
        header.indexBits = FrozenLayout::indexBitsFor(size());
        header.directory[FrozenHeader::kValuesSlot] = valueText.size();
        const CollectedKeys collected{*this};
        header.handOverKeys = shape.handOverKeys;
        header.directBits = shape.directBitsFor(size());
        IndexCollector index(header.directBits);
        auto builder = makeIndexBuilder(size(), collected, index, shape);
        builder.build();
        header.nodeCount = static_cast<std::uint32_t>(builder.nodeCount());
        header.leafCount = static_cast<std::uint32_t>(builder.leafCount());
        std::vector<std::uint32_t> hashTable;
        if (shape.hashed && makeFrozenHashTable(size(), collected, hashTable)) {
            header.sections |= FrozenHeader::kHash;
            header.directory[FrozenHeader::kHashSlot] = hashTable.size();
        }
        const FrozenPlan plan = FrozenPlan::of(FrozenCounts::of(header));
        header.length = plan.length;
        if (plan.length > static_cast<std::uint64_t>(SIZE_MAX)) throw std::length_error("FrozenQuorvel: too large");
        FrozenBytes bytes(static_cast<std::size_t>(plan.length));
        unsigned char* out = bytes.data();
        header.write(out);
        writeWords(out + plan.at[kRecords], records);
        writeWords(out + plan.at[kTailOffsets], offsets);
        if (!prefixFree) writeWords(out + plan.at[kPrefixLinks], links);
        writeBuckets(out + plan.at[kBucketIndex]);
        unsigned char* fences = out + plan.at[kFences];
        for (std::size_t i = 0; i < size(); i += kFenceStride, fences += 4) store32(fences, records[2 * i]);
        if (header.hasSection(FrozenHeader::kValues)) {
            valueStarts.push_back(static_cast<std::uint32_t>(valueText.size()));
            writeWords(out + plan.at[kValueOffsets], valueStarts);
            std::memcpy(out + plan.at[kValueText], valueText.data(), valueText.size());
        }
        if (!tails.empty()) std::memcpy(out + plan.at[kTails], tails.data(), tails.size());
        std::memcpy(out + plan.at[kDirect], index.directTable.data(), index.directTable.size());
        copyPrefix(out + plan.at[kNodes], index.nodes, header.nodeCount * std::size_t{FrozenNode::kBytes});
        writeWords(out + plan.at[kHashTable], hashTable);
        copyPrefix(out + plan.at[kLeaves], index.leaves, header.leafCount * kLeafBytes);
        store32(out + FrozenHeader::kChecksumAt, frozenChecksum(out, bytes.size()));
        *this = FrozenWriter(shape);
        return bytes;
    }

private:
    // Offsets into the tails and the values are 32 bits wide.
    static constexpr std::size_t kMaxSection = 0xFFFFFFFFu;

    std::string refusal(const char* what) const {
        return "FrozenQuorvel::Builder: add " + std::to_string(adds) + " " + what;
    }
    static void writeWords(unsigned char* at, const std::vector<std::uint32_t>& words) {
        for (std::uint32_t word : words) {
            store32(at, word);
            at += 4;
        }
    }
    static void copyPrefix(unsigned char* at, const std::vector<unsigned char>& bytes, std::size_t size) {
        if (size != 0) std::memcpy(at, bytes.data(), size);
    }
    // Bucket b: the first ordinal whose key's bucket is b or later.
    void writeBuckets(unsigned char* at) const {
        const std::size_t buckets = std::size_t{1} << header.indexBits;
        std::size_t ordinal = 0;
        for (std::size_t bucket = 0; bucket <= buckets; ++bucket, at += 4) {
            while (ordinal < size() && FrozenLayout::bucketOf(keyAt(ordinal), header.indexBits) < bucket) ++ordinal;
            store32(at, static_cast<std::uint32_t>(ordinal));
        }
    }
    FrozenKey keyAt(std::size_t i) const {
        return FrozenKey{trees[i], records[2 * i], records[2 * i + 1], tails.data() + offsets[i]};
    }
    // The keys collected so far, as the index builder reads them.
    struct CollectedKeys {
        const FrozenWriter& writer;
        std::uint32_t head(std::size_t i) const { return writer.records[2 * i]; }
        std::size_t bitCount(std::size_t i) const { return writer.records[2 * i + 1]; }
        const unsigned char* tail(std::size_t i) const { return writer.tails.data() + writer.offsets[i]; }
    };

    std::vector<std::uint32_t> records;  // head and bit count: a key each
    std::vector<std::uint32_t> offsets;  // where each key's tail begins
    std::vector<std::uint32_t> links;
    std::vector<unsigned char> tails;
    std::vector<unsigned char> trees;
    std::vector<std::uint32_t> valueStarts;
    std::string valueText;
    PrefixChain chain;
    FrozenHeader header;
    std::size_t adds = 0;       // every add so far, taken or refused
    std::size_t lastTaken = 0;  // the add that gave the last key taken
    FrozenIndexShape shape;
};

}  // namespace quorvel::detail

#endif
