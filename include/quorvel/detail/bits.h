// The bits and bytes every engine reads: the formats' little-endian words,
// keys and addresses as big-endian words, counts of bits, and a prefetch.
// One definition each, for the trie, the frozen set and the IP table alike.
#ifndef QUORVEL_DETAIL_BITS_H
#define QUORVEL_DETAIL_BITS_H

#include <cstdint>
#include <cstring>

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

inline void store32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void store64(unsigned char* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Bytes first byte top: one load and one byte swap.
inline std::uint64_t bigEndian64(const unsigned char* bytes) {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(load64(bytes));
#else
    return std::uint64_t{bytes[0]} << 56 | std::uint64_t{bytes[1]} << 48 | std::uint64_t{bytes[2]} << 40 |
           std::uint64_t{bytes[3]} << 32 | std::uint64_t{bytes[4]} << 24 | std::uint64_t{bytes[5]} << 16 |
           std::uint64_t{bytes[6]} << 8 | bytes[7];
#endif
}
inline std::uint32_t bigEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Where the target has no popcount instruction (x86-64 before -mpopcnt),
// the compilers' builtin is a call; the sum of bits by halves is a dozen
// instructions inline.
inline unsigned popcount64(std::uint64_t word) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__)))
    return static_cast<unsigned>(__builtin_popcountll(word));
#else
    word -= (word >> 1) & 0x5555555555555555ull;
    word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((word * 0x0101010101010101ull) >> 56);
#endif
}

// The number of the lowest set bit of a nonzero word.
inline unsigned lowestSetBit64(std::uint64_t word) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(word));
#else
    unsigned k = 0;
    for (; (word & 1u) == 0; word >>= 1) ++k;
    return k;
#endif
}

// The zero bits above the highest set bit of a nonzero word.
inline unsigned leadingZeros64(std::uint64_t word) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_clzll(word));
#else
    unsigned k = 0;
    for (; (word >> 63) == 0; word <<= 1) ++k;
    return k;
#endif
}

// The zero bits below the lowest set bit, 64 for a word of none.
inline unsigned trailingZeros64(std::uint64_t word) { return word == 0 ? 64 : lowestSetBit64(word); }

inline void prefetch(const void* at) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(at);
#else
    static_cast<void>(at);
#endif
}

}  // namespace quorvel::detail

#endif
