#include "network_set.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <quorvel/parallel.h>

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
    return FrozenQuorvel::looksFrozen(firstBytes.data(), firstBytes.size());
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
                quads[quadCount] = ipv4Number(network.address);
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

}  // namespace netfilter
