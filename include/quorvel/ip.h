// IpMap: a frozen table from IP networks to values, built once, saved as
// one byte sequence, and read where it lies (addresses: ip_address.h).
//
//   quorvel::IpMap::Builder builder;
//   builder.add("192.0.2.0/24", "documentation");
//   builder.add("198.51.100.7-198.51.100.20", "a range");
//   builder.add("2001:db8::/32", "documentation");
//   quorvel::IpMap map = builder.finish();
//   auto hit = map.lookup("192.0.2.9");  // hit->network 192.0.2.0/24, hit->value "documentation"
//
// Answers. A lookup gives the longest network that holds the address, with
// its value; where the same network was added twice the later add counts.
// A range is the fewest networks that make it. An IPv4-mapped address
// (::ffff:a.b.c.d) is answered as its IPv4 address, and networks inside
// ::ffff:0:0/96 are kept as IPv4 networks.
//
// What opening promises. view() and open() check the header, the sizes and
// the checksum, which takes 0.10 ms for tor's 4.9 MB table;
// every read a query makes after that stays inside the bytes and every walk
// ends, and reads each record a bounded number of times, so that bytes
// damaged with a right checksum give at worst a wrong answer or a
// quorvel::FormatError (a std::invalid_argument whose kind() says which
// check failed), never a crash. verify() is the full check: the table is
// made again from its entries and must be the same bytes. The bytes are a
// function of the entries, the same on every target.
//
// Values are kept once each: a table of a million networks and 250
// countries holds 250 strings.
#ifndef QUORVEL_IP_H
#define QUORVEL_IP_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quorvel/ip.h needs C++17 or later: compile with -std=c++17 or newer"
#else

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/file_bytes.h"
#include "detail/ip_bits.h"
#include "detail/ip_table_builder.h"
#include "detail/ip_table_reader.h"
#include "detail/owned_bytes.h"
#include "detail/value_table.h"
#include "format_error.h"
#include "ip_address.h"
#include "record.h"

namespace quorvel {

// A frozen table from networks to values. Copies share the bytes.
class IpMap {
    using Reader = detail::IpTableReader;

public:
    // What a lookup finds: the longest network that holds the address, and
    // its value, a view into the table's bytes.
    // `record` is the value as a record: in a table of strings, a record
    // of that string; in a table of records, `value` is the record's bytes.
    struct Hit {
        IpNetwork network;
        std::string_view value;
        Record record;
    };
    using value_type = std::pair<IpNetwork, std::string_view>;

    // How a table is built.
    struct Options {
        // By default the table keeps the networks as added. Merged,
        // neighbouring networks of one value become the fewest networks that
        // make them: the same answers for each address, in fewer bytes, but
        // not the networks added.
        bool mergeEqualNeighbours = false;
        // By default networks inside ::ffff:0:0/96 are kept as IPv4 ones and
        // a mapped address is answered as its IPv4 address. Apart, the two
        // families never meet: ::ffff:1.2.3.4 is answered by IPv6 entries
        // alone, as a filter that treats each form as written wants.
        bool mappedApart = false;
        // MaxMind's aliases of IPv4, as its databases carry them:
        // ::a.b.c.d (::/96), 6to4 (2002::/16, bits 16 to 47) and Teredo
        // (2001::/32, bits 32 to 63, its server's address) are answered as
        // the IPv4 address they carry, so that a table made from such a
        // database answers every address as libmaxminddb does. Networks
        // inside ::/96 are kept as IPv4; a network added inside 6to4 or
        // Teredo is refused, and one that holds them is not answered there.
        // Not with mappedApart.
        bool ipv4Aliases = false;
        // A table of records even where no record is added (strings become
        // records of a string); any record added makes it one.
        bool records = false;
    };

    class Builder {
        friend class IpMap;

    public:
        explicit Builder(bool mergeEqualNeighbours = false) : Builder(Options{mergeEqualNeighbours, false, false}) {}
        explicit Builder(const Options& options) : options(options) {
            if (options.mappedApart && options.ipv4Aliases)
                throw std::invalid_argument("IpMap::Builder: IPv4's aliases need mapped addresses answered as IPv4");
        }

        // "address/length", "first-last" (a range) or an address alone, with
        // a string or a record as its value. Throws std::invalid_argument
        // naming the add by number and its text when it is none of them, or
        // the record is too deep (64 levels) or too large (2^20 values). A
        // table with a record among its values is a table of records: its
        // strings are records of a string.
        Builder& add(std::string_view networkRangeOrAddress, std::string_view value) {
            return addAt(networkRangeOrAddress, Value{value, nullptr});
        }
        Builder& add(std::string_view networkRangeOrAddress, const RecordValue& record) {
            return addAt(networkRangeOrAddress, Value{{}, &record});
        }
        Builder& add(const IpNetwork& network, std::string_view value) { return addAt(network, Value{value, nullptr}); }
        Builder& add(const IpNetwork& network, const RecordValue& record) { return addAt(network, Value{{}, &record}); }
        // The addresses from `first` to `last`.
        Builder& add(const IpAddress& first, const IpAddress& last, std::string_view value) {
            return addAt(first, last, Value{value, nullptr});
        }
        Builder& add(const IpAddress& first, const IpAddress& last, const RecordValue& record) {
            return addAt(first, last, Value{{}, &record});
        }

        // Room for more networks (a range takes one for each of its
        // networks), so that a large table is not copied as it grows: so
        // many of each family, or of either.
        void reserve(std::size_t ipv4Networks, std::size_t ipv6Networks) {
            pieces.v4.reserve(pieces.v4.size() + ipv4Networks);
            pieces.v6.reserve(pieces.v6.size() + ipv6Networks);
        }
        void reserve(std::size_t networks) { reserve(networks, networks); }

        // What the table says of itself, readable without a lookup: a map,
        // with the keys MaxMind DB names (database_type, languages,
        // description, build_epoch) and any others. Throws
        // std::invalid_argument for a value that is not a map.
        Builder& metadata(const RecordValue& map) {
            if (map.type() != RecordType::map) throw std::invalid_argument("IpMap::Builder: metadata is a map");
            metadataBytes = detail::encodeRecord(map);
            return *this;
        }

    private:
        // A value as added: a string, or a record.
        struct Value {
            std::string_view text;
            const RecordValue* record;
        };
        Builder& addAt(std::string_view networkRangeOrAddress, const Value& value) {
            ++adds;
            const std::string_view text = trimmed(networkRangeOrAddress);
            const std::size_t dash = text.find('-');
            if (dash != std::string_view::npos) {
                const std::optional<IpAddress> first = IpAddress::tryParse(trimmed(text.substr(0, dash)));
                const std::optional<IpAddress> last = IpAddress::tryParse(trimmed(text.substr(dash + 1)));
                if (!first || !last || first->family() != last->family() || *last < *first)
                    badAdd(networkRangeOrAddress, "not a range of addresses");
                if (rangeMeetsAlias(*first, *last)) badAdd(networkRangeOrAddress, kInsideAlias);
                addRange(*first, *last, value);
                return *this;
            }
            const std::optional<IpNetwork> network = IpNetwork::tryParse(text);
            if (!network) badAdd(networkRangeOrAddress, "not a network, range or address");
            if (insideAlias(*network)) badAdd(networkRangeOrAddress, kInsideAlias);
            addNetwork(*network, value);
            return *this;
        }
        Builder& addAt(const IpNetwork& network, const Value& value) {
            ++adds;
            if (insideAlias(network)) badAdd(network.toString(), kInsideAlias);
            addNetwork(network, value);
            return *this;
        }
        Builder& addAt(const IpAddress& first, const IpAddress& last, const Value& value) {
            ++adds;
            if (first.family() != last.family() || last < first)
                badAdd(first.toString() + "-" + last.toString(), "not a range of addresses");
            if (rangeMeetsAlias(first, last)) badAdd(first.toString() + "-" + last.toString(), kInsideAlias);
            addRange(first, last, value);
            return *this;
        }

    public:
        // The table; the builder is empty afterwards.
        IpMap finish() {
            std::shared_ptr<detail::OwnedBytes> bytes = std::make_shared<detail::OwnedBytes>(
                detail::IpTableBuilder::build(std::move(pieces), std::move(values), flags(), std::move(metadataBytes)));
            metadataBytes.clear();
            pieces = detail::IpPieces();
            values = detail::ValueTable();
            adds = 0;
            const Reader reader = Reader::checked(bytes->data(), bytes->size());
            return IpMap(reader, std::move(bytes));
        }

    private:
        static constexpr const char* kInsideAlias = "inside 6to4 (2002::/16) or Teredo (2001::/32), IPv4's aliases";
        // With IPv4's aliases, nothing is kept inside 6to4 or Teredo, whose
        // addresses are IPv4's: as MaxMind's writer, refused.
        bool insideAlias(const IpNetwork& network) const {
            if (network.address().isV4()) return false;
            const detail::IpAliasRange* range =
                detail::ipv4RangeHolding(network.address().bits_, network.length(), false, options.ipv4Aliases);
            return range == &detail::k6to4Range || range == &detail::kTeredoRange;
        }
        // A range whose networks would lie inside one of them, in part.
        bool rangeMeetsAlias(const IpAddress& first, const IpAddress& last) const {
            if (!options.ipv4Aliases || first.isV4()) return false;
            for (const IpNetwork& network : IpNetwork::fromRange(first, last)) {
                if (insideAlias(network)) return true;
            }
            return false;
        }
        static std::string_view trimmed(std::string_view text) {
            const char* const kSpace = " \t\r\n";
            const std::size_t begin = text.find_first_not_of(kSpace);
            if (begin == std::string_view::npos) return {};
            return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
        }
        [[noreturn]] void badAdd(std::string_view text, const char* what) const {
            throw std::invalid_argument("IpMap::Builder: add " + std::to_string(adds) + ", \"" + std::string(text) +
                                        "\": " + what);
        }

        void addRange(const IpAddress& first, const IpAddress& last, const Value& value) {
            const std::uint32_t number = numberOf(value);
            detail::forEachBlock(first.bits_, last.bits_, first.width(), [&](detail::Bits128 start, unsigned bits) {
                addPiece(first.familyIndex(), start, bits, number);
            });
        }
        void addNetwork(const IpNetwork& network, const Value& value) {
            addPiece(network.address().familyIndex(), network.address().bits_, network.length(), numberOf(value));
        }
        std::uint32_t flags() const {
            return (options.mergeEqualNeighbours ? detail::IpHeader::kMerged : 0) |
                   (options.mappedApart ? detail::IpHeader::kMappedApart : 0) |
                   (options.ipv4Aliases ? detail::IpHeader::kIPv4Aliases : 0) |
                   (options.records ? detail::IpHeader::kRecords : 0);
        }
        // A string's number among the values, or a record's: a record's
        // bytes are its value, and once one is added, every string is
        // kept as a record of a string.
        std::uint32_t numberOf(const Value& value) {
            if (!value.record && !options.records) return valueNumber(value.text);
            std::string bytes;
            try {
                bytes = value.record ? detail::encodeRecord(*value.record)
                                     : detail::encodeRecord(RecordValue::string(std::string(value.text)));
            } catch (const std::invalid_argument& fault) {
                badAdd("its record", fault.what());
            }
            if (!options.records) becomeRecords();
            return valueNumber(bytes);
        }
        // The strings added so far as records of a string.
        void becomeRecords() {
            options.records = true;
            detail::ValueTable strings = std::move(values);
            values = detail::ValueTable();
            std::vector<std::uint32_t> renumbered(strings.count());
            for (std::uint32_t n = 0; n < strings.count(); ++n)
                renumbered[n] = valueNumber(detail::encodeRecord(RecordValue::string(std::string(strings.text(n)))));
            for (detail::IpPiece4& piece : pieces.v4) piece.value = renumbered[piece.value];
            for (detail::IpPiece6& piece : pieces.v6) piece.value = renumbered[piece.value];
        }
        // Networks inside ::ffff:0:0/96 (and ::/96, with IPv4's aliases) are
        // kept as IPv4, where their lookups go, unless the families are kept
        // apart.
        void addPiece(int family, detail::Bits128 start, unsigned bits, std::uint32_t value) {
            const detail::IpAliasRange* range =
                family == 1 ? detail::ipv4RangeHolding(start, bits, !options.mappedApart, options.ipv4Aliases)
                            : nullptr;
            if (range) {  // ::ffff:0:0/96 or ::/96: 6to4 and Teredo were refused
                family = 0;
                start = range->v4Of(start);
                bits -= range->v4At;
            }
            if (pieces.size() >= 0xFFFFFFFEu) throw std::length_error("IpMap::Builder: more than 2^32 - 2 networks");
            pieces.add(family, start, bits, value);
        }
        std::uint32_t valueNumber(std::string_view value) {
            if (values.count() >= 0xFFFFFFFEu || value.size() > 0xFFFFFFFFu - values.textBytes())
                throw std::length_error("IpMap::Builder: the values take more than 4 GiB");
            return values.numberOf(value);
        }

        Options options;
        std::string metadataBytes;
        std::size_t adds = 0;
        detail::IpPieces pieces;
        detail::ValueTable values;
    };

    // Visits the entries in key order: IPv4 first, a network before the
    // networks inside it.
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = IpMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return current; }
        pointer operator->() const { return &current; }
        const_iterator& operator++() {
            ++ordinal;
            step();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.ordinal == b.ordinal; }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) { return !(a == b); }

    private:
        friend class IpMap;
        const_iterator(const IpMap& map, std::size_t ordinal) : map(&map), ordinal(ordinal) {
            if (ordinal < map.size()) {
                walk.emplace(map.reader, 0);
                step();
            }
        }
        void step() {
            if (ordinal >= map->size()) return;
            Reader::Entry entry;
            while (!walk->next(entry)) {
                if (++family == 2) {
                    ordinal = map->size();  // damaged: fewer entries than it says
                    return;
                }
                walk.emplace(map->reader, family);
            }
            const IpFamily which = family == 0 ? IpFamily::v4 : IpFamily::v6;
            current = value_type(IpNetwork(IpAddress(which, entry.start), entry.bits), map->reader.value(entry.value));
        }

        const IpMap* map = nullptr;
        std::size_t ordinal = 0;
        int family = 0;
        std::optional<Reader::EntryWalk> walk;
        value_type current;
    };

    // An empty table.
    IpMap() : IpMap(Builder().finish()) {}

    // The table in `data`, which must hold exactly its bytes and outlive the
    // map and its copies. Checks the header, the sizes and the checksum;
    // throws FormatError saying what is wrong.
    static IpMap view(const void* data, std::size_t size) {
        return IpMap(Reader::checked(static_cast<const unsigned char*>(data), size), nullptr);
    }
    // The same, on bytes that `owner` keeps alive for as long as the map
    // or a copy of it lives (a mapping, a buffer of the caller's).
    static IpMap view(std::shared_ptr<const void> owner, const void* data, std::size_t size) {
        return IpMap(Reader::checked(static_cast<const unsigned char*>(data), size), std::move(owner));
    }
    // The same, on a copy of the bytes that the map owns.
    static IpMap fromBytes(const void* data, std::size_t size) {
        auto copy = std::make_shared<detail::OwnedBytes>(static_cast<const unsigned char*>(data), size);
        const Reader reader = Reader::checked(copy->data(), copy->size());
        return IpMap(reader, std::move(copy));
    }
    // A file, read whole into bytes the map and its copies share: the table
    // never depends on the file again, which may then be cut, grown or
    // replaced (a file changed while it is read fails the checks). Throws
    // std::system_error when the file cannot be read.
    static IpMap open(const std::string& path) {
        auto file = std::make_shared<detail::FileBytes>(path);
        try {
            const Reader reader = Reader::checked(file->data(), file->size());
            return IpMap(reader, std::move(file));
        } catch (const FormatError& fault) {
            throw FormatError(fault.kind(), path + ": " + fault.what(), fault.offset());
        }
    }
    static bool looksLikeIpMap(const void* data, std::size_t size) {
        return size >= 8 && std::memcmp(data, detail::IpHeader::kMagic, 8) == 0;
    }
    // The format version that bytes beginning as a table say they are, and
    // the one this build reads: a table saved by another build may differ.
    static std::optional<std::uint32_t> formatVersionOf(const void* data, std::size_t size) {
        if (!looksLikeIpMap(data, size) || size < detail::IpHeader::kVersionAt + 4) return std::nullopt;
        return detail::load32(static_cast<const unsigned char*>(data) + detail::IpHeader::kVersionAt);
    }
    static constexpr std::uint32_t kFormatVersion = detail::IpHeader::kVersion;

    // The full check: the table is made again from its entries and must be
    // these bytes. Throws FormatError otherwise.
    void verify() const {
        // The entries are counted from the runs first, without making them,
        // so that a header that promises fewer than its bytes make, or more,
        // is refused before a builder holds them.
        const auto refuse = [] {
            throw FormatError(FormatError::Kind::structure, "IpMap: the table is not the one its entries make");
        };
        if (entriesMade() != size()) refuse();
        Builder again(Options{reader.merged(), reader.mappedApart(), reader.ipv4Aliases(), reader.records()});
        if (metadata()) {
            try {
                again.metadata(metadata().toValue());
            } catch (const std::invalid_argument&) {
                refuse();
            }
        }
        std::size_t count = 0;
        for (const value_type& entry : *this) {
            // An entry no builder keeps (inside an alias of IPv4).
            if (again.insideAlias(entry.first)) refuse();
            if (reader.records()) {
                again.add(entry.first, recordOf(entry.second).toValue());  // a FormatError for a broken one
            } else {
                again.add(entry.first, entry.second);
            }
            ++count;
        }
        const IpMap rebuilt = again.finish();
        if (count != size() || rebuilt.bytes() != bytes()) refuse();
    }

    // What the table says of itself (a map), empty where it says nothing.
    Record metadata() const {
        return reader.metadata().empty() ? Record() : Record::of(reader.metadata(), std::string_view());
    }
    // Whether the values are records (a table built with one).
    bool holdsRecords() const { return reader.records(); }
    // A value of this table (as a Hit or iteration gives it) as a record.
    Record recordOf(std::string_view value) const {
        return reader.records() ? Record::of(value, reader.pool()) : Record::ofString(value);
    }

    // The longest network that holds the address, with its value. The text
    // form throws std::invalid_argument when it is not an address.
    std::optional<Hit> lookup(std::string_view address) const { return lookup(IpAddress::parse(address)); }
    // The same of untrusted text, as a server gets it a request at a time:
    // no answer for text that is no address, as for an address that no
    // network holds, and no throw for it. `isAddress`, where given, says
    // which of the two it was.
    std::optional<Hit> tryLookup(std::string_view address, bool* isAddress = nullptr) const {
        const std::optional<IpAddress> parsed = IpAddress::tryParse(address);
        if (isAddress) *isAddress = parsed.has_value();
        if (!parsed) return std::nullopt;
        return lookup(*parsed);
    }
    std::optional<Hit> lookup(const IpAddress& address) const {
        const IpAddress asked = unmapped(address);
        Reader::Entry entry;
        if (!reader.lookup(asked.familyIndex(), asked.bits_, entry)) return std::nullopt;
        return hitOf(asked.family(), entry);
    }
    // The lookups of `count` addresses into out[0, count), their reads in
    // flight together.
    void lookupMany(const IpAddress* addresses, std::size_t count, std::optional<Hit>* out) const {
        inLanes(addresses, count, [&](std::size_t i, auto family, detail::Bits128 asked, const Reader::Place& place) {
            Reader::Entry entry;
            if (reader.entryAt(family, place, asked, entry)) {
                out[i] = hitOf(family == 0 ? IpFamily::v4 : IpFamily::v6, entry);
            } else {
                out[i] = std::nullopt;
            }
        });
    }
    // The values alone of a batch, without their networks: what most
    // batches want, in less time.
    void lookupManyValues(const IpAddress* addresses, std::size_t count, std::optional<std::string_view>* out) const {
        valuesInLanes(addresses, count, out);
    }
    // The numbers of a batch's values, value(n) being each, or kNoValue
    // where no entry holds the address: what a caller that groups or counts
    // answers by value wants, without a view of each.
    static constexpr std::uint32_t kNoValue = 0xFFFFFFFFu;
    void lookupManyValueNumbers(const IpAddress* addresses, std::size_t count, std::uint32_t* out) const {
        numbersInLanes(addresses, count, out);
    }
    void lookupManyValueNumbers(const std::uint32_t* addresses, std::size_t count, std::uint32_t* out) const {
        numbersInLanes(addresses, count, out);
    }
    // Whether an entry holds each address of a batch, into out[0, count):
    // what a filter asks, without a read of the entry or its value.
    void containsMany(const IpAddress* addresses, std::size_t count, bool* out) const {
        heldInLanes(addresses, count, out);
    }
    // Both for IPv4 addresses given as numbers (0xC0000201 for 192.0.2.1),
    // as logs and packets hold most of them.
    void lookupManyValues(const std::uint32_t* addresses, std::size_t count,
                          std::optional<std::string_view>* out) const {
        valuesInLanes(addresses, count, out);
    }
    void containsMany(const std::uint32_t* addresses, std::size_t count, bool* out) const {
        heldInLanes(addresses, count, out);
    }
    // True when one entry holds every address of the network.
    bool covers(const IpNetwork& network) const {
        const IpNetwork asked = unmapped(network);
        return reader.covers(asked.first_.familyIndex(), asked.first_.bits_, asked.length_);
    }
    // True when an entry holds some address of the network.
    bool overlaps(const IpNetwork& network) const {
        const IpNetwork asked = unmapped(network);
        return reader.overlaps(asked.first_.familyIndex(), asked.first_.bits_, asked.length_);
    }
    // The longest entry that holds every address of the network.
    std::optional<Hit> covering(const IpNetwork& network) const {
        const IpNetwork asked = unmapped(network);
        Reader::Entry entry;
        if (!reader.covering(asked.first_.familyIndex(), asked.first_.bits_, asked.length_, entry)) return std::nullopt;
        return hitOf(asked.family(), entry);
    }
    // The first entry in key order that lies inside the network, when no
    // entry covers it: of the entries that overlap it, the one that starts
    // first, the widest of those.
    std::optional<Hit> firstInside(const IpNetwork& network) const {
        const IpNetwork asked = unmapped(network);
        Reader::Entry entry;
        if (!reader.firstInside(asked.first_.familyIndex(), asked.first_.bits_, asked.length_, entry))
            return std::nullopt;
        return hitOf(asked.family(), entry);
    }

    // The values, each once, in the order of their bytes: value(i) for i
    // below valueCount().
    std::size_t valueCount() const { return reader.valueCount(); }
    std::string_view value(std::size_t i) const {
        if (i >= valueCount()) throw std::out_of_range("IpMap::value: no value " + std::to_string(i));
        return reader.value(static_cast<std::uint32_t>(i));
    }

    // All the values' bytes, value(0) first, when each value starts where
    // the one before it ends, as a Builder writes them: one text to scan in
    // place of valueCount() views. nullopt when the bytes lie otherwise.
    std::optional<std::string_view> valueText() const {
        std::string_view text;
        if (!reader.valueText(text)) return std::nullopt;
        return text;
    }

    // The number of entries: networks as added, or as merged.
    std::size_t size() const { return reader.entryCount(); }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return const_iterator(*this, 0); }
    const_iterator end() const { return const_iterator(*this, size()); }

    // The table's bytes, to be saved and viewed again.
    std::string_view bytes() const {
        return std::string_view(reinterpret_cast<const char*>(reader.data()), reader.size());
    }
    bool ownsBytes() const { return storage != nullptr; }

private:
    IpMap(Reader reader, std::shared_ptr<const void> storage) : reader(reader), storage(std::move(storage)) {}

    // The entries the bytes make: each family's nested entries and the
    // fewest networks of each run of a value.
    std::uint64_t entriesMade() const {
        std::uint64_t count = 0;
        for (int family = 0; family < 2; ++family) {
            Reader::EntryWalk walk(reader, family);
            detail::Bits128 first, last;
            while (walk.nextRun(first, last)) count += fewestNetworksIn(first, last, family);
            count += reader.shape(family).nested;
        }
        return count;
    }
    // The fewest networks of [first, last]: below the first bit where the
    // two differ, a network for each bit set in the size of the part up to
    // it, and as many for the part from it; one when both parts are whole.
    static std::uint64_t fewestNetworksIn(detail::Bits128 first, detail::Bits128 last, int family) {
        if (first == last) return 1;
        const unsigned split = detail::firstDifference(first, last);
        const detail::Bits128 middle = last & detail::leadingOnes(split + 1);
        const detail::Bits128 low = detail::minus(middle, first);
        const detail::Bits128 high = detail::plus(detail::minus(last, middle), detail::ipUnit(family));
        const detail::Bits128 half = detail::bitAt(split);
        if (low == half && high == half) return 1;
        return bitsSet(low) + bitsSet(high);
    }
    static unsigned bitsSet(detail::Bits128 bits) { return detail::popcount64(bits.hi) + detail::popcount64(bits.lo); }

    Hit hitOf(IpFamily family, const Reader::Entry& entry) const {
        const std::string_view value = reader.value(entry.value);
        return Hit{IpNetwork(IpAddress(family, entry.start), entry.bits, IpNetwork::kMasked), value, recordOf(value)};
    }
    // An address or network as the table is asked it: IPv4's where it
    // stands for an IPv4 one, mapped or through an alias.
    IpAddress unmapped(const IpAddress& address) const {
        if (address.isV4()) return address;
        const detail::IpAliasRange* range = aliasHolding(address.bits_, 128);
        return range ? IpAddress(IpFamily::v4, range->v4Of(address.bits_)) : address;
    }
    IpNetwork unmapped(const IpNetwork& network) const {
        if (network.address().isV4()) return network;
        const detail::Bits128 bits = network.address().bits_;
        const detail::IpAliasRange* range = aliasHolding(bits, network.length());
        if (!range) return network;
        return IpNetwork(IpAddress(IpFamily::v4, range->v4Of(bits)), range->v4Length(network.length()));
    }
    const detail::IpAliasRange* aliasHolding(detail::Bits128 bits, unsigned length) const {
        return detail::ipv4RangeHolding(bits, length, !reader.mappedApart(), reader.ipv4Aliases());
    }

    // The values or the answers alone of a batch: the answers of the
    // intervals that hold its addresses, without their bounds or places.
    template <class Address>
    void valuesInLanes(const Address* addresses, std::size_t count, std::optional<std::string_view>* out) const {
        codesInLanes(addresses, count, [&](std::size_t i, int family, std::uint64_t code) {
            std::uint32_t value;
            if (reader.valueOf(family, code, value)) {
                out[i] = reader.value(value);
            } else {
                out[i] = std::nullopt;
            }
        });
    }
    template <class Address>
    void numbersInLanes(const Address* addresses, std::size_t count, std::uint32_t* out) const {
        codesInLanes(addresses, count, [&](std::size_t i, int family, std::uint64_t code) {
            std::uint32_t value;
            if (!reader.valueOf(family, code, value)) {
                out[i] = kNoValue;
                return;
            }
            // Damaged bytes: refused as value() refuses them.
            if (value >= reader.valueCount()) Reader::fail("a value number out of range");
            out[i] = value;
        });
    }
    template <class Address>
    void heldInLanes(const Address* addresses, std::size_t count, bool* out) const {
        const std::uint64_t entryAnswers[2] = {reader.entryAnswers(0), reader.entryAnswers(1)};
        codesInLanes(addresses, count,
                     [&](std::size_t i, int family, std::uint64_t code) { out[i] = code - 1 < entryAnswers[family]; });
    }
    // Then visit(index, family, code) for each: IPv4 numbers a batch of
    // their family's, other addresses each batch's lanes of one family
    // together.
    template <class Visit>
    void codesInLanes(const std::uint32_t* addresses, std::size_t count, Visit visit) const {
        constexpr std::size_t kBatch = 64;
        std::uint64_t codes[kBatch];
        for (std::size_t begin = 0; begin < count; begin += kBatch) {
            const std::size_t n = count - begin < kBatch ? count - begin : kBatch;
            reader.answersMany<0>(addresses + begin, n, codes);
            for (std::size_t k = 0; k < n; ++k) visit(begin + k, 0, codes[k]);
        }
    }
    template <class Visit>
    void codesInLanes(const IpAddress* addresses, std::size_t count, Visit visit) const {
        constexpr std::size_t kBatch = 64;
        detail::Bits128 asked[2][kBatch];
        std::size_t index[2][kBatch];
        std::uint64_t codes[kBatch];
        for (std::size_t begin = 0; begin < count; begin += kBatch) {
            const std::size_t n = count - begin < kBatch ? count - begin : kBatch;
            std::size_t of[2];
            byFamily(addresses, begin, n, asked, index, of);
            reader.answersMany<0>(asked[0], of[0], codes);
            for (std::size_t k = 0; k < of[0]; ++k) visit(index[0][k], 0, codes[k]);
            reader.answersMany<1>(asked[1], of[1], codes);
            for (std::size_t k = 0; k < of[1]; ++k) visit(index[1][k], 1, codes[k]);
        }
    }

    void laneOf(const IpAddress& given, int& family, detail::Bits128& bits) const {
        const IpAddress address = unmapped(given);
        family = address.familyIndex();
        bits = address.bits_;
    }
    static void laneOf(std::uint32_t given, int& family, detail::Bits128& bits) {
        family = 0;
        bits = detail::Bits128{std::uint64_t{given} << 32, 0};
    }
    // Addresses [begin, begin + n) by family: of[family] of each, their bits in
    // asked[family] and their indexes in index[family], in order.
    template <class Address, std::size_t N>
    void byFamily(const Address* addresses, std::size_t begin, std::size_t n, detail::Bits128 (&asked)[2][N],
                  std::size_t (&index)[2][N], std::size_t (&of)[2]) const {
        of[0] = of[1] = 0;
        for (std::size_t k = 0; k < n; ++k) {
            int family;
            detail::Bits128 bits;
            laneOf(addresses[begin + k], family, bits);
            asked[family][of[family]] = bits;
            index[family][of[family]++] = begin + k;
        }
    }

    // The addresses 16 at a time, each group's intervals located side by
    // side, a family's lanes together and without their bounds (entryAt
    // finds a value's own), then visit(index, family, bits, place) for each,
    // the family a constant, so that each family's visit is compiled apart.
    static constexpr std::integral_constant<int, 0> kIPv4{};
    static constexpr std::integral_constant<int, 1> kIPv6{};
    template <class Address, class Visit>
    void inLanes(const Address* addresses, std::size_t count, Visit visit) const {
        constexpr std::size_t kLanes = 16;
        detail::Bits128 asked[2][kLanes];
        std::size_t index[2][kLanes];
        Reader::Place place[kLanes];
        for (std::size_t begin = 0; begin < count; begin += kLanes) {
            const std::size_t lanes = count - begin < kLanes ? count - begin : kLanes;
            std::size_t of[2];
            byFamily(addresses, begin, lanes, asked, index, of);
            reader.locateMany<0>(asked[0], of[0], place);
            for (std::size_t k = 0; k < of[0]; ++k) visit(index[0][k], kIPv4, asked[0][k], place[k]);
            reader.locateMany<1>(asked[1], of[1], place);
            for (std::size_t k = 0; k < of[1]; ++k) visit(index[1][k], kIPv6, asked[1][k], place[k]);
        }
    }

    Reader reader;
    std::shared_ptr<const void> storage;  // what the bytes lie in, unless viewed
};

}  // namespace quorvel

#endif  // C++17 or later
#endif
