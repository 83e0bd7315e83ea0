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
        unsigned char bytes[16];
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
        list.add(quorvel::IpNetwork(quorvel::IpAddress::v6(bytes), 128), {});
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
    // The entries as read (24 bytes) and then the table's pieces (24 bytes)
    // beside its bytes, in blocks of 2 MiB (up to 10 bytes a host of these
    // 200,000): the intervals are made again on each pass, never held.
    if (meter.peak() > 0) {  // where the platform tells block sizes
        EXPECT_LE(peakPerHost, 88.0);
    }
}

// A list of mostly IPv4 networks, as block lists are, is held in about
// what its text takes: 12 bytes an IPv4 entry as read, twice while they are
// sorted, and then 12 bytes a piece beside the table's bytes.
TEST(HostList, AnIPv4ListLoadsInTheBytesOfItsText) {
    constexpr std::size_t kNetworks = 200000;
    std::mt19937 random(20261225);
    quorvel_test::HeapMeter meter;
    netfilter::NetworkList list;
    for (std::size_t i = 0; i < kNetworks; ++i) {
        quorvel::IpNetwork network;
        if (i % 10 == 9) {
            unsigned char bytes[16] = {0x20, 0x01};
            for (int b = 2; b < 6; ++b) bytes[b] = static_cast<unsigned char>(random());
            network = quorvel::IpNetwork(quorvel::IpAddress::v6(bytes), 48);
        } else {
            network = quorvel::IpNetwork(quorvel::IpAddress::v4(random() & 0xFFFFFF00u), 24);
        }
        list.add(network, network.toString());
    }
    const netfilter::NetworkSet set = list.finish();
    ASSERT_GT(set.size(), kNetworks * 99 / 100);
    const double peakPerNetwork = static_cast<double>(meter.peak()) / kNetworks;
    RecordProperty("peak_bytes_per_network", std::to_string(peakPerNetwork));
    if (meter.peak() > 0) {  // where the platform tells block sizes
        EXPECT_LE(peakPerNetwork, 32.0);
    }
}

// A block list of disjoint networks saves in fewer bytes than its text:
// two intervals a network, each a byte of start past its bucket's two and a
// byte of answer, and a bucket table of 8 bytes a bucket (9.4 bytes a
// network in all); the labels are kept once each.
TEST(HostList, ABlockListSavesInFewerBytesThanItsText) {
    std::mt19937 random(20261225);
    std::string text;
    std::vector<netfilter::LabelledNetwork> networks;
    const char* const kLabels[] = {"spam", "scan", "botnet", ""};
    for (std::uint32_t i = 0; i < 100000; ++i) {
        netfilter::LabelledNetwork network;
        network.network = quorvel::IpNetwork(quorvel::IpAddress::v4((i * 167u + random() % 160u) << 8), 24);
        network.label = kLabels[random() % 4];
        text += network.network.toString() + (network.label.empty() ? "" : " ") + network.label + "\n";
        networks.push_back(network);
    }
    const std::string saved(netfilter::NetworkSet(networks).saved());
    RecordProperty("saved_bytes_per_network", std::to_string(static_cast<double>(saved.size()) / networks.size()));
    EXPECT_LE(saved.size(), text.size() * 6 / 10);
}

// Networks that hold others cost no wider answers: a list of /24s, a tenth
// of them inside /16s that the list also holds, answers in one byte an
// interval as a list of disjoint ones does, the holders' own records apart.
TEST(HostList, NetworksThatHoldOthersCostNoWiderAnswers) {
    std::mt19937 random(20261226);
    std::vector<netfilter::LabelledNetwork> networks;
    for (std::uint32_t i = 0; i < 100000; ++i) {
        netfilter::LabelledNetwork network;
        network.network = quorvel::IpNetwork(quorvel::IpAddress::v4((i * 167u + random() % 160u) << 8), 24);
        networks.push_back(network);
        if (i % 10 == 0) {
            network.network = quorvel::IpNetwork(quorvel::IpAddress::v4(((i * 167u) << 8) & 0xFFFF0000u), 16);
            networks.push_back(network);
        }
    }
    const netfilter::NetworkSet set(networks);
    const double perNetwork = static_cast<double>(set.saved().size()) / static_cast<double>(set.size());
    RecordProperty("saved_bytes_per_network", std::to_string(perNetwork));
    // Two intervals a network of a byte of start and a byte of answer, the
    // bucket table's 4.8 bytes, and a holder's record of eight bytes: 9.6
    // bytes a network, where whole starts took 11.5 and answers that
    // numbered the holders a byte more an interval again (13.5).
    EXPECT_LE(perNetwork, 12.5);
}

}  // namespace
