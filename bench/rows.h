// What every file of the benchmark shares: the stream that the listings go
// to, the checks after timed loops, and the keys of a workload prepared for
// one container.
#ifndef QUORVEL_BENCH_ROWS_H
#define QUORVEL_BENCH_ROWS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "containers.h"
#include "network_filter.h"
#include "support/heap_counter.h"
#include "workloads.h"

using quorvel_test::HeapMeter;
using quorvel_test::liveHeapBlocks;

// Discards what is written, counting bytes and flushes (one a line here).
class CountingDiscard : public std::streambuf {
public:
    CountingDiscard() { setp(buffer, buffer + sizeof buffer); }

    long long bytes() const { return written + (pptr() - pbase()); }
    long long flushes() const { return syncs; }
    void reset() {
        written = 0;
        syncs = 0;
        setp(buffer, buffer + sizeof buffer);
    }

protected:
    int_type overflow(int_type c) override {
        empty();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            ++written;
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        ++syncs;
        return 0;
    }

private:
    void empty() {
        written += pptr() - pbase();
        setp(buffer, buffer + sizeof buffer);
    }

    char buffer[1 << 16];
    long long written = 0;
    long long syncs = 0;
};

// Where std::cout points while the rows run.
extern CountingDiscard discard;

inline void verify(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "quorvel_bench: checksum failed: %s\n", what);
    std::exit(1);
}

// Seconds per `count` things, shown as the time of one.
inline benchmark::Counter perItem(double count) {
    return benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The keys of one workload, prepared for one container, and the totals its
// listings must reach.
template <class Container>
struct Prepared {
    typename Container::Keys keys;
    typename Container::Keys misses;
    typename Container::Keys lookups;  // whole addresses, without a bit count
    long long digitBytes = 0;          // bits plus a line end a key
    long long numberBytes = 0;         // two characters a bit plus a line end
};

template <class Container>
std::shared_ptr<Prepared<Container>> prepare(const Workload& workload) {
    auto prepared = std::make_shared<Prepared<Container>>();
    prepared->keys = Container::prepare(workload.keys, workload.byteAligned);
    prepared->misses = Container::prepare(workload.misses, workload.byteAligned);
    prepared->lookups = Container::prepare(workload.lookups, true);
    for (const Bits& key : workload.keys) {
        prepared->digitBytes += static_cast<long long>(key.size()) + 1;
        prepared->numberBytes += 2 * static_cast<long long>(key.size()) + 1;
    }
    return prepared;
}

template <class Container, class Keys>
std::unique_ptr<Container> filled(Keys& keys) {
    auto container = std::make_unique<Container>();
    for (std::size_t i = 0; i < keys.size(); ++i) container->insert(keys, i);
    if constexpr (std::is_same_v<Container, TrieCompactSet> || kIsFrozen<Container>) {
        container->settle();
    }
    return container;
}

// The number of keys the container lists, and its listing's byte count.
template <class Container>
std::pair<long long, long long> listingTotals(const Container& container) {
    discard.reset();
    container.listDigits();
    return {discard.flushes(), discard.bytes()};
}

constexpr benchmark::IterationCount kDestroyPasses = 20;

// Keys in key order, as a table dump or a sorted file comes.
inline bool isSorted(const Workload& workload) { return workload.name.find(".sorted") != std::string::npos; }

// The rows of each concern, registered for the workloads.
void registerPeerRows(const Workload& workload);      // every container's shared operations
void registerTrieRows(const Workload& workload);      // what only the trie answers
void checkWordListing(const Workload& words);         // the trie lists the words in byte order
void registerScalingRows(bool quick);                 // costs that follow the work
void registerPrefixFilterRows(std::size_t keyCount);  // prefix-filter's load and filter

#endif
