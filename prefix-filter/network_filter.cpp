#include "network_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace netfilter {

// The trie's key of the first `bits` bits of an address: the family bit,
// then those bits, the rest zero. Up to 1 + 128 bits. Keys compare as the
// trie orders them.
struct TrieKey {
    unsigned char bytes[17] = {};
    std::uint8_t bits = 0;  // at most 1 + 128

    // The bytes as numbers, most significant first: a sort of a large list
    // compares keys a few million times, a word at a time.
    static std::uint64_t word(const unsigned char* at) {
        std::uint64_t value;
        std::memcpy(&value, at, 8);
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return __builtin_bswap64(value);
#else
        value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | at[i];
        return value;
#endif
    }
    // Below zero, zero or above: the trie's order of the two keys.
    int compare(const TrieKey& other) const {
        const std::uint64_t a = word(bytes), b = word(other.bytes);
        if (a != b) return a < b ? -1 : 1;
        const std::uint64_t c = word(bytes + 8), d = word(other.bytes + 8);
        if (c != d) return c < d ? -1 : 1;
        const unsigned e = bytes[16] << 8 | bits, f = other.bytes[16] << 8 | other.bits;
        return e == f ? 0 : e < f ? -1 : 1;
    }
    bool operator<(const TrieKey& other) const { return compare(other) < 0; }
};

namespace {

// The longest address text, with room for inet_pton's terminating zero.
constexpr std::size_t kAddressTextMax = INET6_ADDRSTRLEN;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Text from the input for a message: bytes that are not printable come out
// as \xHH, and long text is cut, so that no input can garble the terminal.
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

// A list line that -o or -p would print must print as one line: no byte
// below a blank but the tab, nor DEL, save the carriage return of a line
// end written as CRLF.
bool holdsControlCharacter(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
    }
    return false;
}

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
std::uint32_t numberOf(const Address& address) {
    return std::uint32_t{address.bytes[0]} << 24 | std::uint32_t{address.bytes[1]} << 16 |
           std::uint32_t{address.bytes[2]} << 8 | address.bytes[3];
}
Address ipv4Of(std::uint32_t number) {
    Address address;
    for (int i = 0; i < 4; ++i) address.bytes[i] = static_cast<unsigned char>(number >> (24 - 8 * i));
    return address;
}

// The key of an IPv4 address in a word, from its top: the family bit 0,
// then the address's 32 bits.
std::uint64_t ipv4KeyWord(std::uint32_t number) { return std::uint64_t{number} << 31; }

TrieKey keyOfIPv4(const Address& address, std::size_t bits) {
    TrieKey key;
    key.bits = static_cast<std::uint8_t>(1 + bits);
    const std::uint64_t word = ipv4KeyWord(numberOf(address));
    for (int i = 0; i < 5; ++i) key.bytes[i] = static_cast<unsigned char>(word >> (56 - 8 * i));
    return key;
}

TrieKey keyOf(const Address& address, std::size_t bits) {
    if (address.family == 4) return keyOfIPv4(address, bits);
    TrieKey key;
    key.bits = static_cast<std::uint8_t>(1 + bits);
    unsigned carry = address.family == 6 ? 1 : 0;
    const std::size_t bytes = address.bitCount() / 8;
    for (std::size_t i = 0; i < bytes; ++i) {
        key.bytes[i] = static_cast<unsigned char>(carry << 7 | address.bytes[i] >> 1);
        carry = address.bytes[i] & 1u;
    }
    key.bytes[bytes] = static_cast<unsigned char>(carry << 7);
    return key;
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

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The IPv6 address that `text` is, as inet_pton reads it: eight groups of
// one to four hex digits with colons between, where one "::" stands for one
// or more groups of zeros, and the last two groups may be a dotted quad.
bool parseIPv6(std::string_view text, unsigned char bytes[16]) {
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
        while (at < text.size() && at - start < 5 && hexValue(text[at]) >= 0)
            value = value << 4 | static_cast<unsigned>(hexValue(text[at++]));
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

std::optional<Address> parseAddress(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return parseDottedQuad(text);
    Address address;
    address.family = 6;
    if (!parseIPv6(text, address.bytes)) return std::nullopt;
    return address;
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

namespace {

// The network of a stored key: the family bit, then the network's bits.
Network networkOfKey(const FrozenQuorvel::Key& key) {
    Network network;
    network.address.family = key.tree() == 1 ? 6 : 4;
    network.length = key.size() - 1;
    for (std::size_t i = 0; i < network.length; ++i) {
        if (key[i + 1] != 0)
            network.address.bytes[i / 8] = static_cast<unsigned char>(network.address.bytes[i / 8] | 0x80u >> (i % 8));
    }
    return network;
}

}  // namespace

NetworkSet::NetworkSet() = default;

NetworkSet::NetworkSet(const std::vector<Network>& networks) {
    NetworkList list;
    for (const Network& network : networks) list.add(network, formatNetwork(network));
    *this = list.finish();
}

NetworkSet::NetworkSet(const std::vector<LabelledNetwork>& networks) {
    NetworkList list;
    for (const LabelledNetwork& network : networks)
        list.add(network.network, formatNetwork(network.network) + (network.label.empty() ? "" : " ") + network.label);
    *this = list.finish();
}

// An entry as the list holds it: 32 bytes, its line in the list's text.
struct NetworkList::Entry {
    TrieKey key;
    std::uint32_t order : 31;     // the entries added before it
    std::uint32_t fromRange : 1;  // one of the networks a range was cut into
    std::uint64_t lineAt : 40;
    std::uint64_t lineSize : 24;
};

NetworkList::NetworkList() = default;
NetworkList::~NetworkList() = default;

std::size_t NetworkList::size() const {
    static_assert(sizeof(Entry) <= 32, "a list entry stays small");
    return entries.size();
}

void NetworkList::add(const Network* networks, std::size_t count, std::string_view line) {
    if (entries.size() + count > 0x7FFFFFFFu) throw std::length_error("more than 2^31 - 1 networks");
    if (lineText.size() + line.size() >= (std::uint64_t{1} << 40)) throw std::length_error("lists past 1 TiB");
    if (line.size() > kLongestListLine) throw std::length_error("a list line longer than 16 MiB");
    // A line that is the network's own text, as most lines of a large list
    // are, is not kept: it is written again from the network when needed.
    char text[kAddressTextMax + 4];
    if (count == 1 && !line.empty() && line.size() <= sizeof text && isHexDigit(line.back()) &&
        line == std::string_view(text, patternTextInto(networks[0], text)))
        line = {};
    const std::size_t lineAt = lineText.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Network& network = networks[i];
        entries.push_back(Entry{keyOf(cleared(network.address, network.length), network.length),
                                static_cast<std::uint32_t>(entries.size()), count > 1 ? 1u : 0u, lineAt, line.size()});
    }
    if (!line.empty()) lineText += line;  // most lines were dropped above: no call
}

void NetworkList::reserve(std::size_t networks) {
    try {
        entries.reserve(entries.size() + networks);
    } catch (const std::exception&) {
        // Too many to hold at once: the entries grow as they are added.
    }
}

void NetworkList::addAll(const NetworkSet& set) {
    std::size_t ordinal = 0;
    for (const FrozenQuorvel::Key& key : set.frozen) add(networkOfKey(key), set.frozen.value(ordinal++));
}

void NetworkList::addAll(NetworkList& other) {
    const auto orderBefore = static_cast<std::uint32_t>(entries.size());
    const std::uint64_t textBefore = lineText.size();
    reserve(other.entries.size());
    for (Entry entry : other.entries) {
        entry.order += orderBefore;
        entry.lineAt += textBefore;
        entries.push_back(entry);
    }
    lineText += other.lineText;
    std::vector<Entry>().swap(other.entries);
    std::string().swap(other.lineText);
}

std::string_view NetworkList::lineOf(const Entry& entry) const {
    return std::string_view(lineText).substr(entry.lineAt, entry.lineSize);
}

namespace {

// A network's key is its family bit and its bits, 25 for a /24 and 33 for
// an IPv4 host: past the 32 bits that a record holds, so that a search of
// the records reads tails too. Where IPv4 networks are most, an index with
// nodes down to two keys spares most lookups those reads (measured: a
// million networks' lookups a fifth faster, their set a quarter larger).
// Random IPv6 hosts would need a node at every level: they keep the default.
FrozenQuorvel::Builder::IndexShape indexShapeFor(std::size_t keys, std::size_t ipv4Keys) {
    FrozenQuorvel::Builder::IndexShape shape;
    if (2 * ipv4Keys <= keys) return shape;
    shape.handOverKeys = 2;
    // A list of fewer networks than a table of 18 bits has entries, whose
    // lookups are cheap in memory and dear in steps, starts from one: 1 MiB
    // that spares a lookup two or three steps (a thousand networks: a log's
    // filter 11% faster, a hundred thousand 7%). Lists of a few hundred keep
    // the key count's, as its start would cost more than their lookups.
    if (keys >= 512 && keys < (std::size_t{1} << 18)) shape.directBits = 18;
    return shape;
}

}  // namespace

// The entries in the trie's order of their keys, equal keys in the order
// they were added. An IPv4 key, as most of a large list's are, is one word:
// the family bit and the address's bits in the top 33 bits, nothing below.
// With its bit count under them, that word orders it, and a radix sort of
// the word's 40 bits a few passes over the list sorts the IPv4 entries,
// stable as it is, at a fraction of a comparison sort's cost (a million
// networks: 1.2G instructions). IPv6 entries take the largest word, so that
// they follow in the order added, and are sorted there by comparisons.
void NetworkList::sortEntries() {
    constexpr unsigned kDigitBits = 10;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    const auto orderWord = [](const Entry& entry) {
        if ((entry.key.bytes[0] & 0x80) != 0) return ~std::uint64_t{0};
        return TrieKey::word(entry.key.bytes) | std::uint64_t{entry.key.bits} << 24;
    };
    std::vector<Entry> sorted(entries.size());
    for (unsigned shift = 24; shift < 64; shift += kDigitBits) {
        std::vector<std::size_t> start(kBuckets + 1);
        for (const Entry& entry : entries) ++start[(orderWord(entry) >> shift & (kBuckets - 1)) + 1];
        // A digit that every entry shares moves nothing.
        if (std::find(start.begin(), start.end(), entries.size()) != start.end()) continue;
        for (std::size_t bucket = 1; bucket <= kBuckets; ++bucket) start[bucket] += start[bucket - 1];
        for (const Entry& entry : entries) sorted[start[orderWord(entry) >> shift & (kBuckets - 1)]++] = entry;
        entries.swap(sorted);
    }
    std::vector<Entry>().swap(sorted);
    const auto ipv6 = std::partition_point(entries.begin(), entries.end(),
                                           [](const Entry& entry) { return (entry.key.bytes[0] & 0x80) == 0; });
    std::sort(ipv6, entries.end(), [](const Entry& a, const Entry& b) {
        const int order = a.key.compare(b.key);
        return order != 0 ? order < 0 : a.order < b.order;
    });
}

// One entry of each network is built, with its line as its value: the last
// given as a pattern of its own, else the last a range was cut into, so that
// "192.0.2.0/24" keeps its line beside a range that covers it. Everything is
// sized beforehand, so that loading a large list holds the entries and the
// set being built and nothing more.
NetworkSet NetworkList::finish() {
    sortEntries();
    // Entries of one network move their pick to the last: a range's piece
    // before a later whole pattern is dropped, a whole pattern before later
    // pieces is moved after them.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        if (entries[i].key.compare(entries[i + 1].key) == 0 && !entries[i].fromRange && entries[i + 1].fromRange)
            std::swap(entries[i], entries[i + 1]);
    }
    const auto last = [this](std::size_t i) {
        return i + 1 == entries.size() || entries[i].key.compare(entries[i + 1].key) != 0;
    };
    std::size_t distinct = 0;
    std::size_t keyBytes = 0;
    std::size_t ipv4Keys = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!last(i)) continue;
        ++distinct;
        keyBytes += (entries[i].key.bits + 7u) / 8u;
        ipv4Keys += (entries[i].key.bytes[0] & 0x80) == 0 ? 1 : 0;
    }
    FrozenQuorvel::Builder builder(indexShapeFor(distinct, ipv4Keys));
    builder.reserve(distinct, keyBytes);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (last(i)) builder.add(entries[i].key.bytes, entries[i].key.bits, lineOf(entries[i]));
    }
    std::vector<Entry>().swap(entries);  // freed before the set is laid out
    std::string().swap(lineText);
    return NetworkSet(builder.finish(), nullptr);
}

NetworkSet::NetworkSet(FrozenQuorvel frozen, std::shared_ptr<const void> keepAlive)
    : frozen(std::move(frozen)), storage(std::move(keepAlive)) {}

std::string NetworkSet::saved() const { return std::string(frozen.bytes()); }

bool NetworkSet::looksSaved(std::string_view firstBytes) {
    return firstBytes.size() >= 8 && firstBytes.compare(0, 8, std::string_view("QUORVELF", 8)) == 0;
}

namespace {

// True when some key of [first, end) is not a network: no bits, or more than
// the family bit and the family's (bits - 1 wraps for none). A pass of
// compares and nothing else.
bool anyNotANetwork(const FrozenQuorvel& frozen, std::size_t ipv6From, std::size_t first, std::size_t end) {
    bool wrong = false;
    for (std::size_t i = first; i < end; ++i) wrong |= frozen.bitCount(i) - 1 >= (i < ipv6From ? 33u : 129u);
    // A saved line is printed by -o and -p as a list's is: one line.
    for (std::size_t i = first; i < end && !wrong; ++i) {
        const std::string_view line = frozen.value(i);
        wrong = !line.empty() && (line.size() > kLongestListLine || holdsControlCharacter(line));
    }
    return wrong;
}

// The pass on `threads` threads for a large list: after a view checked on
// many threads, its keys lie in the caches of many cores, and one thread
// reading them all took 2 ms of a million networks' start.
bool anyNotANetwork(const FrozenQuorvel& frozen, std::size_t ipv6From, unsigned threads) {
    constexpr std::size_t kKeysForThreads = std::size_t{1} << 17;
    const std::size_t keys = frozen.size();
    const std::size_t parts = keys < kKeysForThreads ? 1 : std::max(threads, 1u);
    std::vector<char> wrong(parts, 0);
    quorvel::onThreads(parts, threads, [&](std::size_t part) {
        wrong[part] = anyNotANetwork(frozen, ipv6From, keys * part / parts, keys * (part + 1) / parts);
    });
    return std::find(wrong.begin(), wrong.end(), 1) != wrong.end();
}

}  // namespace

// A frozen set is a list of networks when every key is the family bit and at
// most the family's bits: a set saved from other keys is refused, naming the
// first key found wrong.
NetworkSet NetworkSet::view(std::string_view bytes, std::shared_ptr<const void> keepAlive, unsigned threads) {
    FrozenQuorvel frozen = FrozenQuorvel::view(bytes.data(), bytes.size(), threads);
    // The IPv6 keys, whose family bit is 1, come after the IPv4 ones.
    const unsigned char one = 0x80;
    const std::size_t ipv6From = frozen.lowerBound(&one, 1);
    if (anyNotANetwork(frozen, ipv6From, threads)) {
        for (std::size_t i = 0; i < frozen.size(); ++i) {
            if (!anyNotANetwork(frozen, ipv6From, i, i + 1)) continue;
            const bool network = frozen.bitCount(i) - 1 < (i < ipv6From ? 33u : 129u);
            throw std::invalid_argument("key " + std::to_string(i) +
                                        (network ? "'s line would print as more than one line" : " is not a network"));
        }
    }
    return NetworkSet(std::move(frozen), std::move(keepAlive));
}

namespace {

// The network of a match: every stored key holds the family bit, so a
// match of no bits is none.
std::optional<NetworkSet::Found> foundOf(const std::optional<FrozenQuorvel::Match>& match) {
    if (!match || match->bits == 0) return std::nullopt;
    return NetworkSet::Found{match->ordinal, match->bits - 1, false};
}

// The key of what is asked: the whole address, or the line's network.
TrieKey askedKey(const Network& asked, Cover cover) {
    const std::size_t bits = cover == Cover::kAddress ? asked.address.bitCount() : asked.length;
    return keyOf(cleared(asked.address, bits), bits);
}

}  // namespace

// The IPv4 addresses of a batch, most of a log's, are looked up as numbers;
// the rest, and networks, by their keys' bytes.
void NetworkSet::find(const Network* asked, std::size_t count, Cover cover, std::optional<Found>* out) const {
    constexpr std::size_t kBatch = 64;
    TrieKey keys[kBatch];
    const unsigned char* bytes[kBatch];
    std::size_t bits[kBatch];
    std::size_t keyOf[kBatch];  // where in the batch each key's network is
    std::uint32_t quads[kBatch] = {};
    std::size_t quadOf[kBatch];
    std::optional<FrozenQuorvel::Match> matches[kBatch];
    std::optional<Found> quadsFound[kBatch];
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        std::size_t keyCount = 0;
        std::size_t quadCount = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Network& network = asked[first + i];
            if (cover == Cover::kAddress && network.address.family == 4) {
                quads[quadCount] = numberOf(network.address);
                quadOf[quadCount++] = first + i;
                continue;
            }
            keys[keyCount] = askedKey(network, cover);
            bytes[keyCount] = keys[keyCount].bytes;
            bits[keyCount] = keys[keyCount].bits;
            keyOf[keyCount++] = first + i;
        }
        findIPv4(quads, quadCount, quadsFound);
        for (std::size_t k = 0; k < quadCount; ++k) out[quadOf[k]] = quadsFound[k];
        frozen.longestMatches(bytes, bits, keyCount, matches);
        for (std::size_t k = 0; k < keyCount; ++k) {
            std::optional<Found>& found = out[keyOf[k]];
            found = foundOf(matches[k]);
            if (!found && cover == Cover::kPart) {
                const FrozenQuorvel::KeyRange inside = frozen.withPrefix(keys[k].bytes, keys[k].bits);
                if (!inside.empty()) {
                    const std::size_t ordinal = inside.begin().ordinal();
                    found = Found{ordinal, frozen.bitCount(ordinal) - 1, true};
                }
            }
        }
    }
}

void NetworkSet::findIPv4(const std::uint32_t* addresses, std::size_t count, std::optional<Found>* out) const {
    constexpr std::size_t kBatch = 64;
    std::uint64_t keys[kBatch];
    std::optional<FrozenQuorvel::Match> matches[kBatch];
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        // The family bit 0, then the address's 32 bits: a 33-bit key.
        for (std::size_t i = 0; i < n; ++i) keys[i] = ipv4KeyWord(addresses[first + i]);
        frozen.longestMatches(keys, 33, n, matches);
        for (std::size_t i = 0; i < n; ++i) out[first + i] = foundOf(matches[i]);
    }
}

NetworkSet::Match NetworkSet::describe(const Network& asked, const Found& found) const {
    const std::string_view line = frozen.value(found.ordinal);
    const Network network =
        found.inside ? networkOfKey(frozen.keyAt(found.ordinal)) : Network{asked.address, found.length};
    return Match{network, labelIn(line), line};
}

std::optional<NetworkSet::Match> NetworkSet::longestMatch(const Address& address) const {
    const Network asked{address, address.bitCount()};
    std::optional<Found> found;
    find(&asked, 1, Cover::kAddress, &found);
    if (!found) return std::nullopt;
    return describe(asked, *found);
}

namespace {

// How many addresses a pattern holds, up to 2^128 - 1 for a whole family.
__extension__ typedef unsigned __int128 Count;

Count networkSize(const Address& address, std::size_t length) {
    const std::size_t hostBits = address.bitCount() - length;
    return hostBits >= 128 ? ~Count{0} : Count{1} << hostBits;
}

Count numberIn(const Address& address) {
    Count value = 0;
    for (std::size_t i = 0; i < address.bitCount() / 8; ++i) value = value << 8 | address.bytes[i];
    return value;
}

// The addresses of the pattern of a match as its list line wrote it: a
// range's own size, not that of the network it was cut into.
Count sizeAsWritten(const NetworkSet::Match& match) {
    const std::size_t start = match.line.find_first_not_of(" \t");
    const std::string_view entry = start == std::string_view::npos
                                       ? std::string_view()
                                       : match.line.substr(start, match.line.find_first_of(" \t#\r", start) - start);
    const std::size_t dash = entry.find('-');
    if (dash != std::string_view::npos && entry.find('/') == std::string_view::npos) {
        const std::optional<Address> first = parseAddress(entry.substr(0, dash));
        const std::optional<Address> last = parseAddress(entry.substr(dash + 1));
        if (first && last) {
            const Count span = numberIn(*last) - numberIn(*first);
            return span == ~Count{0} ? span : span + 1;
        }
    }
    return networkSize(match.network.address, match.network.length);
}

}  // namespace

std::string_view firstField(std::string_view line) {
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    return line.substr(0, end);
}

std::string_view nthField(std::string_view line, int n) {
    std::size_t at = 0;
    for (int field = 1;; ++field) {
        while (at < line.size() && isBlank(line[at])) ++at;
        std::size_t end = at;
        while (end < line.size() && !isBlank(line[end])) ++end;
        if (at == end) return {};
        if (field == n) return line.substr(at, end - at);
        at = end;
    }
}

// The part of a line where the options look for addresses.
std::string_view LineFilter::lookedAt(std::string_view line) const {
    if (options.where == Where::kField) return nthField(line, options.field);
    if (options.where == Where::kStart) {
        std::size_t at = 0;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        return line.substr(at);
    }
    return line;
}

// Asks for the addresses of text from `from` on; returns where the rest of
// the search would go on. The anchored modes look at the start alone.
std::size_t LineFilter::collect(std::string_view text, std::size_t from, bool stopAfterFirst) {
    const FinderOptions finder{options.quick, options.cover != Cover::kAddress};
    const auto ask = [this](const Network& network, bool sameAddress) {
        asked.push_back(network);
        sameAsBefore.push_back(sameAddress);
    };
    if (options.where == Where::kAnywhere || options.where == Where::kField)
        return addressesFrom(text, from, stopAfterFirst, finder, ask);
    if (from == 0) addressAt(text, 0, finder, ask);
    return text.size();
}

// The rest of a line is searched when what was found does not decide it:
// -o and -v need every address, a plain match only one that matches.
bool LineFilter::needsTheRest(const Span& span, std::size_t textSize) const {
    if (span.resume >= textSize) return false;
    if (options.onlyPatterns || options.invert) return true;
    for (std::size_t i = span.first; i < span.end; ++i) {
        if (found[i]) return false;
    }
    return true;
}

void LineFilter::lookUp(std::size_t from) {
    found.resize(asked.size());
    networks.find(asked.data() + from, asked.size() - from, options.cover, found.data() + from);
}

void LineFilter::startLine(std::string& out) const {
    // Most runs print neither: a call to append nothing costs a fifth of a
    // printed line.
    if (!inputPrefix.empty()) out += inputPrefix;
    if (options.lineNumbers) out += std::to_string(lineNumber) + ":";
}

bool LineFilter::filter(std::string_view line, std::string& out) {
    const std::size_t before = count;
    filter(&line, 1, out);
    return count > before;
}

// A line looked at from its start, for one address there, most often a
// dotted quad: such a line needs nothing but the quad's number and
// one answer, and takes a path of its own (a log with an address at the
// start of each line: a third of the instructions a line). -o, which prints
// from every address, takes the general one.
bool LineFilter::anchoredQuads() const {
    return (options.where == Where::kStart || options.where == Where::kStrictStart) && !options.onlyPatterns;
}

// True when `text` starts with a dotted quad that no "/len" continues when
// networks are looked for. What else follows it changes nothing: an IPv6
// address never starts with a quad, so the quad is the start's one address.
bool LineFilter::quadAtStart(std::string_view text, std::uint32_t& address) const {
    Address quad;
    const FinderOptions finder{options.quick, false};
    const std::size_t length = quadAt(text, 0, finder, quad);
    if (length == 0) return false;
    if (options.cover != Cover::kAddress && length < text.size() && text[length] == '/') return false;
    address = numberOf(quad);
    return true;
}

// Lines that start with a quad are looked up as numbers, the others as networks;
// all are decided in order. An anchored line has at most the addresses at
// its start, so nothing is left for a second round.
void LineFilter::filterAnchored(const std::string_view* lines, std::size_t lineCount, std::string& out) {
    asked.clear();
    sameAsBefore.clear();
    quads.clear();
    spans.resize(lineCount);
    for (std::size_t i = 0; i < lineCount; ++i) {
        Span& span = spans[i];
        std::uint32_t address;
        const std::string_view text = lookedAt(lines[i]);
        // A span of the quads, not of `asked`, marked by `resume`.
        if (quadAtStart(text, address)) {
            span = Span{quads.size(), 0, 0, 0, SIZE_MAX};
            quads.push_back(address);
            continue;
        }
        span.first = asked.size();
        collect(text, 0, true);
        span.end = span.moreFirst = span.moreEnd = asked.size();
        span.resume = text.size();
    }
    lookUp(0);
    quadsFound.resize(quads.size());
    networks.findIPv4(quads.data(), quads.size(), quadsFound.data());
    for (std::size_t i = 0; i < lineCount; ++i) {
        const Span& span = spans[i];
        if (span.resume == SIZE_MAX) {
            decideQuad(lines[i], quads[span.first], quadsFound[span.first], out);
        } else {
            decide(lines[i], span, out);
        }
    }
}

void LineFilter::decideQuad(std::string_view line, std::uint32_t address, const std::optional<NetworkSet::Found>& match,
                            std::string& out) {
    ++lineNumber;
    if (match.has_value() == options.invert) return;
    if (!match || !options.showNetwork) {
        emit(line, nullptr, nullptr, out);
        return;
    }
    const Network asked{ipv4Of(address), 32};
    emit(line, &asked, &*match, out);
}

// The addresses of all the lines are looked up together, their loads in
// flight at once: first those of the first part of each line that holds
// any, then the rest of the lines that those do not decide. Then each line
// is decided from its own, in order.
void LineFilter::filter(const std::string_view* lines, std::size_t lineCount, std::string& out) {
    if (anchoredQuads()) {
        filterAnchored(lines, lineCount, out);
        return;
    }
    asked.clear();
    sameAsBefore.clear();
    spans.resize(lineCount);
    for (std::size_t i = 0; i < lineCount; ++i) {
        Span& span = spans[i];
        span.first = asked.size();
        span.resume = collect(lookedAt(lines[i]), 0, true);
        span.end = asked.size();
    }
    lookUp(0);
    const std::size_t more = asked.size();
    for (std::size_t i = 0; i < lineCount; ++i) {
        Span& span = spans[i];
        span.moreFirst = asked.size();
        const std::string_view text = lookedAt(lines[i]);
        if (needsTheRest(span, text.size())) collect(text, span.resume, false);
        span.moreEnd = asked.size();
    }
    lookUp(more);
    for (std::size_t i = 0; i < lineCount; ++i) decide(lines[i], spans[i], out);
}

// Calls f(i) for a line's addresses in order, until it returns true.
template <class F>
bool forEachAsked(std::size_t first, std::size_t end, std::size_t moreFirst, std::size_t moreEnd, F f) {
    for (std::size_t i = first; i < end; ++i) {
        if (f(i)) return true;
    }
    for (std::size_t i = moreFirst; i < moreEnd; ++i) {
        if (f(i)) return true;
    }
    return false;
}

void LineFilter::decide(std::string_view line, const Span& span, std::string& out) {
    ++lineNumber;
    const auto each = [&span](auto f) { return forEachAsked(span.first, span.end, span.moreFirst, span.moreEnd, f); };
    if (options.onlyPatterns && !options.invert) {
        count += printPatterns(span, out);
        return;
    }
    const bool anyAddress = span.first != span.end || span.moreFirst != span.moreEnd;
    std::size_t match = 0;
    const bool matched = each([&](std::size_t i) { return found[(match = i)].has_value(); });
    if (!anyAddress || matched == options.invert) return;
    if (!matched) {
        emit(line, nullptr, nullptr, out);
        return;
    }
    emit(line, &asked[match], &*found[match], out);
}

// -o: each matching address gives the list line of the narrowest pattern
// that holds it, as written; an address in two forms ("::ffff:1.2.3.4") is
// one address. How many were printed: what -c counts with -o.
std::size_t LineFilter::printPatterns(const Span& span, std::string& out) {
    std::size_t printed = 0;
    const auto each = [&span](auto f) { return forEachAsked(span.first, span.end, span.moreFirst, span.moreEnd, f); };
    each([&](std::size_t i) {
        if (sameAsBefore[i]) return false;  // taken with the form before it
        std::optional<NetworkSet::Match> match = narrowestPattern(i);
        if (i + 1 < asked.size() && sameAsBefore[i + 1]) {
            std::optional<NetworkSet::Match> other = narrowestPattern(i + 1);
            if (other && (!match || sizeAsWritten(*other) < sizeAsWritten(*match))) match = other;
        }
        if (!match) return false;
        ++printed;
        if (options.countOnly) return false;
        startLine(out);
        if (match->line.empty()) {
            char text[kAddressTextMax + 4];
            out.append(text, patternTextInto(match->network, text));
        } else {
            out.append(match->line.data(), match->line.size());
        }
        out += '\n';
        return false;
    });
    return printed;
}

// Of the networks that hold asked[i], the one whose pattern as written is
// the smallest: the longest network, unless a range was cut into it, whose
// pattern is the whole range. A network's pattern is never smaller than the
// network, so the networks shorter than the best so far need no look.
std::optional<NetworkSet::Match> LineFilter::narrowestPattern(std::size_t i) const {
    if (!found[i]) return std::nullopt;
    NetworkSet::Match best = networks.describe(asked[i], *found[i]);
    Count bestSize = sizeAsWritten(best);
    for (std::size_t length = found[i]->length;
         length > 0 && bestSize > networkSize(best.network.address, length - 1);) {
        Network shorter{asked[i].address, length - 1};
        std::optional<NetworkSet::Found> wider;
        networks.find(&shorter, 1, Cover::kWhole, &wider);
        if (!wider) break;
        const NetworkSet::Match candidate = networks.describe(shorter, *wider);
        if (sizeAsWritten(candidate) < bestSize) {
            best = candidate;
            bestSize = sizeAsWritten(candidate);
        }
        length = wider->length;
    }
    return best;
}

// Prints a selected line; `asked` and `match`, its address and what was
// found for it, for a line that matched.
void LineFilter::emit(std::string_view line, const Network* asked, const NetworkSet::Found* match, std::string& out) {
    ++count;
    if (options.countOnly) return;
    startLine(out);
    if (!match || !options.showNetwork) {
        out.append(line.data(), line.size());
        out += '\n';
        return;
    }
    const NetworkSet::Match shown = networks.describe(*asked, *match);
    const bool endsInCr = !line.empty() && line.back() == '\r';
    out.append(line.data(), line.size() - (endsInCr ? 1 : 0));
    out += '\t';
    out += formatNetwork(shown.network);
    if (!shown.label.empty()) {
        out += '\t';
        out.append(shown.label.data(), shown.label.size());
    }
    if (endsInCr) out += '\r';
    out += '\n';
}

}  // namespace netfilter
