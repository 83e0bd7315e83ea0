#include "network_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <variant>

namespace netfilter {

// The trie's key of the first `bits` bits of an address: the family bit,
// then those bits, the rest zero. Up to 1 + 128 bits. Keys compare as the
// trie orders them.
struct TrieKey {
    unsigned char bytes[17] = {};
    std::uint8_t bits = 0;  // at most 1 + 128

    bool operator<(const TrieKey& other) const {
        const int order = std::memcmp(bytes, other.bytes, sizeof bytes);
        return order != 0 ? order < 0 : bits < other.bits;
    }
};

namespace {

// The longest address text, with room for inet_pton's terminating zero.
constexpr std::size_t kAddressTextMax = INET6_ADDRSTRLEN;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A port: decimal digits for 0 to 65535.
bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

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
    for (std::size_t i = bits; i < address.bitCount(); ++i) {
        address.bytes[i / 8] = static_cast<unsigned char>(address.bytes[i / 8] & ~(0x80u >> (i % 8)));
    }
    return address;
}

TrieKey keyOf(const Address& address, std::size_t bits) {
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

namespace {

// How many characters at the start of `text` make a dotted quad as
// inet_pton reads one: four decimal numbers of 0 to 255 without leading
// zeros, with dots between; 0 when they do not. What follows is not looked at.
std::size_t dottedQuadAt(std::string_view text, Address& address) {
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return 0;
            ++at;
        }
        const std::size_t first = at;
        unsigned value = 0;
        while (at < text.size() && at - first < 4 && static_cast<unsigned char>(text[at] - '0') < 10)
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        const std::size_t digits = at - first;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[first] == '0')) return 0;
        address.bytes[part] = static_cast<unsigned char>(value);
    }
    return at;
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

std::optional<Address> parseAddress(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return parseDottedQuad(text);
    // inet_pton reads up to a terminating zero, so a zero inside the text
    // would end it early: such text is no address.
    if (text.size() >= kAddressTextMax || text.find('\0') != std::string_view::npos) return {};
    char terminated[kAddressTextMax];
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    Address address;
    address.family = 6;
    if (inet_pton(AF_INET6, terminated, address.bytes) != 1) return {};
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
        return rangeLine(entry, dash, line);
    const std::size_t slash = entry.find('/');
    const std::optional<Address> address = entryAddress(entry.substr(0, slash), line);
    if (!address) return line;
    Network network{*address, address->bitCount()};
    if (slash != std::string_view::npos) {
        line = lengthOf(entry.substr(slash + 1), address->bitCount(), std::move(line), network);
        if (!line.error.empty()) return line;
    }
    line.networks.push_back(network);
    return line;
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

std::string formatNetwork(const Network& network) {
    const Address address = cleared(network.address, network.length);
    char text[kAddressTextMax];
    inet_ntop(address.family == 6 ? AF_INET6 : AF_INET, address.bytes, text, sizeof text);
    return std::string(text) + "/" + std::to_string(network.length);
}

bool networkHolds(const Network& network, const Address& address) {
    if (network.address.family != address.family) return false;
    for (std::size_t i = 0; i < network.length; ++i) {
        if (bitOf(network.address, i) != bitOf(address, i)) return false;
    }
    return true;
}

Network NetworkList::networkOf(const TrieKey& key) {
    Network network;
    network.address.family = key.bytes[0] & 0x80 ? 6 : 4;
    network.length = key.bits - 1u;
    for (std::size_t i = 0; i < network.length; ++i) {
        if (key.bytes[(i + 1) / 8] & (0x80u >> ((i + 1) % 8)))
            network.address.bytes[i / 8] = static_cast<unsigned char>(network.address.bytes[i / 8] | 0x80u >> (i % 8));
    }
    return network;
}

NetworkSet::NetworkSet() = default;

NetworkSet::NetworkSet(const std::vector<Network>& networks) {
    NetworkList list;
    for (const Network& network : networks) list.add(network, {}, 0);
    *this = list.finishKeepingFirstLabels();
}

NetworkSet::NetworkSet(const std::vector<LabelledNetwork>& networks) {
    NetworkList list;
    for (const LabelledNetwork& network : networks) list.add(network.network, network.label, 0);
    *this = list.finishKeepingFirstLabels();
}

// An entry as the list holds it: 32 bytes, the label in the list's text.
// Line numbers past 2^32 - 1 stay at that: a list of 40 GB or more.
struct NetworkList::Entry {
    TrieKey key;
    std::uint32_t labelAt;
    std::uint32_t labelSize;
    std::uint32_t line;
};

NetworkList::NetworkList() = default;
NetworkList::~NetworkList() = default;

std::size_t NetworkList::size() const {
    static_assert(sizeof(Entry) <= 32, "a list entry stays small");
    return entries.size();
}

void NetworkList::add(const Network& network, std::string_view label, std::size_t line) {
    if (labelText.size() + label.size() > 0xFFFFFFFFu)
        throw std::length_error("prefix-filter: the labels exceed 4 GiB");
    entries.push_back(Entry{keyOf(cleared(network.address, network.length), network.length),
                            static_cast<std::uint32_t>(labelText.size()), static_cast<std::uint32_t>(label.size()),
                            static_cast<std::uint32_t>(std::min<std::size_t>(line, 0xFFFFFFFFu))});
    labelText += label;
}

std::optional<NetworkList::Conflict> NetworkList::sortAndFindConflict() {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.key < b.key || b.key < a.key) return a.key < b.key;
        return a.line < b.line;
    });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const Entry& a = entries[i - 1];
        const Entry& b = entries[i];
        if (a.key < b.key || labelOf(a) == labelOf(b)) continue;
        return Conflict{networkOf(b.key), a.line, b.line};
    }
    return std::nullopt;
}

std::string_view NetworkList::labelOf(const Entry& entry) const {
    return std::string_view(labelText).substr(entry.labelAt, entry.labelSize);
}

// The entries are sorted: the first of each network is built, with its label
// as its value. Everything is sized beforehand, so that loading a large list
// holds the entries and the set being built and nothing more.
NetworkSet NetworkList::build() {
    const auto first = [this](std::size_t i) { return i == 0 || entries[i - 1].key < entries[i].key; };
    std::size_t distinct = 0;
    std::size_t keyBytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!first(i)) continue;
        ++distinct;
        keyBytes += (entries[i].key.bits + 7u) / 8u;
    }
    FrozenQuorvel::Builder builder;
    builder.reserve(distinct, keyBytes);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (first(i)) builder.add(entries[i].key.bytes, entries[i].key.bits, labelOf(entries[i]));
    }
    std::vector<Entry>().swap(entries);  // freed before the set is laid out
    std::string().swap(labelText);
    return NetworkSet(builder.finish(), nullptr);
}

NetworkSet NetworkList::finishKeepingFirstLabels() {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return build();
}

std::variant<NetworkSet, NetworkList::Conflict> NetworkList::finish() {
    if (std::optional<Conflict> conflict = sortAndFindConflict()) return *conflict;
    return build();
}

NetworkSet::NetworkSet(FrozenQuorvel frozen, std::shared_ptr<const void> keepAlive)
    : frozen(std::move(frozen)), storage(std::move(keepAlive)) {}

std::string NetworkSet::saved() const { return std::string(frozen.bytes()); }

bool NetworkSet::looksSaved(std::string_view firstBytes) {
    return firstBytes.size() >= 8 && firstBytes.compare(0, 8, std::string_view("QUORVELF", 8)) == 0;
}

// A frozen set is a list of networks when every key is the family bit and at
// most the family's bits: a set saved from other keys is refused.
NetworkSet NetworkSet::view(std::string_view bytes, std::shared_ptr<const void> keepAlive) {
    FrozenQuorvel frozen = FrozenQuorvel::view(bytes.data(), bytes.size());
    for (const FrozenQuorvel::Key& key : frozen) {
        if (key.size() == 0 || key.size() > (key.tree() == 0 ? 33u : 129u))
            throw std::invalid_argument("a key that is not a network");
    }
    return NetworkSet(std::move(frozen), std::move(keepAlive));
}

std::string_view NetworkSet::labelOf(std::size_t ordinal) const { return frozen.value(ordinal); }

std::optional<NetworkSet::Match> NetworkSet::longestMatch(const Address& address) const {
    const TrieKey key = keyOf(address, address.bitCount());
    return matchOf(address, frozen.longestMatch(key.bytes, key.bits));
}

std::optional<NetworkSet::Match> NetworkSet::matchOf(const Address& address,
                                                     const std::optional<FrozenQuorvel::Match>& match) const {
    // Every stored key holds the family bit, so a match has at least 1 bit.
    if (!match || match->bits == 0) return std::nullopt;
    return Match{Network{address, match->bits - 1}, labelOf(match->ordinal)};
}

void NetworkSet::longestMatches(const Address* addresses, std::size_t count, std::optional<Match>* out) const {
    constexpr std::size_t kBatch = 64;
    TrieKey keys[kBatch];
    const unsigned char* bytes[kBatch];
    std::size_t bits[kBatch];
    std::optional<FrozenQuorvel::Match> matches[kBatch];
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        for (std::size_t i = 0; i < n; ++i) {
            keys[i] = keyOf(addresses[first + i], addresses[first + i].bitCount());
            bytes[i] = keys[i].bytes;
            bits[i] = keys[i].bits;
        }
        frozen.longestMatches(bytes, bits, n, matches);
        for (std::size_t i = 0; i < n; ++i) out[first + i] = matchOf(addresses[first + i], matches[i]);
    }
}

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

std::optional<Address> parseAddressInField(std::string_view field) {
    if (std::optional<Address> address = parseAddress(field)) return address;
    // [2001:db8::1]:443 and [2001:db8::1]
    if (!field.empty() && field.front() == '[') {
        const std::size_t close = field.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = field.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || !isPort(after.substr(1)))) return std::nullopt;
        field = field.substr(1, close - 1);
        const std::optional<Address> address = parseAddressInField(field);
        return address && address->family == 6 ? address : std::nullopt;
    }
    // fe80::1%eth0
    if (const std::size_t zone = field.find('%'); zone != std::string_view::npos && zone > 0) {
        const std::optional<Address> address = parseAddress(field.substr(0, zone));
        return address && address->family == 6 ? address : std::nullopt;
    }
    // 1.2.3.4:8080
    if (const std::size_t colon = field.find(':'); colon != std::string_view::npos && isPort(field.substr(colon + 1))) {
        const std::string_view host = field.substr(0, colon);
        if (host.find(':') == std::string_view::npos) return parseAddress(host);
    }
    return std::nullopt;
}

std::optional<NetworkSet::Match> LineFilter::matchOf(std::string_view line) const {
    if (options.anywhere) {
        std::optional<NetworkSet::Match> match;
        forEachAddress(line, [&](const Address& address) {
            match = networks.longestMatch(address);
            return match.has_value();
        });
        return match;
    }
    if (const std::optional<Address> address = addressOf(line)) return networks.longestMatch(*address);
    return std::nullopt;
}

// The address of a line's field: a dotted quad at the start of a line that
// the first field is read straight, the rest as the field says.
std::optional<Address> LineFilter::addressOf(std::string_view line) const {
    if (options.field == 0) {
        Address address;
        const std::size_t length = dottedQuadAt(line, address);
        if (length != 0 && (length == line.size() || isBlank(line[length]))) return address;
    }
    return parseAddressInField(fieldOf(line));
}

std::string_view LineFilter::fieldOf(std::string_view line) const {
    return options.field > 0 ? nthField(line, options.field) : firstField(line);
}

void LineFilter::filter(std::string_view line, std::string& out) { emit(line, matchOf(line), out); }

void LineFilter::filter(const std::string_view* lines, std::size_t count, std::string& out) {
    if (options.anywhere) {
        for (std::size_t i = 0; i < count; ++i) filter(lines[i], out);
        return;
    }
    constexpr std::size_t kBatch = 64;
    Address addresses[kBatch];
    std::size_t lineOf[kBatch];
    std::optional<NetworkSet::Match> matches[kBatch];
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        std::size_t found = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (const std::optional<Address> address = addressOf(lines[first + i])) {
                addresses[found] = *address;
                lineOf[found++] = i;
            }
        }
        networks.longestMatches(addresses, found, matches);
        for (std::size_t i = 0, next = 0; i < n; ++i) {
            const bool hasAddress = next < found && lineOf[next] == i;
            emit(lines[first + i], hasAddress ? matches[next] : std::nullopt, out);
            next += hasAddress ? 1 : 0;
        }
    }
}

void LineFilter::emit(std::string_view line, const std::optional<NetworkSet::Match>& match, std::string& out) {
    if (match.has_value() == options.invert) return;
    ++count;
    if (options.countOnly) return;
    const bool endsInCr = !line.empty() && line.back() == '\r';
    if (!match || !options.showNetwork) {
        out.append(line.data(), line.size());
    } else {
        out.append(line.data(), line.size() - (endsInCr ? 1 : 0));
        out += '\t';
        out += formatNetwork(match->network);
        if (!match->label.empty()) {
            out += '\t';
            out.append(match->label.data(), match->label.size());
        }
        if (endsInCr) out += '\r';
    }
    out += '\n';
}

}  // namespace netfilter
