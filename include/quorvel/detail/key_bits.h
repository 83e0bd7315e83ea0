// How the trie reads a key, whatever form the caller holds it in, and the
// buffer in which its iterators build the key they stand on. Users of the
// trie never name these; they live beside the trie's header.
#ifndef QUORVEL_DETAIL_KEY_BITS_H
#define QUORVEL_DETAIL_KEY_BITS_H

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace quorvel::detail {

inline int lowestSetBit(unsigned mask) {
#if defined(__GNUC__)
    return __builtin_ctz(mask);
#else
    int k = 0;
    for (; (mask & 1u) == 0; mask >>= 1) ++k;
    return k;
#endif
}

// How many bits come before the highest set bit of a nonzero byte.
inline int leadingZerosOfByte(unsigned byte) {
    int k = 0;
    for (; (byte & 0x80u) == 0; byte <<= 1) ++k;
    return k;
}

// Bit i of bits packed most significant first.
inline int packedBit(const unsigned char* bytes, std::size_t i) { return bytes[i >> 3] >> (7 - (i & 7)) & 1; }

// A key as the walks read it: the tree it belongs to, its number of bits,
// and its bits. It is either an array of int, where 0 is bit 0 and any other
// value bit 1 and the first element picks the tree even for no bits, or bits
// packed 8 to a byte, most significant first, where an empty key belongs to
// the zero tree. It refers to the caller's memory and reads only the bits it
// has: ceil(bits / 8) bytes of a packed key.
class KeyBits {
public:
    static KeyBits ofInts(const int* values, int count) {
        KeyBits key;
        key.ints = values;
        key.usable = values != nullptr;
        key.bits = count > 0 ? static_cast<std::size_t>(count) : 0;
        key.treeBit = values && values[0] != 0 ? 1 : 0;
        return key;
    }

    static KeyBits ofBytes(const unsigned char* bytes, std::size_t bitCount) {
        KeyBits key;
        key.bytes = bytes;
        key.usable = bytes != nullptr || bitCount == 0;
        key.bits = key.usable ? bitCount : 0;
        key.treeBit = key.bits != 0 ? packedBit(bytes, 0) : 0;
        return key;
    }

    static KeyBits ofText(std::string_view text) {
        return ofBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size() * 8);
    }

    // False for a null array that should hold bits: such a key is ignored.
    bool valid() const { return usable; }
    int tree() const { return treeBit; }
    std::size_t size() const { return bits; }
    int bit(std::size_t i) const { return ints ? (ints[i] != 0 ? 1 : 0) : packedBit(bytes, i); }

    // How many of the `limit` bits from `from` on equal `bit`.
    std::size_t stretch(std::size_t from, std::size_t limit, int bit) const {
        return ints ? intStretch(ints + from, limit, bit) : packedStretch(from, limit, bit);
    }

private:
    KeyBits() = default;

    // Eight at a time, as a mask that compilers compute with vector compares,
    // so that a long stretch costs few branches; the last few one at a time.
    static std::size_t intStretch(const int* first, std::size_t limit, int bit) {
        std::size_t length = 0;
        for (; limit - length >= 8; length += 8) {
            unsigned differ = 0;
            for (int k = 0; k < 8; ++k) differ |= static_cast<unsigned>((first[length + k] != 0 ? 1 : 0) ^ bit) << k;
            if (differ != 0) return length + static_cast<std::size_t>(lowestSetBit(differ));
        }
        while (length < limit && (first[length] != 0 ? 1 : 0) == bit) ++length;
        return length;
    }

    // A byte at a time: the bits that differ from `bit`, shifted so that the
    // first one still to be read is the byte's highest.
    std::size_t packedStretch(std::size_t from, std::size_t limit, int bit) const {
        const unsigned flip = bit != 0 ? 0xFFu : 0u;
        std::size_t length = 0;
        while (length < limit) {
            const std::size_t at = from + length;
            const unsigned offset = static_cast<unsigned>(at & 7);
            const unsigned differ = ((bytes[at >> 3] ^ flip) << offset) & 0xFFu;
            if (differ != 0) {
                length += static_cast<std::size_t>(leadingZerosOfByte(differ));
                return length < limit ? length : limit;
            }
            length += 8 - offset;
        }
        return limit;
    }

    const int* ints = nullptr;
    const unsigned char* bytes = nullptr;
    std::size_t bits = 0;
    int treeBit = 0;
    bool usable = false;
};

// A key of bits packed most significant first, with the bits after its last
// one zero, built run by run. Growing it reuses its storage, so building key
// after key allocates only when a key is longer than any before it.
class PackedKey {
public:
    PackedKey() : bytes(1, 0) {}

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
    void setPrefix(const KeyBits& key, std::size_t count) {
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

}  // namespace quorvel::detail

#endif
