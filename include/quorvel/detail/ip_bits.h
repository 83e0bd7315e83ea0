// An address as 128 bits, its first bit first: an IPv4 address fills the
// top 32 and leaves the rest zero, so that both families share one order,
// one mask and one way of cutting a range into networks. Two 64-bit halves,
// since 32-bit targets have no 128-bit integer.
#ifndef QUORVEL_DETAIL_IP_BITS_H
#define QUORVEL_DETAIL_IP_BITS_H

#include <cstdint>

#include "bits.h"

namespace quorvel::detail {

struct Bits128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;

    friend bool operator==(Bits128 a, Bits128 b) { return a.hi == b.hi && a.lo == b.lo; }
    friend bool operator!=(Bits128 a, Bits128 b) { return !(a == b); }
    friend bool operator<(Bits128 a, Bits128 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
    friend bool operator<=(Bits128 a, Bits128 b) { return !(b < a); }
    friend bool operator>(Bits128 a, Bits128 b) { return b < a; }
    friend bool operator>=(Bits128 a, Bits128 b) { return !(a < b); }
    friend Bits128 operator&(Bits128 a, Bits128 b) { return {a.hi & b.hi, a.lo & b.lo}; }
    friend Bits128 operator|(Bits128 a, Bits128 b) { return {a.hi | b.hi, a.lo | b.lo}; }
    friend Bits128 operator~(Bits128 a) { return {~a.hi, ~a.lo}; }
};

// The first `bits` bits set, 0 <= bits <= 128.
inline Bits128 leadingOnes(unsigned bits) {
    // Without branches a builder's passes call it millions of times.
    const std::uint64_t all = ~std::uint64_t{0};
    const unsigned high = bits < 64 ? bits : 64;
    const unsigned low = bits > 64 ? bits - 64 : 0;
    return {high == 0 ? 0 : all << (64 - high), low == 0 ? 0 : all << (64 - low)};
}

// Bit `at`, counted from the first, set alone: the size of a network of
// `at` bits, as the number one past its last address.
inline Bits128 bitAt(unsigned at) {
    return at < 64 ? Bits128{std::uint64_t{1} << (63 - at), 0} : Bits128{0, std::uint64_t{1} << (127 - at)};
}

inline Bits128 plus(Bits128 a, Bits128 b) {
    const std::uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo ? 1 : 0), lo};
}

inline Bits128 minus(Bits128 a, Bits128 b) { return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo}; }

// Shifted towards the first bit by `bits`, 0 <= bits < 128.
inline Bits128 shiftedUp(Bits128 a, unsigned bits) {
    if (bits == 0) return a;
    if (bits >= 64) return {a.lo << (bits - 64), 0};
    return {a.hi << bits | a.lo >> (64 - bits), a.lo << bits};
}

// Shifted away from the first bit by `bits`, 0 <= bits < 128.
inline Bits128 shiftedDown(Bits128 a, unsigned bits) {
    if (bits == 0) return a;
    if (bits >= 64) return {0, a.hi >> (bits - 64)};
    return {a.hi >> bits, a.lo >> bits | a.hi << (64 - bits)};
}

// The number of bits after the last set bit, 128 for zero.
inline unsigned trailingZeros(Bits128 a) { return a.lo != 0 ? trailingZeros64(a.lo) : 64 + trailingZeros64(a.hi); }

// Byte `i` of the 16, the first byte the top of `hi`.
inline unsigned char byteOf(Bits128 a, unsigned i) {
    const std::uint64_t half = i < 8 ? a.hi : a.lo;
    return static_cast<unsigned char>(half >> (8 * (7 - i % 8)));
}

// The first `count` bytes of `a`, first byte first, at `to`.
inline void storeFirstBytes(unsigned char* to, Bits128 a, unsigned count) {
    for (unsigned i = 0; i < count && i < 8; ++i) to[i] = static_cast<unsigned char>(a.hi >> (56 - 8 * i));
    for (unsigned i = 8; i < count; ++i) to[i] = static_cast<unsigned char>(a.lo >> (120 - 8 * i));
}

// The first `count` bytes at `bytes` as the top of 128 bits: an address's
// 4 or 16 at once, as every lookup reads them.
inline Bits128 fromBytes(const unsigned char* bytes, unsigned count) {
    if (count == 16) return Bits128{bigEndian64(bytes), bigEndian64(bytes + 8)};
    if (count == 4) return Bits128{std::uint64_t{bigEndian32(bytes)} << 32, 0};
    Bits128 a;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint64_t byte = bytes[i];
        if (i < 8) {
            a.hi |= byte << (8 * (7 - i));
        } else {
            a.lo |= byte << (8 * (15 - i));
        }
    }
    return a;
}

// The fewest aligned blocks that make [first, last], each given to
// visit(start, bits) in order, within addresses of `width` bits: the
// largest block that starts at each point and ends by `last`.
template <class Visit>
void forEachBlock(Bits128 first, Bits128 last, unsigned width, Visit visit) {
    const Bits128 inWidth = leadingOnes(width);
    for (;;) {
        const unsigned zeros = trailingZeros(first);
        unsigned bits = zeros >= 128 ? 0 : 128 - zeros;
        while (bits < width && (first | (~leadingOnes(bits) & inWidth)) > last) ++bits;
        visit(first, bits);
        const Bits128 end = first | (~leadingOnes(bits) & inWidth);
        if (end >= last) return;
        first = plus(end, bitAt(width - 1));
    }
}

// Ranges of IPv6 that a table may answer as the IPv4 address they carry,
// from bit `v4At` on: the mapped range, and the aliases MaxMind's databases
// lay out (::a.b.c.d, 6to4 and Teredo, whose server's address it is).
struct IpAliasRange {
    Bits128 prefix;
    unsigned length;
    unsigned v4At;

    bool holds(Bits128 bits, unsigned bitCount) const {
        return bitCount >= length && (bits & leadingOnes(length)) == prefix;
    }
    // The IPv4 bits, in the top 32, and how many of them a network of
    // `bitCount` bits inside the range fixes.
    Bits128 v4Of(Bits128 bits) const { return shiftedUp(bits, v4At) & leadingOnes(32); }
    unsigned v4Length(unsigned bitCount) const { return bitCount - v4At < 32 ? bitCount - v4At : 32; }
};
inline constexpr IpAliasRange kMappedRange{{0, 0xFFFF00000000ull}, 96, 96};
inline constexpr IpAliasRange kIPv4CompatibleRange{{0, 0}, 96, 96};
inline constexpr IpAliasRange k6to4Range{{0x2002ull << 48, 0}, 16, 16};
inline constexpr IpAliasRange kTeredoRange{{0x20010000ull << 32, 0}, 32, 32};

// The range of these that holds the IPv6 network of `length` bits at
// `bits`: the mapped one where mapped addresses are IPv4's, the aliases
// where they are asked for; none otherwise.
inline const IpAliasRange* ipv4RangeHolding(Bits128 bits, unsigned length, bool mapped, bool aliases) {
    if (mapped && kMappedRange.holds(bits, length)) return &kMappedRange;
    if (!aliases) return nullptr;
    for (const IpAliasRange* range : {&kIPv4CompatibleRange, &k6to4Range, &kTeredoRange}) {
        if (range->holds(bits, length)) return range;
    }
    return nullptr;
}

}  // namespace quorvel::detail

#endif
