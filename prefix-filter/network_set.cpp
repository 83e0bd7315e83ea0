#include "network_set.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <quorvel/frozen.h>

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

// The key of an IPv4 address in a word, from its top: the family bit 0,
// then the address's 32 bits.
std::uint64_t ipv4KeyWord(std::uint32_t number) { return std::uint64_t{number} << 31; }

TrieKey keyOfIPv4(const Address& address, std::size_t bits) {
    TrieKey key;
    key.bits = static_cast<std::uint8_t>(1 + bits);
    const std::uint64_t word = ipv4KeyWord(ipv4Number(address));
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

namespace {

quorvel::IpAddress ipAddressOf(const Address& address) {
    return address.family == 4 ? quorvel::IpAddress::v4(address.bytes) : quorvel::IpAddress::v6(address.bytes);
}

quorvel::IpNetwork ipNetworkOf(const Network& network) {
    return quorvel::IpNetwork(ipAddressOf(network.address), static_cast<unsigned>(network.length));
}

Network networkOf(const quorvel::IpNetwork& network) {
    Network out;
    out.address.family = network.address().isV4() ? 4 : 6;
    const std::array<unsigned char, 16> bytes = network.address().bytes();
    std::memcpy(out.address.bytes, bytes.data(), bytes.size());
    out.length = network.length();
    return out;
}

// The network of a list entry's key: the family bit, then the network's bits.
quorvel::IpNetwork ipNetworkOfKey(const TrieKey& key) {
    const bool ipv6 = (key.bytes[0] & 0x80) != 0;
    unsigned char bytes[16] = {};
    for (std::size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(key.bytes[i] << 1 | key.bytes[i + 1] >> 7);
    const quorvel::IpAddress address = ipv6 ? quorvel::IpAddress::v6(bytes) : quorvel::IpAddress::v4(bytes);
    return quorvel::IpNetwork(address, key.bits - 1u);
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
    // One that goes on after it with a blank keeps what follows, which the
    // lines of one label share.
    char text[kAddressTextMax + 4];
    bool afterNetworkText = false;
    if (count == 1 && !line.empty() && line.front() != NetworkSet::kAfterNetworkText) {
        const std::string_view own(text, patternTextInto(networks[0], text));
        if (line == own && isHexDigit(line.back())) {
            line = {};
        } else if (line.size() > own.size() && isBlank(line[own.size()]) && line.substr(0, own.size()) == own) {
            line.remove_prefix(own.size());
            afterNetworkText = true;
        }
    }
    const std::size_t lineAt = lineText.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Network& network = networks[i];
        entries.push_back(Entry{keyOf(cleared(network.address, network.length), network.length),
                                static_cast<std::uint32_t>(entries.size()), count > 1 ? 1u : 0u, lineAt,
                                line.size() + (afterNetworkText ? 1 : 0)});
    }
    if (afterNetworkText) lineText += NetworkSet::kAfterNetworkText;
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
    for (const auto& [network, line] : set.networks) add(networkOf(network), line);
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
// "192.0.2.0/24" keeps its line beside a range that covers it. The lines of
// a range's networks are one value of the table, kept once.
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
    quorvel::IpMap::Builder builder(quorvel::IpMap::Options{false, true});
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) distinct += last(i) ? 1 : 0;
    builder.reserve(distinct);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (last(i)) builder.add(ipNetworkOfKey(entries[i].key), lineOf(entries[i]));
    }
    std::vector<Entry>().swap(entries);  // freed before the set is laid out
    std::string().swap(lineText);
    return NetworkSet(builder.finish(), nullptr);
}

NetworkSet::NetworkSet(quorvel::IpMap networks, std::shared_ptr<const void> keepAlive)
    : networks(std::move(networks)), storage(std::move(keepAlive)) {}

bool NetworkSet::looksSaved(std::string_view firstBytes) {
    return quorvel::IpMap::looksLikeIpMap(firstBytes.data(), firstBytes.size()) ||
           FrozenQuorvel::looksFrozen(firstBytes.data(), firstBytes.size());
}

// Any IP table is a list of networks; its values are list lines, printed by
// -o and -p as a text list's are, so one that would print as more than one
// line, or move the terminal, is refused whoever wrote the bytes. The values
// are kept once each: a million networks' check reads a few.
NetworkSet NetworkSet::view(std::string_view bytes, std::shared_ptr<const void> keepAlive) {
    const std::optional<std::uint32_t> version = quorvel::IpMap::formatVersionOf(bytes.data(), bytes.size());
    if ((version && *version != quorvel::IpMap::kFormatVersion) ||
        (!version && FrozenQuorvel::looksFrozen(bytes.data(), bytes.size())))
        throw std::invalid_argument("a list saved by another build of the program: save the list again");
    quorvel::IpMap networks = quorvel::IpMap::view(bytes.data(), bytes.size());
    for (std::size_t i = 0; i < networks.valueCount(); ++i) {
        std::string_view line = networks.value(i);
        if (!line.empty() && line.front() == kAfterNetworkText) line.remove_prefix(1);
        if (line.size() > kLongestListLine) throw std::invalid_argument("a line longer than 16 MiB");
        if (holdsControlCharacter(line))
            throw std::invalid_argument("a control character in " + quoted(line) + ", which -o and -p would print");
    }
    return NetworkSet(std::move(networks), std::move(keepAlive));
}

namespace {

NetworkSet::Found foundOf(const quorvel::IpMap::Hit& hit, bool inside) {
    return NetworkSet::Found{hit.value, hit.network, inside};
}

}  // namespace

template <class Address>
void NetworkSet::findAddresses(const Address* addresses, std::size_t count, std::optional<Found>* out) const {
    constexpr std::size_t kBatch = 64;
    bool held[kBatch];
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        networks.containsMany(addresses + first, n, held);
        for (std::size_t i = 0; i < n; ++i) {
            if (held[i]) {
                out[first + i] = Found{};
            } else {
                out[first + i] = std::nullopt;
            }
        }
    }
}

// Addresses, most of a log's asks, are looked up in batches; a line's
// networks (-C, -D) one at a time.
void NetworkSet::find(const Network* asked, std::size_t count, Cover cover, std::optional<Found>* out) const {
    if (cover == Cover::kAddress) {
        constexpr std::size_t kBatch = 64;
        quorvel::IpAddress addresses[kBatch];
        for (std::size_t first = 0; first < count; first += kBatch) {
            const std::size_t n = std::min(kBatch, count - first);
            for (std::size_t i = 0; i < n; ++i) addresses[i] = ipAddressOf(asked[first + i].address);
            findAddresses(addresses, n, out + first);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const quorvel::IpNetwork network = ipNetworkOf(asked[i]);
        out[i] = std::nullopt;
        if (const std::optional<quorvel::IpMap::Hit> hit = networks.covering(network)) {
            out[i] = foundOf(*hit, false);
        } else if (cover == Cover::kPart) {
            if (const std::optional<quorvel::IpMap::Hit> inside = networks.firstInside(network))
                out[i] = foundOf(*inside, true);
        }
    }
}

void NetworkSet::findIPv4(const std::uint32_t* addresses, std::size_t count, std::optional<Found>* out) const {
    findAddresses(addresses, count, out);
}

NetworkSet::Match NetworkSet::describe(const Network& asked, const Found& found) const {
    // An address's batch says only that a network holds it: looked up
    // again, as only a printed match needs the network and its line.
    const std::optional<quorvel::IpMap::Hit> hit =
        found.network ? std::nullopt : networks.lookup(ipAddressOf(asked.address));
    const quorvel::IpNetwork held = found.network ? *found.network : hit ? hit->network : ipNetworkOf(asked);
    const std::string_view line = found.network ? found.line : hit ? hit->value : std::string_view();
    const Network network = found.inside ? networkOf(held) : Network{asked.address, held.length()};
    if (line.empty() || line.front() != kAfterNetworkText) return Match{network, labelIn(line), line, {}};
    const std::string_view rest = line.substr(1);
    return Match{network, labelAfterNetwork(rest), {}, rest};
}

std::optional<NetworkSet::Match> NetworkSet::longestMatch(const Address& address) const {
    const Network asked{address, address.bitCount()};
    std::optional<Found> found;
    find(&asked, 1, Cover::kAddress, &found);
    if (!found) return std::nullopt;
    return describe(asked, *found);
}

}  // namespace netfilter
