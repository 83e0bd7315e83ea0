// A key as the frozen form holds it, and the probe that a query builds of
// the key it is given: key order, shared bits, prefixes.
#ifndef QUORVEL_DETAIL_FROZEN_PROBE_H
#define QUORVEL_DETAIL_FROZEN_PROBE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../format_error.h"
#include "frozen_index.h"
#include "key_bits.h"

namespace quorvel::detail {

// Bytes that are not a frozen set, and why: what view() throws.
[[noreturn]] inline void refuseFrozen(const std::string& what, FormatError::Kind kind = FormatError::Kind::structure,
                                      std::uint64_t offset = FormatError::kNoOffset) {
    throw FormatError(kind, "FrozenQuorvel: " + what, offset);
}

// Negative, zero or positive as `a` comes before, with or after `b` in key
// order. Heads decide unless they are equal: a head is monotone in key order.
inline int compareFrozen(const FrozenKey& a, const FrozenKey& b) {
    return keyOrder(a.tree, a.bits, b.tree, b.bits, [&](std::size_t common) {
        if (a.head != b.head) return a.head < b.head ? -1 : 1;
        return common > 32 ? compareFirstBits(a.tail, b.tail, common - 32) : 0;
    });
}

// How many first bits the two keys share; 0 across trees.
inline std::size_t sharedFrozenBits(const FrozenKey& a, const FrozenKey& b) {
    const std::size_t common = a.bits < b.bits ? a.bits : b.bits;
    if (a.tree != b.tree) return 0;
    if (const std::uint32_t differ = a.head ^ b.head) {
        const std::size_t lead = static_cast<std::size_t>(leadingZeros64(differ) - 32);
        return lead < common ? lead : common;
    }
    if (common <= 32) return common;
    std::size_t shared = 32;
    for (std::size_t i = 0; shared < common; ++i, shared += 8) {
        if (const unsigned differ = (a.tail[i] ^ b.tail[i]) & 0xFFu) {
            shared += static_cast<std::size_t>(leadingZeros64(differ) - 56);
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
    // The probe of a key in any of its forms, as keyBits takes them.
    static FrozenProbe of(const int* values, int count) { return ofInts(values, count); }
    static FrozenProbe of(const unsigned char* bytes, std::size_t bits) { return ofBytes(bytes, bits); }
    static FrozenProbe of(std::string_view text) { return ofText(text); }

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

}  // namespace quorvel::detail

#endif
