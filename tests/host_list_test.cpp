// A list of many random hosts, the frozen form's worst case of long unique
// tails: what prefix-filter holds while it loads one, and what it saves.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <quorvel/detail/frozen_format.h>

#include "network_filter.h"
#include "support/heap_counter.h"

namespace {

TEST(HostList, RandomIPv6HostsLoadInAFewDozenBytesEach) {
    constexpr std::size_t kHosts = 200000;
    std::mt19937_64 random(20261222);
    quorvel_test::HeapMeter meter;
    netfilter::NetworkList list;
    for (std::size_t i = 0; i < kHosts; ++i) {
        netfilter::Network host;
        host.address.family = 6;
        for (unsigned char& byte : host.address.bytes) byte = static_cast<unsigned char>(random());
        host.length = 128;
        list.add(host, {});
    }
    const netfilter::NetworkSet set = list.finish();
    ASSERT_EQ(set.size(), kHosts);
    const double peakPerHost = static_cast<double>(meter.peak()) / kHosts;
    const double savedPerHost = static_cast<double>(set.saved().size()) / kHosts;
    RecordProperty("saved_bytes_per_host", std::to_string(savedPerHost));
    RecordProperty("peak_bytes_per_host", std::to_string(peakPerHost));
    // 8 bytes of record, 4 of tail offset and 13 of tail (no values section),
    // against 24 bytes a node for each of a random key's 64 runs in a trie.
    EXPECT_LE(savedPerHost, 32.0);
    // The entries as read (32 bytes) and the set being built.
    if (meter.peak() > 0) {  // where the platform tells block sizes
        EXPECT_LE(peakPerHost, 80.0);
    }
}

// A list of mostly IPv4 networks is indexed down to two keys, so that its
// lookups seldom search the records; the hosts above keep the default. A
// list of a thousand networks starts from a table of 18 bits; one of a few
// hundred from the key count's.
TEST(HostList, ListsAreIndexedForTheirFamilyAndSize) {
    const auto headerOf = [](const std::vector<netfilter::Network>& networks) {
        const std::string saved = netfilter::NetworkSet(networks).saved();
        return quorvel::detail::FrozenHeader::read(reinterpret_cast<const unsigned char*>(saved.data()));
    };
    const auto networksOf = [](unsigned count) {
        std::vector<netfilter::Network> networks;
        for (unsigned i = 0; i < count; ++i) {
            netfilter::Network network;
            network.address.family = i % 3 == 0 ? 6 : 4;
            network.address.bytes[0] = static_cast<unsigned char>(i);
            network.address.bytes[1] = static_cast<unsigned char>(i >> 8);
            network.length = 24;
            networks.push_back(network);
        }
        return networks;
    };
    std::vector<netfilter::Network> networks = networksOf(300);
    EXPECT_EQ(headerOf(networks).handOverKeys, 2u);
    EXPECT_EQ(headerOf(networks).directBits, quorvel::detail::directBitsFor(300));
    for (netfilter::Network& network : networks) network.address.family = 6;
    EXPECT_EQ(headerOf(networks).handOverKeys, quorvel::detail::kDefaultHandOverKeys);
    EXPECT_EQ(headerOf(networksOf(1000)).directBits, 18u);
}

}  // namespace
