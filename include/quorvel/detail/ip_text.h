// Addresses as text. Read: a dotted quad's octets in decimal, one to three
// digits each, leading zeros and all (never octal); IPv6 in every form
// inet_pton takes, '::' and a dotted quad at its end. Written as inet_ntop
// writes them. The readers a log's lines go through run on x86's vectors
// where the compiler has them: a quad's digits and dots found as bit masks
// and its octets assembled with SSSE3's shuffles where the processor has
// them; IPv6 of hex groups read from masks of its bytes. Every other text is
// read a byte at a time, the same.
//
// With QUORVEL_IP_TEXT_BYTE_LOOPS defined, the byte loops alone are built,
// as on other machines, so that a test can build both and compare them; the
// readers of each build live in an inline namespace of their own.
#ifndef QUORVEL_DETAIL_IP_TEXT_H
#define QUORVEL_DETAIL_IP_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__) && !defined(QUORVEL_IP_TEXT_BYTE_LOOPS)
#include <emmintrin.h>
#define QUORVEL_DETAIL_IP_TEXT_VECTORS 1
#define QUORVEL_DETAIL_IP_TEXT_READERS ip_text_vectors
#if defined(__GNUC__)
#include <tmmintrin.h>
#define QUORVEL_DETAIL_IP_TEXT_SSSE3 1
#endif
#else
#define QUORVEL_DETAIL_IP_TEXT_READERS ip_text_byte_loops
#endif

namespace quorvel::detail {

// Each character's value as a hex digit, -1 for none: a table, since the
// digits of a log's IPv6 addresses follow no pattern a branch could learn.
struct HexValues {
    signed char of[256] = {};
    constexpr HexValues() {
        for (signed char& value : of) value = -1;
        for (int c = '0'; c <= '9'; ++c) of[c] = static_cast<signed char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) of[c] = of[c - 'a' + 'A'] = static_cast<signed char>(c - 'a' + 10);
    }
};
inline constexpr HexValues kHexValues;
inline int hexValue(char c) { return kHexValues.of[static_cast<unsigned char>(c)]; }

inline bool isDecimalDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// The digits of every value below 256, and how many: a large list's lines
// are written a million times.
struct DecimalTable {
    char digits[256][4] = {};  // up to three digits, then their count
    constexpr DecimalTable() {
        for (unsigned value = 0; value < 256; ++value) {
            const unsigned count = value >= 100 ? 3 : value >= 10 ? 2 : 1;
            unsigned rest = value;
            for (unsigned i = count; i-- > 0; rest /= 10) digits[value][i] = static_cast<char>('0' + rest % 10);
            digits[value][3] = static_cast<char>(count);
        }
    }
};
inline constexpr DecimalTable kDecimals;

// The decimal digits of a value below 256 at `out`, which has room for
// four bytes; how many.
inline std::size_t writeDecimal(unsigned value, char* out) {
    std::memcpy(out, kDecimals.digits[value], 4);
    return static_cast<std::size_t>(kDecimals.digits[value][3]);
}

// The longest address text, with room for a terminating zero (inet_ntop's
// INET6_ADDRSTRLEN).
constexpr std::size_t kAddressTextMax = 46;

// A dotted quad at `out`, which has room for 16 bytes; how many characters.
inline std::size_t formatDottedQuadInto(std::uint32_t number, char* out) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out[at++] = '.';
        at += writeDecimal(number >> (24 - 8 * i) & 0xFF, out + at);
    }
    return at;
}

// An IPv6 address as inet_ntop writes it, at `out` (room for 45
// characters): groups in lower-case hex without leading zeros, the first
// longest run of two or more zero groups as "::", and the last 32 bits as
// a dotted quad after six zero groups or after five and ffff. How many
// characters.
inline std::size_t formatIPv6Into(const unsigned char bytes[16], char* out) {
    unsigned words[8];
    for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    int bestBase = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && words[end] == 0) ++end;
        if (end - i >= 2 && end - i > bestLength) {
            bestBase = i;
            bestLength = end - i;
        }
        i = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t at = 0;
    for (int i = 0; i < 8; ++i) {
        if (i == bestBase) {
            out[at++] = ':';
            if (i + bestLength == 8) out[at++] = ':';
            i += bestLength - 1;
            continue;
        }
        if (i != 0) out[at++] = ':';
        if (i == 6 && bestBase == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
            return at + formatDottedQuadInto(static_cast<std::uint32_t>(bytes[12]) << 24 |
                                                 static_cast<std::uint32_t>(bytes[13]) << 16 |
                                                 static_cast<std::uint32_t>(bytes[14]) << 8 | bytes[15],
                                             out + at);
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = words[i] >> shift & 15;
            if (leading && digit == 0 && shift != 0) continue;
            leading = false;
            out[at++] = kHex[digit];
        }
    }
    return at;
}

inline std::string formatIPv6(const unsigned char bytes[16]) {
    char text[kAddressTextMax];
    return std::string(text, formatIPv6Into(bytes, text));
}

#if defined(QUORVEL_DETAIL_IP_TEXT_SSSE3)
// Whether this processor has SSSE3's shuffles: a load and a test of what
// the runtime found at start.
inline bool hasSsse3() {
#if defined(__SSSE3__)
    return true;
#else
    return __builtin_cpu_supports("ssse3") != 0;
#endif
}

// A choice of a quad's four parts' lengths, 1 to 3 digits each, as a number
// below 81: the first part's the most significant digit in base 3.
constexpr int quadPartLength(int choice, int part) {
    return 1 + choice / (part == 0 ? 27 : part == 1 ? 9 : part == 2 ? 3 : 1) % 3;
}

// For each choice, the shuffle that moves each part's digits to the end of
// a lane of four bytes, zeros before them.
struct QuadShuffles {
    unsigned char of[81][16] = {};
    constexpr QuadShuffles() {
        for (int choice = 0; choice < 81; ++choice) {
            int start = 0;
            for (int part = 0; part < 4; ++part) {
                const int length = quadPartLength(choice, part);
                for (int digit = 0; digit < 4; ++digit) {
                    // Lane byte `digit` holds the digit that many places from the lane's end.
                    const int from = start + length - 4 + digit;
                    of[choice][4 * part + digit] = from >= start ? static_cast<unsigned char>(from) : 0x80;
                }
                start += length + 1;
            }
        }
    }
};
inline constexpr QuadShuffles kQuadShuffles;

// A quad's three dots and the byte after it are the first four bytes of
// its 16 that are not digits; as a mask, one of 81 patterns, which a
// multiply tells apart: the top byte of the product is a slot of its own
// for each (the table's constructor checks it).
constexpr std::uint32_t kQuadHash = 0x86e5b70d;
constexpr unsigned quadSlot(std::uint32_t pattern) { return (pattern * kQuadHash) >> 24; }

struct QuadPatterns {
    struct Slot {
        std::uint16_t pattern = 0xFFFF;  // no pattern of four bits
        std::uint8_t end = 0;            // the quad's length
        std::uint8_t choice = 0;         // its shuffle
    };
    Slot slots[256] = {};
    bool perfect = true;
    constexpr QuadPatterns() {
        for (int choice = 0; choice < 81; ++choice) {
            std::uint32_t pattern = 0;
            int at = -1;
            for (int part = 0; part < 4; ++part) {
                at += quadPartLength(choice, part) + 1;
                pattern |= std::uint32_t{1} << at;
            }
            Slot& slot = slots[quadSlot(pattern)];
            perfect = perfect && slot.pattern == 0xFFFF;
            slot = {static_cast<std::uint16_t>(pattern), static_cast<std::uint8_t>(at),
                    static_cast<std::uint8_t>(choice)};
        }
    }
};
inline constexpr QuadPatterns kQuadPatterns;
static_assert(kQuadPatterns.perfect, "two quad patterns share a slot");

// The dotted quad at `at`, of which 16 bytes can be read, as dottedQuadIn16
// reads it: each part's digits are moved into a lane of their own by a
// shuffle chosen by the parts' lengths, and all four are read with two
// multiplies. A quad in a third of the byte loop's instructions.
__attribute__((target("ssse3"))) inline std::size_t dottedQuadIn16Ssse3(const unsigned char* at,
                                                                        std::uint32_t& number) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i values = _mm_sub_epi8(text, _mm_set1_epi8('0'));
    const auto digits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values)));
    const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('.'))));
    // The first four bytes that are not digits: dots but the last, at the
    // places of one of the patterns.
    const unsigned others = ~digits & 0xFFFFu;
    const unsigned afterOne = others & (others - 1);
    const unsigned afterTwo = afterOne & (afterOne - 1);
    const unsigned afterThree = afterTwo & (afterTwo - 1);
    const unsigned firstThree = others ^ afterThree;
    const unsigned pattern = others ^ (afterThree & (afterThree - 1));
    const QuadPatterns::Slot& slot = kQuadPatterns.slots[quadSlot(pattern)];
    if (slot.pattern != pattern || (dots & firstThree) != firstThree) return 0;
    const __m128i lanes =
        _mm_shuffle_epi8(values, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kQuadShuffles.of[slot.choice])));
    // Hundreds, tens and units of each lane, summed in two steps.
    const __m128i pairs = _mm_maddubs_epi16(lanes, _mm_set1_epi32(0x010A6400));
    const __m128i parts = _mm_madd_epi16(pairs, _mm_set1_epi16(1));
    if (_mm_movemask_epi8(_mm_cmpgt_epi32(parts, _mm_set1_epi32(255))) != 0) return 0;
    // The four octets, the first in the lowest byte: reversed, a number.
    const __m128i octets = _mm_packus_epi16(_mm_packs_epi32(parts, parts), parts);
    number = __builtin_bswap32(static_cast<std::uint32_t>(_mm_cvtsi128_si32(octets)));
    return slot.end;
}
#endif

#if defined(QUORVEL_DETAIL_IP_TEXT_VECTORS)
// The hex values of 16 bytes of text at `text + offset`, and the bytes that
// are hex digits, colons and dots, added to the masks, the first byte
// lowest.
struct HexMasks {
    std::uint64_t hex = 0;
    std::uint64_t colons = 0;
    std::uint64_t dots = 0;
};

inline __m128i hexValues16(const char* text, std::size_t offset, HexMasks& masks) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + offset));
    const __m128i decimal = _mm_sub_epi8(chunk, _mm_set1_epi8('0'));
    const __m128i isDecimal = _mm_cmpeq_epi8(_mm_min_epu8(decimal, _mm_set1_epi8(9)), decimal);
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(chunk, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    const auto maskOf = [offset](__m128i bytes) {
        return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(bytes))} << offset;
    };
    masks.hex |= maskOf(_mm_or_si128(isDecimal, isLetter));
    masks.colons |= maskOf(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(':')));
    masks.dots |= maskOf(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('.')));
    return _mm_or_si128(_mm_and_si128(isDecimal, decimal),
                        _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
}

// The length of the run of hex digits, colons and dots at the start of 48
// bytes so classified, if it is 16 to 39 bytes long; else 0. The masks are
// then those of the run alone.
inline std::size_t hexRunIn48(HexMasks& masks) {
    const std::uint64_t outside = ~(masks.hex | masks.colons | masks.dots) & ((std::uint64_t{1} << 48) - 1);
    if (outside == 0) return 0;
    const auto size = static_cast<std::size_t>(__builtin_ctzll(outside));
    const std::uint64_t inRun = (std::uint64_t{1} << size) - 1;
    if (size < 16 || size > 39) return 0;
    masks.hex &= inRun;
    masks.colons &= inRun;
    return size;
}

// Group `count` of an IPv6 address from the hex values of its digits at
// `digits`, of which there are `length`: four of the values, shifted so
// that only the group's own remain, zeros before them; then two digits a
// byte, the first and the third byte of `pairs`.
inline void storeGroup(const unsigned char* digits, std::size_t length, std::size_t count, unsigned char bytes[16]) {
    std::uint32_t values;
    std::memcpy(&values, digits, 4);
    values <<= 8 * (4 - length);
    const std::uint32_t pairs = values << 4 | values >> 8;
    bytes[2 * count] = static_cast<unsigned char>(pairs);
    bytes[2 * count + 1] = static_cast<unsigned char>(pairs >> 16);
}

// The groups of an IPv6 address written in full, eight groups of one to
// four digits with single colons between, from each byte's hex value and
// the mask of the text's colons.
inline bool groupsInFull(const unsigned char* nibbles, std::uint64_t colons, std::size_t size,
                         unsigned char bytes[16]) {
    std::uint64_t ends = colons | std::uint64_t{1} << size;  // each group's end
    std::size_t start = 0;
    for (std::size_t group = 0; group < 8; ++group) {
        if (ends == 0) return false;  // fewer than seven colons
        const auto end = static_cast<std::size_t>(__builtin_ctzll(ends));
        ends &= ends - 1;
        if (end - start - 1 > 3) return false;  // no digit, or more than four
        storeGroup(nibbles + start, end - start, group, bytes);
        start = end + 1;
    }
    return ends == 0;  // no eighth colon
}

// The same with one "::", whose second colon is at `gapEnd`: the groups
// before it, then zeros for one group or more, then those after it.
inline bool groupsAroundGap(const unsigned char* nibbles, std::uint64_t colons, std::size_t size, std::size_t gapEnd,
                            unsigned char bytes[16]) {
    std::size_t count = 0;
    std::size_t before = 0;                                  // groups before the gap
    std::uint64_t ends = colons | std::uint64_t{1} << size;  // each field's end
    for (std::size_t start = 0;; ends &= ends - 1) {
        const auto end = static_cast<std::size_t>(__builtin_ctzll(ends));
        const std::size_t length = end - start;
        if (length == 0) {
            // No digits: inside "::", or before one that starts the text,
            // or after one that ends it.
            if (start == gapEnd) {
                before = count;
            } else if (!(start == 0 && gapEnd == 1) && !(start == size && gapEnd + 1 == size)) {
                return false;
            }
        } else {
            if (length > 4 || count == 7) return false;
            storeGroup(nibbles + start, length, count++, bytes);
        }
        if (end == size) break;
        start = end + 1;
    }
    const std::size_t after = 2 * (count - before);
    std::memmove(bytes + 16 - after, bytes + 2 * before, after);
    std::memset(bytes + 2 * before, 0, 16 - after - 2 * before);
    return true;
}

// Whether the text's bytes are hex digits and colons alone.
inline bool hexAndColonsAlone(std::uint64_t hex, std::uint64_t colons, std::size_t size) {
    return (hex | colons) == (std::uint64_t{1} << size) - 1;
}
// Where a "::" starts, if one does.
inline std::uint64_t gapsOf(std::uint64_t colons) { return colons & colons >> 1; }
// Hex digits and colons alone with no "::": an address written in full,
// if any.
inline bool writtenInFull(std::uint64_t hex, std::uint64_t colons, std::size_t size) {
    return hexAndColonsAlone(hex, colons, size) && gapsOf(colons) == 0;
}

// The groups of an IPv6 address of hex groups alone, written in full or
// with one "::", from each byte's value as a hex digit and the masks of the
// text's digits and colons. False for any other text (one that ends in a
// dotted quad, among others), which the byte loop then reads: a text read
// here is one that it reads the same.
inline bool hexGroups(const unsigned char* nibbles, std::uint64_t hex, std::uint64_t colons, std::size_t size,
                      unsigned char bytes[16]) {
    if (!hexAndColonsAlone(hex, colons, size)) return false;  // a byte that is neither
    const std::uint64_t gaps = gapsOf(colons);
    if (gaps == 0) return groupsInFull(nibbles, colons, size, bytes);
    if ((gaps & (gaps - 1)) != 0) return false;  // two of them, or ":::"
    return groupsAroundGap(nibbles, colons, size, static_cast<std::size_t>(__builtin_ctzll(gaps)) + 1, bytes);
}

#if defined(QUORVEL_DETAIL_IP_TEXT_SSSE3)
// Groups first to first + 3 of an address written in full, from where each
// starts and ends, a byte each of `starts` and `ends`, and the hex values of
// the text's 48 bytes in `values`: four values a group, taken from the four
// bytes before its end, those before its start zero; then two values to a
// byte, in 16-bit lanes.
__attribute__((target("ssse3"))) inline __m128i fourGroups(const __m128i values[3], __m128i starts, __m128i ends,
                                                           char first) {
    const char a = first, b = static_cast<char>(first + 1), c = static_cast<char>(first + 2),
               d = static_cast<char>(first + 3);
    const __m128i spread = _mm_setr_epi8(a, a, a, a, b, b, b, b, c, c, c, c, d, d, d, d);
    const __m128i index = _mm_add_epi8(_mm_shuffle_epi8(ends, spread),
                                       _mm_setr_epi8(-4, -3, -2, -1, -4, -3, -2, -1, -4, -3, -2, -1, -4, -3, -2, -1));
    // Before the group's start: -1, which every shuffle below makes 0.
    const __m128i at = _mm_or_si128(index, _mm_cmplt_epi8(index, _mm_shuffle_epi8(starts, spread)));
    const __m128i second = _mm_sub_epi8(at, _mm_set1_epi8(16));
    // A shuffle gives 0 for an index with its top bit set: those below its
    // 16 bytes are negative, those above it are made so.
    const __m128i fifteen = _mm_set1_epi8(15);
    const __m128i digits =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(values[0], _mm_or_si128(at, _mm_cmpgt_epi8(at, fifteen))),
                                  _mm_shuffle_epi8(values[1], _mm_or_si128(second, _mm_cmpgt_epi8(second, fifteen)))),
                     _mm_shuffle_epi8(values[2], _mm_sub_epi8(at, _mm_set1_epi8(32))));
    return _mm_maddubs_epi16(digits, _mm_set1_epi16(0x0110));  // 16 times the first of two, plus the second
}

// The groups of an address written in full, as groupsInFull reads them,
// with SSSE3's shuffles and no branch a group, which a log's addresses make
// impossible to predict: each group's end as the colons give them, past
// them bits that stand for missing ones; then every group's length checked
// at once, and the groups assembled at once.
__attribute__((target("ssse3"))) inline bool groupsInFullShuffled(const __m128i values[3], std::uint64_t colons,
                                                                  std::size_t size, unsigned char bytes[16]) {
    constexpr std::uint64_t kMissing = std::uint64_t{0xFF} << 56;  // past the 48 bytes read
    std::uint64_t marks = colons | std::uint64_t{1} << size | kMissing;
    std::uint64_t endBytes = 0;
    for (unsigned group = 0; group < 8; ++group, marks &= marks - 1)
        endBytes |= static_cast<std::uint64_t>(__builtin_ctzll(marks)) << 8 * group;
    if ((marks & ~kMissing) != 0) return false;  // an eighth colon
    const __m128i ends = _mm_cvtsi64_si128(static_cast<long long>(endBytes));
    const __m128i starts = _mm_slli_si128(_mm_add_epi8(ends, _mm_set1_epi8(1)), 1);
    // One to four digits: a length less one of at most 3, unsigned.
    const __m128i lengthLessOne = _mm_sub_epi8(_mm_sub_epi8(ends, starts), _mm_set1_epi8(1));
    const __m128i short_ = _mm_cmpeq_epi8(_mm_min_epu8(lengthLessOne, _mm_set1_epi8(3)), lengthLessOne);
    if ((_mm_movemask_epi8(short_) & 0xFF) != 0xFF) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes),
                     _mm_packus_epi16(fourGroups(values, starts, ends, 0), fourGroups(values, starts, ends, 4)));
    return true;
}

// hexIPv6RunIn48 in one pass where the processor has SSSE3: the 48 bytes'
// values stay in registers from their classification to the shuffles that
// assemble an address written in full; one with "::" takes hexGroups.
__attribute__((target("ssse3"))) inline std::size_t hexIPv6RunIn48Ssse3(const char* text, unsigned char bytes[16]) {
    HexMasks masks;
    const __m128i values[3] = {hexValues16(text, 0, masks), hexValues16(text, 16, masks), hexValues16(text, 32, masks)};
    const std::size_t size = hexRunIn48(masks);
    if (size == 0) return 0;
    if (writtenInFull(masks.hex, masks.colons, size))
        return groupsInFullShuffled(values, masks.colons, size, bytes) ? size : 0;
    unsigned char nibbles[48];
    for (std::size_t i = 0; i < 3; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(nibbles + 16 * i), values[i]);
    return hexGroups(nibbles, masks.hex, masks.colons, size, bytes) ? size : 0;
}

// hexGroups with the groups of an address in full assembled at once.
__attribute__((target("ssse3"))) inline bool hexGroupsShuffled(const unsigned char* nibbles, std::uint64_t hex,
                                                               std::uint64_t colons, std::size_t size,
                                                               unsigned char bytes[16]) {
    if (!writtenInFull(hex, colons, size)) return hexGroups(nibbles, hex, colons, size, bytes);
    const __m128i values[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles + 16)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles + 32))};
    return groupsInFullShuffled(values, colons, size, bytes);
}
#endif

// Whether this processor has SSSE3's shuffles.
inline bool hasShuffles() {
#if defined(QUORVEL_DETAIL_IP_TEXT_SSSE3)
    return hasSsse3();
#else
    return false;
#endif
}

// The IPv6 address of hex groups alone, in full or with one "::", that
// `text` of 16 to 39 characters is, read from masks of its bytes: false for
// any other text, which parseIPv6 then reads a byte at a time, the same.
// The eight groups of one written in full are assembled at once with
// SSSE3's shuffles where `shuffles` asks for them, which only a processor
// that has them may; else one at a time.
inline bool hexIPv6Sse2(std::string_view text, unsigned char bytes[16], bool shuffles) {
    const std::size_t size = text.size();
    if (size < 16 || size > 39) return false;
    unsigned char nibbles[48] = {};
    HexMasks masks;
    // Three loads of 16 that cover the text and read nothing past it.
    for (const std::size_t offset : {std::size_t{0}, size >= 32 ? 16 : size - 16, size - 16})
        _mm_storeu_si128(reinterpret_cast<__m128i*>(nibbles + offset), hexValues16(text.data(), offset, masks));
#if defined(QUORVEL_DETAIL_IP_TEXT_SSSE3)
    if (shuffles) return hexGroupsShuffled(nibbles, masks.hex, masks.colons, size, bytes);
#else
    (void)shuffles;
#endif
    return hexGroups(nibbles, masks.hex, masks.colons, size, bytes);
}

// The run of hex digits, colons and dots that `text` starts with, of which
// 48 bytes can be read, when it is an IPv6 address of hex groups alone
// (written in full or with one "::", as servers log them), read with one
// pass over the 48 bytes: the run's length, else 0. What it reads,
// parseIPv6 reads the same.
inline std::size_t hexIPv6RunIn48(const char* text, unsigned char bytes[16]) {
#if defined(QUORVEL_DETAIL_IP_TEXT_SSSE3)
    if (hasSsse3()) return hexIPv6RunIn48Ssse3(text, bytes);
#endif
    unsigned char nibbles[48];
    HexMasks masks;
    for (std::size_t offset = 0; offset < 48; offset += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(nibbles + offset), hexValues16(text, offset, masks));
    const std::size_t size = hexRunIn48(masks);
    return size != 0 && hexGroups(nibbles, masks.hex, masks.colons, size, bytes) ? size : 0;
}
#endif

inline namespace QUORVEL_DETAIL_IP_TEXT_READERS {

// The dotted quad at `at`, of which 16 bytes can be read: as dottedQuadAt
// below, without a test of the end or a branch on the digits of a part,
// which a log's addresses make impossible to predict. A part reads at most
// four bytes (three digits and the one after), and each part's dot one more,
// so nothing past at[15] is read. Any compiler and machine.
inline std::size_t dottedQuadIn16Portable(const unsigned char* at, std::uint32_t& number) {
    const unsigned char* const begin = at;
    bool bad = false;
    std::uint32_t octets = 0;
    for (int part = 0; part < 4; ++part) {
        const unsigned d0 = at[0] - 48u, d1 = at[1] - 48u, d2 = at[2] - 48u, d3 = at[3] - 48u;
        const unsigned two = d1 <= 9 ? 1 : 0;  // a second digit
        const unsigned three = two & (d2 <= 9 ? 1 : 0);
        // The value of one, two or three digits, chosen by masks.
        const unsigned value =
            (d0 & (two - 1)) | ((d0 * 10 + d1) & (0u - (two ^ three))) | ((d0 * 100 + d1 * 10 + d2) & (0u - three));
        // Not a digit, four digits, or past 255.
        bad |= (d0 > 9) | ((three != 0) & (d3 <= 9)) | (value > 255);
        octets = octets << 8 | (value & 0xFF);
        at += 1 + two + three;
        if (part < 3) bad |= *at++ != '.';
    }
    if (bad) return 0;
    number = octets;
    return static_cast<std::size_t>(at - begin);
}

#if defined(QUORVEL_DETAIL_IP_TEXT_VECTORS)
// The same on x86's vectors: the 16 bytes' digits and dots are found at
// once, as bit masks; the three dots and the end of the digits after the
// last fix every part, and what lies between is checked by the masks.
inline std::size_t dottedQuadIn16Sse2(const unsigned char* at, std::uint32_t& number) {
    // Most text looked at holds no quad, and most of it no digit first.
    if (static_cast<unsigned char>(at[0] - '0') > 9) return 0;
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i values = _mm_sub_epi8(text, _mm_set1_epi8('0'));
    const __m128i digitBytes = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
    const auto digits = static_cast<unsigned>(_mm_movemask_epi8(digitBytes));
    const auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('.'))));
    // The first three dots (past the 16 bytes when there are fewer), then
    // where the digits after the third end.
    const unsigned afterFirst = dots & (dots - 1);
    const unsigned afterSecond = afterFirst & (afterFirst - 1);
    if (afterSecond == 0) return 0;  // fewer than three dots
    const unsigned dot[3] = {static_cast<unsigned>(__builtin_ctz(dots | 1u << 16)),
                             static_cast<unsigned>(__builtin_ctz(afterFirst | 1u << 17)),
                             static_cast<unsigned>(__builtin_ctz(afterSecond | 1u << 18))};
    const unsigned end = dot[2] + 1 + static_cast<unsigned>(__builtin_ctz(~(digits >> (dot[2] + 1))));
    const unsigned start[4] = {0, dot[0] + 1, dot[1] + 1, dot[2] + 1};
    const unsigned stop[4] = {dot[0], dot[1], dot[2], end};
    const unsigned inQuad = (1u << end) - 1;
    if (((digits | dots) & inQuad) != inQuad) return 0;  // a byte that is neither
    // The digits' values, and zeros past them for parts that run out.
    unsigned char digit[32] = {};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digit), _mm_and_si128(values, digitBytes));
    bool bad = false;
    std::uint32_t octets = 0;
    for (int part = 0; part < 4; ++part) {
        const unsigned length = stop[part] - start[part];
        const unsigned first = start[part];
        const unsigned d0 = digit[first], d1 = digit[first + 1], d2 = digit[first + 2];
        const unsigned value = length == 1 ? d0 : length == 2 ? d0 * 10 + d1 : d0 * 100 + d1 * 10 + d2;
        // One to three digits, at most 255.
        bad |= (length - 1 > 2) | (value > 255);
        octets = octets << 8 | (value & 0xFF);
    }
    if (bad) return 0;
    number = octets;
    return end;
}
#endif

// The dotted quad at `at`, of which 16 bytes can be read: its length, 0
// for none, as dottedQuadAt reads it.
inline std::size_t dottedQuadIn16(const unsigned char* at, std::uint32_t& number) {
#if defined(QUORVEL_DETAIL_IP_TEXT_SSSE3)
    // No call for what is plainly no quad: a digit first, a dot after one
    // to three digits. Most text looked at is that (a word, hex digits).
    if (static_cast<unsigned char>(at[0] - '0') > 9 || (at[1] != '.' && at[2] != '.' && at[3] != '.')) return 0;
    if (hasSsse3()) return dottedQuadIn16Ssse3(at, number);
    return dottedQuadIn16Sse2(at, number);
#elif defined(QUORVEL_DETAIL_IP_TEXT_VECTORS)
    return dottedQuadIn16Sse2(at, number);
#else
    return dottedQuadIn16Portable(at, number);
#endif
}

// How many characters at the start of `text` make a dotted quad: four
// decimal numbers of 0 to 255 with dots between; 0 when they do not. A
// number may have leading zeros up to three digits ("010" is 10, as loggers
// pad them; never octal, as inet_aton would have it). What follows is not
// looked at, but for a digit, which would make the last number longer.
inline std::size_t dottedQuadAt(std::string_view text, std::uint32_t& number) {
    if (text.size() >= 16) return dottedQuadIn16(reinterpret_cast<const unsigned char*>(text.data()), number);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* at = begin;
    std::uint32_t octets = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at == end || *at != '.') return 0;
            ++at;
        }
        // One to three digits, at most 255.
        if (at == end || !isDecimalDigit(*at)) return 0;
        unsigned value = static_cast<unsigned>(*at++ - '0');
        for (int more = 0; more < 2 && at != end && isDecimalDigit(*at); ++more)
            value = value * 10 + static_cast<unsigned>(*at++ - '0');
        if (value > 255 || (at != end && isDecimalDigit(*at))) return 0;
        octets = octets << 8 | value;
    }
    number = octets;
    return static_cast<std::size_t>(at - begin);
}

// A dotted quad, the whole of `text`.
inline bool parseDottedQuad(std::string_view text, std::uint32_t& number) {
    const std::size_t length = dottedQuadAt(text, number);
    return length != 0 && length == text.size();
}

// IPv6 text, the whole of `text`, as inet_pton reads it: eight groups of
// one to four hex digits with colons between, where one "::" stands for one
// or more groups of zeros, and the last two groups may be a dotted quad.
inline bool parseIPv6(std::string_view text, unsigned char bytes[16]) {
#if defined(QUORVEL_DETAIL_IP_TEXT_VECTORS)
    if (hexIPv6Sse2(text, bytes, hasShuffles())) return true;
#endif
    std::memset(bytes, 0, 16);
    std::size_t at = 0;
    std::size_t filled = 0;      // bytes written
    std::size_t gap = SIZE_MAX;  // where "::" stands, in bytes
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        at = 2;
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    while (at < text.size()) {
        const std::size_t start = at;
        unsigned value = 0;
        for (int digit; at < text.size() && at - start < 5 && (digit = hexValue(text[at])) >= 0; ++at)
            value = value << 4 | static_cast<unsigned>(digit);
        const std::size_t digits = at - start;
        if (at < text.size() && text[at] == '.') {
            // A dotted quad takes the last four bytes.
            std::uint32_t quad;
            if (filled + 4 > 16 || !parseDottedQuad(text.substr(start), quad)) return false;
            for (int i = 0; i < 4; ++i) bytes[filled++] = static_cast<unsigned char>(quad >> (24 - 8 * i));
            at = text.size();
            break;
        }
        if (digits == 0 || digits > 4 || filled + 2 > 16) return false;
        bytes[filled++] = static_cast<unsigned char>(value >> 8);
        bytes[filled++] = static_cast<unsigned char>(value);
        if (at == text.size()) break;
        if (text[at] != ':') return false;
        ++at;
        if (at < text.size() && text[at] == ':') {
            if (gap != SIZE_MAX) return false;
            gap = filled;
            ++at;
        } else if (at == text.size()) {
            return false;  // a colon at the end
        }
    }
    if (gap == SIZE_MAX) return filled == 16;
    if (filled == 16) return false;  // "::" stands for at least one group
    // The groups after the gap go to the end.
    const std::size_t after = filled - gap;
    std::memmove(bytes + 16 - after, bytes + gap, after);
    std::memset(bytes + gap, 0, 16 - after - gap);
    return true;
}

// The run of hex digits, colons and dots that `text` starts with, of which
// 48 bytes can be read, when it is 16 to 39 bytes of hex groups alone that
// parseIPv6 reads: its length, else 0. On x86's vectors in one pass.
inline std::size_t hexGroupsRunIn48(const char* text, unsigned char bytes[16]) {
#if defined(QUORVEL_DETAIL_IP_TEXT_VECTORS)
    return hexIPv6RunIn48(text, bytes);
#else
    std::size_t size = 0;
    bool dots = false;
    for (; size < 48 && (hexValue(text[size]) >= 0 || text[size] == ':' || text[size] == '.'); ++size)
        dots = dots || text[size] == '.';
    if (size < 16 || size > 39 || dots) return 0;
    return parseIPv6(std::string_view(text, size), bytes) ? size : 0;
#endif
}

}  // namespace QUORVEL_DETAIL_IP_TEXT_READERS

}  // namespace quorvel::detail

#undef QUORVEL_DETAIL_IP_TEXT_VECTORS
#undef QUORVEL_DETAIL_IP_TEXT_READERS
#undef QUORVEL_DETAIL_IP_TEXT_SSSE3

#endif
