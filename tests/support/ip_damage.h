// Damaged IP tables in tests: the checksum made right again after a change,
// and every question a user can ask of a table, its refusals caught.
#ifndef QUORVEL_TESTS_SUPPORT_IP_DAMAGE_H
#define QUORVEL_TESTS_SUPPORT_IP_DAMAGE_H

#include <quorvel/ip.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel_test {

inline void fixChecksum(std::string& bytes) {
    auto* at = reinterpret_cast<unsigned char*>(&bytes[0]);
    quorvel::detail::store32(at + quorvel::detail::IpHeader::kChecksumAt, 0);
    quorvel::detail::store32(at + quorvel::detail::IpHeader::kChecksumAt,
                             quorvel::detail::ipChecksum(at, bytes.size()));
}

// Lookups one by one and in a batch, covers, overlaps, covering and
// firstInside at a few lengths, and iteration, each std::invalid_argument
// caught: what a damaged table must survive, under the sanitizers.
inline void askEverything(const quorvel::IpMap& map, const std::vector<quorvel::IpAddress>& asked) {
    std::vector<std::optional<quorvel::IpMap::Hit>> out(asked.size());
    try {
        map.lookupMany(asked.data(), asked.size(), out.data());
    } catch (const std::invalid_argument&) {
    }
    for (const quorvel::IpAddress& address : asked) {
        try {
            static_cast<void>(map.lookup(address));
            for (unsigned length : {address.width() / 4, address.width() / 2, address.width()}) {
                const quorvel::IpNetwork network(address, length);
                static_cast<void>(map.covers(network));
                static_cast<void>(map.overlaps(network));
                static_cast<void>(map.covering(network));
                static_cast<void>(map.firstInside(network));
            }
        } catch (const std::invalid_argument&) {
        }
    }
    try {
        std::size_t count = 0;
        for (const auto& entry : map) count += entry.second.size();
        static_cast<void>(count);
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace quorvel_test

#endif
