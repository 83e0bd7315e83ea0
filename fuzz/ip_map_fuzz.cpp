// Arbitrary bytes handed to IpMap::view, the cheap open. When the first
// byte is odd the rest gets a right checksum first, so that the damage
// reaches the sections. Whatever view takes must answer lookups, batches,
// covers, overlaps, covering, firstInside and iteration without a read
// outside the bytes, a crash or a hang, throwing at most
// std::invalid_argument; and verify() must take it only if it is the table
// its entries make.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <quorvel/ip.h>

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "ip map fuzz: %s\n", what);
        std::abort();
    }
}

// Addresses from the bytes themselves, and the edges of both families.
std::vector<quorvel::IpAddress> addressesFrom(const std::string& bytes) {
    std::vector<quorvel::IpAddress> addresses = {
        quorvel::IpAddress::parse("0.0.0.0"), quorvel::IpAddress::parse("255.255.255.255"),
        quorvel::IpAddress::parse("::"), quorvel::IpAddress::parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
        quorvel::IpAddress::parse("::ffff:10.1.2.3")};
    for (std::size_t at = 0; at + 16 <= bytes.size() && addresses.size() < 64; at += 13) {
        const auto* from = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        addresses.push_back(quorvel::IpAddress::v4(from));
        addresses.push_back(quorvel::IpAddress::v6(from));
    }
    return addresses;
}

void askEverything(const quorvel::IpMap& map, const std::vector<quorvel::IpAddress>& addresses) {
    std::vector<std::optional<quorvel::IpMap::Hit>> many(addresses.size());
    try {
        map.lookupMany(addresses.data(), addresses.size(), many.data());
    } catch (const std::invalid_argument&) {
    }
    // IPv4 addresses as numbers take a search of their own: held to the
    // lookups of the same addresses wherever both answer.
    std::vector<std::uint32_t> numbers;
    for (const quorvel::IpAddress& address : addresses) {
        if (address.isV4()) numbers.push_back(address.v4Number());
    }
    std::unique_ptr<bool[]> held(new bool[numbers.size() + 1]);
    std::vector<std::optional<std::string_view>> values(numbers.size());
    try {
        map.containsMany(numbers.data(), numbers.size(), held.get());
        map.lookupManyValues(numbers.data(), numbers.size(), values.data());
        for (std::size_t i = 0; i < numbers.size(); ++i)
            require(held[i] == values[i].has_value(), "a number held without a value");
    } catch (const std::invalid_argument&) {
    }
    for (const quorvel::IpAddress& address : addresses) {
        try {
            if (const auto hit = map.lookup(address))
                require(hit->network.length() <= address.width(), "a long network");
            for (unsigned length : {0u, address.width() / 4, address.width() / 2, address.width()}) {
                static_cast<void>(map.covers(quorvel::IpNetwork(address, length)));
                static_cast<void>(map.overlaps(quorvel::IpNetwork(address, length)));
                static_cast<void>(map.covering(quorvel::IpNetwork(address, length)));
                static_cast<void>(map.firstInside(quorvel::IpNetwork(address, length)));
            }
        } catch (const std::invalid_argument&) {
        }
    }
    try {
        std::size_t count = 0;
        for (auto it = map.begin(); it != map.end(); ++it) count += it->second.size() + 1;
        static_cast<void>(count);
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 1 && bytes.size() >= quorvel::detail::IpHeader::kBytes) {
        auto* at = reinterpret_cast<unsigned char*>(&bytes[0]);
        quorvel::detail::store32(at + quorvel::detail::IpHeader::kChecksumAt,
                                 quorvel::detail::ipChecksum(at, bytes.size()));
    }
    quorvel::IpMap map;
    try {
        map = quorvel::IpMap::view(bytes.data(), bytes.size());
    } catch (const std::invalid_argument&) {
        return 0;
    }
    askEverything(map, addressesFrom(bytes));
    try {
        map.verify();
    } catch (const std::invalid_argument&) {
        return 0;
    }
    // Taken by verify: the entries make these very bytes.
    const auto flags = static_cast<unsigned char>(map.bytes()[quorvel::detail::IpHeader::kFlagsAt]);
    quorvel::IpMap::Builder again(quorvel::IpMap::Options{(flags & quorvel::detail::IpHeader::kMerged) != 0,
                                                          (flags & quorvel::detail::IpHeader::kMappedApart) != 0});
    for (const auto& entry : map) again.add(entry.first, entry.second);
    require(again.finish().bytes() == map.bytes(), "verify took bytes its entries do not make");
    return 0;
}
