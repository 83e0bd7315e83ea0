// The frozen form's bytes: how they are written, read and checked. Users of
// the frozen form never name these; frozen.h describes the layout.
#ifndef QUORVEL_DETAIL_FROZEN_LAYOUT_H
#define QUORVEL_DETAIL_FROZEN_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "key_bits.h"

namespace quorvel::detail {

inline std::uint32_t load32(const unsigned char* at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
#else
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
#endif
}

inline void store32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint64_t load64(const unsigned char* at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
#else
    std::uint64_t value = 0;
    for (int k = 7; k >= 0; --k) value = value << 8 | at[k];
    return value;
#endif
}

// A hash of a frozen set's bytes, all but the checksum's own four at byte
// 40, eight bytes a step, so that checking a large set costs little. Finds
// any change of one byte and most others: a set whose bytes were damaged is
// refused before its structure is read.
inline std::uint32_t frozenChecksum(const unsigned char* bytes, std::size_t size) {
    std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        word = load64(bytes + i);
        if (i == 40) word &= 0xFFFFFFFF00000000ull;  // the checksum itself
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 29;
    }
    for (; i < size; ++i) hash = (hash ^ bytes[i]) * 0xC4CEB9FE1A85EC53ull;
    hash ^= hash >> 32;
    return static_cast<std::uint32_t>(hash);
}

// A key as the frozen form compares it: its tree, its first 32 bits as a
// number (the bits after its end zero), its bit count, and the bytes after
// the first four.
struct FrozenKey {
    int tree;
    std::uint32_t head;
    std::size_t bits;
    const unsigned char* tail;
};

// The first four bytes of packed bits, as a number, most significant first.
inline std::uint32_t headOf(const unsigned char* packed, std::size_t bits) {
    std::uint32_t head = 0;
    const std::size_t bytes = (bits + 7) / 8;
    for (std::size_t i = 0; i < 4; ++i) head = head << 8 | (i < bytes ? packed[i] : 0u);
    if (bits < 32) head &= ~(0xFFFFFFFFu >> bits);
    return head;
}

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

// Reads the bytes of a frozen set: the header's fields and the sections'
// records, links, index and tails.
class FrozenLayout {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::size_t kHeadBytes = 4;
    static constexpr std::size_t kHeaderBytes = 48;
    static constexpr std::size_t kChecksumAt = 40;
    static constexpr std::size_t kRecordBytes = 8;
    static constexpr std::uint32_t kVersion = 2;
    // Every this many keys, the key's head is kept again in a dense array.
    static constexpr std::size_t kFenceStride = 16;
    static std::size_t fenceCount(std::size_t keys) { return (keys + kFenceStride - 1) / kFenceStride; }
    static constexpr std::uint32_t kZeroEmptyKey = 1;
    static constexpr std::uint32_t kOneEmptyKey = 2;
    // No key is a prefix of another, as in a list of hosts: the prefix links
    // are left out.
    static constexpr std::uint32_t kPrefixFree = 4;
    static constexpr char kMagic[9] = "QUORVELF";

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
        FrozenLayout layout = headerOf(data, size);
        layout.place();
        return layout;
    }

    // For bytes from anywhere: every field and section is checked first.
    static FrozenLayout checked(const unsigned char* data, std::size_t size);

    const unsigned char* data() const { return base; }
    std::size_t byteSize() const { return length; }
    std::size_t keyCount() const { return count; }
    bool hasZeroEmptyKey() const { return (flags & kZeroEmptyKey) != 0; }

    std::uint32_t head(std::size_t i) const { return load32(records + i * kRecordBytes); }
    std::size_t bitCount(std::size_t i) const { return load32(records + i * kRecordBytes + 4); }
    const unsigned char* tail(std::size_t i) const { return tails + tailOffset(i); }
    std::size_t tailOffset(std::size_t i) const { return load32(offsets + i * 4); }
    std::uint32_t parent(std::size_t i) const { return prefixFree() ? kNone : load32(links + i * 4); }
    bool prefixFree() const { return (flags & kPrefixFree) != 0; }
    int tree(std::size_t i) const {
        if (bitCount(i) != 0) return static_cast<int>(head(i) >> 31);
        return i == oneEmpty ? 1 : 0;
    }
    FrozenKey keyOf(std::size_t i) const { return FrozenKey{tree(i), head(i), bitCount(i), tail(i)}; }
    void headBytes(std::size_t i, unsigned char* out) const {
        const std::uint32_t value = head(i);
        for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(value >> (24 - 8 * k));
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
        std::size_t high = count;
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

    // Asks for the index entry of a bucket, then for the records in its
    // middle, ahead of a search: lookups that start with these keep their
    // loads in flight together.
    void prefetchIndex(std::uint32_t bucket) const { prefetch(index + bucket * 4); }
    void prefetchRecords(std::uint32_t bucket) const {
        const std::size_t low = load32(index + bucket * 4);
        const std::size_t high = load32(index + bucket * 4 + 4);
        prefetch(records + (low + (high - low) / 2) * kRecordBytes);
    }

    // The bucket of a key: its first indexBits bits; an empty key is at the
    // start of its tree.
    std::uint32_t bucketOf(const FrozenKey& key) const {
        if (indexBits == 0) return 0;
        if (key.bits == 0) return static_cast<std::uint32_t>(key.tree) << (indexBits - 1);
        return key.head >> (32 - indexBits);
    }

private:
    static void prefetch(const unsigned char* at) {
#if defined(__GNUC__)
        __builtin_prefetch(at);
#else
        (void)at;
#endif
    }

    // Halves the bucket of the probe: `before(i)` is true for the ordinals
    // before the one sought, and false from it on.
    template <class Before>
    std::size_t search(const FrozenProbe& probe, Before before) const {
        const std::uint32_t bucket = bucketOf(probe.frozenKey());
        std::size_t low = load32(index + bucket * 4);
        std::size_t high = load32(index + bucket * 4 + 4);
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

    // The header's fields, read and not yet checked.
    static FrozenLayout headerOf(const unsigned char* data, std::size_t size) {
        FrozenLayout layout;
        layout.base = data;
        layout.length = size;
        layout.flags = load32(data + 12);
        layout.count = load32(data + 24);
        layout.tailsLength = load32(data + 28);
        layout.indexBits = load32(data + 32);
        layout.oneEmpty = load32(data + 36);
        return layout;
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
            const std::uint32_t fence = load32(fences + middle * 4);
            if (fence != 0 && fence < head) {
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
            if (load32(fences + middle * 4) <= head) {
                a = middle + 1;
            } else {
                b = middle;
            }
        }
        if (a < last) high = a * kFenceStride;
    }

    void place() {
        records = base + kHeaderBytes;
        offsets = records + count * kRecordBytes;
        links = offsets + count * 4;
        index = links + (prefixFree() ? 0 : count * 4);
        fences = index + ((std::size_t{1} << indexBits) + 1) * 4;
        tails = fences + fenceCount(count) * 4;
    }

    [[noreturn]] static void fail(const std::string& what) { throw std::invalid_argument("FrozenQuorvel: " + what); }
    static std::uint64_t sizeFor(std::uint64_t keys, std::uint64_t indexBits, std::uint64_t tails, bool links) {
        return kHeaderBytes + keys * (kRecordBytes + (links ? 8 : 4)) + ((std::uint64_t{1} << indexBits) + 1) * 4 +
               fenceCount(static_cast<std::size_t>(keys)) * 4 + tails;
    }
    void checkHeader() const;
    void checkKeys() const;

    const unsigned char* base = nullptr;
    std::size_t length = 0;
    std::uint32_t flags = 0;
    std::size_t count = 0;
    std::size_t tailsLength = 0;
    std::uint32_t indexBits = 0;
    std::size_t oneEmpty = kNone;
    const unsigned char* records = nullptr;
    const unsigned char* offsets = nullptr;
    const unsigned char* links = nullptr;
    const unsigned char* index = nullptr;
    const unsigned char* fences = nullptr;
    const unsigned char* tails = nullptr;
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

inline FrozenLayout FrozenLayout::checked(const unsigned char* data, std::size_t size) {
    if (!data && size != 0) fail("no bytes at a null pointer");
    if (size < kHeaderBytes) fail("truncated at byte " + std::to_string(size) + ": the header takes 48 bytes");
    if (std::memcmp(data, kMagic, 8) != 0) fail("bad magic: these bytes are not a frozen set");
    const std::uint32_t version = load32(data + 8);
    if (version != kVersion) fail("unknown version " + std::to_string(version));
    std::uint64_t said = 0;
    for (int i = 7; i >= 0; --i) said = said << 8 | data[16 + i];
    if (said > size)
        fail("truncated at byte " + std::to_string(size) + ": the set says it has " + std::to_string(said));
    if (said < size)
        fail("the set says it has " + std::to_string(said) + " bytes, but " + std::to_string(size) + " were given");
    if (load32(data + kChecksumAt) != frozenChecksum(data, size))
        fail("the checksum does not match: the bytes are corrupt");
    if (load32(data + 44) != 0) fail("a reserved field is not zero");
    FrozenLayout layout = headerOf(data, size);
    layout.checkHeader();
    layout.place();
    layout.checkKeys();
    return layout;
}

inline void FrozenLayout::checkHeader() const {
    if ((flags & ~(kZeroEmptyKey | kOneEmptyKey | kPrefixFree)) != 0) fail("unknown flags " + std::to_string(flags));
    if (count >= kNone) fail("the key count is out of range");
    if (indexBits != indexBitsFor(count)) fail("the index's bit count does not fit the key count");
    if (sizeFor(count, indexBits, tailsLength, !prefixFree()) != length)
        fail("the sections do not add up to the set's length");
    const bool oneEmptyStored = (flags & kOneEmptyKey) != 0;
    if (oneEmptyStored != (oneEmpty != kNone)) fail("the one tree's empty key disagrees with the flags");
    if (oneEmptyStored && oneEmpty >= count) fail("the one tree's empty key's ordinal is out of range");
    if (hasZeroEmptyKey() && (count == 0 || oneEmpty == 0)) fail("the zero tree's empty key is missing");
}

// Each key's tail lies where the keys before it end, no bit is set past a
// key's end, empty keys stand only where the flags say, every key comes
// after the one before it, and the prefix links and the index hold exactly
// what the keys imply. One pass, each key read once.
inline void FrozenLayout::checkKeys() const {
    PrefixChain chain;
    const auto keyAt = [this](std::uint32_t ordinal) { return keyOf(ordinal); };
    std::size_t tailAt = 0;
    std::size_t bucket = 0;
    FrozenKey previous{0, 0, 0, nullptr};
    for (std::size_t i = 0; i < count; ++i) {
        const auto which = [i] { return "key " + std::to_string(i); };
        const std::size_t bits = bitCount(i);
        const std::size_t bytes = (bits + 7) / 8;
        const std::size_t tailBytes = bytes > kHeadBytes ? bytes - kHeadBytes : 0;
        if (tailOffset(i) != tailAt) fail(which() + ": its tail is out of place");
        if (tailBytes > tailsLength - tailAt) fail(which() + ": its tail runs past the end, index out of range");
        const std::uint32_t value = head(i);
        if (bits < 32 && (value & (0xFFFFFFFFu >> bits)) != 0) fail(which() + ": bits are set past its end");
        if (tailBytes != 0 && bits % 8 != 0 && (tails[tailAt + tailBytes - 1] & (0xFFu >> (bits % 8))) != 0)
            fail(which() + ": bits are set past its end");
        const bool mayBeEmpty = (i == 0 && hasZeroEmptyKey()) || i == oneEmpty;
        if ((bits == 0) != mayBeEmpty)
            fail(which() + ": an empty key where the flags have none, or none where they do");
        const int tree = bits != 0 ? static_cast<int>(value >> 31) : (i == oneEmpty ? 1 : 0);
        const FrozenKey key{tree, value, bits, tails + tailAt};
        if (i > 0 && compareFrozen(previous, key) >= 0) fail(which() + ": out of key order");
        if (chain.linkOf(key, keyAt) != parent(i)) {
            fail(which() + (prefixFree() ? ": a prefix of it is stored, but the set says none is"
                                         : ": its prefix link is wrong"));
        }
        chain.push(static_cast<std::uint32_t>(i));
        // Bucket b holds the first ordinal whose key's bucket is b or later.
        for (const std::size_t upTo = bucketOf(key); bucket <= upTo; ++bucket) {
            if (load32(index + bucket * 4) != i) fail("the index is wrong at bucket " + std::to_string(bucket));
        }
        previous = key;
        tailAt += tailBytes;
    }
    if (tailAt != tailsLength) fail("the tails' length disagrees with the keys");
    for (std::size_t fence = 0; fence * kFenceStride < count; ++fence) {
        if (load32(fences + fence * 4) != head(fence * kFenceStride))
            fail("fence " + std::to_string(fence) + " is not its key's head");
    }
    for (; bucket <= (std::size_t{1} << indexBits); ++bucket) {
        if (load32(index + bucket * 4) != count) fail("the index is wrong at bucket " + std::to_string(bucket));
    }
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

// Collects keys in key order and writes their frozen form.
class FrozenWriter {
public:
    // Room for `keys` more keys with `tailBytes` bytes past their first four.
    void reserve(std::size_t keys, std::size_t tailBytes) {
        records.reserve(records.size() + 2 * keys);
        offsets.reserve(offsets.size() + keys);
        links.reserve(links.size() + keys);
        trees.reserve(trees.size() + keys);
        tails.reserve(tails.size() + tailBytes);
    }

    void add(const unsigned char* packed, std::size_t bits, int tree) {
        if (bits > 0xFFFFFFFFu) throw std::length_error("FrozenQuorvel: a key has more than 2^32 - 1 bits");
        if (size() + 1 >= FrozenLayout::kNone) throw std::length_error("FrozenQuorvel: too many keys");
        const std::size_t bytes = (bits + 7) / 8;
        const std::size_t tailBytes = bytes > 4 ? bytes - 4 : 0;
        const std::size_t tailAt = tails.size();
        tails.insert(tails.end(), packed + (tailBytes ? 4 : 0), packed + (tailBytes ? bytes : 0));
        if (bits % 8 != 0 && tailBytes != 0) tails.back() &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
        const FrozenKey key{tree, headOf(packed, bits), bits, tails.data() + tailAt};
        const std::size_t ordinal = size();
        if (ordinal > 0 && compareFrozen(keyAt(ordinal - 1), key) >= 0) {
            tails.resize(tailAt);
            throw std::invalid_argument("FrozenQuorvel::Builder: a key out of key order, or added twice");
        }
        links.push_back(chain.linkOf(key, [&](std::uint32_t i) { return keyAt(i); }));
        chain.push(static_cast<std::uint32_t>(ordinal));
        records.insert(records.end(), {key.head, static_cast<std::uint32_t>(bits)});
        offsets.push_back(static_cast<std::uint32_t>(tailAt));
        if (bits == 0) flags |= tree == 0 ? FrozenLayout::kZeroEmptyKey : FrozenLayout::kOneEmptyKey;
        if (bits == 0 && tree == 1) oneEmpty = static_cast<std::uint32_t>(ordinal);
        trees.push_back(static_cast<unsigned char>(tree));
    }

    std::size_t size() const { return offsets.size(); }

    // The bytes of the set of the keys added; the writer is then empty.
    FrozenBytes finish() {
        const std::size_t count = size();
        const std::uint32_t indexBits = FrozenLayout::indexBitsFor(count);
        const std::size_t buckets = std::size_t{1} << indexBits;
        bool prefixFree = true;
        for (std::uint32_t link : links) prefixFree = prefixFree && link == FrozenLayout::kNone;
        if (prefixFree) flags |= FrozenLayout::kPrefixFree;
        FrozenBytes bytes(FrozenLayout::kHeaderBytes + count * (prefixFree ? 12 : 16) + (buckets + 1) * 4 +
                          FrozenLayout::fenceCount(count) * 4 + tails.size());
        unsigned char* out = bytes.data();
        const std::size_t size = bytes.size();
        std::memcpy(out, FrozenLayout::kMagic, 8);
        store32(&out[8], FrozenLayout::kVersion);
        store32(&out[12], flags);
        for (int i = 0; i < 8; ++i)
            out[16 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (8 * i));
        store32(&out[24], static_cast<std::uint32_t>(count));
        store32(&out[28], static_cast<std::uint32_t>(tails.size()));
        store32(&out[32], indexBits);
        store32(&out[36], oneEmpty);
        store32(&out[44], 0);
        unsigned char* at = out + FrozenLayout::kHeaderBytes;
        for (std::uint32_t field : records) at = put(at, field);
        for (std::uint32_t offset : offsets) at = put(at, offset);
        if (!prefixFree) {
            for (std::uint32_t link : links) at = put(at, link);
        }
        FrozenLayout shape = FrozenLayout::trusted(out, size);
        std::size_t ordinal = 0;
        for (std::size_t bucket = 0; bucket <= buckets; ++bucket) {
            while (ordinal < count && shape.bucketOf(keyAt(ordinal)) < bucket) ++ordinal;
            at = put(at, static_cast<std::uint32_t>(ordinal));
        }
        for (std::size_t fence = 0; fence < count; fence += FrozenLayout::kFenceStride)
            at = put(at, records[2 * fence]);
        if (!tails.empty()) std::memcpy(at, tails.data(), tails.size());
        store32(&out[FrozenLayout::kChecksumAt], frozenChecksum(out, size));
        *this = FrozenWriter();
        return bytes;
    }

private:
    static unsigned char* put(unsigned char* at, std::uint32_t value) {
        store32(at, value);
        return at + 4;
    }
    FrozenKey keyAt(std::size_t i) const {
        return FrozenKey{trees[i], records[2 * i], records[2 * i + 1], tails.data() + offsets[i]};
    }

    std::vector<std::uint32_t> records;  // head and bit count: a key each
    std::vector<std::uint32_t> offsets;  // where each key's tail begins
    std::vector<std::uint32_t> links;
    std::vector<unsigned char> tails;
    std::vector<unsigned char> trees;
    PrefixChain chain;
    std::uint32_t flags = 0;
    std::uint32_t oneEmpty = FrozenLayout::kNone;
};

}  // namespace quorvel::detail

#endif
