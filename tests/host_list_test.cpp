// A list of many random hosts, the frozen form's worst case of long unique
// tails: what prefix-filter holds while it loads one, and what it saves.
#include <gtest/gtest.h>

#include <random>
#include <string>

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

}  // namespace
