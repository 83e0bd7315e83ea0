#include "address_text.h"

#include <arpa/inet.h>

#if defined(QUORVEL_PREFIX_FILTER_SSSE3)
#include <tmmintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace netfilter {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A list line that -o or -p would print must print as one line: no C0
// control but the tab, nor DEL, nor a C1 control (U+0080 to U+009F in
// UTF-8, or a byte 0x80 to 0x9F outside a UTF-8 sequence, which a terminal
// may take as one: 0x9B starts a CSI, 0x85 is a line end), save the
// carriage return of a line end written as CRLF.
namespace {

// A byte that may be a control: a C0 one but the tab, DEL, or 0x80 to
// 0x9F, which is a control unless it continues a UTF-8 sequence.
bool suspect(unsigned char byte) {
    return (byte < 0x20 && byte != '\t') || byte == 0x7f || (byte >= 0x80 && byte < 0xa0);
}

// The bytes a UTF-8 sequence that starts with `lead` takes, 0 where no
// well-formed one starts so, and whether its second byte is in range.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) return 3;
    if (lead >= 0xf0 && lead <= 0xf4) return 4;
    return 0;
}
bool secondInRange(unsigned char lead, unsigned char second) {
    if (lead == 0xe0) return second >= 0xa0 && second <= 0xbf;
    if (lead == 0xed) return second >= 0x80 && second <= 0x9f;
    if (lead == 0xf0) return second >= 0x90 && second <= 0xbf;
    if (lead == 0xf4) return second >= 0x80 && second <= 0x8f;
    return second >= 0x80 && second <= 0xbf;
}

// True when the byte at `at`, 0x80 to 0x9F, continues a well-formed UTF-8
// sequence whose character is not a C1 control.
bool continuesPrintableUtf8(std::string_view text, std::size_t at) {
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        const auto lead = static_cast<unsigned char>(text[at - back]);
        if (lead >= 0x80 && lead < 0xc0) continue;  // another continuation
        const std::size_t length = sequenceLength(lead);
        if (length <= back || at - back + length > text.size()) return false;
        if (!secondInRange(lead, static_cast<unsigned char>(text[at - back + 1]))) return false;
        for (std::size_t i = 2; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at - back + i]);
            if (next < 0x80 || next >= 0xc0) return false;
        }
        return lead != 0xc2;  // C2 80 to C2 9F: U+0080 to U+009F
    }
    return false;
}

bool controlAt(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    return byte < 0x80 || !continuesPrintableUtf8(text, at);
}

// The first suspect byte at or after `from`, or npos. Sixteen bytes a step
// where x86's vectors are, else eight: a word without a byte below a blank,
// a DEL or a high byte passes at once, as a saved list's lines are checked
// when it opens.
std::size_t firstSuspect(std::string_view text, std::size_t from) {
    std::size_t at = from;
#if defined(__SSE2__)
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
        // 0x80 to 0x9F are the signed bytes below -96.
        const __m128i c1 = _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xa0)));
        const __m128i found =
            _mm_or_si128(_mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')), low), c1),
                         _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(found));
        if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        const std::uint64_t del = word ^ (kOnes * 0x7f);
        // Some byte below 0x20, or 0x7f, or with its high bit: exact as a
        // yes or no for the first two.
        if ((((word - kOnes * 0x20) & ~word) | ((del - kOnes) & ~del) | word) & kHighs) {
            for (std::size_t i = at; i < at + 8; ++i) {
                if (suspect(static_cast<unsigned char>(text[i]))) return i;
            }
        }
    }
    for (; at < text.size(); ++at) {
        if (suspect(static_cast<unsigned char>(text[at]))) return at;
    }
    return std::string_view::npos;
}

}  // namespace

std::size_t firstControlCharacter(std::string_view text, std::size_t from) {
    for (std::size_t at = firstSuspect(text, from); at != std::string_view::npos; at = firstSuspect(text, at + 1)) {
        if (controlAt(text, at)) return at;
    }
    return std::string_view::npos;
}

bool holdsControlCharacter(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return firstControlCharacter(line, 0) != std::string_view::npos;
}

Address cleared(Address address, std::size_t bits) {
    const std::size_t size = address.bitCount() / 8;
    std::size_t byte = bits / 8;
    if (byte >= size) return address;
    if (bits % 8 != 0) address.bytes[byte++] &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
    for (; byte < size; ++byte) address.bytes[byte] = 0;
    return address;
}

// An IPv4 address as a number, its first byte the most significant, and
// back.
Address ipv4Address(std::uint32_t number) {
    Address address;
    for (int i = 0; i < 4; ++i) address.bytes[i] = static_cast<unsigned char>(number >> (24 - 8 * i));
    return address;
}

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string quoted(std::string_view text) {
    constexpr std::size_t kShown = 60;
    std::string shown = "'";
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown + (text.size() > kShown ? "'..." : "'");
}

namespace {

// A line that parsed, unless it holds a control character.
NetworkLine refuseControlCharacters(std::string_view text, NetworkLine line) {
    if (line.error.empty() && holdsControlCharacter(text)) {
        line.networks.clear();
        line.error = "a control character in " + quoted(text) + ", which -o and -p would print";
    }
    return line;
}

// A prefix length: decimal digits and nothing else, at most `limit`.
NetworkLine lengthOf(std::string_view text, std::size_t limit, NetworkLine line, Network& network) {
    std::size_t digits = 0;
    std::size_t value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        if (value <= limit) value = value * 10 + static_cast<std::size_t>(text[digits] - '0');
    }
    if (text.empty()) {
        line.error = "no prefix length after '/'";
    } else if (digits == 0) {
        line.error = "prefix length " + quoted(text) + " is not a number";
    } else if (digits < text.size()) {
        line.error = "text after the prefix length: " + quoted(text.substr(digits));
    } else if (value > limit) {
        line.error = "prefix length " + std::string(text) + " is out of range for IPv" +
                     std::to_string(network.address.family) + " (0 to " + std::to_string(limit) + ")";
    } else {
        network.length = value;
    }
    return line;
}

// Bit i of an address, most significant first.
int bitOf(const Address& address, std::size_t i) { return address.bytes[i / 8] >> (7 - i % 8) & 1; }

// True when the block of `length` leading bits at `at` runs past `last`:
// its last address, `at` with every bit from `length` on set, is after it.
bool passes(const Address& at, std::size_t length, const Address& last) {
    Address end = at;
    for (std::size_t i = length; i < end.bitCount(); ++i) {
        end.bytes[i / 8] = static_cast<unsigned char>(end.bytes[i / 8] | 0x80u >> (i % 8));
    }
    return std::memcmp(end.bytes, last.bytes, sizeof end.bytes) > 0;
}

// Moves `at` to the address after the block of `length` leading bits at it;
// false when that block ends at the family's last address.
bool stepPast(Address& at, std::size_t length) {
    for (std::size_t i = length; i-- > 0;) {
        const auto mask = static_cast<unsigned char>(0x80u >> (i % 8));
        if ((at.bytes[i / 8] & mask) == 0) {
            at.bytes[i / 8] = static_cast<unsigned char>(at.bytes[i / 8] | mask);
            return true;
        }
        at.bytes[i / 8] = static_cast<unsigned char>(at.bytes[i / 8] & ~mask);
    }
    return false;
}

}  // namespace

// The lines of a log are mostly dotted quads, so they are read here without
// a copy or a call.
std::optional<Address> parseDottedQuad(std::string_view text) {
    Address address;
    const std::size_t length = dottedQuadAt(text, address);
    if (length == 0 || length != text.size()) return std::nullopt;
    return address;
}

#if defined(QUORVEL_PREFIX_FILTER_SSSE3)
const bool kHasSsse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();

namespace {

// A choice of the four parts' lengths, 1 to 3 digits each, as a number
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
constexpr QuadShuffles kQuadShuffles;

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
constexpr QuadPatterns kQuadPatterns;
static_assert(kQuadPatterns.perfect, "two quad patterns share a slot");

}  // namespace

__attribute__((target("ssse3"))) std::size_t dottedQuadIn16Ssse3(const unsigned char* at, Address& address) {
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
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(parts, parts), parts);
    const auto number = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(address.bytes, &number, 4);
    address.family = 4;
    return slot.end;
}
#endif

namespace {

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
constexpr HexValues kHexValues;

int hexValue(char c) { return kHexValues.of[static_cast<unsigned char>(c)]; }

#if defined(__SSE2__)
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
bool hexGroups(const unsigned char* nibbles, std::uint64_t hex, std::uint64_t colons, std::size_t size,
               unsigned char bytes[16]) {
    if (!hexAndColonsAlone(hex, colons, size)) return false;  // a byte that is neither
    const std::uint64_t gaps = gapsOf(colons);
    if (gaps == 0) return groupsInFull(nibbles, colons, size, bytes);
    if ((gaps & (gaps - 1)) != 0) return false;  // two of them, or ":::"
    return groupsAroundGap(nibbles, colons, size, static_cast<std::size_t>(__builtin_ctzll(gaps)) + 1, bytes);
}

#if defined(QUORVEL_PREFIX_FILTER_SSSE3)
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
__attribute__((target("ssse3"))) std::size_t hexIPv6RunIn48Ssse3(const char* text, unsigned char bytes[16]) {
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
__attribute__((target("ssse3"))) bool hexGroupsShuffled(const unsigned char* nibbles, std::uint64_t hex,
                                                        std::uint64_t colons, std::size_t size,
                                                        unsigned char bytes[16]) {
    if (!writtenInFull(hex, colons, size)) return hexGroups(nibbles, hex, colons, size, bytes);
    const __m128i values[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles + 16)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbles + 32))};
    return groupsInFullShuffled(values, colons, size, bytes);
}
#endif

// Whether this processor has SSSE3's shuffles, asked once at start.
inline bool hasShuffles() {
#if defined(QUORVEL_PREFIX_FILTER_SSSE3)
    return kHasSsse3;
#else
    return false;
#endif
}

#endif

// The IPv6 address that `text` is, as inet_pton reads it: eight groups of
// one to four hex digits with colons between, where one "::" stands for one
// or more groups of zeros, and the last two groups may be a dotted quad.
bool parseIPv6(std::string_view text, unsigned char bytes[16]) {
#if defined(__SSE2__)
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
            Address quad;
            if (filled + 4 > 16 || dottedQuadAt(text.substr(start), quad) != text.size() - start) return false;
            std::memcpy(bytes + filled, quad.bytes, 4);
            filled += 4;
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

}  // namespace

#if defined(__SSE2__)
bool hexIPv6Sse2(std::string_view text, unsigned char bytes[16], bool shuffles) {
    const std::size_t size = text.size();
    if (size < 16 || size > 39) return false;
    unsigned char nibbles[48] = {};
    HexMasks masks;
    // Three loads of 16 that cover the text and read nothing past it.
    for (const std::size_t offset : {std::size_t{0}, size >= 32 ? 16 : size - 16, size - 16})
        _mm_storeu_si128(reinterpret_cast<__m128i*>(nibbles + offset), hexValues16(text.data(), offset, masks));
#if defined(QUORVEL_PREFIX_FILTER_SSSE3)
    if (shuffles) return hexGroupsShuffled(nibbles, masks.hex, masks.colons, size, bytes);
#else
    (void)shuffles;
#endif
    return hexGroups(nibbles, masks.hex, masks.colons, size, bytes);
}

std::size_t hexIPv6RunIn48(const char* text, unsigned char bytes[16]) {
#if defined(QUORVEL_PREFIX_FILTER_SSSE3)
    if (kHasSsse3) return hexIPv6RunIn48Ssse3(text, bytes);
#endif
    unsigned char nibbles[48];
    HexMasks masks;
    for (std::size_t offset = 0; offset < 48; offset += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(nibbles + offset), hexValues16(text, offset, masks));
    const std::size_t size = hexRunIn48(masks);
    return size != 0 && hexGroups(nibbles, masks.hex, masks.colons, size, bytes) ? size : 0;
}
#endif

std::optional<Address> parseIPv6Address(std::string_view text) {
    Address address;
    address.family = 6;
    if (!parseIPv6(text, address.bytes)) return std::nullopt;
    return address;
}

std::optional<Address> parseAddress(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return parseDottedQuad(text);
    return parseIPv6Address(text);
}

namespace {

// An address for a list entry, or the error that names it.
std::optional<Address> entryAddress(std::string_view text, NetworkLine& line) {
    std::optional<Address> address = parseAddress(text);
    if (!address) line.error = quoted(text) + " is not an IPv4 or IPv6 address";
    return address;
}

// FIRST-LAST: both ends of one family, FIRST not after LAST.
NetworkLine rangeLine(std::string_view entry, std::size_t dash, NetworkLine line) {
    const std::optional<Address> first = entryAddress(entry.substr(0, dash), line);
    if (!first) return line;
    const std::optional<Address> last = entryAddress(entry.substr(dash + 1), line);
    if (!last) return line;
    if (first->family != last->family) {
        line.error = "the range " + quoted(entry) + " runs from IPv" + std::to_string(first->family) + " to IPv" +
                     std::to_string(last->family);
    } else if (std::memcmp(first->bytes, last->bytes, sizeof first->bytes) > 0) {
        line.error = "the range " + quoted(entry) + " runs backwards";
    } else {
        line.networks = networksOfRange(*first, *last);
    }
    return line;
}

}  // namespace

NetworkLine parseNetworkLine(std::string_view text) {
    NetworkLine line;
    if (text.size() > kLongestListLine) {
        line.error = "the line is longer than 16 MiB";
        return line;
    }
    const std::string_view content = trimmed(text.substr(0, text.find('#')));
    if (content.empty()) {
        line.skip = true;
        return line;
    }
    std::size_t entryEnd = 0;
    while (entryEnd < content.size() && !isBlank(content[entryEnd])) ++entryEnd;
    const std::string_view entry = content.substr(0, entryEnd);
    const std::string_view label = trimmed(content.substr(entryEnd));
    // "10.0.0.0 /8" is a network with a blank in it, not a label "/8".
    if (!label.empty() && label.front() == '/') {
        line.error = quoted(content.substr(0, entryEnd + 1)) + " is not an IPv4 or IPv6 address";
        return line;
    }
    line.label = std::string(label);
    const std::size_t dash = entry.find('-');
    if (dash != std::string_view::npos && entry.find('/') == std::string_view::npos)
        return refuseControlCharacters(text, rangeLine(entry, dash, line));
    const std::size_t slash = entry.find('/');
    const std::optional<Address> address = entryAddress(entry.substr(0, slash), line);
    if (!address) return line;
    Network network{*address, address->bitCount()};
    if (slash != std::string_view::npos) {
        line = lengthOf(entry.substr(slash + 1), address->bitCount(), std::move(line), network);
        if (!line.error.empty()) return line;
    }
    line.networks.push_back(network);
    return refuseControlCharacters(text, std::move(line));
}

bool parsePlainIPv4(std::string_view line, Network& network) {
    const std::size_t quad = dottedQuadAt(line, network.address);
    if (quad == 0) return false;
    network.length = 32;
    if (quad == line.size()) return true;
    const std::size_t digits = line.size() - quad - 1;
    if (line[quad] != '/' || digits == 0 || digits > 2 || !isDigit(line[quad + 1]) || !isDigit(line.back()))
        return false;
    network.length = static_cast<std::size_t>(line[quad + 1] - '0');
    if (digits == 2) network.length = network.length * 10 + static_cast<std::size_t>(line.back() - '0');
    return network.length <= 32;
}

std::vector<Network> networksOfRange(const Address& first, const Address& last) {
    std::vector<Network> networks;
    const std::size_t bits = first.bitCount();
    Address at = first;
    for (;;) {
        // The largest block that starts at `at` and ends by `last`: as many
        // trailing bits as are zero in `at` and fit below `last`.
        std::size_t length = bits;
        while (length > 0 && bitOf(at, length - 1) == 0 && !passes(at, length - 1, last)) --length;
        networks.push_back(Network{at, length});
        if (!stepPast(at, length)) break;  // the block ended at the family's last address
        if (std::memcmp(at.bytes, last.bytes, sizeof at.bytes) > 0) break;
    }
    return networks;
}

namespace {

// The digits of every value below 256, and how many: a large list's lines
// are written (to be compared with the line read) a million times.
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
constexpr DecimalTable kDecimals;

// The decimal digits of a value below 256, written at `out` (which has room
// for four bytes); how many.
std::size_t writeDecimal(unsigned value, char* out) {
    std::memcpy(out, kDecimals.digits[value], 4);
    return static_cast<std::size_t>(kDecimals.digits[value][3]);
}

}  // namespace

// An IPv6 address as inet_ntop writes it: groups in lower-case hex without
// leading zeros, the first longest run of two or more zero groups as "::",
// and the last 32 bits as a dotted quad after six zero groups or after five
// and ffff. How many characters.
std::size_t formatIPv6(const unsigned char bytes[16], char* out) {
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
    static const char kHex[] = "0123456789abcdef";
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
            for (int k = 12; k < 16; ++k) {
                if (k > 12) out[at++] = '.';
                at += writeDecimal(bytes[k], out + at);
            }
            return at;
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

// Most networks are IPv4: written here without a call. `out` has room for
// the longest, an IPv6 address and "/128".
std::size_t formatNetworkInto(const Network& network, char* out) {
    const Address address = cleared(network.address, network.length);
    std::size_t at = 0;
    if (address.family == 4) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0) out[at++] = '.';
            at += writeDecimal(address.bytes[i], out + at);
        }
    } else {
        at = formatIPv6(address.bytes, out);
    }
    out[at++] = '/';
    return at + writeDecimal(static_cast<unsigned>(network.length), out + at);
}

// As formatNetworkInto, but a host is its address alone, as a list names it.
std::size_t patternTextInto(const Network& network, char* out) {
    const std::size_t written = formatNetworkInto(network, out);
    if (network.length != network.address.bitCount()) return written;
    return written - (network.length == 32 ? 3 : 4);  // "/32" or "/128"
}

std::string formatNetwork(const Network& network) {
    char text[kAddressTextMax + 4];
    return std::string(text, formatNetworkInto(network, text));
}

std::string_view labelIn(std::string_view line) {
    const std::string_view content = trimmed(line.substr(0, line.find('#')));
    std::size_t entryEnd = 0;
    while (entryEnd < content.size() && !isBlank(content[entryEnd])) ++entryEnd;
    return trimmed(content.substr(entryEnd));
}

std::string_view labelAfterNetwork(std::string_view rest) { return trimmed(rest.substr(0, rest.find('#'))); }

bool hasHostBits(const Network& network) {
    return std::memcmp(cleared(network.address, network.length).bytes, network.address.bytes, 16) != 0;
}

bool networkHolds(const Network& network, const Address& address) {
    if (network.address.family != address.family) return false;
    for (std::size_t i = 0; i < network.length; ++i) {
        if (bitOf(network.address, i) != bitOf(address, i)) return false;
    }
    return true;
}

}  // namespace netfilter
