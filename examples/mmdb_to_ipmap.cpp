// Brings a MaxMind DB (GeoIP2, GeoLite2, DB-IP, your own) into an IpMap:
// walks the MMDB's search tree through libmaxminddb, takes one field of each
// network's data as its value, and saves the table. Then every network is
// looked up again in both, at its first and last address.
//
//   mmdb_to_ipmap IN.mmdb OUT.ipmap [FIELD...]     (default: country iso_code)
//
// IPv4 networks of an IPv6 tree (those under ::/96) become IPv4 networks.
// The tree's aliases of them (::ffff:0:0/96, and 6to4 and Teredo where the
// tree leads 2002::/16 and 2001::/32 to ::/96's node, as MaxMind's databases
// do) are not walked again: the table answers them as IPv4 itself, with
// IPv4's aliases asked for where the tree has them. The check afterwards
// asks every IPv4 network in each alias's form too.
#include <quorvel/ip.h>

#include <arpa/inet.h>
#include <maxminddb.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// The node the first `depth` bits of `bits` lead to, or none.
std::optional<std::uint64_t> nodeAt(MMDB_s* mmdb, const unsigned char bits[16], unsigned depth) {
    std::uint64_t node = 0;
    for (unsigned i = 0; i < depth; ++i) {
        MMDB_search_node_s read;
        if (node >= mmdb->metadata.node_count ||
            MMDB_read_node(mmdb, static_cast<std::uint32_t>(node), &read) != MMDB_SUCCESS)
            return std::nullopt;
        const bool right = (bits[i / 8] >> (7 - i % 8) & 1) != 0;
        if ((right ? read.right_record_type : read.left_record_type) != MMDB_RECORD_TYPE_SEARCH_NODE)
            return std::nullopt;
        node = right ? read.right_record : read.left_record;
    }
    return node;
}

// Whether the tree leads 6to4 and Teredo to IPv4's node, as the Perl
// writer's alias_ipv6_to_ipv4 lays them out.
bool hasIPv4Aliases(MMDB_s* mmdb) {
    if (mmdb->metadata.ip_version != 6) return false;
    const unsigned char zeros[16] = {};
    const unsigned char sixToFour[16] = {0x20, 0x02};
    const unsigned char teredo[16] = {0x20, 0x01};
    const std::optional<std::uint64_t> ipv4 = nodeAt(mmdb, zeros, 96);
    return ipv4 && nodeAt(mmdb, sixToFour, 16) == ipv4 && nodeAt(mmdb, teredo, 32) == ipv4;
}

// The forms an IPv4 address is asked in: itself and, where the table has
// them, its aliases.
std::vector<quorvel::IpAddress> formsOf(const quorvel::IpAddress& address, bool aliases) {
    std::vector<quorvel::IpAddress> forms{address};
    if (!address.isV4() || !aliases) return forms;
    const std::array<unsigned char, 16> v4 = address.bytes();
    // ::a.b.c.d, then 6to4 and Teredo with the address after their prefix.
    const struct {
        unsigned char first, second;
        unsigned at;
    } kForms[] = {{0, 0, 12}, {0x20, 0x02, 2}, {0x20, 0x01, 4}};
    for (const auto& form : kForms) {
        unsigned char bytes[16] = {form.first, form.second};
        std::memcpy(bytes + form.at, v4.data(), 4);
        forms.push_back(quorvel::IpAddress::v6(bytes));
    }
    return forms;
}

struct Walk {
    MMDB_s* mmdb;
    std::vector<const char*> path;
    quorvel::IpMap::Builder builder;
    std::vector<quorvel::IpNetwork> networks;
    std::unordered_set<std::uint64_t> seen;
    long withoutField = 0;
};

// The field at the walk's path in a network's data, as text.
bool fieldOf(Walk& walk, MMDB_entry_s& entry, std::string& out) {
    MMDB_entry_data_s data;
    if (MMDB_aget_value(&entry, &data, walk.path.data()) != MMDB_SUCCESS || !data.has_data) return false;
    switch (data.type) {
        case MMDB_DATA_TYPE_UTF8_STRING:
            out.assign(data.utf8_string, data.data_size);
            return true;
        case MMDB_DATA_TYPE_UINT16:
            out = std::to_string(data.uint16);
            return true;
        case MMDB_DATA_TYPE_UINT32:
            out = std::to_string(data.uint32);
            return true;
        default:
            return false;
    }
}

// The network of the first `depth` bits of `bits` in the tree; IPv4 as
// IPv4 where the tree is IPv6.
quorvel::IpNetwork networkOf(const Walk& walk, const unsigned char bits[16], unsigned depth) {
    if (walk.mmdb->metadata.ip_version == 4) return quorvel::IpNetwork(quorvel::IpAddress::v4(bits), depth);
    static const unsigned char zeros[12] = {};
    if (depth >= 96 && std::memcmp(bits, zeros, 12) == 0)
        return quorvel::IpNetwork(quorvel::IpAddress::v4(bits + 12), depth - 96);
    return quorvel::IpNetwork(quorvel::IpAddress::v6(bits), depth);
}

void visit(Walk& walk, std::uint64_t node, unsigned char bits[16], unsigned depth) {
    const unsigned width = walk.mmdb->metadata.ip_version == 4 ? 32 : 128;
    if (depth >= width || !walk.seen.insert(node).second) return;  // each node once: aliases share nodes
    MMDB_search_node_s read;
    if (MMDB_read_node(walk.mmdb, static_cast<std::uint32_t>(node), &read) != MMDB_SUCCESS) return;
    for (int side = 0; side < 2; ++side) {
        if (side == 1) bits[depth / 8] = static_cast<unsigned char>(bits[depth / 8] | (0x80 >> (depth % 8)));
        const std::uint8_t type = side == 0 ? read.left_record_type : read.right_record_type;
        if (type == MMDB_RECORD_TYPE_SEARCH_NODE) {
            visit(walk, side == 0 ? read.left_record : read.right_record, bits, depth + 1);
        } else if (type == MMDB_RECORD_TYPE_DATA) {
            MMDB_entry_s entry = side == 0 ? read.left_record_entry : read.right_record_entry;
            std::string value;
            if (fieldOf(walk, entry, value)) {
                const quorvel::IpNetwork network = networkOf(walk, bits, depth + 1);
                walk.builder.add(network, value);
                walk.networks.push_back(network);
            } else {
                ++walk.withoutField;
            }
        }
    }
    bits[depth / 8] = static_cast<unsigned char>(bits[depth / 8] & ~(0x80 >> (depth % 8)));
}

// The MMDB's answer for an address, "" when it has none.
std::string mmdbAnswer(Walk& walk, const quorvel::IpAddress& address) {
    int error = 0;
    MMDB_lookup_result_s result = MMDB_lookup_string(walk.mmdb, address.toString().c_str(), &error, &error);
    std::string value;
    if (result.found_entry) fieldOf(walk, result.entry, value);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mmdb_to_ipmap IN.mmdb OUT.ipmap [FIELD...]\n");
        return 2;
    }
    MMDB_s mmdb;
    if (const int status = MMDB_open(argv[1], MMDB_MODE_MMAP, &mmdb); status != MMDB_SUCCESS) {
        std::fprintf(stderr, "mmdb_to_ipmap: %s: %s\n", argv[1], MMDB_strerror(status));
        return 2;
    }
    const bool aliases = hasIPv4Aliases(&mmdb);
    Walk walk{&mmdb, {}, quorvel::IpMap::Builder(quorvel::IpMap::Options{false, false, aliases}), {}, {}, 0};
    for (int i = 3; i < argc; ++i) walk.path.push_back(argv[i]);
    if (walk.path.empty()) walk.path = {"country", "iso_code"};
    walk.path.push_back(nullptr);
    unsigned char bits[16] = {};
    visit(walk, 0, bits, 0);
    const quorvel::IpMap map = walk.builder.finish();
    std::ofstream out(argv[2], std::ios::binary);
    out << map.bytes();
    out.close();
    if (!out) {
        std::fprintf(stderr, "mmdb_to_ipmap: cannot write %s\n", argv[2]);
        return 2;
    }
    const quorvel::IpMap saved = quorvel::IpMap::open(argv[2]);
    long differ = 0;
    long asked = 0;
    for (const quorvel::IpNetwork& network : walk.networks) {
        for (const quorvel::IpAddress& edge : {network.address(), network.last()}) {
            for (const quorvel::IpAddress& address : formsOf(edge, aliases)) {
                const auto hit = saved.lookup(address);
                if ((hit ? std::string(hit->value) : std::string()) != mmdbAnswer(walk, address)) ++differ;
                ++asked;
            }
        }
    }
    std::printf(
        "%zu networks, %zu bytes (the MMDB: %zu)%s; %ld networks without the field; %ld answers asked, "
        "%ld differ\n",
        saved.size(), saved.bytes().size(), static_cast<std::size_t>(mmdb.file_size),
        aliases ? ", with IPv4's aliases" : "", walk.withoutField, asked, differ);
    MMDB_close(&mmdb);
    return differ == 0 ? 0 : 1;
}
