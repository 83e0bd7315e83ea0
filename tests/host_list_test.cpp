// What prefix-filter holds while it loads a large list, and what it saves:
// random IPv6 hosts, the case of the widest starts, and a block list of
// disjoint networks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
    // Two intervals a host, the host and the gap after it, each a whole
    // start and a one-byte answer, and the bucket table: against 24 bytes a
    // node for each of a random key's 64 runs in a trie.
    EXPECT_LE(savedPerHost, 38.0);
    // The entries as read (24 bytes) and then the table's pieces (32 bytes)
    // beside its bytes, in blocks of 2 MiB (up to 10 bytes a host of these
    // 200,000): the intervals are made again on each pass, never held.
    if (meter.peak() > 0) {  // where the platform tells block sizes
        EXPECT_LE(peakPerHost, 88.0);
    }
}

// A block list of disjoint networks saves in fewer bytes than its text:
// two intervals a network, each three bytes of start and a byte of answer,
// and a bucket table; the labels are kept once each.
TEST(HostList, ABlockListSavesInFewerBytesThanItsText) {
    std::mt19937 random(20261225);
    std::string text;
    std::vector<netfilter::LabelledNetwork> networks;
    const char* const kLabels[] = {"spam", "scan", "botnet", ""};
    for (std::uint32_t i = 0; i < 100000; ++i) {
        netfilter::LabelledNetwork network;
        network.network.address = netfilter::ipv4Address((i * 167u + random() % 160u) << 8);
        network.network.length = 24;
        network.label = kLabels[random() % 4];
        text += netfilter::formatNetwork(network.network) + (network.label.empty() ? "" : " ") + network.label + "\n";
        networks.push_back(network);
    }
    const std::string saved(netfilter::NetworkSet(networks).saved());
    RecordProperty("saved_bytes_per_network", std::to_string(static_cast<double>(saved.size()) / networks.size()));
    EXPECT_LE(saved.size(), text.size() * 6 / 10);
}

}  // namespace
