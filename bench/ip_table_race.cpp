// IpMap beside libmaxminddb on one table, in one run: the bytes, the time to
// open, lookups with their value on IPv4 and IPv6 addresses (half inside
// listed ranges), the batch, and the build from the ranges' text. Every
// answer is compared with the MMDB's.
//
//   ip_table_race GEOIP GEOIP6 TABLE.mmdb [addresses]
//
// GEOIP holds "first,last,CC" lines of IPv4 numbers, GEOIP6 the same with
// IPv6 text, as tor's geoip files do; the MMDB holds the same ranges with
// the country as country/iso_code.
#include <quorvel/ip.h>

#include "socket_address.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both ends belong to the range; addresses() asks for either of them.
struct Range {
    quorvel::IpAddress first, last;
    std::string value;
};

// Reads the IPv4 file and then the IPv6 file into one list, in file order. If either cannot be
// opened, the program ends with status 2.
std::vector<Range> readRanges(const char* v4, const char* v6) {
    std::vector<Range> ranges;
    for (const char* path : {v4, v6}) {
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "ip_table_race: cannot read %s\n", path);
            std::exit(2);
        }
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            // A line without a comma is caught by the test on b as well: a is then npos, a + 1
            // wraps to 0, and the second search finds nothing either.
            const std::size_t a = line.find(','), b = line.find(',', a + 1);
            if (b == std::string::npos) continue;
            const std::string first = line.substr(0, a), last = line.substr(a + 1, b - a - 1);
            Range range;
            // This compares pointers, not text. It works because the loop runs over the very
            // pointers v4 and v6.
            if (path == v4) {
                range.first = quorvel::IpAddress::v4(static_cast<std::uint32_t>(std::stoul(first)));
                range.last = quorvel::IpAddress::v4(static_cast<std::uint32_t>(std::stoul(last)));
            } else {
                range.first = quorvel::IpAddress::parse(first);
                range.last = quorvel::IpAddress::parse(last);
            }
            // The value is the whole rest of the line, further commas included.
            range.value = line.substr(b + 1);
            ranges.push_back(range);
        }
    }
    return ranges;
}

// Half inside listed ranges, half anywhere (IPv6 in 2000::/3, where tables
// have their networks).
std::vector<quorvel::IpAddress> addresses(const std::vector<Range>& ranges, bool v6, std::size_t count) {
    // A fixed seed for each family makes runs over the same ranges ask for the same addresses.
    std::mt19937_64 random(v6 ? 6 : 4);
    std::vector<const Range*> family;
    for (const Range& range : ranges)
        if (range.first.isV4() != v6) family.push_back(&range);
    std::vector<quorvel::IpAddress> out;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char bytes[16];
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
        if (i % 2 == 0) {
            const Range& range = *family[random() % family.size()];
            const auto first = range.first.bytes(), last = range.last.bytes();
            // An address between first and last: first's bytes up to where
            // they differ, then random bytes clamped into the range.
            std::size_t k = 0;
            while (k < 16 && first[k] == last[k]) bytes[k] = first[k], ++k;
            const unsigned char* chosen = random() % 2 ? first.data() : last.data();
            for (; k < 16; ++k) bytes[k] = chosen[k];
        } else if (v6) {
            // Keeps the low five bits and sets the top three to 001, so 0xE7 becomes 0x27.
            bytes[0] = static_cast<unsigned char>(0x20 | (bytes[0] & 0x1F));
        }
        out.push_back(v6 ? quorvel::IpAddress::v6(bytes) : quorvel::IpAddress::v4(bytes));
    }
    return out;
}

// Gives the empty string for an error, a miss or an entry without the field. The comparison in
// main turns a miss in the IpMap into the same empty string.
std::string mmdbValue(MMDB_s& mmdb, const sockaddr_storage& address) {
    int error = 0;
    MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<const sockaddr*>(&address), &error);
    if (error != MMDB_SUCCESS || !result.found_entry) return "";
    MMDB_entry_data_s data;
    if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS || !data.has_data)
        return "";
    return std::string(data.utf8_string, data.data_size);
}

// The best of `rounds` times of `job`, in seconds.
template <class Job>
double best(int rounds, Job job) {
    // Starts above any real time, so the first round replaces it. The minimum is kept because
    // other load on the machine can only make a round slower.
    double fastest = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const Clock::time_point start = Clock::now();
        job();
        fastest = std::min(fastest, secondsSince(start));
    }
    return fastest;
}

// Takes both figures in base units (seconds or bytes) and scales them just for printing. The ratio
// needs no scale: 0.002 s against 0.004 s with a scale of 1e3 prints 2.000, 4.000 and 0.500. Below
// 1, the IpMap is the smaller or faster one.
void row(const char* what, double ours, double theirs, const char* unit, double scale) {
    std::printf("| %-44s | %12.3f | %12.3f | %6.3f |\n", (std::string(what) + " (" + unit + ")").c_str(), ours * scale,
                theirs * scale, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: ip_table_race GEOIP GEOIP6 TABLE.mmdb [addresses]\n");
        return 2;
    }
    // The count is for each family, so the default asks for a million IPv4 and a million IPv6
    // addresses.
    const std::size_t count = argc > 4 ? std::stoul(argv[4]) : 1000000;
    const Clock::time_point readStart = Clock::now();
    const std::vector<Range> ranges = readRanges(argv[1], argv[2]);
    const double readSeconds = secondsSince(readStart);

    quorvel::IpMap map;
    // The ranges are already parsed, so this times the adding and finishing but not the reading,
    // which readSeconds holds. The map of the last round is the one used from here on.
    const double build = best(3, [&] {
        quorvel::IpMap::Builder builder;
        for (const Range& range : ranges) builder.add(range.first, range.last, range.value);
        map = builder.finish();
    });
    const std::string path = std::string(argv[3]) + ".ipmap";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before IpMap::open reads it. It lies beside the MMDB, whose directory must be writable, and
    // is removed at the end of the run.
    std::ofstream(path, std::ios::binary) << map.bytes();

    MMDB_s mmdb;
    if (MMDB_open(argv[3], MMDB_MODE_MMAP, &mmdb) != MMDB_SUCCESS) {
        std::fprintf(stderr, "ip_table_race: cannot open %s\n", argv[3]);
        return 2;
    }
    // Opened at its end, the file gives its size as the read position.
    std::ifstream mmdbFile(argv[3], std::ios::binary | std::ios::ate);
    const double mmdbBytes = static_cast<double>(mmdbFile.tellg());

    const std::string bytes(map.bytes());
    // view gets bytes that are already in memory, while open below also has to read the file. Both
    // are set against the same MMDB_open time.
    const double view = best(20, [&] { static_cast<void>(quorvel::IpMap::view(bytes.data(), bytes.size())); });
    const double open = best(20, [&] { static_cast<void>(quorvel::IpMap::open(path)); });
    const double mmdbOpen = best(20, [&] {
        MMDB_s other;
        MMDB_open(argv[3], MMDB_MODE_MMAP, &other);
        MMDB_close(&other);
    });

    std::printf("%zu ranges, %zu networks, %zu addresses a family (ranges read in %.0f ms)\n\n", ranges.size(),
                map.size(), count, readSeconds * 1e3);
    std::printf("| %-44s | %12s | %12s | %6s |\n|---|---:|---:|---:|\n", "", "IpMap", "libmaxminddb", "ratio");
    row("bytes", static_cast<double>(map.bytes().size()), mmdbBytes, "MB", 1e-6);
    row("view / MMDB_open", view, mmdbOpen, "ms", 1e3);
    row("open a file / MMDB_open", open, mmdbOpen, "ms", 1e3);

    long mismatches = 0;
    for (bool v6 : {false, true}) {
        const std::vector<quorvel::IpAddress> asked = addresses(ranges, v6, count);
        std::vector<sockaddr_storage> sockets;
        // Converted ahead of the timing, so the libmaxminddb loop pays for lookups alone.
        for (const quorvel::IpAddress& address : asked) sockets.push_back(socketAddress(address));
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const auto hit = map.lookup(asked[i]);
            // A miss counts as an empty value here, to match what mmdbValue returns for one.
            if ((hit ? std::string(hit->value) : std::string()) != mmdbValue(mmdb, sockets[i])) ++mismatches;
        }
        std::size_t sink = 0;
        const double ours = best(3, [&] {
            for (const quorvel::IpAddress& address : asked) {
                const auto hit = map.lookup(address);
                // Adding the first character makes the loop read the value's text and not just its
                // length; the libmaxminddb loop does the same.
                sink += hit ? hit->value.size() + static_cast<unsigned char>(hit->value[0]) : 0;
            }
        });
        // The result slots are allocated before the timing, so the batch is timed on filling them.
        // Reading one slot afterwards ties the results to sink.
        std::vector<std::optional<quorvel::IpMap::Hit>> out(asked.size());
        const double many = best(3, [&] {
            map.lookupMany(asked.data(), asked.size(), out.data());
            sink += out[asked.size() / 2].has_value();
        });
        std::vector<std::optional<std::string_view>> values(asked.size());
        const double valuesOnly = best(3, [&] {
            map.lookupManyValues(asked.data(), asked.size(), values.data());
            sink += values[asked.size() / 2].has_value();
        });
        const double theirs = best(3, [&] {
            for (const sockaddr_storage& address : sockets) {
                int error = 0;
                MMDB_lookup_result_s result =
                    MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<const sockaddr*>(&address), &error);
                MMDB_entry_data_s data;
                // The order matters: the entry is asked for its value only once it was found, and
                // data is read only after MMDB_get_value succeeded.
                if (result.found_entry &&
                    MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS &&
                    data.has_data)
                    sink += data.data_size + static_cast<unsigned char>(data.utf8_string[0]);
            }
        });
        const double n = static_cast<double>(asked.size());
        row(v6 ? "IPv6 lookup with its value" : "IPv4 lookup with its value", ours / n, theirs / n, "ns", 1e9);
        // Both batch rows are set against the same one-by-one libmaxminddb time as the single
        // lookup row.
        row(v6 ? "IPv6 lookupMany, an address" : "IPv4 lookupMany, an address", many / n, theirs / n, "ns", 1e9);
        row(v6 ? "IPv6 lookupManyValues, an address" : "IPv4 lookupManyValues, an address", valuesOnly / n, theirs / n,
            "ns", 1e9);
        // Using sink after the loops keeps the compiler from removing their work.
        if (sink == 42) std::printf("\n");
    }
    std::printf("| %-44s | %12.0f | %12s | %6s |\n", "build from the ranges (ms)", build * 1e3, "(above)", "");
    std::printf("\n%ld answers differ from the MMDB's\n", mismatches);
    MMDB_close(&mmdb);
    std::remove(path.c_str());
    // The status is 1 when answers differ, so a script can tell without reading the table.
    return mismatches == 0 ? 0 : 1;
}
