// IpMap against a reference that keeps every entry in a list and answers by
// looking at all of them; addresses and networks as text.
#include <quorvel/ip.h>

#include <gtest/gtest.h>

#include "support/ip_damage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <quorvel/ip_mapped.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using quorvel::IpAddress;
using quorvel::IpMap;
using quorvel::IpNetwork;

// Every entry as added; each answer found by a pass over all of them.
class ReferenceTable {
public:
    // `mappedApart`: ::ffff:0:0/96 is IPv6's, as IpMap::Options says;
    // `aliases`: ::/96, 2002::/16 and 2001::/32 are IPv4's too.
    explicit ReferenceTable(bool mappedApart = false, bool aliases = false)
        : mappedApart(mappedApart), aliases(aliases) {}

    // Networks are put in their IPv4 form before they are stored, so the queries below convert
    // just the question and then compare like with like. Repeats are kept as separate entries, and
    // `order` numbers them so that a later add can win over an earlier one.
    void add(const IpNetwork& network, const std::string& value) {
        entries.push_back(Entry{unmapped(network), value, order++});
    }

    // The longest entry holding the address; of equal ones the later add.
    const IpNetwork* lookup(const IpAddress& address, std::string* value) const {
        const Entry* best = nullptr;
        const IpAddress asked = unmapped(IpNetwork(address, address.width())).address();
        for (const Entry& entry : entries) {
            if (!entry.network.contains(asked)) continue;
            if (!best || entry.network.length() > best->network.length() ||
                (entry.network.length() == best->network.length() && entry.order > best->order))
                best = &entry;
        }
        // On a miss `value` keeps what the caller had in it, so the null pointer is the sign to
        // test. The pointer returned reaches into `entries` and holds until the next add, which
        // may move the vector's elements.
        if (best && value) *value = best->value;
        return best ? &best->network : nullptr;
    }
    bool covers(const IpNetwork& network) const {
        const IpNetwork asked = unmapped(network);
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.network.contains(asked); });
    }
    // Two prefixes are either nested or disjoint and never partly overlap, so asking for
    // containment in both directions finds every overlap.
    bool overlaps(const IpNetwork& network) const {
        const IpNetwork asked = unmapped(network);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.network.contains(asked) || asked.contains(e.network); });
    }
    // The longest entry that holds all of the network, with its last value.
    std::string covering(const IpNetwork& network) const {
        const IpNetwork asked = unmapped(network);
        const Entry* best = nullptr;
        for (const Entry& entry : entries) {
            // The list is in order of adding, so >= lets a later entry of the same length replace
            // an earlier one. With > the first value of a repeated network would be reported
            // instead of the last.
            if (entry.network.contains(asked) && (!best || entry.network.length() >= best->network.length()))
                best = &entry;
        }
        return best ? best->network.toString() + " " + best->value : "none";
    }
    // Unless one covers it, the first entry inside the network in key
    // order, with its last value.
    std::string firstInside(const IpNetwork& network) const {
        // A network that is itself an entry counts as covered, so asking for it gives none even
        // when smaller entries lie inside it.
        if (covering(network) != "none") return "none";
        const IpNetwork asked = unmapped(network);
        const Entry* best = nullptr;
        for (const Entry& entry : entries) {
            // The test reads as "not after the best so far": a smaller key replaces it, and so
            // does an equal key, which comes from a later add and brings the value that counts.
            if (asked.contains(entry.network) && (!best || !(best->network < entry.network))) best = &entry;
        }
        return best ? best->network.toString() + " " + best->value : "none";
    }
    // The networks, each once with its last value, in key order.
    std::vector<std::pair<IpNetwork, std::string>> sorted() const {
        // Assigning through operator[] overwrites the value of a repeated network, and the pass
        // runs in order of adding, so the last value stays. The map's ordering also yields the key
        // order that iteration over an IpMap is compared with.
        std::map<IpNetwork, std::string> last;
        for (const Entry& entry : entries) last[entry.network] = entry.value;
        return std::vector<std::pair<IpNetwork, std::string>>(last.begin(), last.end());
    }

private:
    // `network` is in the form `unmapped` gives. `order` rises by one with each add and is needed
    // just to settle ties in `lookup`.
    struct Entry {
        IpNetwork network;
        std::string value;
        int order;
    };
    // The IPv4 network a network inside one of the ranges stands for: the
    // bytes after the range's prefix, as many bits as the network fixes.
    IpNetwork unmapped(const IpNetwork& network) const {
        // With `mappedApart` set this returns before the ranges are looked at, so the aliases have
        // no effect in such a table.
        if (mappedApart || network.address().isV4()) return network;
        const std::array<unsigned char, 16> bytes = network.address().bytes();
        // `bytes` is the prefix length in bytes and also the offset at which the four IPv4 bytes
        // start. `alias` marks the ranges that count only when the table has aliases on.
        struct Range {
            unsigned char prefix[12];
            unsigned bytes;
            bool alias;
        };
        // The mapped range needs no option beyond `mappedApart` being off. The second row's empty
        // braces make twelve zero bytes, which is ::/96. No address matches two rows, as their
        // prefixes differ within the bytes compared, so the order of the rows does not matter.
        const Range ranges[] = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 12, false},
                                {{}, 12, true},
                                {{0x20, 0x02}, 2, true},
                                {{0x20, 0x01, 0, 0}, 4, true}};
        for (const Range& range : ranges) {
            // A network shorter than the range's prefix is wider than the range and not inside it,
            // so it stays IPv6. 2000::/3 holds 2002::/16 but has 3 bits against 16, and is skipped
            // although aliases are on.
            if ((range.alias && !aliases) || network.length() < 8 * range.bytes ||
                std::memcmp(bytes.data(), range.prefix, range.bytes) != 0)
                continue;
            return IpNetwork(IpAddress::v4(bytes.data() + range.bytes),
                             std::min(network.length() - 8 * range.bytes, 32u));
        }
        return network;
    }
    bool mappedApart;
    bool aliases;
    std::vector<Entry> entries;
    int order = 0;
};

// Random tables whose networks crowd two small regions, 10.0.0.0/20 and
// 2001:db8::/116, so that every address there can be asked; with networks
// over them (/0, /8, /32), hosts, ranges, repeats and mapped addresses.
struct Generated {
    // The four maps are built from the same adds and differ in their options alone. `merged` has
    // no reference of its own, since its networks are not the ones added; a test holds its values
    // to those of `map`.
    IpMap map;
    IpMap merged;
    IpMap apart;    // mapped addresses kept as IPv6
    IpMap aliased;  // ::/96, 6to4 and Teredo answered as IPv4 too
    ReferenceTable reference;
    // The flags must match the options the builders get in `generate`: this one keeps mapped
    // addresses as IPv6, and the next one turns the aliases on.
    ReferenceTable apartReference{true};
    ReferenceTable aliasedReference{false, true};
    // The addresses to ask, the same for each of the maps, so one index serves the batch results
    // of different calls.
    std::vector<IpAddress> asked;
};

IpAddress inRegion(int family, std::uint32_t offset) {
    if (family == 0) return IpAddress::v4(0x0A000000u + (offset & 0xFFF));
    unsigned char bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
    bytes[14] = static_cast<unsigned char>(offset >> 8 & 0x0F);
    bytes[15] = static_cast<unsigned char>(offset);
    return IpAddress::v6(bytes);
}

// The seed alone drives the choices, so a seed named by a failing trace can be run again to get
// the same table.
Generated generate(unsigned seed, int count) {
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // The empty value is there on purpose: a hit whose value is empty must stay distinct from no
    // hit. The longer one makes the lengths of the value texts uneven.
    const char* const kValues[] = {"a", "b", "c", "", "a longer value"};
    // The second of the three options keeps mapped addresses apart and the third turns the aliases
    // on. All four builders must be fed in step with the references, which the `add` below sees
    // to.
    IpMap::Builder builder;
    IpMap::Builder merging(true);
    IpMap::Builder apart(IpMap::Options{false, true, false});
    IpMap::Builder aliased(IpMap::Options{false, false, true});
    Generated table;
    // The builders get the text and the references get networks already taken from it. A range is
    // thus split by the builder on its side and by `IpNetwork::fromRange` on the other, and the
    // two must agree.
    const auto add = [&](const std::string& text, const std::string& value, const std::vector<IpNetwork>& networks) {
        builder.add(text, value);
        merging.add(text, value);
        apart.add(text, value);
        aliased.add(text, value);
        for (const IpNetwork& network : networks) {
            table.reference.add(network, value);
            table.apartReference.add(network, value);
            table.aliasedReference.add(network, value);
        }
    };
    // Wide networks, some of which hold the aliases' ranges, and one inside
    // ::/96, which the aliased table keeps as IPv4.
    const char* const kWide[] = {"0.0.0.0/0", "10.0.0.0/8",          "::/0",          "2001:db8::/32",
                                 "2000::/3",  "::ffff:10.0.0.0/116", "::10.0.0.0/116"};
    // Of ten kinds, one is a wide network, two are ranges and seven are single networks near the
    // hosts. With so many adds in a region of 4096 addresses, nesting and repeats are common.
    for (int i = 0; i < count; ++i) {
        const std::string value = kValues[pick(5)];
        const int family = pick(2);
        const int kind = pick(10);
        if (kind == 0) {
            const std::string text = kWide[pick(7)];
            add(text, value, {IpNetwork::parse(text)});
        } else if (kind <= 2) {
            IpAddress first = inRegion(family, static_cast<std::uint32_t>(pick(4096)));
            IpAddress last = inRegion(family, static_cast<std::uint32_t>(pick(4096)));
            // Both ends are drawn at random, so they may come in the wrong order, and a range
            // written backwards is refused with an exception.
            if (last < first) std::swap(first, last);
            add(first.toString() + "-" + last.toString(), value, IpNetwork::fromRange(first, last));
        } else {
            // Lengths run from 12 bits short of the full width up to the full width: /20 to /32
            // for IPv4 and /116 to /128 for IPv6. The shortest is as large as the whole region.
            const unsigned width = family == 0 ? 32 : 128;
            const IpNetwork network(inRegion(family, static_cast<std::uint32_t>(pick(4096))),
                                    width - static_cast<unsigned>(pick(13)));
            std::string text = network.toString();
            if (family == 0 && pick(4) == 0) {
                text = "::ffff:" + network.address().toString() + "/" + std::to_string(network.length() + 96);
            }
            // The network is parsed from the text again, so the references see the mapped form too
            // and decide for themselves whether to convert it.
            add(text, value, {IpNetwork::parse(text)});
        }
    }
    table.map = builder.finish();
    table.merged = merging.finish();
    table.apart = apart.finish();
    table.aliased = aliased.finish();
    // Both regions are asked in full, 8192 addresses, so a wrong boundary anywhere within them is
    // met and not left to chance.
    for (std::uint32_t offset = 0; offset < 4096; ++offset) {
        table.asked.push_back(inRegion(0, offset));
        table.asked.push_back(inRegion(1, offset));
    }
    // The region's IPv4 addresses in the aliases' forms, some with more
    // bits after them: ::a.b.c.d, 6to4, Teredo.
    for (std::uint32_t offset = 0; offset < 4096; offset += 7) {
        const std::string quad = inRegion(0, offset).toString();
        const std::array<unsigned char, 16> v4 = inRegion(0, offset).bytes();
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x:%x", v4[0] << 8 | v4[1], v4[2] << 8 | v4[3]);
        for (const std::string& text :
             {"::" + quad, "2002:" + std::string(hex) + "::", "2002:" + std::string(hex) + ":1::9",
              "2001:0:" + std::string(hex) + "::", "2001:0:" + std::string(hex) + ":f::1"})
            table.asked.push_back(IpAddress::parse(text));
    }
    for (const char* text : {"0.0.0.0", "255.255.255.255", "9.255.255.255", "10.0.16.0", "::", "::1", "::ffff:0:0",
                             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:10.0.0.7", "2001:db8::1:0",
                             "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "2001::", "2001:0:ffff:ffff:ffff:ffff:ffff:ffff",
                             "2001:1::", "2002::", "2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2003::"})
        table.asked.push_back(IpAddress::parse(text));
    return table;
}

// Turning answers into text lets a failed comparison print network and value together. A hit with
// an empty value still shows its network and a space, so it cannot be taken for "none".
std::string describe(const std::optional<IpMap::Hit>& hit) {
    return hit ? hit->network.toString() + " " + std::string(hit->value) : "none";
}

// The same form as above for what `ReferenceTable::lookup` gives, so the two can be compared as
// strings. The value is ignored when there is no network.
std::string describe(const IpNetwork* network, const std::string& value) {
    return network ? network->toString() + " " + value : "none";
}

TEST(IpMap, LookupsCoversOverlapsAndEntriesAgreeWithTheReference) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The first three seeds make tables of three adds, where most questions have no answer or
        // a family may be empty. The rest use 60 adds, which nest and repeat.
        const Generated table = generate(seed, seed < 4 ? 3 : 60);
        // The batch calls write through a plain pointer, one result for each question at the same
        // index, so the vector must have its full size beforehand.
        std::vector<std::optional<IpMap::Hit>> many(table.asked.size());
        table.map.lookupMany(table.asked.data(), table.asked.size(), many.data());
        // The values alone, of the addresses and of the IPv4 ones as numbers.
        std::vector<std::optional<std::string_view>> values(table.asked.size());
        table.map.lookupManyValues(table.asked.data(), table.asked.size(), values.data());
        // Their numbers name the same values.
        std::vector<std::uint32_t> valueNumbers(table.asked.size());
        table.map.lookupManyValueNumbers(table.asked.data(), table.asked.size(), valueNumbers.data());
        for (std::size_t i = 0; i < table.asked.size(); ++i) {
            // `kNoValue` is tested before the number is used, as it stands for no answer and not
            // for a value in the table.
            const std::uint32_t n = valueNumbers[i];
            ASSERT_EQ(n == IpMap::kNoValue ? std::nullopt : std::optional<std::string_view>(table.map.value(n)),
                      values[i])
                << table.asked[i].toString();
        }
        // `numbers` holds the IPv4 questions alone, so its indexes differ from those of `asked`.
        // `expectedOfNumbers` is filled in the same pass and shares the new indexes. It comes from
        // the single lookups, which are held to the reference further down.
        std::vector<std::uint32_t> numbers;
        std::vector<std::optional<std::string_view>> expectedOfNumbers;
        for (const IpAddress& address : table.asked) {
            if (!address.isV4()) continue;
            numbers.push_back(address.v4Number());
            const std::optional<IpMap::Hit> hit = table.map.lookup(address);
            expectedOfNumbers.push_back(hit ? std::optional<std::string_view>(hit->value) : std::nullopt);
        }
        std::vector<std::optional<std::string_view>> ofNumbers(numbers.size());
        table.map.lookupManyValues(numbers.data(), numbers.size(), ofNumbers.data());
        ASSERT_EQ(ofNumbers, expectedOfNumbers);
        std::vector<std::uint32_t> numbersOfNumbers(numbers.size());
        table.map.lookupManyValueNumbers(numbers.data(), numbers.size(), numbersOfNumbers.data());
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            const std::uint32_t n = numbersOfNumbers[i];
            ASSERT_EQ(n == IpMap::kNoValue ? std::nullopt : std::optional<std::string_view>(table.map.value(n)),
                      expectedOfNumbers[i]);
        }
        // Whether an entry holds each: of the addresses and of the numbers.
        std::vector<std::optional<IpMap::Hit>> aliasedMany(table.asked.size());
        table.aliased.lookupMany(table.asked.data(), table.asked.size(), aliasedMany.data());
        // A plain array of bool is used because std::vector<bool> packs its elements and has no
        // bool pointer to hand out for the call to write through.
        std::unique_ptr<bool[]> aliasedHeld(new bool[table.asked.size()]);
        table.aliased.containsMany(table.asked.data(), table.asked.size(), aliasedHeld.get());
        std::unique_ptr<bool[]> held(new bool[table.asked.size()]);
        table.map.containsMany(table.asked.data(), table.asked.size(), held.get());
        std::unique_ptr<bool[]> heldNumbers(new bool[numbers.size()]);
        table.map.containsMany(numbers.data(), numbers.size(), heldNumbers.get());
        for (std::size_t i = 0; i < numbers.size(); ++i)
            ASSERT_EQ(heldNumbers[i], expectedOfNumbers[i].has_value()) << IpAddress::v4(numbers[i]).toString();
        for (std::size_t i = 0; i < table.asked.size(); ++i) {
            const IpAddress& address = table.asked[i];
            std::string value;
            // The reference fills `value` on a hit and leaves it empty otherwise. `describe` needs
            // both, since the pointer carries only the network.
            const IpNetwork* expected = table.reference.lookup(address, &value);
            const std::optional<IpMap::Hit> hit = table.map.lookup(address);
            ASSERT_EQ(describe(hit), describe(expected, value)) << address.toString();
            // The batch answer is compared with the single one, which the line before has just
            // matched to the reference. A failure here therefore points at the batch path.
            ASSERT_EQ(describe(many[i]), describe(hit)) << address.toString();
            ASSERT_EQ(values[i], hit ? std::optional<std::string_view>(hit->value) : std::nullopt)
                << address.toString();
            std::string apartValue;
            const IpNetwork* apartExpected = table.apartReference.lookup(address, &apartValue);
            ASSERT_EQ(describe(table.apart.lookup(address)), describe(apartExpected, apartValue)) << address.toString();
            std::string aliasedValue;
            const IpNetwork* aliasedExpected = table.aliasedReference.lookup(address, &aliasedValue);
            ASSERT_EQ(describe(table.aliased.lookup(address)), describe(aliasedExpected, aliasedValue))
                << address.toString();
            ASSERT_EQ(describe(aliasedMany[i]), describe(aliasedExpected, aliasedValue)) << address.toString();
            ASSERT_EQ(aliasedHeld[i], aliasedExpected != nullptr) << address.toString();
            // Networks around the address from a single host to its whole family: 32, 29, 23, 8
            // and 0 bits for IPv4, and 128, 125, 119, 8 and 0 for IPv6. The middle ones straddle
            // the sizes the tables hold, so entries turn up both above and below them.
            for (unsigned length : {address.width(), address.width() - 3, address.width() - 9, 8u, 0u}) {
                const IpNetwork around(address, length);
                ASSERT_EQ(table.map.covers(around), table.reference.covers(around)) << around.toString();
                ASSERT_EQ(table.map.overlaps(around), table.reference.overlaps(around)) << around.toString();
                ASSERT_EQ(describe(table.map.covering(around)), table.reference.covering(around)) << around.toString();
                ASSERT_EQ(describe(table.map.firstInside(around)), table.reference.firstInside(around))
                    << around.toString();
                ASSERT_EQ(describe(table.apart.covering(around)), table.apartReference.covering(around))
                    << around.toString();
                ASSERT_EQ(describe(table.apart.firstInside(around)), table.apartReference.firstInside(around))
                    << around.toString();
                ASSERT_EQ(table.aliased.covers(around), table.aliasedReference.covers(around)) << around.toString();
                ASSERT_EQ(table.aliased.overlaps(around), table.aliasedReference.overlaps(around)) << around.toString();
                ASSERT_EQ(describe(table.aliased.covering(around)), table.aliasedReference.covering(around))
                    << around.toString();
                ASSERT_EQ(describe(table.aliased.firstInside(around)), table.aliasedReference.firstInside(around))
                    << around.toString();
            }
        }
        // Iteration is checked for the three maps that have a reference. Comparing whole vectors
        // checks the order, the values and that a network added twice appears once.
        for (const auto& [map, reference] : {std::pair<const IpMap&, const ReferenceTable&>{table.map, table.reference},
                                             {table.apart, table.apartReference},
                                             {table.aliased, table.aliasedReference}}) {
            std::vector<std::pair<IpNetwork, std::string>> entries;
            for (const auto& entry : map) entries.emplace_back(entry.first, std::string(entry.second));
            ASSERT_EQ(entries, reference.sorted());
            EXPECT_EQ(map.size(), entries.size());
            // A table that fails its own check throws, and the exception fails the test, so no
            // assertion is needed around the call.
            map.verify();
        }
    }
}

// Disjoint networks spread over both families, enough that a table picks
// its buckets by two bytes of an IPv4 start and one of an IPv6 start: many
// buckets empty, networks wider than a bucket, and intervals that begin in
// one bucket and go on over others. Held to a sorted reference at every
// network's edges, next to them and at random addresses.
TEST(IpMap, ATableOfManyBucketsAgreesWithASortedReference) {
    std::mt19937_64 random(7);
    const char* const kValues[] = {"a", "b", "c", "", "a longer value"};
    // The disjoint networks by first address, the IPv6 hosts inside some
    // of them, and every entry in key order.
    std::map<IpAddress, std::pair<IpNetwork, std::string>> reference;
    std::map<IpAddress, std::string> hosts;
    std::map<IpNetwork, std::string> entries;
    IpMap::Builder builder;
    // Repeats do not occur here, so emplace, which keeps the first value, and the builder, for
    // which the last counts, cannot disagree. An IPv4 /32 goes into `reference` like the rest,
    // because only a length of 128 marks a host.
    const auto add = [&](const IpNetwork& network) {
        const std::string value = kValues[random() % 5];
        builder.add(network, value);
        entries.emplace(network, value);
        if (network.length() == 128) {
            hosts.emplace(network.address(), value);
        } else {
            reference.emplace(network.address(), std::make_pair(network, value));
        }
    };
    // Each word is written with its highest byte first, the order an IPv6 address has. A first
    // word of 1 << 56 gives 100::.
    const auto v6 = [](std::uint64_t hi, std::uint64_t lo) {
        unsigned char bytes[16];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(hi >> (56 - 8 * i));
        for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<unsigned char>(lo >> (56 - 8 * i));
        return IpAddress::v6(bytes);
    };
    // IPv4: gaps of up to 2^12 addresses and now and then 2^20, networks
    // of /8 (rarely) to /32, each aligned past the one before.
    for (std::uint64_t at = std::uint64_t{1} << 20;;) {
        // About one network in 2000 has a length of 8 to 15 bits; the others have 20 to 32.
        const unsigned length = random() % 2000 == 0 ? 8 + random() % 8 : 20 + random() % 13;
        const std::uint64_t size = std::uint64_t{1} << (32 - length);
        at += random() % 50 == 0 ? random() % (std::uint64_t{1} << 20) : random() % (std::uint64_t{1} << 12);
        // A network has to start at a multiple of its size, so the start is rounded up. For a /24,
        // 1000 becomes (1000 + 255) / 256 * 256 = 1024. Rounding up, not down, keeps it clear of
        // the network before.
        at = (at + size - 1) / size * size;
        // A network may end exactly at 2^32, which is the end of the family; one that would pass
        // it stops the loop.
        if (at + size > (std::uint64_t{1} << 32)) break;
        add(IpNetwork(IpAddress::v4(static_cast<std::uint32_t>(at)), length));
        at += size;
    }
    // IPv6: /16 (rarely) to /64 in the first word, and hosts.
    const std::size_t ipv4Entries = entries.size();
    for (std::uint64_t at = std::uint64_t{1} << 56; entries.size() < ipv4Entries + 3000;) {
        // `at` now counts in the first 64 bits of the address, so a /48 spans 2^16 steps and a /64
        // a single one. No network here is longer than 64 bits, except the hosts added below.
        const unsigned length = random() % 100 == 0 ? 16 + random() % 8 : 32 + random() % 33;
        const std::uint64_t size = length == 64 ? 1 : std::uint64_t{1} << (64 - length);
        // The jump of 2^56, taken about once in twenty rounds, moves on to another first byte.
        // That spreads the starts over many buckets, which go by that byte for IPv6.
        at += random() % (std::uint64_t{1} << 40) + (random() % 20 == 0 ? std::uint64_t{1} << 56 : 0);
        at = (at + size - 1) / size * size;
        // Written as a subtraction because at + size could wrap past 64 bits. A network that would
        // end exactly at 2^64 stops the loop too, as its end would wrap to 0.
        if (at > ~std::uint64_t{0} - size) break;
        add(IpNetwork(v6(at, 0), length));
        // Setting the lowest bit keeps the host off the network's first address. It always lies
        // inside the network just added, so the longer of two matches has to win there.
        if (random() % 4 == 0) add(IpNetwork(v6(at, random() | 1), 128));
        at += size;
    }
    const IpMap map = builder.finish();
    const quorvel::detail::IpHeader header =
        quorvel::detail::IpHeader::read(reinterpret_cast<const unsigned char*>(map.bytes().data()));
    // The layout is a precondition of this test: if a change made the table choose other bucket
    // sizes, the comparisons below could pass without reaching the case they are meant for.
    ASSERT_EQ(header.family[0].bucketBytes, 2u);
    ASSERT_EQ(header.family[1].bucketBytes, 1u);
    // A host is the longest match there is, so it is looked for first. Otherwise upper_bound finds
    // the first network that starts after the address and one step back gives the last that starts
    // at or before it. Being disjoint, no other can hold the address, and the `contains` test
    // turns away one in a gap.
    const auto expected = [&](const IpAddress& address) -> std::string {
        const auto host = hosts.find(address);
        if (host != hosts.end()) return address.toString() + "/128 " + host->second;
        auto after = reference.upper_bound(address);
        if (after == reference.begin()) return "none";
        --after;
        if (!after->second.first.contains(address)) return "none";
        return after->second.first.toString() + " " + after->second.second;
    };
    std::vector<IpAddress> asked;
    // Boundaries are where a search by start goes wrong, so each network is asked at its first and
    // last address, and for IPv4 one address outside on each side too.
    for (const auto& [first, entry] : reference) {
        const IpAddress last = entry.first.last();
        asked.push_back(first);
        asked.push_back(last);
        if (first.isV4()) {
            if (first.v4Number() > 0) asked.push_back(IpAddress::v4(first.v4Number() - 1));
            if (last.v4Number() < 0xFFFFFFFFu) asked.push_back(IpAddress::v4(last.v4Number() + 1));
        }
    }
    for (const auto& host : hosts) asked.push_back(host.first);
    for (int i = 0; i < 100000; ++i) {
        asked.push_back(IpAddress::v4(static_cast<std::uint32_t>(random())));
        // Shifting the first word right by 0 to 7 bits puts more of the questions among the low
        // addresses, where the generated networks begin.
        asked.push_back(v6(random() >> (random() % 8), random()));
    }
    std::vector<std::optional<IpMap::Hit>> many(asked.size());
    map.lookupMany(asked.data(), asked.size(), many.data());
    std::vector<std::uint32_t> numbers;
    for (const IpAddress& address : asked) {
        if (address.isV4()) numbers.push_back(address.v4Number());
    }
    std::vector<std::optional<std::string_view>> ofNumbers(numbers.size());
    map.lookupManyValues(numbers.data(), numbers.size(), ofNumbers.data());
    // `number` steps through `ofNumbers` in time with the IPv4 addresses of `asked`, since
    // `numbers` was gathered in that order. It must advance once for each of them and for no
    // others.
    std::size_t number = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const std::optional<IpMap::Hit> hit = map.lookup(asked[i]);
        ASSERT_EQ(describe(hit), expected(asked[i])) << asked[i].toString();
        ASSERT_EQ(describe(many[i]), describe(hit)) << asked[i].toString();
        if (asked[i].isV4()) {
            ASSERT_EQ(ofNumbers[number++], hit ? std::optional<std::string_view>(hit->value) : std::nullopt)
                << asked[i].toString();
        }
    }
    // The two walks go in step, both in key order. The end is checked before the reference is
    // dereferenced, in case the map yields more entries than were added, and the check after the
    // loop catches a map that yields fewer.
    auto entry = entries.begin();
    for (const auto& [network, value] : map) {
        ASSERT_NE(entry, entries.end());
        ASSERT_EQ(network.toString() + " " + std::string(value), entry->first.toString() + " " + entry->second);
        ASSERT_TRUE(map.covers(network)) << network.toString();
        ++entry;
    }
    EXPECT_EQ(entry, entries.end());
    map.verify();
}

// A merged table answers each address with the same value, by disjoint
// networks of equal answers.
TEST(IpMap, MergedTableGivesTheSameValuesByDisjointNetworks) {
    for (unsigned seed = 20; seed <= 26; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Generated table = generate(seed, 80);
        for (const IpAddress& address : table.asked) {
            const std::optional<IpMap::Hit> hit = table.map.lookup(address);
            const std::optional<IpMap::Hit> merged = table.merged.lookup(address);
            ASSERT_EQ(merged.has_value(), hit.has_value()) << address.toString();
            // From here on both have an answer, as the assertion above has made sure that the two
            // agree on that.
            if (!hit) continue;
            ASSERT_EQ(merged->value, hit->value) << address.toString();
            // The question may be a mapped address while the answer is an IPv4 network, so the
            // address is brought to its IPv4 form before the two are compared.
            ASSERT_TRUE(merged->network.contains(address.unmapped()));
            // Merging may widen the network that is reported. Its two ends are therefore looked up
            // in the unmerged table, where a merge that went one network too far would give
            // another value or none.
            for (const IpAddress& end : {merged->network.address(), merged->network.last()}) {
                const std::optional<IpMap::Hit> there = table.map.lookup(end);
                ASSERT_TRUE(there && there->value == hit->value) << merged->network.toString();
            }
        }
        std::size_t count = 0;
        IpNetwork before;
        for (const auto& entry : table.merged) {
            // The first entry has nothing before it, and the last address of one family says
            // nothing about the first of the next, so both are passed over. The count goes up
            // regardless, because it is the left side of the condition.
            if (count++ != 0 && before.family() == entry.first.family()) {
                EXPECT_LT(before.last(), entry.first.address()) << entry.first.toString();
            }
            before = entry.first;
        }
        EXPECT_EQ(count, table.merged.size());
        table.merged.verify();
    }
}

TEST(IpMap, TheLaterAddOfOneNetworkAndTheMoreSpecificNetworkWin) {
    IpMap::Builder builder;
    // The builder returns itself from `add`, so the calls chain and run from left to right. The
    // order of the first two matters here.
    builder.add("192.0.2.0/24", "first").add("192.0.2.0/24", "second").add("192.0.2.128/25", "half");
    builder.add(IpNetwork::parse("::ffff:192.0.2.64/122"), "mapped");
    const IpMap map = builder.finish();
    EXPECT_EQ(describe(map.lookup("192.0.2.1")), "192.0.2.0/24 second");
    EXPECT_EQ(describe(map.lookup("192.0.2.200")), "192.0.2.128/25 half");
    EXPECT_EQ(describe(map.lookup("192.0.2.70")), "192.0.2.64/26 mapped");
    EXPECT_EQ(describe(map.lookup("::ffff:192.0.2.1")), "192.0.2.0/24 second");
    // The ::a.b.c.d form is not IPv4's unless the aliases are turned on, while the mapped form one
    // line up is IPv4's by default.
    EXPECT_EQ(describe(map.lookup("::192.0.2.1")), "none");
    // Four adds, but two name the same network and count as one entry.
    EXPECT_EQ(map.size(), 3u);
}

// A server's lookup of untrusted text: an answer for an address, none and
// no throw for text that is none, and the two told apart.
TEST(IpMap, TryLookupOfTextNeverThrowsAndTellsBadTextFromNoNetwork) {
    // Both families have an entry, so none for a good address means that no network holds it, as
    // with 198.51.100.1.
    IpMap::Builder builder;
    builder.add("192.0.2.0/24", "documentation").add("2001:db8::/32", "six");
    const IpMap map = builder.finish();
    const struct {
        const char* text;
        const char* answer;
        bool isAddress;
    } cases[] = {
        {"192.0.2.9", "192.0.2.0/24 documentation", true},
        {"::ffff:192.0.2.9", "192.0.2.0/24 documentation", true},
        {"2001:db8::1", "2001:db8::/32 six", true},
        {"198.51.100.1", "none", true},
        {"", "none", false},
        {"-", "none", false},
        {"192.0.2.9:80", "none", false},
        {"192.0.2.256", "none", false},
        {"2001:db8::1/64", "none", false},
        {"192.0.2.9\n", "none", false},
    };
    for (const auto& c : cases) {
        // The flag starts as the opposite of what is expected, so the test fails if the call
        // leaves it unwritten.
        bool isAddress = !c.isAddress;
        EXPECT_EQ(describe(map.tryLookup(c.text, &isAddress)), c.answer) << c.text;
        EXPECT_EQ(isAddress, c.isAddress) << c.text;
        // The flag is optional; the answer must be the same without it. The throwing lookup below
        // is held to the same table of cases.
        EXPECT_EQ(describe(map.tryLookup(c.text)), c.answer) << c.text;
        if (c.isAddress)
            EXPECT_EQ(describe(map.lookup(c.text)), c.answer) << c.text;
        else
            EXPECT_THROW(map.lookup(c.text), std::invalid_argument) << c.text;
    }
}

TEST(IpMap, HostsAndWholeFamiliesAtTheEdges) {
    IpMap::Builder builder;
    builder.add("0.0.0.0/0", "v4").add("255.255.255.255", "top").add("0.0.0.0", "bottom");
    builder.add("::/0", "v6").add("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "top6").add("::", "bottom6");
    builder.add("0.0.0.0-0.0.0.3", "low").add("::fffe-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "wide");
    const IpMap map = builder.finish();
    EXPECT_EQ(describe(map.lookup("255.255.255.255")), "255.255.255.255/32 top");
    EXPECT_EQ(describe(map.lookup("255.255.255.254")), "0.0.0.0/0 v4");
    EXPECT_EQ(describe(map.lookup("0.0.0.0")), "0.0.0.0/32 bottom");
    EXPECT_EQ(describe(map.lookup("0.0.0.2")), "0.0.0.0/30 low");
    EXPECT_EQ(describe(map.lookup("::")), "::/128 bottom6");
    EXPECT_EQ(describe(map.lookup("::1")), "::/0 v6");
    EXPECT_EQ(describe(map.lookup("8000::")), "8000::/2 wide");
    EXPECT_EQ(describe(map.lookup("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")),
              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128 top6");
    EXPECT_TRUE(map.covers(IpNetwork::parse("1.0.0.0/8")));
    // The whole family is covered by the entry of the same length, which no shorter prefix could
    // hold.
    EXPECT_TRUE(map.covers(IpNetwork::parse("::/0")));
    map.verify();
}

TEST(IpMap, AnEmptyTableAnswersNothing) {
    // No builder is involved: a default-constructed map must take the same calls as a built one,
    // with iteration ending at once and `verify` accepting it.
    const IpMap map;
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_FALSE(map.lookup("192.0.2.1"));
    EXPECT_FALSE(map.overlaps(IpNetwork::parse("::/0")));
    map.verify();
}

TEST(IpMap, ValuesAreKeptOnce) {
    IpMap::Builder few, many;
    for (std::uint32_t i = 0; i < 4000; ++i) {
        const IpNetwork network(IpAddress::v4(0x0A000000u + (i << 8)), 24);
        few.add(network, i % 2 ? "a country of a long name" : "another country's name");
        many.add(network, "value " + std::to_string(i));
    }
    const IpMap shared = few.finish();
    // One bucket of 4,001 intervals: its searches go through both levels of
    // samples.
    for (std::uint32_t i = 0; i < 4000; ++i) {
        // The host part varies with the index, so the questions do not all fall on a network's
        // first address. For 300 the address is 10.1.44.44.
        const std::optional<IpMap::Hit> hit = shared.lookup(IpAddress::v4(0x0A000000u + (i << 8) + i % 256));
        ASSERT_TRUE(hit && hit->network.length() == 24 && hit->network.address().v4Number() >> 8 == 0x0A0000u + i);
        ASSERT_EQ(hit->value, i % 2 ? "a country of a long name" : "another country's name");
    }
    EXPECT_FALSE(shared.lookup(IpAddress::v4(0x0A000000u + (4000u << 8))));
    // 4,000 networks of two values: the values' text is paid for once.
    EXPECT_LT(shared.bytes().size(), many.finish().bytes().size() - 4000 * 8);
    // Less than six bytes a network over the whole table, which leaves no room for storing the
    // text again with each of them.
    EXPECT_LT(shared.bytes().size(), 4000u * 6);
}

TEST(IpMap, BadAddsNameTheAddAndItsText) {
    const char* const kBad[] = {
        "",         "192.0.2",   "192.0.2.0/33", "2001:db8::/129", "192.0.2.9-192.0.2.1", "192.0.2.1-2001:db8::",
        "1.2.3.4/", "1.2.3.256", "::1::2",       "example.com"};
    // A fresh builder with one good add each time makes the bad text the second, so the number in
    // the message can be checked and is seen to count the adds that succeeded.
    for (const char* text : kBad) {
        IpMap::Builder builder;
        builder.add("192.0.2.0/24", "fine");
        try {
            builder.add(text, "x");
            ADD_FAILURE() << text << " was taken";
        } catch (const std::invalid_argument& error) {
            // The number and the quoted text are looked for inside the message, which leaves the
            // rest of its wording free to change.
            EXPECT_NE(std::string(error.what()).find("add 2, \"" + std::string(text) + "\""), std::string::npos)
                << error.what();
        }
    }
}

// With IPv4's aliases, as MaxMind's writer: nothing is kept inside 6to4 or
// Teredo (a network, a range, or the text of either), networks inside
// ::/96 are IPv4's, and networks that hold the aliases are taken.
TEST(IpMap, IPv4AliasesRefuseAddsInsideThemAndKeepCompatibleNetworksAsIPv4) {
    const IpMap::Options aliases{false, false, true};
    // The last range begins inside Teredo and ends beyond it, so a range is refused even if just a
    // part of it lies in an alias.
    for (const char* text : {"2002::/16", "2002:a00::/24", "2001::/32", "2001:0:a00:1::/64", "2002::1",
                             "2001::5-2001::9", "2001:0:ffff:ffff::-2001:1::1"}) {
        IpMap::Builder builder(aliases);
        EXPECT_THROW(builder.add(text, "x"), std::invalid_argument) << text;
        // A range is not a single network, so it has no form for the other overload of `add`; the
        // rest are tried as parsed networks too.
        if (std::string(text).find('-') == std::string::npos) {
            EXPECT_THROW(builder.add(IpNetwork::parse(text), "x"), std::invalid_argument) << text;
        }
    }
    IpMap::Builder builder(aliases);
    builder.add("::/0", "any six").add("2000::/3", "global").add("::10.0.0.0/104", "compatible");
    builder.add("2001:db8::/32", "documentation").add("2003::/16", "beside 6to4");
    const IpMap map = builder.finish();
    std::vector<std::string> entries;
    // The walk shows what was stored: the compatible network comes out in IPv4 form, ahead of the
    // IPv6 ones.
    for (const auto& [network, value] : map) entries.push_back(network.toString() + " " + std::string(value));
    EXPECT_EQ(entries, (std::vector<std::string>{"10.0.0.0/8 compatible", "::/0 any six", "2000::/3 global",
                                                 "2001:db8::/32 documentation", "2003::/16 beside 6to4"}));
    EXPECT_EQ(describe(map.lookup("10.1.2.3")), "10.0.0.0/8 compatible");
    // The four alias forms of 10.1.2.3. In hex, a01:203 is 10.1 and 2.3, and the bits after it do
    // not count.
    for (const char* alias : {"::10.1.2.3", "::ffff:10.1.2.3", "2002:a01:203::1", "2001:0:a01:203:ffff::"})
        EXPECT_EQ(describe(map.lookup(alias)), "10.0.0.0/8 compatible") << alias;
    // The aliases answer IPv4's entries alone, never the networks that hold them.
    for (const char* alias : {"::1", "2002:b01:203::", "2001:0:b01:203::"})
        EXPECT_EQ(describe(map.lookup(alias)), "none") << alias;
    EXPECT_EQ(describe(map.lookup("2001:1::1")), "2000::/3 global");
    EXPECT_EQ(describe(map.lookup("2003::1")), "2003::/16 beside 6to4");
    EXPECT_TRUE(map.covers(IpNetwork::parse("2002:a00::/24")));   // 10.0.0.0/8
    // One bit less and the question is 23 - 16 = 7 bits of IPv4, more than the /8 holds. ::/0 and
    // 2000::/3 do hold the 6to4 network as written, but it is asked as IPv4, so they do not cover
    // it.
    EXPECT_FALSE(map.covers(IpNetwork::parse("2002:a00::/23")));  // 10.0.0.0/7
    map.verify();
    // The two options contradict each other, and the builder's constructor already refuses them,
    // before any add.
    EXPECT_THROW(IpMap::Builder(IpMap::Options{false, true, true}), std::invalid_argument);
}

// The flag read from the bytes: a table that keeps mapped addresses apart
// cannot alias them, and a table whose flag was set after it was built with
// an entry inside 6to4 is not one a builder makes.
TEST(IpMap, TheAliasFlagIsCheckedAsTheBytesSayIt) {
    IpMap::Builder apart(IpMap::Options{false, true, false});
    apart.add("10.0.0.0/8", "ten");
    std::string bytes(apart.finish().bytes());
    // The alias flag is set by hand in the finished bytes, and the checksum is then made right
    // again. Otherwise the checksum would be refused first and the flag never looked at.
    bytes[12] = static_cast<char>(bytes[12] | 4);
    quorvel_test::fixChecksum(bytes);
    try {
        static_cast<void>(IpMap::view(bytes.data(), bytes.size()));
        ADD_FAILURE() << "aliases with mapped addresses apart were taken";
    } catch (const quorvel::FormatError& error) {
        EXPECT_EQ(error.kind(), quorvel::FormatError::Kind::structure);
    }
    // The second network lies inside 6to4, which a builder without aliases accepts. With aliases
    // on, its add would be refused.
    IpMap::Builder plain;
    plain.add("10.0.0.0/8", "ten").add("2002:a00::/24", "inside 6to4");
    std::string flagged(plain.finish().bytes());
    flagged[12] = static_cast<char>(flagged[12] | 4);
    quorvel_test::fixChecksum(flagged);
    const IpMap map = IpMap::view(flagged.data(), flagged.size());
    EXPECT_EQ(describe(map.lookup("2002:a00::1")), "10.0.0.0/8 ten");
    EXPECT_THROW(map.verify(), quorvel::FormatError);
}

TEST(IpAddress, TextAsInetPtonReadsAndInetNtopWrites) {
    // Each pair is the text read and the text expected back. They settle the choices in writing:
    // the longest run of zeros is shortened, the first of equal runs, and a single zero group is
    // left as it is.
    const std::pair<const char*, const char*> kCases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"192.030.0.6", "192.30.0.6"},  // zero-padded octets are decimal
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::192.0.2.1", "::192.0.2.1"},
        {"0:0:0:0:0:ffff:c000:0201", "::ffff:192.0.2.1"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
    };
    for (const auto& [text, written] : kCases) {
        const IpAddress address = IpAddress::parse(text);
        EXPECT_EQ(address.toString(), written) << text;
#ifndef _WIN32
        const bool v4 = address.isV4();
        unsigned char bytes[16];
        // The padded text is checked by its written form alone and is not put to inet_pton.
        if (std::string(text) != "192.030.0.6") {
            ASSERT_EQ(inet_pton(v4 ? AF_INET : AF_INET6, text, bytes), 1) << text;
            // An IPv4 address is compared by the first four bytes of the array. The text with
            // ::ffff: is still an IPv6 address after parsing, so all 16 count there.
            EXPECT_EQ(std::memcmp(bytes, address.bytes().data(), v4 ? 4 : 16), 0) << text;
        }
#endif
    }
    for (const char* bad :
         {"", "1.2.3", "1.2.3.4.5", "1.2.3.1234", "::1:", ":1::", "1:2:3:4:5:6:7:8:9", "12345::", "1::2::3",
          "2001:db8::0:1:1:1:1:1", "::1.2.3", "1.2.3.4::", "1:2:3:4:5:6:7:1.2.3.4", "g::", " 1.2.3.4"})
        EXPECT_FALSE(IpAddress::tryParse(bad)) << bad;
}

#ifndef _WIN32
// Written to a stream, narrow or wide, as toString() writes them.
TEST(IpAddress, StreamsWriteWhatToStringWrites) {
    // The four cover both families, the dotted form inside IPv6 and the shortest text there is.
    // The network beside each takes half the width, 16 or 64 bits.
    for (const char* text : {"192.0.2.1", "::ffff:192.0.2.1", "2001:db8::1", "::"}) {
        const IpAddress address = IpAddress::parse(text);
        const IpNetwork network(address, address.width() / 2);
        std::ostringstream narrow;
        narrow << address << ' ' << network;
        EXPECT_EQ(narrow.str(), address.toString() + " " + network.toString());
        std::wostringstream wide;
        wide << network;
        const std::string expected = network.toString();
        // Widening the characters one by one is enough, since addresses are written in ASCII.
        EXPECT_EQ(wide.str(), std::wstring(expected.begin(), expected.end()));
    }
}

TEST(IpAddress, WritesRandomAddressesAsInetNtop) {
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        unsigned char bytes[16];
        // About two bytes in three are zero, so zero groups and runs of them are common. Evenly
        // random bytes would hardly ever give a :: to write.
        for (unsigned char& byte : bytes) byte = random() % 3 == 0 ? static_cast<unsigned char>(random()) : 0;
        // One address in five gets the mapped prefix, which puts its last four bytes in dotted
        // form. The literal has zero bytes in it, so it is copied by length and not as a string.
        if (i % 5 == 0) std::memcpy(bytes, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, bytes, expected, sizeof expected), nullptr);
        const IpAddress address = IpAddress::v6(bytes);
        ASSERT_EQ(address.toString(), expected);
        // Parsing the expected text must give the address back, which checks the reader on the
        // same input as the writer.
        ASSERT_EQ(IpAddress::parse(expected), address);
    }
}
#endif

TEST(IpNetwork, RangesBecomeTheFewestNetworks) {
    // Each network is followed by a space, the last one included, so the expected strings end in a
    // space.
    const auto text = [](const char* first, const char* last) {
        std::string out;
        for (const IpNetwork& network : IpNetwork::fromRange(IpAddress::parse(first), IpAddress::parse(last)))
            out += network.toString() + " ";
        return out;
    };
    // From the start, each block is as large as its alignment and the end allow. 117 is odd and
    // stands alone, 118 to 119 is a /31, 120 to 127 a /29 and 128 to 255 a /25. Near the end the
    // blocks shrink again: 0 to 31, 32 to 47, 48 to 49.
    EXPECT_EQ(text("192.0.2.117", "192.0.5.49"),
              "192.0.2.117/32 192.0.2.118/31 192.0.2.120/29 192.0.2.128/25 192.0.3.0/24 192.0.4.0/24 "
              "192.0.5.0/27 192.0.5.32/28 192.0.5.48/31 ");
    // A whole family has no address after its last, so the split must end there and not step on to
    // a next start that would wrap to zero.
    EXPECT_EQ(text("0.0.0.0", "255.255.255.255"), "0.0.0.0/0 ");
    EXPECT_EQ(text("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "::/0 ");
    EXPECT_EQ(text("::1", "::1"), "::1/128 ");
    // The step from the first block to the next carries through 48 bits of ones. The first address
    // is a mapped one and is written in dotted form, though the range is IPv6's.
    EXPECT_EQ(text("::ffff:ffff:ffff", "::1:0:0:1"), "::ffff:255.255.255.255/128 ::1:0:0:0/127 ");
    EXPECT_THROW(IpNetwork::fromRange(IpAddress::parse("1.2.3.4"), IpAddress::parse("::1")), std::invalid_argument);
    // Bits beyond the length are cleared, and on the next line an address without a length counts
    // as a network of its full width.
    EXPECT_EQ(IpNetwork::parse("192.0.2.77/24").toString(), "192.0.2.0/24");
    EXPECT_EQ(IpNetwork::parse("2001:db8::1").toString(), "2001:db8::1/128");
    EXPECT_FALSE(IpNetwork::tryParse("192.0.2.0/024x"));
}

// The bytes of a small table with every section in use.
std::string everySection() {
    // The networks nest in both families, and values are shared within and between them. The last
    // range ends on a single address, so it splits into 2001:db8:ffff::/48 and 2001:db9::/128.
    IpMap::Builder builder;
    builder.add("10.0.0.0/8", "b").add("10.1.0.0/16", "a").add("192.0.2.0/24", "c");
    builder.add("2001:db8::/32", "a").add("2001:db8:1::/48", "d").add("2001:db8:ffff::-2001:db9::", "b");
    // The bytes are copied into a string because the map they belong to is a temporary and ends
    // with this statement.
    return std::string(builder.finish().bytes());
}

using quorvel_test::fixChecksum;

// Everything a user can ask of a table, its faults caught.
void askEverything(const IpMap& map) {
    // The addresses are chosen for the table of `everySection`: some fall in nested networks, some
    // in the wider ones alone, some in none, and one is written in mapped form.
    std::vector<IpAddress> asked;
    for (const char* text : {"10.1.2.3", "10.2.0.0", "192.0.2.9", "0.0.0.0", "2001:db8:1::5",
                             "2001:db8:2::", "2001:db8:ffff::1", "2001:db9::", "::", "::ffff:10.1.0.0"})
        asked.push_back(IpAddress::parse(text));
    quorvel_test::askEverything(map, asked);
}

TEST(IpMap, ViewChecksTheFrameAndTheChecksum) {
    const std::string bytes = everySection();
    EXPECT_NO_THROW(IpMap::view(bytes.data(), bytes.size()).verify());
    // The message is what matters here, as each kind of damage must be told apart; "accepted"
    // stands for no exception.
    const auto refusal = [](const std::string& damaged) {
        try {
            IpMap::view(damaged.data(), damaged.size());
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refusal(bytes.substr(0, 30)), "IpMap: shorter than its header (30 bytes)");
    EXPECT_EQ(refusal(bytes.substr(0, bytes.size() - 1)),
              "IpMap: truncated at byte " + std::to_string(bytes.size() - 1) + " of " + std::to_string(bytes.size()));
    EXPECT_EQ(refusal(bytes + "x"), "IpMap: 1 byte after its end");
    std::string flipped = bytes;
    // The checksum is deliberately left as it was, so the flipped bit in the middle has to show as
    // a mismatch.
    flipped[bytes.size() / 2] ^= 1;
    EXPECT_EQ(refusal(flipped), "IpMap: checksum mismatch");
    std::string magic = bytes;
    // The checksum is not made right here either, yet the message names the magic, so that must be
    // checked before the checksum.
    magic[0] = 'X';
    EXPECT_EQ(refusal(magic), "IpMap: not an IP table (bad magic)");
    std::string version = bytes;
    // Here the checksum is repaired, so the version is the one thing left to refuse.
    version[quorvel::detail::IpHeader::kVersionAt] = 9;
    fixChecksum(version);
    EXPECT_EQ(refusal(version), "IpMap: format version 9, this reader knows 6");
}

// Every byte flipped, the checksum made right: view may take it, every
// query stays inside the bytes (the sanitizer build checks), and verify
// refuses what its entries do not make.
TEST(IpMap, DamageWithARightChecksumIsHarmlessAndVerifyFindsIt) {
    const std::string bytes = everySection();
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // The lowest and the highest bit of each byte: for a number, one makes a small change and
        // the other a large one, which is more likely to point far outside its section.
        for (unsigned char bit : {0x01, 0x80}) {
            std::string damaged = bytes;
            damaged[at] = static_cast<char>(damaged[at] ^ bit);
            fixChecksum(damaged);
            // A flip in the checksum itself has just been undone by `fixChecksum`, which leaves
            // the original table and nothing to test.
            if (at >= quorvel::detail::IpHeader::kChecksumAt && at < quorvel::detail::IpHeader::kChecksumAt + 4)
                continue;
            IpMap map;
            try {
                map = IpMap::view(damaged.data(), damaged.size());
            } catch (const std::invalid_argument&) {
                // A refusal by `view` is a good outcome too, and nothing remains to be asked of
                // such a table.
                continue;
            }
            askEverything(map);
            bool refused = false;
            try {
                map.verify();
            } catch (const std::invalid_argument&) {
                refused = true;
            }
            // A flip that leaves a table of its own (a value's letter) is a
            // table; any other is refused.
            if (!refused) {
                IpMap::Builder again;
                // What `verify` accepts must be exactly what a builder makes of the same entries,
                // byte for byte. That is a stricter demand than equal answers, and it makes the
                // bytes a unique form of the table.
                for (const auto& entry : map) again.add(entry.first, entry.second);
                ASSERT_EQ(again.finish().bytes(), map.bytes()) << "byte " << at;
            }
        }
    }
}

TEST(IpMap, AFlipInEachSectionIsRefusedByVerify) {
    const std::string bytes = everySection();
    const quorvel::detail::IpHeader header =
        quorvel::detail::IpHeader::read(reinterpret_cast<const unsigned char*>(bytes.data()));
    // The plan works out from the header where each section begins, so the offsets below follow
    // the layout and are not fixed numbers.
    const quorvel::detail::IpPlan plan = quorvel::detail::IpPlan::of(header);
    const std::pair<const char*, std::uint64_t> kSections[] = {
        {"IPv4 buckets", plan.family[0].bucketsAt},
        {"IPv4 record start", plan.family[0].recordsAt},
        {"IPv4 record answer", plan.family[0].recordsAt + header.family[0].keptBytes()},
        {"IPv4 nested", plan.family[0].nestedAt + 4},
        {"IPv4 palette", plan.family[0].paletteAt},
        {"IPv6 buckets", plan.family[1].bucketsAt + 4},
        {"IPv6 record start", plan.family[1].recordsAt + 2},
        {"IPv6 record answer", plan.family[1].recordsAt + header.family[1].keptBytes() + 1},
        {"IPv6 fine", plan.family[1].fineAt + 15},
        {"IPv6 nested", plan.family[1].nestedAt + 21},
        {"value offsets", plan.valueOffsetsAt + 4},
        {"value text", plan.valueTextAt},
    };
    for (const auto& [name, at] : kSections) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x04);
        fixChecksum(damaged);
        // `view` has to accept these bytes, as an exception here would fail the test. The damage
        // lies in what the sections say, which `verify` alone looks into, while the queries must
        // still end without harm.
        const IpMap map = IpMap::view(damaged.data(), damaged.size());
        askEverything(map);
        EXPECT_THROW(map.verify(), std::invalid_argument) << name;
    }
}

// The committed table: every section in use, an IPv6 host that makes a
// fine block. A change of format raises the version and replaces the file:
// run this test once with QUORVEL_REWRITE_FIXTURE=1 in the environment.
TEST(IpMapFormat, TheCommittedFileStillReadsAndIsWhatTheBuilderWrites) {
    IpMap::Builder builder;
    builder.add("10.0.0.0/8", "b").add("10.1.0.0/16", "a").add("192.0.2.0/24", "c");
    builder.add("198.51.100.7-198.51.100.20", "range").add("::ffff:203.0.113.0/120", "mapped");
    builder.add("2001:db8::/32", "a").add("2001:db8:1::/48", "d").add("2001:db8:ffff::-2001:db9::", "b");
    // The numbers 100 to 349 are written in decimal and read as hex groups, so the networks run
    // from 2001:db8:100::/48 to 2001:db8:349::/48 with gaps between them. The two values
    // alternate, so neighbours never have the same one.
    for (int i = 0; i < 250; ++i) builder.add("2001:db8:" + std::to_string(100 + i) + "::/48", i % 2 ? "a" : "e");
    builder.add("2001:db8:7::5", "host");
    const IpMap fresh = builder.finish();
    const std::string path = std::string(QUORVEL_FROZEN_FIXTURES) + "/networks.ipmap";
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // read that follows sees the whole file.
    if (std::getenv("QUORVEL_REWRITE_FIXTURE")) std::ofstream(path, std::ios::binary) << fresh.bytes();
    std::ifstream in(path, std::ios::binary);
    // A file that is missing or cannot be opened gives an empty string here, which the next
    // assertion reports with its path.
    const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(saved.empty()) << path;
    const IpMap map = IpMap::view(saved.data(), saved.size());
    map.verify();
    // Equal answers would not be enough: the builder must still write these exact bytes, so a
    // change in layout shows here even if the reader copes with both.
    EXPECT_EQ(map.bytes(), fresh.bytes());
    EXPECT_GT(quorvel::detail::IpHeader::read(reinterpret_cast<const unsigned char*>(saved.data())).family[1].fine, 0u);
    EXPECT_EQ(describe(map.lookup("2001:db8:7::5")), "2001:db8:7::5/128 host");
    // The address right before the host falls back to the /32, so the host's entry does not spill
    // over onto its neighbours.
    EXPECT_EQ(describe(map.lookup("2001:db8:7::4")), "2001:db8::/32 a");
    EXPECT_EQ(describe(map.lookup("203.0.113.9")), "203.0.113.0/24 mapped");
    // The range from .7 to .20 splits into .7/32, .8/29, .16/30 and .20/32, so its last address is
    // an entry of its own.
    EXPECT_EQ(describe(map.lookup("198.51.100.20")), "198.51.100.20/32 range");
}

#ifndef _WIN32
// A path of its own in /tmp, removed when the test ends.
class TemporaryPath {
public:
    // mkstemp writes the unique name into `name` and creates the file. The file is removed at once
    // because only the name is wanted: mkfifo would fail on a path that exists.
    TemporaryPath() {
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        std::remove(name);
    }
    // A copy would remove the same path when it ends, while the first object is still using it.
    TemporaryPath(const TemporaryPath&) = delete;
    TemporaryPath& operator=(const TemporaryPath&) = delete;
    ~TemporaryPath() { std::remove(name); }
    const char* path() const { return name; }

private:
    // A writable array, since mkstemp replaces the six X's in place. The initializer runs before
    // the constructor's body, which relies on it.
    char name[32] = "/tmp/ip_map_testXXXXXX";
};

// Faults in the content arrive as std::invalid_argument and are returned as text. An error of the
// system, such as a missing file, is another type and passes through to fail the test.
std::string refusalOfOpen(const std::string& path) {
    try {
        IpMap::open(path);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "accepted";
}

// open reads the file once: cut, rewritten or removed afterwards, the table
// answers as it did.
TEST(IpMap, OpenReadsTheFileOnceAndNeverAgain) {
    const TemporaryPath file;
    const std::string bytes = everySection();
    std::ofstream(file.path(), std::ios::binary) << bytes;
    const IpMap map = IpMap::open(file.path());
    // The same file is cut and rewritten in place, which a table still reading from it would
    // notice.
    std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << "cut and written over";
    EXPECT_EQ(describe(map.lookup("10.1.2.3")), "10.1.0.0/16 a");
    EXPECT_EQ(describe(map.lookup("2001:db8:ffff::7")), "2001:db8:ffff::/48 b");
    std::remove(file.path());
    map.verify();
    // A missing file is a std::system_error, unlike a damaged one, so a caller can tell the two
    // apart.
    EXPECT_THROW(IpMap::open(file.path()), std::system_error);
}

#ifndef _WIN32
// A mapped table answers as the file's bytes do, checked as open checks
// them; a new table renamed over the file leaves the mapped one answering
// as before, and the next mapping gives the new one.
TEST(IpMap, AMappedTableIsCheckedAndKeepsItsBytesWhenTheFileIsReplaced) {
    const TemporaryPath file, next;
    IpMap::Builder first;
    first.add("10.0.0.0/8", "old");
    std::ofstream(file.path(), std::ios::binary) << first.finish().bytes();
    const IpMap mapped = quorvel::mapIpTable(file.path());
    EXPECT_EQ(describe(mapped.lookup("10.1.2.3")), "10.0.0.0/8 old");
    IpMap::Builder second;
    second.add("10.0.0.0/8", "new").add("192.0.2.0/24", "more");
    std::ofstream(next.path(), std::ios::binary) << second.finish().bytes();
    // The rename gives the path to the new file, while the old file's data lives on for as long as
    // it is mapped. Writing into the old file would change the bytes under the mapping, which is
    // why the new table goes to a path of its own first.
    ASSERT_EQ(std::rename(next.path(), file.path()), 0);
    EXPECT_EQ(describe(mapped.lookup("10.1.2.3")), "10.0.0.0/8 old");
    const IpMap again = quorvel::mapIpTable(file.path());
    EXPECT_EQ(describe(again.lookup("10.1.2.3")), "10.0.0.0/8 new");
    again.verify();
    const IpMap copy = again;  // copies share the mapping
    EXPECT_EQ(describe(copy.lookup("192.0.2.1")), "192.0.2.0/24 more");
    // What open refuses, a mapping refuses, naming the file.
    std::string damaged(again.bytes());
    damaged[damaged.size() - 1] ^= 1;
    // This writes over the very file that `again` and `copy` have mapped, so neither of them is
    // asked anything after this point.
    std::ofstream(file.path(), std::ios::binary) << damaged;
    try {
        static_cast<void>(quorvel::mapIpTable(file.path()));
        ADD_FAILURE() << "a damaged file was mapped";
    } catch (const quorvel::FormatError& error) {
        EXPECT_EQ(error.kind(), quorvel::FormatError::Kind::checksum);
        // rfind with position 0 can match at the start alone, so the message has to begin with the
        // path.
        EXPECT_EQ(std::string(error.what()).rfind(file.path(), 0), 0u) << error.what();
    }
    // An empty file cannot be mapped on POSIX systems, so this must be reported as a fault of the
    // format and not as a failed system call.
    std::ofstream(file.path(), std::ios::binary | std::ios::trunc).close();
    EXPECT_THROW(quorvel::mapIpTable(file.path()), quorvel::FormatError);
    // Here the fault lies with the path and not with the content, so the error carries the
    // system's code: one for a folder and one for a path that does not exist.
    for (const auto& [path, code] : {std::pair<const char*, int>{"/", EISDIR}, {"/nonexistent/table", ENOENT}}) {
        try {
            static_cast<void>(quorvel::mapIpTable(path));
            ADD_FAILURE() << path << " was mapped";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), code) << error.what();
        }
    }
}
#endif

#ifndef _WIN32
// A folder is no table: said so by its error, not by a failed allocation of
// the size its stream claims.
TEST(IpMap, OpenOfAFolderSaysItIsOne) {
    try {
        // The path exists, so the error has to say that it is a folder; a complaint about the
        // format would be another exception type and fail the test.
        IpMap::open("/");
        ADD_FAILURE() << "opened";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EISDIR) << error.what();
    }
}
#endif

// A file that is shorter or longer than its table, as one cut or grown while
// it was read is, is refused, named, with what is wrong; so is one read from
// a pipe, which says no size at all.
TEST(IpMap, OpenRefusesAFileThatChangedWhileItWasRead) {
    const std::string bytes = everySection();
    const TemporaryPath file;
    // The path comes first, then the message that `view` gives for the same fault.
    const std::string prefix = std::string(file.path()) + ": IpMap: ";
    // 100 bytes are more than the header needs, so the refusal can name the full size that the
    // header gives.
    std::ofstream(file.path(), std::ios::binary) << bytes.substr(0, 100);
    EXPECT_EQ(refusalOfOpen(file.path()), prefix + "truncated at byte 100 of " + std::to_string(bytes.size()));
    std::ofstream(file.path(), std::ios::binary) << bytes << "grown";
    EXPECT_EQ(refusalOfOpen(file.path()), prefix + "5 bytes after its end");
    std::string rewritten = bytes;
    rewritten[bytes.size() - 2] ^= 1;  // half of it the old file, half a new one
    std::ofstream(file.path(), std::ios::binary) << rewritten;
    EXPECT_EQ(refusalOfOpen(file.path()), prefix + "checksum mismatch");

    const TemporaryPath pipe;
    // Creating the pipe fails if the path exists, hence the need for `TemporaryPath` to leave
    // nothing there. Its destructor removes the pipe like any file.
    ASSERT_EQ(mkfifo(pipe.path(), 0600), 0);
    for (const std::string& written : {bytes, bytes.substr(0, bytes.size() - 7)}) {
        // Opening a pipe waits until the other end is opened too, so writing and reading on one
        // thread would block forever. The lambda holds `written` by reference, so the thread is
        // joined before the loop moves on.
        std::thread writer([&] { std::ofstream(pipe.path(), std::ios::binary) << written; });
        const std::string said = refusalOfOpen(pipe.path());
        writer.join();
        // A pipe gives no size beforehand, so the whole table must be taken after reading to the
        // end, and the one cut by seven bytes is found out by the size in its header.
        if (written.size() == bytes.size()) {
            EXPECT_EQ(said, "accepted");
        } else {
            EXPECT_EQ(said, std::string(pipe.path()) + ": IpMap: truncated at byte " + std::to_string(written.size()) +
                                " of " + std::to_string(bytes.size()));
        }
    }
}
#endif

}  // namespace
