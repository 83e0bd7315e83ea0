#include "list_line.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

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

namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

std::string familyDigit(const IpAddress& address) { return address.isV4() ? "4" : "6"; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

namespace {

// A line that parsed, unless it holds a control character.
NetworkLine refuseControlCharacters(std::string_view text, NetworkLine line) {
    if (line.error.empty() && holdsControlCharacter(text)) {
        line.networks.clear();
        line.error = "a control character in " + quoted(text) + ", which -o and -p would print";
    }
    return line;
}

// A prefix length: decimal digits and nothing else, at most the family's
// width; the network of that many bits.
NetworkLine lengthOf(std::string_view text, const IpAddress& address, NetworkLine line) {
    const std::size_t limit = address.width();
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
        line.error = "prefix length " + std::string(text) + " is out of range for IPv" + familyDigit(address) +
                     " (0 to " + std::to_string(limit) + ")";
    } else {
        const IpNetwork network(address, static_cast<unsigned>(value));
        line.hostBits = network.address() != address;
        line.networks.push_back(network);
    }
    return line;
}

// An address for a list entry, or the error that names it.
std::optional<IpAddress> entryAddress(std::string_view text, NetworkLine& line) {
    std::optional<IpAddress> address = IpAddress::tryParse(text);
    if (!address) line.error = quoted(text) + " is not an IPv4 or IPv6 address";
    return address;
}

// FIRST-LAST: both ends of one family, FIRST not after LAST.
NetworkLine rangeLine(std::string_view entry, std::size_t dash, NetworkLine line) {
    const std::optional<IpAddress> first = entryAddress(entry.substr(0, dash), line);
    if (!first) return line;
    const std::optional<IpAddress> last = entryAddress(entry.substr(dash + 1), line);
    if (!last) return line;
    if (first->family() != last->family()) {
        line.error =
            "the range " + quoted(entry) + " runs from IPv" + familyDigit(*first) + " to IPv" + familyDigit(*last);
    } else if (*last < *first) {
        line.error = "the range " + quoted(entry) + " runs backwards";
    } else {
        line.networks = IpNetwork::fromRange(*first, *last);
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
    const std::optional<IpAddress> address = entryAddress(entry.substr(0, slash), line);
    if (!address) return line;
    if (slash == std::string_view::npos) {
        line.networks.push_back(IpNetwork(*address, address->width()));
    } else {
        line = lengthOf(entry.substr(slash + 1), *address, std::move(line));
        if (!line.error.empty()) return line;
    }
    return refuseControlCharacters(text, std::move(line));
}

bool parsePlainIPv4(std::string_view line, IpNetwork& network, bool& hostBits) {
    std::uint32_t number;
    const std::size_t quad = quorvel::readDottedQuad(line, number);
    if (quad == 0) return false;
    unsigned length = 32;
    if (quad != line.size()) {
        const std::size_t digits = line.size() - quad - 1;
        if (line[quad] != '/' || digits == 0 || digits > 2 || !isDecimalDigit(line[quad + 1]) ||
            !isDecimalDigit(line.back()))
            return false;
        length = static_cast<unsigned>(line[quad + 1] - '0');
        if (digits == 2) length = length * 10 + static_cast<unsigned>(line.back() - '0');
        if (length > 32) return false;
    }
    const IpAddress address = IpAddress::v4(number);
    network = IpNetwork(address, length);
    hostBits = network.address() != address;
    return true;
}

// As the network writes itself, but a host is its address alone, as a list
// names it.
std::size_t patternTextInto(const IpNetwork& network, char* out) {
    const std::size_t written = network.toChars(out);
    if (network.length() != network.address().width()) return written;
    return written - (network.length() == 32 ? 3 : 4);  // "/32" or "/128"
}

std::string_view labelIn(std::string_view line) {
    const std::string_view content = trimmed(line.substr(0, line.find('#')));
    std::size_t entryEnd = 0;
    while (entryEnd < content.size() && !isBlank(content[entryEnd])) ++entryEnd;
    return trimmed(content.substr(entryEnd));
}

std::string_view labelAfterNetwork(std::string_view rest) { return trimmed(rest.substr(0, rest.find('#'))); }

}  // namespace netfilter
