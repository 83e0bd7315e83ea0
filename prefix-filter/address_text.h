// Addresses and networks as text: what a list line and a log line hold,
// read as grepcidr reads them and written as inet_ntop writes them.
#ifndef QUORVEL_PREFIX_FILTER_ADDRESS_TEXT_H
#define QUORVEL_PREFIX_FILTER_ADDRESS_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Addresses are read on x86's vectors where the compiler has them; with
// QUORVEL_PREFIX_FILTER_BYTE_LOOPS defined, with the loops alone that other
// machines run, so that a test can build both and compare them. The inline
// readers of each build live in a namespace of their own.
#if defined(__SSE2__) && !defined(QUORVEL_PREFIX_FILTER_BYTE_LOOPS)
#define QUORVEL_PREFIX_FILTER_VECTORS 1
#define QUORVEL_PREFIX_FILTER_READERS vectors
#else
#define QUORVEL_PREFIX_FILTER_READERS byte_loops
#endif

namespace netfilter {

// An IPv4 address (family 4, 4 bytes) or an IPv6 address (family 6, 16
// bytes), in network byte order.
struct Address {
    int family = 4;
    unsigned char bytes[16] = {};

    std::size_t bitCount() const { return family == 4 ? 32 : 128; }
};

// An address and the number of its leading bits that make the network.
struct Network {
    Address address;
    std::size_t length = 0;
};

// The address that `text` is, as inet_pton reads it: IPv6 when the text
// holds a colon, IPv4 otherwise. Nothing else is an address.
std::optional<Address> parseAddress(std::string_view text);
// The dotted quad that `text` is, as inet_pton reads it for IPv4.
std::optional<Address> parseDottedQuad(std::string_view text);
// The IPv6 address that `text` is, as inet_pton reads it for IPv6.
std::optional<Address> parseIPv6Address(std::string_view text);

// One line of a network list: a network in CIDR form, a bare address or a
// range FIRST-LAST, then perhaps blanks and a label, up to a '#'. `skip` is
// set for a blank line or a comment; otherwise either `networks` holds the
// fewest networks that cover the entry exactly, or `error` says what is wrong.
struct NetworkLine {
    bool skip = false;
    std::vector<Network> networks;
    std::string label;
    std::string error;
};
NetworkLine parseNetworkLine(std::string_view line);
// The longest list line taken; a longer one is an error.
constexpr std::size_t kLongestListLine = (std::size_t{1} << 24) - 1;
// The network of a line that is nothing but an IPv4 network, "a.b.c.d/len"
// or "a.b.c.d", as most lines of a large list are: read at once, as
// parseNetworkLine reads it. False for any other line.
bool parsePlainIPv4(std::string_view line, Network& network);

// The fewest networks that cover the addresses from `first` to `last`,
// both included and of one family, in order.
std::vector<Network> networksOfRange(const Address& first, const Address& last);

// The label of a list line: what follows its network and blanks, up to a
// '#' that starts a comment, without blanks at either end.
std::string_view labelIn(std::string_view line);
// The same of what follows a line's network, from the blank after it.
std::string_view labelAfterNetwork(std::string_view rest);

// True when bits after the network's length are set: 10.1.2.3/8.
bool hasHostBits(const Network& network);

// An IPv6 address as inet_ntop writes it, at `out` (room for 45
// characters); how many characters.
std::size_t formatIPv6(const unsigned char bytes[16], char* out);

// The network in the canonical form of inet_ntop, the bits after its length
// cleared, then a slash and the length: "10.0.0.0/8", "2001:db8::/32".
std::string formatNetwork(const Network& network);

// Whether the network holds the address: same family, same leading bits.
bool networkHolds(const Network& network, const Address& address);

// A network and its label, empty for none.
struct LabelledNetwork {
    Network network;
    std::string label;
};

// The longest address text, with room for a terminating zero (inet_ntop's
// INET6_ADDRSTRLEN).
constexpr std::size_t kAddressTextMax = 46;

// The network's text as a list names it: a host is its address alone, any
// other network as formatNetwork writes it; at `out`, with room for
// kAddressTextMax + 4 characters. How many characters.
std::size_t patternTextInto(const Network& network, char* out);

// The address with its bits from `bits` on cleared.
Address cleared(Address address, std::size_t bits);
// An IPv4 address as a number, its first byte the most significant, and back.
inline std::uint32_t ipv4Number(const Address& address) {
    return std::uint32_t{address.bytes[0]} << 24 | std::uint32_t{address.bytes[1]} << 16 |
           std::uint32_t{address.bytes[2]} << 8 | address.bytes[3];
}
Address ipv4Address(std::uint32_t number);

// A blank between the parts of a line: space, tab, or the CR of a CRLF line end.
bool isBlank(char c);
// True when the line holds a byte that would not print as part of one line:
// a C0 control but the tab, DEL, or a C1 control (in UTF-8, or a byte 0x80
// to 0x9F that no UTF-8 sequence holds); the CR of a CRLF line end excepted.
bool holdsControlCharacter(std::string_view line);
// The first byte at or after `from` that is a control character (a tab
// aside, a carriage return included), or npos: of a C1 control in UTF-8,
// its second byte.
std::size_t firstControlCharacter(std::string_view text, std::size_t from);
// Text from the input for a message: bytes that are not printable come out
// as \xHH, and long text is cut, so that no input can garble the terminal.
std::string quoted(std::string_view text);

#if defined(__SSE2__) && defined(__GNUC__)
// The dotted quad at `at`, of which 16 bytes can be read, as
// dottedQuadIn16 below reads it, with SSSE3's byte shuffle, where the
// processor has it (asked once, at start): each part's digits are moved
// into a lane of their own by a shuffle chosen by the parts' lengths, and
// all four are read with two multiplies. A quad in a third of the
// instructions, less the call.
std::size_t dottedQuadIn16Ssse3(const unsigned char* at, Address& address);
extern const bool kHasSsse3;
#define QUORVEL_PREFIX_FILTER_SSSE3 1
#endif

#if defined(__SSE2__)
// The IPv6 address of hex groups alone, in full or with one "::", that
// `text` of 16 to 39 characters is, read from masks of its bytes: false for
// any other text, which parseIPv6Address then reads a byte at a time, the
// same. The eight groups of one written in full are assembled at once with
// SSSE3's shuffles where `shuffles` asks for them, which only a processor
// that has them may; else one at a time. parseIPv6Address asks for them
// where it can.
bool hexIPv6Sse2(std::string_view text, unsigned char bytes[16], bool shuffles);
// The run of hex digits, colons and dots that `text` starts with, of which
// 48 bytes can be read, when it is an IPv6 address of hex groups alone
// (written in full or with one "::", as servers log them), read with one
// pass over the 48 bytes: the run's length, else 0. What it reads,
// parseIPv6Address reads the same.
std::size_t hexIPv6RunIn48(const char* text, unsigned char bytes[16]);
#endif

inline namespace QUORVEL_PREFIX_FILTER_READERS {

// The dotted quad at `at`, of which 16 bytes can be read: as dottedQuadAt
// below, without a test of the end or a branch on the digits of a part,
// which a log's addresses make impossible to predict. A part reads at most
// four bytes (three digits and the one after), and each part's dot one more,
// so nothing past at[15] is read. Any compiler and machine.
inline std::size_t dottedQuadIn16Portable(const unsigned char* at, Address& address) {
    const unsigned char* const begin = at;
    bool bad = false;
    for (int part = 0; part < 4; ++part) {
        const unsigned d0 = at[0] - 48u, d1 = at[1] - 48u, d2 = at[2] - 48u, d3 = at[3] - 48u;
        const unsigned two = d1 <= 9 ? 1 : 0;  // a second digit
        const unsigned three = two & (d2 <= 9 ? 1 : 0);
        // The value of one, two or three digits, chosen by masks.
        const unsigned value =
            (d0 & (two - 1)) | ((d0 * 10 + d1) & (0u - (two ^ three))) | ((d0 * 100 + d1 * 10 + d2) & (0u - three));
        // Not a digit, four digits, or past 255.
        bad |= (d0 > 9) | ((three != 0) & (d3 <= 9)) | (value > 255);
        address.bytes[part] = static_cast<unsigned char>(value);
        at += 1 + two + three;
        if (part < 3) bad |= *at++ != '.';
    }
    if (bad) return 0;
    address.family = 4;
    return static_cast<std::size_t>(at - begin);
}

#if defined(QUORVEL_PREFIX_FILTER_VECTORS)
// The same on x86's vectors: the 16 bytes' digits and dots are found at
// once, as bit masks; the three dots and the end of the digits after the
// last fix every part, and what lies between is checked by the masks.
inline std::size_t dottedQuadIn16Sse2(const unsigned char* at, Address& address) {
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
    for (int part = 0; part < 4; ++part) {
        const unsigned length = stop[part] - start[part];
        const unsigned first = start[part];
        const unsigned d0 = digit[first], d1 = digit[first + 1], d2 = digit[first + 2];
        const unsigned value = length == 1 ? d0 : length == 2 ? d0 * 10 + d1 : d0 * 100 + d1 * 10 + d2;
        // One to three digits, at most 255.
        bad |= (length - 1 > 2) | (value > 255);
        address.bytes[part] = static_cast<unsigned char>(value);
    }
    if (bad) return 0;
    address.family = 4;
    return end;
}
#endif

inline std::size_t dottedQuadIn16(const unsigned char* at, Address& address) {
#if defined(QUORVEL_PREFIX_FILTER_VECTORS) && defined(QUORVEL_PREFIX_FILTER_SSSE3)
    // No call for what is plainly no quad: a digit first, a dot after one
    // to three digits. Most text looked at is that (a word, hex digits).
    if (static_cast<unsigned char>(at[0] - '0') > 9 || (at[1] != '.' && at[2] != '.' && at[3] != '.')) return 0;
    if (kHasSsse3) return dottedQuadIn16Ssse3(at, address);
    return dottedQuadIn16Sse2(at, address);
#elif defined(QUORVEL_PREFIX_FILTER_VECTORS)
    return dottedQuadIn16Sse2(at, address);
#else
    return dottedQuadIn16Portable(at, address);
#endif
}

// How many characters at the start of `text` make a dotted quad: four
// decimal numbers of 0 to 255 with dots between; 0 when they do not. As
// inet_pton reads one, but that a number may have leading zeros up to three
// digits ("010" is 10, as loggers pad them; never octal, as inet_aton would
// have it). What follows is not looked at, but for a digit, which would make
// the last number longer.
inline std::size_t dottedQuadAt(std::string_view text, Address& address) {
    if (text.size() >= 16) return dottedQuadIn16(reinterpret_cast<const unsigned char*>(text.data()), address);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* at = begin;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at == end || *at != '.') return 0;
            ++at;
        }
        // One to three digits, at most 255.
        if (at == end || static_cast<unsigned char>(*at - '0') > 9) return 0;
        unsigned value = static_cast<unsigned>(*at++ - '0');
        for (int more = 0; more < 2 && at != end && static_cast<unsigned char>(*at - '0') <= 9; ++more)
            value = value * 10 + static_cast<unsigned>(*at++ - '0');
        if (value > 255 || (at != end && static_cast<unsigned char>(*at - '0') <= 9)) return 0;
        address.bytes[part] = static_cast<unsigned char>(value);
    }
    address.family = 4;
    return static_cast<std::size_t>(at - begin);
}

}  // namespace QUORVEL_PREFIX_FILTER_READERS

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

}  // namespace netfilter

#endif
