// IpMap of records beside libmaxminddb on a city-like MMDB (made-up cities
// over tor's ranges, written by MaxMind's Perl writer) and the table
// `ipmap import` made of it: the bytes, the open, and a lookup that reads
// two fields of its record (country iso_code, location latitude), on IPv4
// and IPv6 addresses half inside listed networks and on their aliases.
// Every answer's two fields are compared with libmaxminddb's.
//   ip_records_race TABLE.ipmap CITY.mmdb ADDRESSES
#include <arpa/inet.h>
#include <maxminddb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <quorvel/ip.h>

#include "socket_address.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The two fields, as the race reads them.
struct Fields {
    std::string country;
    double latitude = 0;
    bool found = false;
    // Latitudes are compared exactly, with no tolerance, so both sides must decode the same
    // double. A field that is absent keeps its default, and found sets a miss apart from a record
    // that has neither field.
    bool operator==(const Fields& other) const {
        return found == other.found && country == other.country && latitude == other.latitude;
    }
};

// A failed lookup and an address without an entry both give the default Fields, just as a miss
// does in tableFields.
Fields mmdbFields(MMDB_s& mmdb, const sockaddr_storage& address) {
    Fields fields;
    int error = 0;
    MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<const sockaddr*>(&address), &error);
    if (error != MMDB_SUCCESS || !result.found_entry) return fields;
    fields.found = true;
    MMDB_entry_data_s data;
    // The null pointer ends the list of path names. The text is not zero-terminated, so it is
    // copied by its data_size.
    if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS && data.has_data)
        fields.country.assign(data.utf8_string, data.data_size);
    if (MMDB_get_value(&result.entry, &data, "location", "latitude", nullptr) == MMDB_SUCCESS && data.has_data)
        fields.latitude = data.double_value;
    return fields;
}

// An absent field falls back to the empty string or 0, the same defaults mmdbFields leaves, so the
// two results can be compared directly.
Fields tableFields(const quorvel::IpMap& map, const quorvel::IpAddress& address) {
    Fields fields;
    const auto hit = map.lookup(address);
    if (!hit) return fields;
    fields.found = true;
    fields.country = std::string(hit->record["country"]["iso_code"].asString().value_or(""));
    fields.latitude = hit->record["location"]["latitude"].asDouble().value_or(0);
    return fields;
}

// Addresses of a family, half inside the table's networks, half anywhere.
std::vector<quorvel::IpAddress> addresses(const quorvel::IpMap& map, bool v6, std::size_t count) {
    std::vector<quorvel::IpNetwork> networks;
    for (const auto& entry : map) {
        // Keeps the networks of the family asked for: isV4() has to differ from v6, so IPv4
        // networks stay when v6 is false.
        if (entry.first.address().isV4() != v6) networks.push_back(entry.first);
    }
    // The seed is fixed for each family, so runs over the same table ask for the same addresses.
    std::mt19937_64 random(v6 ? 6 : 4);
    std::vector<quorvel::IpAddress> out;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char bytes[16];
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
        // Puts the odd IPv6 addresses in 2000::/4 by keeping just the low four bits of the first
        // byte: 0xB7 becomes 0x27.
        if (v6 && i % 2 == 1) bytes[0] = static_cast<unsigned char>(0x20 | (bytes[0] & 0x0F));
        quorvel::IpAddress address = v6 ? quorvel::IpAddress::v6(bytes) : quorvel::IpAddress::v4(bytes);
        // Even turns are moved into a listed network. When the table has none of this family, the
        // address stays random.
        if (i % 2 == 0 && !networks.empty()) {
            const quorvel::IpNetwork& network = networks[random() % networks.size()];
            auto inside = network.address().bytes();
            const auto noise = address.bytes();
            // Bits before the prefix length stay the network's, and the rest come from the random
            // address. With a /12, bits 12 and up are replaced; bit 12 is in byte 1 under the mask
            // 0x80 >> 4 = 0x08.
            for (unsigned b = 0; b < address.width(); ++b) {
                if (b < network.length()) continue;
                const auto mask = static_cast<unsigned char>(0x80u >> (b % 8));
                inside[b / 8] = static_cast<unsigned char>((inside[b / 8] & ~mask) | (noise[b / 8] & mask));
            }
            address = v6 ? quorvel::IpAddress::v6(inside.data()) : quorvel::IpAddress::v4(inside.data());
        }
        out.push_back(address);
    }
    return out;
}

// The alias forms of IPv4 addresses: ::a.b.c.d, 6to4, Teredo.
std::vector<quorvel::IpAddress> aliasesOf(const std::vector<quorvel::IpAddress>& v4) {
    std::vector<quorvel::IpAddress> out;
    for (std::size_t i = 0; i < v4.size(); ++i) {
        const auto bytes = v4[i].bytes();
        unsigned char six[16] = {};
        const unsigned form = i % 3;
        if (form == 1) six[0] = 0x20, six[1] = 0x02;
        if (form == 2) six[0] = 0x20, six[1] = 0x01;
        // The four bytes go where each form's prefix ends: after 96 zero bits, after the 16 bits
        // of 2002, or after the 32 bits of 2001:0000.
        std::memcpy(six + (form == 0 ? 12 : form == 1 ? 2 : 4), bytes.data(), 4);
        out.push_back(quorvel::IpAddress::v6(six));
    }
    return out;
}

// Times each round as a whole and returns the middle one, so a few slow rounds do not move the
// result. It needs at least one round; for an even count it takes the upper of the two middle
// times.
template <class Job>
double median(int rounds, Job job) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const Clock::time_point start = Clock::now();
        job();
        times.push_back(secondsSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

// Returns 2 for wrong arguments or an MMDB that cannot be opened, 1 when answers differ and 0 when
// they agree.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ip_records_race TABLE.ipmap CITY.mmdb ADDRESSES\n");
        return 2;
    }
    const std::size_t count = std::strtoul(argv[3], nullptr, 10);
    const quorvel::IpMap map = quorvel::IpMap::open(argv[1]);
    MMDB_s mmdb;
    if (MMDB_open(argv[2], MMDB_MODE_MMAP, &mmdb) != MMDB_SUCCESS) {
        std::fprintf(stderr, "ip_records_race: cannot open %s\n", argv[2]);
        return 2;
    }
    const double openTable = median(21, [&] { static_cast<void>(quorvel::IpMap::open(argv[1])); });
    // A second handle is opened and closed within the timed job, because mmdb stays open for the
    // lookups below. The time therefore includes the close, as the table's includes destroying the
    // opened map.
    const double openMmdb = median(21, [&] {
        MMDB_s again;
        MMDB_open(argv[2], MMDB_MODE_MMAP, &again);
        MMDB_close(&again);
    });
    std::printf("| | IpMap of records / libmaxminddb |\n|---|---:|\n");
    std::printf("| bytes | %zu / %zu = %.2f |\n", map.bytes().size(), static_cast<std::size_t>(mmdb.file_size),
                static_cast<double>(map.bytes().size()) / static_cast<double>(mmdb.file_size));
    std::printf("| open (read whole, checksum) / MMDB_open | %.2f ms / %.2f ms |\n", openTable * 1e3, openMmdb * 1e3);
    long mismatches = 0, asked = 0;
    const std::vector<quorvel::IpAddress> v4 = addresses(map, false, count);
    // The alias family is made from the same v4 addresses, so its row can be read against the
    // plain IPv4 one.
    const std::pair<const char*, std::vector<quorvel::IpAddress>> families[] = {
        {"IPv4", v4}, {"IPv6", addresses(map, true, count)}, {"IPv4 through its aliases", aliasesOf(v4)}};
    for (const auto& [name, family] : families) {
        // The socket forms are made before the timing, so libmaxminddb is not charged for the
        // conversion.
        std::vector<sockaddr_storage> sockets;
        for (const quorvel::IpAddress& address : family) sockets.push_back(socketAddress(address));
        // The comparison is a pass of its own, outside the timed loops. asked runs on across the
        // three families.
        for (std::size_t i = 0; i < family.size(); ++i, ++asked) {
            if (!(tableFields(map, family[i]) == mmdbFields(mmdb, sockets[i]))) ++mismatches;
        }
        // Both timed loops add what they read to this sum, and the test on it after the row keeps
        // the compiler from dropping the lookups.
        double sink = 0;
        const double ours = median(5, [&] {
            for (const quorvel::IpAddress& address : family) {
                const auto hit = map.lookup(address);
                if (!hit) continue;
                sink += static_cast<double>(hit->record["country"]["iso_code"].asString().value_or("").size()) +
                        hit->record["location"]["latitude"].asDouble().value_or(0);
            }
        });
        const double theirs = median(5, [&] {
            for (const sockaddr_storage& socket : sockets) {
                int error = 0;
                MMDB_lookup_result_s result =
                    MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<const sockaddr*>(&socket), &error);
                if (!result.found_entry) continue;
                MMDB_entry_data_s data;
                if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS)
                    sink += data.data_size;
                if (MMDB_get_value(&result.entry, &data, "location", "latitude", nullptr) == MMDB_SUCCESS)
                    sink += data.double_value;
            }
        });
        // A ratio below 1 means IpMap was faster. The times cover a whole pass, hence the
        // division: 0.05 s over 1,000,000 addresses is 50 ns each.
        std::printf("| %s lookup and two fields | %.2f (%.0f ns / %.0f ns) |\n", name, ours / theirs,
                    ours / static_cast<double>(family.size()) * 1e9, theirs / static_cast<double>(family.size()) * 1e9);
        if (sink == 0.5) std::printf("\n");  // the sums are used
    }
    std::printf("\n%ld of %ld answers' fields differ\n", mismatches, asked);
    MMDB_close(&mmdb);
    return mismatches == 0 ? 0 : 1;
}
