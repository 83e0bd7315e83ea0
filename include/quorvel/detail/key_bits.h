// How the trie reads a key, whatever form the caller holds it in, and the
// buffer in which its iterators build the key they stand on. Users of the
// trie never name these; they live beside the trie's header.
#ifndef QUORVEL_DETAIL_KEY_BITS_H
#define QUORVEL_DETAIL_KEY_BITS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bits.h"
// The language level as MSVC, which keeps __cplusplus at 199711L, says it.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) >= 202002L
#define QUORVEL_DETAIL_HAS_THREE_WAY 1
#include <compare>
#endif

namespace quorvel::detail {

// Bit i of bits packed most significant first.
inline int packedBit(const unsigned char* bytes, std::size_t i) { return bytes[i >> 3] >> (7 - (i & 7)) & 1; }

// Key order, written once for every form a key is held in: the zero tree
// first; within a tree, by the first bits the two keys share, as
// compareShared(common) judges them, then the shorter first (a key before
// its extensions). Negative, zero or positive as the first key comes
// before, with or after the second.
template <class CompareShared>
int keyOrder(int treeA, std::size_t bitsA, int treeB, std::size_t bitsB, CompareShared compareShared) {
    if (treeA != treeB) return treeA < treeB ? -1 : 1;
    if (const int order = compareShared(bitsA < bitsB ? bitsA : bitsB)) return order;
    return bitsA == bitsB ? 0 : (bitsA < bitsB ? -1 : 1);
}

// Negative, zero or positive as the first `bits` bits of `a`, packed most
// significant first, come before, with or after those of `b`.
inline int compareFirstBits(const unsigned char* a, const unsigned char* b, std::size_t bits) {
    const std::size_t whole = bits / 8;
    // The few bytes of a word's or an address's tail: no call.
    if (whole <= 16) {
        for (std::size_t i = 0; i < whole; ++i) {
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        }
    } else if (int order = std::memcmp(a, b, whole)) {
        return order;
    }
    if (const unsigned rest = static_cast<unsigned>(bits % 8)) {
        const unsigned mask = 0xFF00u >> rest & 0xFFu;
        const unsigned x = a[whole] & mask;
        const unsigned y = b[whole] & mask;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// A key as the walks read it: the tree it belongs to, its number of bits,
// and its bits. The walks are templates over the two forms below, so that
// each form's walk reads its bits with no test of the form on the way. A key
// refers to the caller's memory and reads only the bits it has.
//
// The int form: 0 is bit 0 and any other value bit 1; the first element picks
// the tree even for a key of no bits.
class IntBits {
public:
    IntBits(const int* values, int count)
        : ints(values),
          bits(count > 0 ? static_cast<std::size_t>(count) : 0),
          treeBit(values && values[0] != 0 ? 1 : 0),
          usable(values != nullptr) {}

    // Each tree has an empty key of its own in this form.
    static constexpr bool kOneEmptyKey = false;

    // False for a null array: such a key is ignored.
    bool valid() const { return usable; }
    int tree() const { return treeBit; }
    std::size_t size() const { return bits; }
    int bit(std::size_t i) const { return ints[i] != 0 ? 1 : 0; }

    // How many of the `limit` bits from `from` on equal `bit`: eight at a
    // time, as a mask that compilers compute with vector compares, so that a
    // long stretch costs few branches; the last few one at a time.
    std::size_t stretch(std::size_t from, std::size_t limit, int bit) const {
        const int* first = ints + from;
        std::size_t length = 0;
        for (; limit - length >= 8; length += 8) {
            unsigned differ = 0;
            for (int k = 0; k < 8; ++k) differ |= static_cast<unsigned>((first[length + k] != 0 ? 1 : 0) ^ bit) << k;
            if (differ != 0) return length + static_cast<std::size_t>(lowestSetBit64(differ));
        }
        while (length < limit && (first[length] != 0 ? 1 : 0) == bit) ++length;
        return length;
    }

private:
    const int* ints;
    std::size_t bits;
    int treeBit;
    bool usable;
};

// The packed form: 8 bits a byte, most significant first, ceil(bits / 8)
// bytes read and no more. An empty key belongs to the zero tree.
class PackedBits {
public:
    PackedBits(const unsigned char* bytes, std::size_t bitCount)
        : bytes(bytes),
          bits(bytes != nullptr ? bitCount : 0),
          treeBit(bits != 0 ? packedBit(bytes, 0) : 0),
          usable(bytes != nullptr || bitCount == 0) {}
    explicit PackedBits(std::string_view text)
        : PackedBits(reinterpret_cast<const unsigned char*>(text.data()), text.size() * 8) {}

    // The byte forms have one empty key, the zero tree's: a key of 0 bits is a
    // prefix of every key of both trees.
    static constexpr bool kOneEmptyKey = true;

    // False for a null pointer that should hold bits: such a key is ignored.
    bool valid() const { return usable; }
    int tree() const { return treeBit; }
    std::size_t size() const { return bits; }
    int bit(std::size_t i) const { return packedBit(bytes, i); }

    // How many of the `limit` bits from `from` on equal `bit`, a byte at a
    // time: the bits that differ from `bit`, shifted so that the first one
    // still to be read is the byte's highest.
    std::size_t stretch(std::size_t from, std::size_t limit, int bit) const {
        const unsigned flip = bit != 0 ? 0xFFu : 0u;
        std::size_t length = 0;
        while (length < limit) {
            const std::size_t at = from + length;
            const unsigned offset = static_cast<unsigned>(at & 7);
            const unsigned differ = ((bytes[at >> 3] ^ flip) << offset) & 0xFFu;
            if (differ != 0) {
                length += static_cast<std::size_t>(leadingZeros64(differ) - 56);
                return length < limit ? length : limit;
            }
            length += 8 - offset;
        }
        return limit;
    }

private:
    const unsigned char* bytes;
    std::size_t bits;
    int treeBit;
    bool usable;
};

// One key argument: a key comes in one of three forms, an int array and its
// count (0 is bit 0, any other value bit 1), bytes and a bit count, or text
// (its bytes, eight bits each), and every call that takes a key takes its
// form's arguments as they are and turns them into bits here.
inline IntBits keyBits(const int* values, int count) { return IntBits(values, count); }
inline PackedBits keyBits(const unsigned char* bytes, std::size_t bitCount) { return PackedBits(bytes, bitCount); }
inline PackedBits keyBits(std::string_view text) { return PackedBits(text); }

template <class Void, class... Form>
struct IsKeyForm : std::false_type {};
template <class... Form>
struct IsKeyForm<std::void_t<decltype(keyBits(std::declval<const Form&>()...))>, Form...> : std::true_type {};
// Lets a call take part in overloading only for the arguments of a key form.
template <class... Form>
using IfKeyForm = std::enable_if_t<IsKeyForm<void, Form...>::value, int>;

// A key of bits packed most significant first, with the bits after its last
// one zero, built run by run. Growing it reuses its storage, so building key
// after key allocates only when a key is longer than any before it.
class KeyBuffer {
public:
    KeyBuffer() : bytes(1, 0) {}

    std::size_t size() const noexcept { return bits; }
    int operator[](std::size_t i) const noexcept { return packedBit(bytes.data(), i); }
    const unsigned char* data() const noexcept { return bytes.data(); }

    // Keeps the first `start` bits, then `length` times `bit`, and ends there.
    void setRun(std::size_t start, std::size_t length, int bit) {
        const std::size_t end = start + length;
        const std::size_t used = end / 8 + 1;
        if (used > bytes.size()) bytes.resize(used, 0);
        std::size_t i = start;
        for (; i < end && (i & 7) != 0; ++i) setBit(i, bit);
        const std::size_t wholeEnd = end & ~static_cast<std::size_t>(7);
        if (i < wholeEnd) {
            std::memset(bytes.data() + i / 8, bit != 0 ? 0xFF : 0, (wholeEnd - i) / 8);
            i = wholeEnd;
        }
        for (; i < end; ++i) setBit(i, bit);
        bytes[end / 8] &= static_cast<unsigned char>(0xFF00u >> (end & 7));
        bytes.resize(used);
        bits = end;
    }

    // Becomes the first `count` bits of `key`, a run at a time.
    template <class Key>
    void setPrefix(const Key& key, std::size_t count) {
        setRun(0, 0, 0);
        for (std::size_t i = 0; i < count;) {
            const int bit = key.bit(i);
            const std::size_t length = key.stretch(i, count - i, bit);
            setRun(i, length, bit);
            i += length;
        }
    }

private:
    void setBit(std::size_t i, int bit) {
        const auto mask = static_cast<unsigned char>(0x80u >> (i & 7));
        bytes[i / 8] = static_cast<unsigned char>(bit != 0 ? bytes[i / 8] | mask : bytes[i / 8] & ~mask);
    }

    // One byte more than the key needs at a byte boundary: data() never
    // returns null, and the byte after the last bit can always be cleared.
    std::vector<unsigned char> bytes;
    std::size_t bits = 0;
};

// A stored key as iteration yields it: its bits packed most significant
// first with the bits after the last one zero, and the tree it lies in, which
// only an empty key needs (the int form has one empty key a tree). It owns its
// bits: short keys lie inline, so yielding them allocates nothing, and longer
// ones on the heap. Ordered as the trie orders keys: the zero tree first, a
// key before its extensions, 0 before 1.
class OwnedKey {
public:
    OwnedKey() noexcept : bits(0), treeBit(0) {}
    // The first `bitCount` bits at `packed`, most significant first; the bits
    // after them in the last byte are ignored. Its tree is its first bit, and
    // an empty key is the zero tree's, as in the byte forms.
    OwnedKey(const unsigned char* packed, std::size_t bitCount)
        : OwnedKey(checkedBytes(packed, bitCount), bitCount, bitCount != 0 ? packedBit(packed, 0) : 0) {}
    // The bytes of the text, 8 bits each.
    explicit OwnedKey(std::string_view text)
        : OwnedKey(reinterpret_cast<const unsigned char*>(text.data()), text.size() * 8) {}
    // The int form: 0 is bit 0 and any other value bit 1; the first element
    // picks the tree, even for a key of no bits.
    OwnedKey(const int* values, int count) : OwnedKey() {
        if (!values) throw std::invalid_argument("Quorvel::Key: a null array");
        const IntBits ints(values, count);
        KeyBuffer packed;
        packed.setPrefix(ints, ints.size());
        *this = OwnedKey(packed.data(), ints.size(), ints.tree());
    }
    // As the first form, with the tree given: it matters for an empty key only.
    OwnedKey(const unsigned char* packed, std::size_t bitCount, int tree) : bits(bitCount), treeBit(tree) {
        const std::size_t used = byteCount();
        if (used > kInlineBytes) heap = new unsigned char[used];
        if (used != 0) {
            std::memcpy(buffer(), packed, used);
            if (bits % 8 != 0) buffer()[used - 1] &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
        }
    }
    OwnedKey(const OwnedKey& other) : OwnedKey(other.data(), other.bits, other.treeBit) {}
    OwnedKey(OwnedKey&& other) noexcept : bits(other.bits), treeBit(other.treeBit) {
        if (other.heap) {
            heap = other.heap;
            other.heap = nullptr;
        } else {
            std::memcpy(inlineBytes, other.inlineBytes, kInlineBytes);
        }
        other.bits = 0;
    }
    OwnedKey& operator=(OwnedKey other) noexcept {
        swap(other);
        return *this;
    }
    ~OwnedKey() { delete[] heap; }

    void swap(OwnedKey& other) noexcept {
        unsigned char saved[kInlineBytes];
        std::memcpy(saved, inlineBytes, kInlineBytes);
        std::memcpy(inlineBytes, other.inlineBytes, kInlineBytes);
        std::memcpy(other.inlineBytes, saved, kInlineBytes);
        std::swap(heap, other.heap);
        std::swap(bits, other.bits);
        std::swap(treeBit, other.treeBit);
    }

    // The number of bits.
    std::size_t size() const noexcept { return bits; }
    // Bit i, 0 or 1.
    int operator[](std::size_t i) const noexcept { return packedBit(data(), i); }
    // The bits, ceil(size() / 8) bytes; never null.
    const unsigned char* data() const noexcept { return heap ? heap : inlineBytes; }
    // The packed bits as a string of ceil(size() / 8) bytes.
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(data()), byteCount()); }
    // 0 or 1: the first bit, or for an empty key the tree it is the empty key of.
    int tree() const noexcept { return treeBit; }

    // Negative, zero or positive as `a` comes before, with or after `b`.
    friend int compareKeys(const OwnedKey& a, const OwnedKey& b) noexcept {
        return keyOrder(a.treeBit, a.bits, b.treeBit, b.bits,
                        [&](std::size_t common) { return compareFirstBits(a.data(), b.data(), common); });
    }
    friend bool operator==(const OwnedKey& a, const OwnedKey& b) noexcept {
        return a.bits == b.bits && a.treeBit == b.treeBit && std::memcmp(a.data(), b.data(), a.byteCount()) == 0;
    }
    friend bool operator!=(const OwnedKey& a, const OwnedKey& b) noexcept { return !(a == b); }
    friend bool operator<(const OwnedKey& a, const OwnedKey& b) noexcept { return compareKeys(a, b) < 0; }
    friend bool operator>(const OwnedKey& a, const OwnedKey& b) noexcept { return compareKeys(a, b) > 0; }
    friend bool operator<=(const OwnedKey& a, const OwnedKey& b) noexcept { return compareKeys(a, b) <= 0; }
    friend bool operator>=(const OwnedKey& a, const OwnedKey& b) noexcept { return compareKeys(a, b) >= 0; }
#ifdef QUORVEL_DETAIL_HAS_THREE_WAY
    friend std::strong_ordering operator<=>(const OwnedKey& a, const OwnedKey& b) noexcept {
        return compareKeys(a, b) <=> 0;
    }
#endif

private:
    static constexpr std::size_t kInlineBytes = 24;
    static const unsigned char* checkedBytes(const unsigned char* packed, std::size_t bitCount) {
        if (!packed && bitCount != 0) throw std::invalid_argument("Quorvel::Key: a null pointer with bits");
        return packed;
    }
    std::size_t byteCount() const noexcept { return (bits + 7) / 8; }
    unsigned char* buffer() noexcept { return heap ? heap : inlineBytes; }

    unsigned char* heap = nullptr;
    std::size_t bits;
    int treeBit;
    unsigned char inlineBytes[kInlineBytes] = {};
};

}  // namespace quorvel::detail

namespace std {
template <>
struct hash<quorvel::detail::OwnedKey> {
    std::size_t operator()(const quorvel::detail::OwnedKey& key) const noexcept {
        // FNV-1a over the bytes, then the bit count and tree, which tell
        // apart keys whose bytes agree.
        std::size_t hash = static_cast<std::size_t>(14695981039346656037ull);
        const std::size_t prime = static_cast<std::size_t>(1099511628211ull);
        const unsigned char* bytes = key.data();
        for (std::size_t i = 0; i < (key.size() + 7) / 8; ++i) hash = (hash ^ bytes[i]) * prime;
        hash = (hash ^ key.size()) * prime;
        return (hash ^ static_cast<std::size_t>(key.tree())) * prime;
    }
};
}  // namespace std

#undef QUORVEL_DETAIL_HAS_THREE_WAY

#endif
