#include "network_set.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <quorvel/frozen.h>

namespace netfilter {

namespace {

// The bytes as a number, most significant first: a sort of a large list
// compares entries a few million times, a word at a time.
std::uint64_t wordAt(const unsigned char* at) {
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

// A network as the list holds it, in 24 bytes: its address with the bits
// after its length cleared, its length, its family, whether a range was cut
// into it, and its line's number among the lines kept, 0 for none (most
// lines are the network's own text and are not kept).
struct NetworkList::Entry {
    unsigned char bytes[16];
    std::uint8_t length;
    std::uint8_t ipv6 : 1;
    std::uint8_t fromRange : 1;
    std::uint32_t line;

    // The list's order: IPv4 first, then by address, a shorter network
    // first. It is the table's key order.
    int compare(const Entry& other) const {
        if (ipv6 != other.ipv6) return ipv6 < other.ipv6 ? -1 : 1;
        const std::uint64_t a = wordAt(bytes), b = wordAt(other.bytes);
        if (a != b) return a < b ? -1 : 1;
        const std::uint64_t c = wordAt(bytes + 8), d = wordAt(other.bytes + 8);
        if (c != d) return c < d ? -1 : 1;
        return length == other.length ? 0 : length < other.length ? -1 : 1;
    }
    quorvel::IpNetwork network() const {
        const quorvel::IpAddress address = ipv6 ? quorvel::IpAddress::v6(bytes) : quorvel::IpAddress::v4(bytes);
        return quorvel::IpNetwork(address, length);
    }
};

// Where a kept line lies in the list's text.
struct NetworkList::LineRef {
    std::uint64_t at : 40;
    std::uint64_t size : 24;
};

NetworkList::NetworkList() = default;
NetworkList::~NetworkList() = default;

std::size_t NetworkList::size() const {
    static_assert(sizeof(Entry) <= 24, "a list entry stays small");
    return entries.size();
}

// Throws std::length_error unless the list can take that many more
// networks, kept lines and bytes of their text: its numbers' widths.
void NetworkList::checkRoom(std::size_t moreEntries, std::size_t moreLines, std::size_t moreText) const {
    if (entries.size() + moreEntries > 0xFFFFFFFFu) throw std::length_error("more than 2^32 - 1 networks");
    if (lines.size() + moreLines >= 0xFFFFFFFEu) throw std::length_error("more than 2^32 - 2 list lines");
    if (lineText.size() + moreText >= (std::uint64_t{1} << 40)) throw std::length_error("lists past 1 TiB");
}

void NetworkList::add(const Network* networks, std::size_t count, std::string_view line) {
    checkRoom(count, 1, line.size() + 1);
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
    std::uint32_t number = 0;
    if (!line.empty()) {
        lines.push_back(LineRef{lineText.size(), line.size() + (afterNetworkText ? 1u : 0u)});
        number = static_cast<std::uint32_t>(lines.size());
        if (afterNetworkText) lineText += NetworkSet::kAfterNetworkText;
        lineText += line;  // most lines were dropped above: no call
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Network& network = networks[i];
        Entry entry{};
        std::memcpy(entry.bytes, cleared(network.address, network.length).bytes, 16);
        entry.length = static_cast<std::uint8_t>(network.length);
        entry.ipv6 = network.address.family == 6 ? 1 : 0;
        entry.fromRange = count > 1 ? 1 : 0;
        entry.line = number;
        entries.push_back(entry);
    }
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
    checkRoom(other.entries.size(), other.lines.size(), other.lineText.size());
    const auto linesBefore = static_cast<std::uint32_t>(lines.size());
    const std::uint64_t textBefore = lineText.size();
    reserve(other.entries.size());
    for (Entry entry : other.entries) {
        if (entry.line != 0) entry.line += linesBefore;
        entries.push_back(entry);
    }
    for (LineRef line : other.lines) {
        line.at += textBefore;
        lines.push_back(line);
    }
    lineText += other.lineText;
    std::vector<Entry>().swap(other.entries);
    std::vector<LineRef>().swap(other.lines);
    std::string().swap(other.lineText);
}

std::string_view NetworkList::lineOf(const Entry& entry) const {
    if (entry.line == 0) return {};
    const LineRef& line = lines[entry.line - 1];
    return std::string_view(lineText).substr(line.at, line.size);
}

// The entries in key order, equal networks in the order they were added.
// An IPv4 entry, as most of a large list's are, is ordered by one word: its
// address's bits in the top 32, its length under them. A radix sort of the
// word's 40 bits, a few passes over the list, sorts the IPv4 entries, stable
// as it is, at a fraction of a comparison sort's cost (a million networks:
// 1.2G instructions). IPv6 entries take the largest word, so that they
// follow in the order added, and are sorted there by comparisons, stably.
void NetworkList::sortEntries() {
    constexpr unsigned kDigitBits = 10;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    const auto orderWord = [](const Entry& entry) -> std::uint64_t {
        if (entry.ipv6) return ~std::uint64_t{0};
        return (wordAt(entry.bytes) & 0xFFFFFFFF00000000ull) | std::uint64_t{entry.length} << 24;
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
    const auto ipv6 =
        std::partition_point(entries.begin(), entries.end(), [](const Entry& entry) { return !entry.ipv6; });
    std::stable_sort(ipv6, entries.end(), [](const Entry& a, const Entry& b) { return a.compare(b) < 0; });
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
        if (entries[i].compare(entries[i + 1]) == 0 && !entries[i].fromRange && entries[i + 1].fromRange)
            std::swap(entries[i], entries[i + 1]);
    }
    const auto last = [this](std::size_t i) {
        return i + 1 == entries.size() || entries[i].compare(entries[i + 1]) != 0;
    };
    quorvel::IpMap::Builder builder(quorvel::IpMap::Options{false, true});
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) distinct += last(i) ? 1 : 0;
    builder.reserve(distinct);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (last(i)) builder.add(entries[i].network(), lineOf(entries[i]));
    }
    std::vector<Entry>().swap(entries);  // freed before the set is laid out
    std::vector<LineRef>().swap(lines);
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
        for (std::size_t i = 0; i < n; ++i) out[first + i] = held[i] ? std::optional<Found>(Found{}) : std::nullopt;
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
