// The finder: where in a line of text the addresses stand, found a dot or
// a colon at a time, without a look at most characters.
#ifndef QUORVEL_PREFIX_FILTER_ADDRESS_FINDER_H
#define QUORVEL_PREFIX_FILTER_ADDRESS_FINDER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <quorvel/ip_address.h>

// The finder runs on x86's vectors where the compiler has them, as the
// library's address readers do; with QUORVEL_IP_TEXT_BYTE_LOOPS defined,
// both are built with their byte loops alone, as on other machines, so
// that a test can build both and compare them.
#if defined(__SSE2__) && !defined(QUORVEL_IP_TEXT_BYTE_LOOPS)
#include <emmintrin.h>
#define QUORVEL_PREFIX_FILTER_VECTORS 1
#define QUORVEL_PREFIX_FILTER_READERS vectors
#else
#define QUORVEL_PREFIX_FILTER_READERS byte_loops
#endif

namespace netfilter {

// What each character can be in an address: a table, so that text that holds
// none (most of a log line) costs a load and a test a character.
enum CharacterClass : unsigned char { kNotInAddress = 0, kDecimal = 1, kHexLetter = 2, kDot = 4, kColon = 8 };

struct CharacterClasses {
    unsigned char of[256] = {};
    constexpr CharacterClasses() {
        for (int c = '0'; c <= '9'; ++c) of[c] = kDecimal;
        for (int c = 'a'; c <= 'f'; ++c) of[c] = of[c - 'a' + 'A'] = kHexLetter;
        of[static_cast<int>('.')] = kDot;
        of[static_cast<int>(':')] = kColon;
    }
};
inline constexpr CharacterClasses kCharacterClasses;

inline unsigned characterClass(char c) { return kCharacterClasses.of[static_cast<unsigned char>(c)]; }
inline bool isDigit(char c) { return characterClass(c) == kDecimal; }
inline bool isHexDigit(char c) { return (characterClass(c) & (kDecimal | kHexLetter)) != 0; }
// What an address is written with: hex digits, dots and colons.
inline bool isAddressCharacter(char c) { return characterClass(c) != kNotInAddress; }

inline namespace QUORVEL_PREFIX_FILTER_READERS {

using quorvel::IpAddress;
using quorvel::IpNetwork;

// How addresses are found in text.
struct FinderOptions {
    bool quick = false;     // ignore IPv4 addresses with a dot right before or after
    bool networks = false;  // an address may go on as a network: "/len"
};

// The network that an address found at text[0, end) begins: with "/len"
// after it when `networks` is asked for, else the address alone.
inline IpNetwork networkAfter(const IpAddress& address, std::string_view text, std::size_t end, bool networks) {
    const unsigned width = address.width();
    if (!networks || end >= text.size() || text[end] != '/') return IpNetwork(address, width);
    std::size_t at = end + 1;
    unsigned length = 0;
    while (at < text.size() && at - end <= 3 && isDigit(text[at]))
        length = length * 10 + static_cast<unsigned>(text[at++] - '0');
    if (at == end + 1 || (at < text.size() && isDigit(text[at])) || length > width) return IpNetwork(address, width);
    return IpNetwork(address, length);
}

// The dotted quad at text[at], if one starts there and no digit follows it.
inline std::size_t quadAt(std::string_view text, std::size_t at, const FinderOptions& options, std::uint32_t& quad) {
    const std::size_t length = quorvel::readDottedQuad(text.substr(at), quad);
    if (length == 0) return 0;
    const std::size_t end = at + length;
    if (end < text.size() && isDigit(text[end])) return 0;
    if (options.quick && ((at > 0 && text[at - 1] == '.') || (end < text.size() && text[end] == '.'))) return 0;
    return length;
}

#if defined(QUORVEL_PREFIX_FILTER_VECTORS)
// The bytes of 16 at `at` that can be in an address (hex digits, dots and
// colons), the dots and the colons: bit masks, the first byte lowest.
struct Classes16 {
    unsigned in = 0;
    unsigned dots = 0;
    unsigned colons = 0;
};

inline Classes16 classesIn16(const char* at) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i decimal = _mm_sub_epi8(text, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(text, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i dots = _mm_cmpeq_epi8(text, _mm_set1_epi8('.'));
    const __m128i colons = _mm_cmpeq_epi8(text, _mm_set1_epi8(':'));
    const __m128i in = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(decimal, _mm_set1_epi8(9)), decimal),
                                                 _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter)),
                                    _mm_or_si128(dots, colons));
    return {static_cast<unsigned>(_mm_movemask_epi8(in)), static_cast<unsigned>(_mm_movemask_epi8(dots)),
            static_cast<unsigned>(_mm_movemask_epi8(colons))};
}

// The dots and colons alone of the 16 bytes at `at`: what the search for
// the next run compares, a step at a time.
inline unsigned dotsAndColonsIn16(const char* at) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(text, _mm_set1_epi8('.')), _mm_cmpeq_epi8(text, _mm_set1_epi8(':')))));
}
#endif

// The shortest dotted quad, "1.2.3.4".
constexpr std::size_t kShortestQuad = 7;

// The quad at text[at] when no address character follows it, so that the
// run there is that quad alone: its length, 0 when the run is anything else.
inline std::size_t quadAloneAt(std::string_view text, std::size_t at, const FinderOptions& options,
                               std::uint32_t& quad) {
    const std::size_t length = quadAt(text, at, options, quad);
    if (length == 0 || (at + length < text.size() && isAddressCharacter(text[at + length]))) return 0;
    return length;
}

// A run's colons: how many, and whether two stand together ("::").
struct Colons {
    std::size_t count = 0;
    bool gap = false;
};

inline Colons colonsIn(std::string_view run) {
    Colons colons;
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (run[i] != ':') continue;
        ++colons.count;
        colons.gap = colons.gap || (i + 1 < run.size() && run[i + 1] == ':');
    }
    return colons;
}

// Whether a run of `length` bytes with these colons can be an IPv6 address,
// "::" alone excepted: one that has no "::" must have seven colons, or six
// before a dotted quad.
inline bool mayBeIPv6(std::size_t length, Colons colons) {
    return length >= 3 && colons.count != 0 && (colons.gap || colons.count == 7 || colons.count == 6);
}

// The IPv6 address that the whole run text[at, end) is, given its colons:
// counted first, so that a time of day ("06:24:41") costs no parse.
inline std::optional<IpAddress> ipv6RunWith(std::string_view text, std::size_t at, std::size_t end, Colons colons) {
    if (!mayBeIPv6(end - at, colons)) return std::nullopt;
    return quorvel::tryParseIPv6(text.substr(at, end - at));
}

inline std::optional<IpAddress> ipv6Run(std::string_view text, std::size_t at, std::size_t end) {
    return ipv6RunWith(text, at, end, colonsIn(text.substr(at, end - at)));
}

// The IPv6 address of the run text[at, end) up to the colon after its
// dotted quad: a ":port" ("::ffff:192.0.2.1:58430", as haproxy writes
// them) or any other text after a colon ("from ::ffff:192.0.2.3: Invalid",
// as ejabberd writes them), where `end` becomes the address's end. After a
// quad a colon cannot go on with the address, so what follows it is never
// taken for a part of it.
inline std::optional<IpAddress> ipv6BeforePort(std::string_view text, std::size_t at, std::size_t& end) {
    const std::string_view run = text.substr(at, end - at);
    const std::size_t lastDot = run.rfind('.');
    if (lastDot == std::string_view::npos) return std::nullopt;
    const std::size_t colon = run.find(':', lastDot);
    if (colon == std::string_view::npos || colon == lastDot + 1) return std::nullopt;
    for (std::size_t i = lastDot + 1; i < colon; ++i) {
        if (!isDigit(run[i])) return std::nullopt;
    }
    if (run.rfind(':', lastDot) == std::string_view::npos) return std::nullopt;  // a quad, no IPv6 before it
    std::optional<IpAddress> address = ipv6Run(text, at, at + colon);
    if (address) end = at + colon;
    return address;
}

// The IPv6 address of the run text[at, end), where `end` becomes the
// address's end: the whole run, or the run but a ":port" as above.
// `mayHaveQuad` is false for a run without a dot, as most runs with colons
// are (a time of day): no port is looked for there.
inline std::optional<IpAddress> ipv6RunOrWithPort(std::string_view text, std::size_t at, std::size_t& end,
                                                  Colons colons, bool mayHaveQuad) {
    if (std::optional<IpAddress> whole = ipv6RunWith(text, at, end, colons)) return whole;
    if (!mayHaveQuad) return std::nullopt;
    return ipv6BeforePort(text, at, end);
}

// The first '.' or ':' at or after `at`, or the text's size: eight bytes
// a step, by the bytes of each word that equal one of them. On x86 nextRun
// goes sixteen at a time itself, and this reads only texts shorter than 16.
inline std::size_t nextDotOrColon(std::string_view text, std::size_t at) {
    const char* bytes = text.data();
    const std::size_t size = text.size();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        const std::uint64_t dots = word ^ (kOnes * '.');
        const std::uint64_t colons = word ^ (kOnes * ':');
        // A byte of zero in either, found exactly from the lowest byte up.
        const std::uint64_t hits = ((dots - kOnes) & ~dots & kHighs) | ((colons - kOnes) & ~colons & kHighs);
        if (hits != 0) return at + static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
    }
#endif
    while (at < size && bytes[at] != '.' && bytes[at] != ':') ++at;
    return at;
}

// A run of address characters around a mark, the first dot or colon at or
// after where the search stands: the run's bounds, whether it holds a dot
// or a colon (`seen`, of kDot and kColon), and its colons from the mark on
// as a mask, the mark lowest, where the run was read 16 bytes at once.
struct Run {
    std::size_t start = 0;
    std::size_t mark = 0;
    std::size_t end = 0;
    unsigned seen = 0;
    bool masked = false;
    std::uint64_t colons = 0;
};

// The ones of a mask, without the POPCNT instruction that not every x86-64
// has.
inline std::size_t onesIn(std::uint64_t mask) {
    mask -= mask >> 1 & 0x5555555555555555ull;
    mask = (mask & 0x3333333333333333ull) + (mask >> 2 & 0x3333333333333333ull);
    mask = (mask + (mask >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::size_t>(mask * 0x0101010101010101ull >> 56);
}

// The colons of a run, as far as they can make it an IPv6 address: one
// without "::" needs seven, or six before a quad, and so 15 characters at
// least; a shorter one is not counted.
inline Colons colonsOf(std::string_view text, const Run& run) {
    if (!run.masked) return colonsIn(text.substr(run.mark, run.end - run.mark));
    Colons colons;
    colons.gap = (run.colons & run.colons >> 1) != 0;
    colons.count = colons.gap || run.end - run.start < 15 ? 1 : onesIn(run.colons);
    return colons;
}

// Where the run that holds text[mark] starts, not before `from`: the
// search found no dot or colon in text[from, mark), so only hex digits
// can be there, and mostly few.
inline std::size_t runStart(std::string_view text, std::size_t from, std::size_t mark) {
    while (mark > from && isAddressCharacter(text[mark - 1])) --mark;
    return mark;
}

// The run from the mark at text[mark] on: where it ends, whether it holds
// a dot and a colon, and its colons. Up to 48 bytes are looked at 16 at
// once, the last 16 of the text where fewer are left, so that an IPv6
// address with a port is at most three steps.
inline Run runFrom(std::string_view text, std::size_t mark) {
    Run run;
    run.mark = mark;
    std::size_t end = mark;
#if defined(QUORVEL_PREFIX_FILTER_VECTORS)
    if (text.size() >= 16) {
        std::uint64_t dots = 0;
        for (std::size_t step = 0; step < 48 && !run.masked; step += 16) {
            const std::size_t at = mark + step;
            if (at >= text.size()) {
                end = text.size();
                run.masked = true;
                break;
            }
            // Past the text's last 16 bytes, a window that ends with it.
            const std::size_t base = std::min(at, text.size() - 16);
            const std::size_t skipped = at - base;
            const Classes16 classes = classesIn16(text.data() + base);
            const unsigned outside = ~(classes.in >> skipped) & 0xFFFFu;
            const unsigned inRun = outside == 0 ? 0xFFFFu : (1u << __builtin_ctz(outside)) - 1;
            dots |= std::uint64_t{classes.dots >> skipped & inRun} << step;
            run.colons |= std::uint64_t{classes.colons >> skipped & inRun} << step;
            end = at + (outside == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(outside)));
            run.masked = outside != 0;
        }
        run.seen = (dots != 0 ? kDot : 0) | (run.colons != 0 ? kColon : 0);
    }
#endif
    if (!run.masked) {
        // A longer run, or a short text: the rest a byte at a time.
        for (unsigned c; end < text.size() && (c = characterClass(text[end])) != kNotInAddress; ++end) run.seen |= c;
        run.seen &= kDot | kColon;
    }
    run.end = end;
    return run;
}

#if defined(QUORVEL_PREFIX_FILTER_VECTORS)
// The run around text[mark], found at bit `offset` of the 16 bytes at
// `chunk` and classified with them, not before `from`, which is at or
// before `chunk`: its start from the last byte before the mark that is in
// no address, its end and its dots and colons from the first after it,
// where the 16 bytes hold those; else from the bytes before them, or after.
inline Run runInChunk(std::string_view text, std::size_t from, std::size_t chunk, const Classes16& classes,
                      unsigned offset) {
    const std::size_t mark = chunk + offset;
    const unsigned outside = ~classes.in & 0xFFFFu;
    const unsigned outsideBefore = outside & ((1u << offset) - 1);
    const std::size_t start = outsideBefore != 0 ? chunk + 32 - static_cast<std::size_t>(__builtin_clz(outsideBefore))
                                                 : runStart(text, from, chunk);
    const unsigned outsideAfter = outside >> offset;
    if (outsideAfter == 0) {
        // On past the 16 bytes.
        Run run = runFrom(text, mark);
        run.start = start;
        return run;
    }
    const unsigned length = static_cast<unsigned>(__builtin_ctz(outsideAfter));
    const unsigned inRun = (1u << length) - 1;
    Run run;
    run.start = start;
    run.mark = mark;
    run.end = mark + length;
    run.colons = classes.colons >> offset & inRun;
    run.seen = ((classes.dots >> offset & inRun) != 0 ? kDot : 0) | (run.colons != 0 ? kColon : 0);
    run.masked = true;
    return run;
}
#endif

// The run around the first dot or colon at or after `at`, not before it:
// false when there is none. On x86 the search goes 16 bytes a step, a
// compare each, and the 16 bytes where it finds a mark are classified,
// which gives most runs whole.
inline bool nextRun(std::string_view text, std::size_t at, Run& run) {
#if defined(QUORVEL_PREFIX_FILTER_VECTORS)
    std::size_t chunk = at;
    for (; chunk + 16 <= text.size(); chunk += 16) {
        const unsigned marks = dotsAndColonsIn16(text.data() + chunk);
        if (marks == 0) continue;
        run =
            runInChunk(text, at, chunk, classesIn16(text.data() + chunk), static_cast<unsigned>(__builtin_ctz(marks)));
        return true;
    }
    if (chunk < text.size() && text.size() >= 16) {
        // The last few bytes, as the end of the text's last 16, those before
        // `at` taken as in no address.
        const std::size_t last = text.size() - 16;
        const unsigned marks = dotsAndColonsIn16(text.data() + last) >> (chunk - last) << (chunk - last);
        if (marks == 0) return false;
        Classes16 classes = classesIn16(text.data() + last);
        if (at > last) classes.in &= ~0u << (at - last);
        run = runInChunk(text, std::min(at, last), last, classes, static_cast<unsigned>(__builtin_ctz(marks)));
        return true;
    }
    // A text of fewer than 16 bytes.
    const std::size_t mark = nextDotOrColon(text, chunk);
#else
    const std::size_t mark = nextDotOrColon(text, at);
#endif
    if (mark >= text.size()) return false;
    run = runFrom(text, mark);
    run.start = runStart(text, at, mark);
    return true;
}

// Calls visit(network, sameAddress) for each address of the run;
// `sameAddress` says that a quad is the end of the IPv6 address just
// visited ("::ffff:1.2.3.4"), one address in two forms. A run without a
// colon holds no IPv6 address, one without a dot no IPv4 address. True when
// it held one.
template <class Visit>
bool scanRun(std::string_view text, const Run& run, const FinderOptions& options, Visit& visit) {
    const std::size_t at = run.start;
    const std::size_t end = run.end;
    const unsigned seen = run.seen;
    bool any = false;
    std::size_t ipv6End = SIZE_MAX;
    if ((seen & kColon) != 0) {
        std::size_t addressEnd = end;
        if (const std::optional<IpAddress> address =
                ipv6RunOrWithPort(text, at, addressEnd, colonsOf(text, run), (seen & kDot) != 0)) {
            visit(networkAfter(*address, text, addressEnd, options.networks), false);
            ipv6End = addressEnd;
            any = true;
        }
    }
    // "1.1" in "HTTP/1.1" holds none.
    if ((seen & kDot) == 0 || end - at < kShortestQuad) return any;
    std::uint32_t quad;
    for (std::size_t i = at; i < end;) {
        if (isDigit(text[i]) && (i == 0 || !isHexDigit(text[i - 1]))) {
            if (const std::size_t length = quadAt(text, i, options, quad)) {
                visit(networkAfter(IpAddress::v4(quad), text, i + length, options.networks), i + length == ipv6End);
                any = true;
                i += length;
                continue;
            }
        }
        ++i;
    }
    return any;
}

// Calls visit(network, sameAddress) for every address in text[from, end of text), in
// order; with `stopAfterFirst`, only for those of the first run that holds
// one. Returns where the search stopped: the end of that run, or the end of
// the text. An address stands between characters that cannot continue it:
// an IPv6 address is a whole run of hex digits, colons and dots that
// inet_pton reads; an IPv4 address is a dotted quad that no digit follows
// and no hex digit comes before (so that "a10.1.2.3", a piece of something
// hex, is none). Inside a run, quads are taken from left to right:
// "1.2.3.4.5.6.7.8" holds two, and the dotted quad that ends an IPv6
// address ("::ffff:1.2.3.4") is an IPv4 address too. A run without a dot or
// a colon, a word like "Dec", is passed over at once.
// Every address holds a dot or a colon, so the search goes from one to the
// next, eight bytes a step, and reads the run around each: most of a line
// is never looked at a character at a time.
template <class Visit>
std::size_t addressesFrom(std::string_view text, std::size_t from, bool stopAfterFirst, const FinderOptions& options,
                          Visit visit) {
    const std::size_t size = text.size();
    // A line that starts with a quad alone (a web server's log) has that
    // quad as its first run: it is taken at once, without the search for a
    // dot and the run around it.
    if (from == 0 && stopAfterFirst && size > 0 && isDigit(text[0])) {
        std::uint32_t quad;
        if (const std::size_t length = quadAloneAt(text, 0, options, quad)) {
            visit(networkAfter(IpAddress::v4(quad), text, length, options.networks), false);
            return length;
        }
    }
    Run run;
    for (std::size_t at = from; nextRun(text, at, run); at = run.end) {
        if (scanRun(text, run, options, visit) && stopAfterFirst) return run.end;
    }
    return size;
}

// Calls visit(network, sameAddress) for the address that starts at
// text[at], if one does: the run there as an IPv6 address, with the quad
// that ends it, or a quad. A run without a colon holds no IPv6 address,
// one without a dot no quad: a word ("Dec") costs one look at its run.
template <class Visit>
void addressAt(std::string_view text, std::size_t at, const FinderOptions& options, Visit visit) {
    std::uint32_t quad;
    // Most often a quad alone, which holds no IPv6 address.
    if (const std::size_t length = quadAloneAt(text, at, options, quad)) {
        visit(networkAfter(IpAddress::v4(quad), text, at + length, options.networks), false);
        return;
    }
    const Run run = runFrom(text, at);
    if ((run.seen & kColon) != 0) {
        std::size_t end = run.end;
        std::optional<IpAddress> address;
        if (end - at >= 3) address = quorvel::tryParseIPv6(text.substr(at, end - at));
        if (!address) address = ipv6BeforePort(text, at, end);
        if (address) {
            visit(networkAfter(*address, text, end, options.networks), false);
            // The quad that ends it, if one does, so that a last group of hex
            // digits is not read again.
            const std::size_t colon = text.substr(at, end - at).rfind(':') + at;
            if (end - colon - 1 < kShortestQuad) return;
            const std::size_t length = quadAt(text, colon + 1, options, quad);
            if (length != 0 && colon + 1 + length == end)
                visit(networkAfter(IpAddress::v4(quad), text, end, options.networks), true);
            return;
        }
    }
    if ((run.seen & kDot) == 0) return;
    if (const std::size_t length = quadAt(text, at, options, quad))
        visit(networkAfter(IpAddress::v4(quad), text, at + length, options.networks), false);
}

}  // namespace QUORVEL_PREFIX_FILTER_READERS
}  // namespace netfilter

#endif
