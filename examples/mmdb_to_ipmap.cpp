// Brings a MaxMind DB (GeoIP2, GeoLite2, DB-IP, your own) into an IpMap:
// walks the MMDB's search tree through libmaxminddb, takes one field of each
// network's data as its value, and saves the table. Then every network is
// looked up again in both, at its first and last address.
//
//   mmdb_to_ipmap IN.mmdb OUT.ipmap [FIELD...]     (default: country iso_code)
//
// IPv4 networks of an IPv6 tree (those under ::/96) become IPv4 networks;
// the tree's aliases of them (::ffff:0:0/96, 2002::/16) are skipped, since
// IpMap answers an IPv4-mapped address as its IPv4 address itself.
#include <quorvel/ip.h>

#include <arpa/inet.h>
#include <maxminddb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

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
    Walk walk{&mmdb, {}, quorvel::IpMap::Builder(), {}, {}, 0};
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
    for (const quorvel::IpNetwork& network : walk.networks) {
        for (const quorvel::IpAddress& address : {network.address(), network.last()}) {
            const auto hit = saved.lookup(address);
            if ((hit ? std::string(hit->value) : std::string()) != mmdbAnswer(walk, address)) ++differ;
        }
    }
    std::printf("%zu networks, %zu bytes (the MMDB: %zu); %ld networks without the field; %ld answers differ\n",
                saved.size(), saved.bytes().size(), static_cast<std::size_t>(mmdb.file_size), walk.withoutField,
                differ);
    MMDB_close(&mmdb);
    return differ == 0 ? 0 : 1;
}
