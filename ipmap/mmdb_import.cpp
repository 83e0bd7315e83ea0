// ipmap import: a MaxMind DB walked through libmaxminddb, every network with
// its whole record, the tree's aliases of IPv4 and its metadata; then every
// network's edges asked again in both, in each alias's form too, whole
// records compared. Anything the table cannot carry is an error naming it.
#include <maxminddb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <quorvel/detail/file_bytes.h>
#include <quorvel/ip.h>

#include "commands.h"

namespace ipmap {

namespace {

using quorvel::RecordValue;

// A value of the MMDB's that a table cannot carry.
struct Uncarried {
    std::string what;
};

// The entry data from `at` on as a tree; `at` moves past it.
RecordValue valueOf(MMDB_entry_data_list_s*& at) {
    if (!at) throw Uncarried{"a record cut short"};
    const MMDB_entry_data_s& data = at->entry_data;
    at = at->next;
    switch (data.type) {
        case MMDB_DATA_TYPE_MAP: {
            RecordValue::Map entries;
            for (std::uint32_t i = 0; i < data.data_size; ++i) {
                if (!at || at->entry_data.type != MMDB_DATA_TYPE_UTF8_STRING)
                    throw Uncarried{"a map key that is no string"};
                std::string key(at->entry_data.utf8_string, at->entry_data.data_size);
                at = at->next;
                entries.emplace_back(std::move(key), valueOf(at));
            }
            return RecordValue::map(std::move(entries));
        }
        case MMDB_DATA_TYPE_ARRAY: {
            RecordValue::Array elements;
            for (std::uint32_t i = 0; i < data.data_size; ++i) elements.push_back(valueOf(at));
            return RecordValue::array(std::move(elements));
        }
        case MMDB_DATA_TYPE_UTF8_STRING:
            return RecordValue::string(std::string(data.utf8_string, data.data_size));
        case MMDB_DATA_TYPE_BYTES:
            return RecordValue::bytes(std::string(reinterpret_cast<const char*>(data.bytes), data.data_size));
        case MMDB_DATA_TYPE_DOUBLE:
            return RecordValue::ofDouble(data.double_value);
        case MMDB_DATA_TYPE_FLOAT:
            return RecordValue::ofFloat(data.float_value);
        case MMDB_DATA_TYPE_UINT16:
            return RecordValue::uint16(data.uint16);
        case MMDB_DATA_TYPE_UINT32:
            return RecordValue::uint32(data.uint32);
        case MMDB_DATA_TYPE_UINT64:
            return RecordValue::uint64(data.uint64);
        case MMDB_DATA_TYPE_INT32:
            return RecordValue::int32(data.int32);
        case MMDB_DATA_TYPE_BOOLEAN:
            return RecordValue::boolean(data.boolean);
        case MMDB_DATA_TYPE_UINT128: {
#if MMDB_UINT128_IS_BYTE_ARRAY
            std::uint64_t high = 0, low = 0;
            for (int i = 0; i < 8; ++i) high = high << 8 | data.uint128[i];
            for (int i = 8; i < 16; ++i) low = low << 8 | data.uint128[i];
            return RecordValue::uint128(high, low);
#else
            return RecordValue::uint128(static_cast<std::uint64_t>(data.uint128 >> 64),
                                        static_cast<std::uint64_t>(data.uint128));
#endif
        }
        default:
            throw Uncarried{"a value of MMDB type " + std::to_string(data.type)};
    }
}

// An entry's record, or an error naming where.
RecordValue recordOf(MMDB_entry_s& entry) {
    MMDB_entry_data_list_s* list = nullptr;
    const int status = MMDB_get_entry_data_list(&entry, &list);
    if (status != MMDB_SUCCESS) {
        MMDB_free_entry_data_list(list);
        throw Uncarried{std::string("a record libmaxminddb cannot read: ") + MMDB_strerror(status)};
    }
    MMDB_entry_data_list_s* at = list;
    try {
        RecordValue value = valueOf(at);
        MMDB_free_entry_data_list(list);
        return value;
    } catch (...) {
        MMDB_free_entry_data_list(list);
        throw;
    }
}

// The MMDB's metadata, as MaxMind DB names its fields.
RecordValue metadataOf(const MMDB_metadata_s& metadata) {
    RecordValue::Map entries;
    if (metadata.database_type) entries.emplace_back("database_type", RecordValue::string(metadata.database_type));
    RecordValue::Array languages;
    for (std::size_t i = 0; i < metadata.languages.count; ++i)
        languages.push_back(RecordValue::string(metadata.languages.names[i]));
    entries.emplace_back("languages", RecordValue::array(std::move(languages)));
    RecordValue::Map description;
    for (std::size_t i = 0; i < metadata.description.count; ++i) {
        const MMDB_description_s* one = metadata.description.descriptions[i];
        description.emplace_back(one->language ? one->language : "",
                                 RecordValue::string(one->description ? one->description : ""));
    }
    entries.emplace_back("description", RecordValue::map(std::move(description)));
    entries.emplace_back("build_epoch", RecordValue::uint64(metadata.build_epoch));
    entries.emplace_back("ip_version", RecordValue::uint16(metadata.ip_version));
    entries.emplace_back("binary_format_major_version", RecordValue::uint16(metadata.binary_format_major_version));
    entries.emplace_back("binary_format_minor_version", RecordValue::uint16(metadata.binary_format_minor_version));
    return RecordValue::map(std::move(entries));
}

// The node the first `depth` bits of `bits` lead to, or none.
std::optional<std::uint64_t> nodeAt(MMDB_s& mmdb, const unsigned char bits[16], unsigned depth) {
    std::uint64_t node = 0;
    for (unsigned i = 0; i < depth; ++i) {
        MMDB_search_node_s read;
        if (node >= mmdb.metadata.node_count ||
            MMDB_read_node(&mmdb, static_cast<std::uint32_t>(node), &read) != MMDB_SUCCESS)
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
bool hasIPv4Aliases(MMDB_s& mmdb) {
    if (mmdb.metadata.ip_version != 6) return false;
    const unsigned char zeros[16] = {};
    const unsigned char sixToFour[16] = {0x20, 0x02};
    const unsigned char teredo[16] = {0x20, 0x01};
    const std::optional<std::uint64_t> ipv4 = nodeAt(mmdb, zeros, 96);
    return ipv4 && nodeAt(mmdb, sixToFour, 16) == ipv4 && nodeAt(mmdb, teredo, 32) == ipv4;
}

// The forms an address is asked in: itself and, for IPv4 where the table
// has them, its aliases (::a.b.c.d, 6to4, Teredo).
std::vector<quorvel::IpAddress> formsOf(const quorvel::IpAddress& address, bool aliases) {
    std::vector<quorvel::IpAddress> forms{address};
    if (!address.isV4() || !aliases) return forms;
    const std::array<unsigned char, 16> v4 = address.bytes();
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

class Walk {
public:
    Walk(MMDB_s& mmdb, bool aliases) : mmdb(mmdb), builder(quorvel::IpMap::Options{false, false, aliases}) {}

    void visit(std::uint64_t node, unsigned char bits[16], unsigned depth) {
        const unsigned width = mmdb.metadata.ip_version == 4 ? 32 : 128;
        if (depth >= width || !seen.insert(node).second) return;  // each node once: aliases share nodes
        MMDB_search_node_s read;
        if (MMDB_read_node(&mmdb, static_cast<std::uint32_t>(node), &read) != MMDB_SUCCESS)
            throw Uncarried{"a search node libmaxminddb cannot read"};
        for (int side = 0; side < 2; ++side) {
            if (side == 1) bits[depth / 8] = static_cast<unsigned char>(bits[depth / 8] | (0x80 >> (depth % 8)));
            const std::uint8_t type = side == 0 ? read.left_record_type : read.right_record_type;
            if (type == MMDB_RECORD_TYPE_SEARCH_NODE) {
                visit(side == 0 ? read.left_record : read.right_record, bits, depth + 1);
            } else if (type == MMDB_RECORD_TYPE_DATA) {
                MMDB_entry_s entry = side == 0 ? read.left_record_entry : read.right_record_entry;
                const quorvel::IpNetwork network = networkOf(bits, depth + 1);
                builder.add(network, recordOf(entry));
                networks.push_back(network);
            } else if (type == MMDB_RECORD_TYPE_INVALID) {
                throw Uncarried{"an invalid record in the search tree"};
            }
        }
        bits[depth / 8] = static_cast<unsigned char>(bits[depth / 8] & ~(0x80 >> (depth % 8)));
    }

    MMDB_s& mmdb;
    quorvel::IpMap::Builder builder;
    std::vector<quorvel::IpNetwork> networks;

private:
    // The network of the first `depth` bits; IPv4 as IPv4 where the tree is
    // IPv6 and keeps it under ::/96.
    quorvel::IpNetwork networkOf(const unsigned char bits[16], unsigned depth) const {
        if (mmdb.metadata.ip_version == 4) return quorvel::IpNetwork(quorvel::IpAddress::v4(bits), depth);
        static const unsigned char zeros[12] = {};
        if (depth >= 96 && std::memcmp(bits, zeros, 12) == 0)
            return quorvel::IpNetwork(quorvel::IpAddress::v4(bits + 12), depth - 96);
        return quorvel::IpNetwork(quorvel::IpAddress::v6(bits), depth);
    }

    std::unordered_set<std::uint64_t> seen;
};

// The MMDB's record for an address, as a tree, or none.
std::optional<RecordValue> mmdbAnswer(MMDB_s& mmdb, const quorvel::IpAddress& address) {
    int gaiError = 0, mmdbError = 0;
    MMDB_lookup_result_s result = MMDB_lookup_string(&mmdb, address.toString().c_str(), &gaiError, &mmdbError);
    if (gaiError != 0 || mmdbError != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
    return recordOf(result.entry);
}

// The number of answers asked that differ, and the first.
long compare(MMDB_s& mmdb, const quorvel::IpMap& table, const Walk& walk, bool aliases, std::string& first,
             long& asked) {
    long differ = 0;
    for (const quorvel::IpNetwork& network : walk.networks) {
        for (const quorvel::IpAddress& edge : {network.address(), network.last()}) {
            for (const quorvel::IpAddress& address : formsOf(edge, aliases)) {
                ++asked;
                const std::optional<quorvel::IpMap::Hit> hit = table.lookup(address);
                const std::optional<RecordValue> expected = mmdbAnswer(mmdb, address);
                const bool same = hit ? expected && hit->record.toValue() == *expected : !expected;
                if (!same && differ++ == 0) first = address.toString();
            }
        }
    }
    return differ;
}

// The MMDB read whole into a file of this process's own, which libmaxminddb
// maps: the input may then be cut, grown or replaced while the import runs
// (libmaxminddb maps the file it opens, and a mapped file cut under its
// reader faults it), and it may be a pipe. A file changed while it was read
// gives bytes that libmaxminddb's own checks, or the comparison after the
// build, refuse.
class PrivateCopy {
public:
    explicit PrivateCopy(const std::string& path) {
        const quorvel::detail::FileBytes bytes(path);  // std::system_error naming the path
        descriptor = memfd_create("ipmap-import", MFD_CLOEXEC);
        if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "a copy of " + path);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t step = ::write(descriptor, bytes.data() + written, bytes.size() - written);
            if (step <= 0) {
                const int error = errno;
                ::close(descriptor);
                throw std::system_error(error, std::generic_category(), "a copy of " + path);
            }
            written += static_cast<std::size_t>(step);
        }
    }
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    ~PrivateCopy() { ::close(descriptor); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(descriptor); }

private:
    int descriptor = -1;
};

}  // namespace

int import(const Arguments& arguments) {
    if (arguments.size() != 2) {
        complain("import: ipmap import IN.mmdb OUT");
        return kTrouble;
    }
    const std::string& in = arguments[0];
    const std::string& out = arguments[1];
    std::optional<PrivateCopy> copy;
    try {
        copy.emplace(in);
    } catch (const std::system_error& error) {
        complain(error.what());
        return kTrouble;
    }
    MMDB_s mmdb;
    if (const int status = MMDB_open(copy->path().c_str(), MMDB_MODE_MMAP, &mmdb); status != MMDB_SUCCESS) {
        complain(in + ": " + MMDB_strerror(status));
        return kTrouble;
    }
    int result = kTrouble;
    try {
        const bool aliases = hasIPv4Aliases(mmdb);
        Walk walk(mmdb, aliases);
        walk.builder.metadata(metadataOf(mmdb.metadata));
        unsigned char bits[16] = {};
        walk.visit(0, bits, 0);
        const quorvel::IpMap table = walk.builder.finish();
        std::string first;
        long asked = 0;
        const long differ = compare(mmdb, table, walk, aliases, first, asked);
        if (differ != 0) {
            complain(in + ": " + std::to_string(differ) + " of " + std::to_string(asked) +
                     " answers differ from libmaxminddb's (the first: " + first + "); nothing written");
        } else {
            if (writeTable(out, table.bytes())) {
                std::printf("%s: %zu networks, %zu bytes (the MMDB: %zu)%s; %ld answers asked, 0 differ\n", out.c_str(),
                            table.size(), table.bytes().size(), static_cast<std::size_t>(mmdb.file_size),
                            aliases ? ", with IPv4's aliases" : "", asked);
                result = std::fflush(stdout) == 0 ? kDone : kTrouble;
            }
        }
    } catch (const Uncarried& fault) {
        complain(in + ": " + fault.what + ", which a table cannot carry; nothing written");
    } catch (const std::invalid_argument& error) {
        complain(in + ": " + error.what() + "; nothing written");
    }
    MMDB_close(&mmdb);
    return result;
}

}  // namespace ipmap
