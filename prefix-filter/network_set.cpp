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

}  // namespace

NetworkSet::NetworkSet() = default;

NetworkSet::NetworkSet(const std::vector<IpNetwork>& networks) {
    NetworkList list;
    for (const IpNetwork& network : networks) list.add(network, network.toString());
    *this = list.finish();
}

NetworkSet::NetworkSet(const std::vector<LabelledNetwork>& networks) {
    NetworkList list;
    for (const LabelledNetwork& network : networks)
        list.add(network.network, network.network.toString() + (network.label.empty() ? "" : " ") + network.label);
    *this = list.finish();
}

// A network as the list holds it: its address with the bits after its
// length cleared, its length, whether a range was cut into it, and its
// line's number among the lines kept, 0 for none (most lines are the
// network's own text and are not kept). An IPv4 entry takes 12 bytes, an
// IPv6 one 24: a large list is mostly IPv4, and its entries are most of
// what the program holds while it loads one.
struct NetworkList::Entry4 {
    std::uint32_t address;
    std::uint32_t line;
    std::uint8_t length;
    bool fromRange;

    // The list's order, the table's key order: by address, a shorter
    // network first.
    int compare(const Entry4& other) const {
        if (address != other.address) return address < other.address ? -1 : 1;
        return length == other.length ? 0 : length < other.length ? -1 : 1;
    }
    quorvel::IpNetwork network() const { return quorvel::IpNetwork(quorvel::IpAddress::v4(address), length); }
};

struct NetworkList::Entry6 {
    unsigned char bytes[16];
    std::uint32_t line;
    std::uint8_t length;
    bool fromRange;

    int compare(const Entry6& other) const {
        const std::uint64_t a = wordAt(bytes), b = wordAt(other.bytes);
        if (a != b) return a < b ? -1 : 1;
        const std::uint64_t c = wordAt(bytes + 8), d = wordAt(other.bytes + 8);
        if (c != d) return c < d ? -1 : 1;
        return length == other.length ? 0 : length < other.length ? -1 : 1;
    }
    quorvel::IpNetwork network() const { return quorvel::IpNetwork(quorvel::IpAddress::v6(bytes), length); }
};

// Where a kept line lies in the list's text.
struct NetworkList::LineRef {
    std::uint64_t at : 40;
    std::uint64_t size : 24;
};

NetworkList::NetworkList() = default;
NetworkList::~NetworkList() = default;

std::size_t NetworkList::size() const {
    static_assert(sizeof(Entry4) <= 12 && sizeof(Entry6) <= 24, "a list entry stays small");
    return v4.size() + v6.size();
}

std::size_t NetworkList::ipv4Count() const { return v4.size(); }

// Throws std::length_error unless the list can take that many more
// networks, kept lines and bytes of their text: its numbers' widths.
void NetworkList::checkRoom(std::size_t moreEntries, std::size_t moreLines, std::size_t moreText) const {
    if (size() + moreEntries > 0xFFFFFFFFu) throw std::length_error("more than 2^32 - 1 networks");
    if (lines.size() + moreLines >= 0xFFFFFFFEu) throw std::length_error("more than 2^32 - 2 list lines");
    if (lineText.size() + moreText >= (std::uint64_t{1} << 40)) throw std::length_error("lists past 1 TiB");
}

void NetworkList::add(const IpNetwork* networks, std::size_t count, std::string_view line) {
    checkRoom(count, 1, line.size() + 1);
    if (line.size() > kLongestListLine) throw std::length_error("a list line longer than 16 MiB");
    // A line that is the network's own text, as most lines of a large list
    // are, is not kept: it is written again from the network when needed.
    // One that goes on after it with a blank keeps what follows, which the
    // lines of one label share.
    char text[kNetworkTextMax];
    bool afterNetworkText = false;
    if (count == 1 && !line.empty() && line.front() != NetworkSet::kAfterNetworkText) {
        const std::string_view own(text, patternTextInto(networks[0], text));
        if (line == own && line.back() != ':') {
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
        const IpNetwork& network = networks[i];
        const IpAddress& address = network.address();
        const auto length = static_cast<std::uint8_t>(network.length());
        if (address.isV4()) {
            v4.push_back(Entry4{address.v4Number(), number, length, count > 1});
        } else {
            Entry6 entry{};
            const std::array<unsigned char, 16> bytes = address.bytes();
            std::memcpy(entry.bytes, bytes.data(), 16);
            entry.line = number;
            entry.length = length;
            entry.fromRange = count > 1;
            v6.push_back(entry);
        }
    }
}

void NetworkList::reserve(std::size_t ipv4Networks, std::size_t ipv6Networks) {
    try {
        v4.reserve(v4.size() + ipv4Networks);
        v6.reserve(v6.size() + ipv6Networks);
    } catch (const std::exception&) {
        // Too many to hold at once: the entries grow as they are added.
    }
}

void NetworkList::addAll(const NetworkSet& set) {
    for (const auto& [network, line] : set.networks) add(network, line);
}

void NetworkList::addAll(NetworkList& other) {
    checkRoom(other.size(), other.lines.size(), other.lineText.size());
    const auto linesBefore = static_cast<std::uint32_t>(lines.size());
    const std::uint64_t textBefore = lineText.size();
    reserve(other.v4.size(), other.v6.size());
    const auto renumbered = [linesBefore](auto entry) {
        if (entry.line != 0) entry.line += linesBefore;
        return entry;
    };
    for (const Entry4& entry : other.v4) v4.push_back(renumbered(entry));
    for (const Entry6& entry : other.v6) v6.push_back(renumbered(entry));
    for (LineRef line : other.lines) {
        line.at += textBefore;
        lines.push_back(line);
    }
    lineText += other.lineText;
    std::vector<Entry4>().swap(other.v4);
    std::vector<Entry6>().swap(other.v6);
    std::vector<LineRef>().swap(other.lines);
    std::string().swap(other.lineText);
}

std::string_view NetworkList::lineOf(std::uint32_t number) const {
    if (number == 0) return {};
    const LineRef& line = lines[number - 1];
    return std::string_view(lineText).substr(line.at, line.size);
}

// The IPv4 entries in key order, equal networks in the order they were
// added. Each is ordered by one word, its address over its length: a radix
// sort of the word's 40 bits, a few passes over the list, sorts them, stable
// as it is, at a fraction of a comparison sort's cost (a million networks:
// 1.2G instructions). The IPv6 entries, fewer in most lists, are sorted by
// comparisons, stably.
void NetworkList::sortEntries() {
    constexpr unsigned kDigitBits = 10;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    const auto orderWord = [](const Entry4& entry) -> std::uint64_t {
        return std::uint64_t{entry.address} << 8 | entry.length;
    };
    std::vector<Entry4> sorted(v4.size());
    for (unsigned shift = 0; shift < 40; shift += kDigitBits) {
        std::vector<std::size_t> start(kBuckets + 1);
        for (const Entry4& entry : v4) ++start[(orderWord(entry) >> shift & (kBuckets - 1)) + 1];
        // A digit that every entry shares moves nothing.
        if (std::find(start.begin(), start.end(), v4.size()) != start.end()) continue;
        for (std::size_t bucket = 1; bucket <= kBuckets; ++bucket) start[bucket] += start[bucket - 1];
        for (const Entry4& entry : v4) sorted[start[orderWord(entry) >> shift & (kBuckets - 1)]++] = entry;
        v4.swap(sorted);
    }
    std::vector<Entry4>().swap(sorted);
    std::stable_sort(v6.begin(), v6.end(), [](const Entry6& a, const Entry6& b) { return a.compare(b) < 0; });
}

namespace {

// True when entries[i], sorted, is the last of its network.
template <class Entry>
bool lastOfItsNetwork(const std::vector<Entry>& entries, std::size_t i) {
    return i + 1 == entries.size() || entries[i].compare(entries[i + 1]) != 0;
}

}  // namespace

// One entry of each network of a family is added, with its line as its
// value: the last given as a pattern of its own, else the last a range was
// cut into, so that "192.0.2.0/24" keeps its line beside a range that covers
// it. The entries are freed as soon as they are added.
template <class Entry>
void NetworkList::addLastOfEach(std::vector<Entry>& entries, quorvel::IpMap::Builder& builder) const {
    // Entries of one network move their pick to the last: a range's piece
    // before a later whole pattern is dropped, a whole pattern before later
    // pieces is moved after them.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        if (entries[i].compare(entries[i + 1]) == 0 && !entries[i].fromRange && entries[i + 1].fromRange)
            std::swap(entries[i], entries[i + 1]);
    }
    // Whether each line's label is taken, decided once a line: 0 not yet,
    // 1 taken, 2 not.
    std::vector<std::uint8_t> taken(chooser ? lines.size() + 1 : 0);
    const auto isTaken = [&](std::uint32_t line) {
        if (!chooser) return true;
        if (taken[line] == 0) taken[line] = chooser(NetworkSet::labelOf(lineOf(line))) ? 1 : 2;
        return taken[line] == 1;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (lastOfItsNetwork(entries, i) && isTaken(entries[i].line))
            builder.add(entries[i].network(), lineOf(entries[i].line));
    }
    std::vector<Entry>().swap(entries);
}

// The lines of a range's networks are one value of the table, kept once.
NetworkSet NetworkList::finish() {
    sortEntries();
    // A count of every network: more than the chosen ones, which is room to spare.
    const auto distinct = [](const auto& entries) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) count += lastOfItsNetwork(entries, i) ? 1 : 0;
        return count;
    };
    quorvel::IpMap::Builder builder(quorvel::IpMap::Options{false, true});
    builder.reserve(distinct(v4), distinct(v6));
    addLastOfEach(v4, builder);
    addLastOfEach(v6, builder);
    std::vector<LineRef>().swap(lines);  // freed before the set is laid out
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
// A table of another version, or a frozen set as lists were saved before
// tables, is a list saved by another build.
NetworkSet NetworkSet::view(std::string_view bytes, std::shared_ptr<const void> keepAlive) {
    return ofTable(viewTable(bytes), std::move(keepAlive));
}

quorvel::IpMap NetworkSet::viewTable(std::string_view bytes) {
    using Kind = quorvel::FormatError::Kind;
    try {
        return quorvel::IpMap::view(bytes.data(), bytes.size());
    } catch (const quorvel::FormatError& error) {
        if (error.kind() == Kind::version ||
            (error.kind() == Kind::notThisFormat && FrozenQuorvel::looksFrozen(bytes.data(), bytes.size())))
            throw std::invalid_argument("a list saved by another build of the program: save the list again");
        throw;
    }
}

NetworkSet NetworkSet::ofTable(quorvel::IpMap table, std::shared_ptr<const void> keepAlive) {
    if (table.holdsRecords()) throw std::invalid_argument("a table of records, whose values are no list lines");
    checkLines(table);
    return NetworkSet(std::move(table), std::move(keepAlive));
}

namespace {

// A kept line as printed: without its mark of a rest after the network's
// text. Throws unless it is one that a list could hold.
std::string_view printedLine(std::string_view line) {
    if (!line.empty() && line.front() == NetworkSet::kAfterNetworkText) line.remove_prefix(1);
    if (line.size() > kLongestListLine) throw std::invalid_argument("a line longer than 16 MiB");
    return line;
}

[[noreturn]] void refuseLine(std::string_view line) {
    throw std::invalid_argument("a control character in " + quoted(line) + ", which -o and -p would print");
}

}  // namespace

// A table's values lie one after another, as a builder writes them: their
// bytes are then scanned as one text, and only a control character found
// there is placed among them (it may be a line's mark, or the CR of its
// line end), by a gallop from the value of the one before. Values that lie
// otherwise are checked one by one.
void NetworkSet::checkLines(const quorvel::IpMap& networks) {
    const std::size_t count = networks.valueCount();
    if (count == 0) return;
    const std::optional<std::string_view> text = networks.valueText();
    if (!text || text->size() > kLongestListLine) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view line = printedLine(networks.value(i));
            if (!text && holdsControlCharacter(line)) refuseLine(line);
        }
        if (!text) return;
    }
    // The first value at or after `from` that ends past byte `at`.
    const auto holderOf = [&](std::size_t from, std::size_t at) {
        const auto endsPast = [&](std::size_t i) {
            const std::string_view value = networks.value(i);
            return static_cast<std::size_t>(value.data() + value.size() - text->data()) > at;
        };
        std::size_t low = from, step = 1;
        while (low + step < count && !endsPast(low + step)) {
            low += step;
            step *= 2;
        }
        std::size_t high = std::min(count - 1, low + step);
        if (endsPast(low)) return low;
        while (high - low > 1) {
            const std::size_t middle = low + (high - low) / 2;
            (endsPast(middle) ? high : low) = middle;
        }
        return high;
    };
    std::size_t line = 0;
    for (std::size_t at = firstControlCharacter(*text, 0); at != std::string_view::npos;
         at = firstControlCharacter(*text, at + 1)) {
        line = holderOf(line, at);
        const std::string_view value = networks.value(line);
        const std::size_t offset = static_cast<std::size_t>(text->data() + at - value.data());
        const bool mark = offset == 0 && value.front() == kAfterNetworkText;
        const bool lineEnd = offset + 1 == value.size() && value.back() == '\r';
        if (!mark && !lineEnd) refuseLine(printedLine(value));
    }
}

namespace {

NetworkSet::Found foundOf(const quorvel::IpMap::Hit& hit, bool inside) {
    return NetworkSet::Found{hit.value, hit.network, inside};
}

}  // namespace

// Addresses, most of a log's asks, are looked up in batches, the IPv4 ones
// as numbers, which the table searches in one word.
void NetworkSet::holds(const IpNetwork* asked, std::size_t count, std::uint8_t* out) const {
    if (count == 0) return;  // as an anchored batch asks, without the arrays' set-up
    constexpr std::size_t kBatch = 64;
    std::uint32_t ipv4[kBatch];
    quorvel::IpAddress ipv6[kBatch];
    std::size_t ipv4At[kBatch], ipv6At[kBatch];
    bool held[kBatch];
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        std::size_t fours = 0, sixes = 0;
        for (std::size_t i = first; i < first + n; ++i) {
            const IpAddress& address = asked[i].address();
            if (address.isV4()) {
                ipv4At[fours] = i;
                ipv4[fours++] = address.v4Number();
            } else {
                ipv6At[sixes] = i;
                ipv6[sixes++] = address;
            }
        }
        networks.containsMany(ipv4, fours, held);
        for (std::size_t k = 0; k < fours; ++k) out[ipv4At[k]] = held[k] ? 1 : 0;
        networks.containsMany(ipv6, sixes, held);
        for (std::size_t k = 0; k < sixes; ++k) out[ipv6At[k]] = held[k] ? 1 : 0;
    }
}

namespace {

// The map's answers for a batch of addresses of one kind, a byte each.
template <class Addresses>
void heldBytes(const quorvel::IpMap& networks, const Addresses* addresses, std::size_t count, std::uint8_t* out) {
    constexpr std::size_t kBatch = 64;
    bool held[kBatch];
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        networks.containsMany(addresses + first, n, held);
        for (std::size_t i = 0; i < n; ++i) out[first + i] = held[i] ? 1 : 0;
    }
}

}  // namespace

void NetworkSet::holdsIPv4(const std::uint32_t* addresses, std::size_t count, std::uint8_t* out) const {
    heldBytes(networks, addresses, count, out);
}

void NetworkSet::holdsIP(const quorvel::IpAddress* addresses, std::size_t count, std::uint8_t* out) const {
    heldBytes(networks, addresses, count, out);
}

// A line's networks (-C, -D) are looked up one at a time.
void NetworkSet::find(const IpNetwork* asked, std::size_t count, Cover cover, std::optional<Found>* out) const {
    if (cover == Cover::kAddress) {
        constexpr std::size_t kBatch = 64;
        std::uint8_t held[kBatch];
        for (std::size_t first = 0; first < count; first += kBatch) {
            const std::size_t n = std::min(kBatch, count - first);
            holds(asked + first, n, held);
            for (std::size_t i = 0; i < n; ++i) out[first + i] = held[i] ? std::optional<Found>(Found{}) : std::nullopt;
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const IpNetwork& network = asked[i];
        out[i] = std::nullopt;
        if (const std::optional<quorvel::IpMap::Hit> hit = networks.covering(network)) {
            out[i] = foundOf(*hit, false);
        } else if (cover == Cover::kPart) {
            if (const std::optional<quorvel::IpMap::Hit> inside = networks.firstInside(network))
                out[i] = foundOf(*inside, true);
        }
    }
}

std::string_view NetworkSet::labelOf(std::string_view line) {
    if (!line.empty() && line.front() == kAfterNetworkText) return labelAfterNetwork(line.substr(1));
    const NetworkLine read = parseNetworkLine(line);
    return read.skip || !read.error.empty() ? labelAfterNetwork(line) : labelIn(line);
}

NetworkSet::Match NetworkSet::describe(const IpNetwork& asked, const Found& found) const {
    // An address's batch says only that a network holds it: looked up
    // again, as only a printed match needs the network and its line.
    const std::optional<quorvel::IpMap::Hit> hit = found.network ? std::nullopt : networks.lookup(asked.address());
    const IpNetwork held = found.network ? *found.network : hit ? hit->network : asked;
    const std::string_view line = found.network ? found.line : hit ? hit->value : std::string_view();
    // A network that covers the one asked for is shown at the asked one's
    // address: the same network, as it is held.
    const IpNetwork network = found.inside ? held : IpNetwork(asked.address(), held.length());
    if (line.empty() || line.front() != kAfterNetworkText) return Match{network, labelOf(line), line, {}};
    const std::string_view rest = line.substr(1);
    return Match{network, labelAfterNetwork(rest), {}, rest};
}

std::optional<NetworkSet::Match> NetworkSet::longestMatch(const IpAddress& address) const {
    const IpNetwork asked(address, address.width());
    std::optional<Found> found;
    find(&asked, 1, Cover::kAddress, &found);
    if (!found) return std::nullopt;
    return describe(asked, *found);
}

}  // namespace netfilter
