// The trie side by side with the standard ordered sets, on the workloads of
// workloads.h, and the rows that show the trie's cost following the work.
//
// Every timed loop feeds a checksum that is verified after it, so a loop the
// compiler dropped, or a container that lost keys, stops the run with an
// error instead of reporting a time. The listings go to std::cout, which
// points at a buffer that counts bytes and flushes and discards the rest.
//
// Flags of its own, before Google Benchmark's:
//   --quorvel_keys=N   at most N keys a workload and only the smallest
//                      scaling rows (a quick run); 0, the default, is full.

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
#include "heap_meter.h"
#include "network_filter.h"
#include "workloads.h"

namespace {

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

CountingDiscard discard;

void verify(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "quorvel_bench: checksum failed: %s\n", what);
    std::exit(1);
}

// Seconds per `count` things, shown as the time of one.
benchmark::Counter perItem(double count) {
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
    if constexpr (std::is_same_v<Container, TrieCompactSet> || std::is_same_v<Container, FrozenSet>) {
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

template <class Container>
void insertAll(benchmark::State& state, Prepared<Container>& data) {
    const std::size_t n = data.keys.size();
    for (auto _ : state) {
        state.PauseTiming();
        auto container = std::make_unique<Container>();
        state.ResumeTiming();
        for (std::size_t i = 0; i < n; ++i) container->insert(data.keys, i);
        // The frozen set is built here: sorted, then laid out.
        if constexpr (std::is_same_v<Container, FrozenSet>) container->settle();
        state.PauseTiming();
        verify(listingTotals(*container) == std::make_pair(static_cast<long long>(n), data.digitBytes),
               "insert stored other keys");
        container.reset();
        state.ResumeTiming();
    }
    // The peak live heap of building the container, keys excluded. Judy
    // takes its memory from malloc, not from operator new, and tells how
    // much it held when it frees it.
    long long peak = 0;
    {
        HeapMeter meter;
        auto container = filled<Container>(data.keys);
        peak = meter.peak();
        if constexpr (std::is_same_v<Container, JudySet>) peak = static_cast<long long>(container->freeAll());
        // What a frozen set holds once built; building it peaks higher.
        if constexpr (std::is_same_v<Container, FrozenSet>) {
            state.counters["build_peak_bytes_per_key"] = static_cast<double>(peak) / static_cast<double>(n);
            peak = static_cast<long long>(container->get().bytes().size());
        }
    }
    state.counters["per_key"] = perItem(static_cast<double>(n));
    state.counters["bytes_per_key"] = static_cast<double>(peak) / static_cast<double>(n);
}

template <class Container>
void containsAll(benchmark::State& state, Prepared<Container>& data, bool hits) {
    const auto container = filled<Container>(data.keys);
    const auto& probes = hits ? data.keys : data.misses;
    const std::size_t n = probes.size();
    for (auto _ : state) {
        std::size_t found = 0;
        for (std::size_t i = 0; i < n; ++i) found += container->contains(probes, i) ? 1 : 0;
        verify(found == (hits ? n : 0), hits ? "a stored key was not found" : "an absent key was found");
    }
    state.counters["per_key"] = perItem(static_cast<double>(n));
}

template <class Container>
void eraseAll(benchmark::State& state, Prepared<Container>& data) {
    const std::size_t n = data.keys.size();
    for (auto _ : state) {
        state.PauseTiming();
        auto container = filled<Container>(data.keys);
        state.ResumeTiming();
        for (std::size_t i = 0; i < n; ++i) container->erase(data.keys, i);
        state.PauseTiming();
        verify(listingTotals(*container).first == 0, "erase left keys behind");
        container.reset();
        state.ResumeTiming();
    }
    state.counters["per_key"] = perItem(static_cast<double>(n));
}

template <class Container>
void listAll(benchmark::State& state, Prepared<Container>& data, bool numbers) {
    const auto container = filled<Container>(data.keys);
    const long long n = static_cast<long long>(data.keys.size());
    for (auto _ : state) {
        discard.reset();
        if (numbers) {
            container->listNumbers();
        } else {
            container->listDigits();
        }
        verify(discard.flushes() == n && discard.bytes() == (numbers ? data.numberBytes : data.digitBytes),
               "the listing has other lines");
    }
    state.counters["per_key"] = perItem(static_cast<double>(n));
}

constexpr benchmark::IterationCount kDestroyPasses = 20;

template <class Container>
void destroyAll(benchmark::State& state, Prepared<Container>& data) {
    for (auto _ : state) {
        state.PauseTiming();
        const long long blocksBefore = liveHeapBlocks();
        auto container = filled<Container>(data.keys);
        state.ResumeTiming();
        container.reset();
        state.PauseTiming();
        verify(liveHeapBlocks() == blocksBefore, "destruction left blocks allocated");
        state.ResumeTiming();
    }
    state.counters["per_key"] = perItem(static_cast<double>(data.keys.size()));
}

// The longest stored prefix of each lookup: the trie's own walk against
// each set's probing of every stored length, longest first. `expected` is
// the sum of the lengths found and the number of lookups without one.
template <class Container>
void longestPrefixAll(benchmark::State& state, Prepared<Container>& data, std::pair<long long, long long> expected) {
    const auto container = filled<Container>(data.keys);
    const std::size_t n = data.lookups.size();
    std::string probe;
    for (auto _ : state) {
        long long bits = 0;
        long long none = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::optional<std::size_t> longest;
            if constexpr (std::is_same_v<typename Container::Keys, SetKeys>) {
                longest = container->longestPrefix(data.lookups, i, data.keys, probe);
            } else {
                longest = container->longestPrefix(data.lookups, i);
            }
            bits += longest ? static_cast<long long>(*longest) : 0;
            none += longest ? 0 : 1;
        }
        verify(std::make_pair(bits, none) == expected, "a longest prefix differs");
    }
    state.counters["per_key"] = perItem(static_cast<double>(n));
}

// A prefix of up to 128 bits as two words and a length, for the plain check.
struct Prefix128 {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::size_t length = 0;
    bool operator==(const Prefix128& other) const {
        return high == other.high && low == other.low && length == other.length;
    }
};

struct Prefix128Hash {
    std::size_t operator()(const Prefix128& prefix) const {
        return std::hash<std::uint64_t>()(prefix.high * 0x9E3779B97F4A7C15ull ^ prefix.low) ^ prefix.length;
    }
};

Prefix128 prefixOf(const Bits& bits, std::size_t length) {
    Prefix128 prefix;
    prefix.length = length;
    for (std::size_t i = 0; i < length; ++i)
        (i < 64 ? prefix.high : prefix.low) |= std::uint64_t{bits[i]} << (63 - i % 64);
    return prefix;
}

// The answers that every container must give, from a plain hash set of the
// keys probed at each stored length, longest first.
std::pair<long long, long long> longestPrefixTotals(const Workload& workload) {
    if (workload.lookups.empty()) return {0, 0};
    std::unordered_set<Prefix128, Prefix128Hash> stored;
    std::set<std::size_t, std::greater<>> lengths;
    for (const Bits& key : workload.keys) {
        verify(key.size() <= 128, "a prefix table holds a key of more than 128 bits");
        stored.insert(prefixOf(key, key.size()));
        lengths.insert(key.size());
    }
    long long bits = 0;
    long long none = 0;
    for (const Bits& address : workload.lookups) {
        std::optional<std::size_t> found;
        for (std::size_t length : lengths) {
            if (length <= address.size() && stored.count(prefixOf(address, length)) != 0) {
                found = length;
                break;
            }
        }
        bits += static_cast<long long>(found.value_or(0));
        none += found ? 0 : 1;
    }
    return {bits, none};
}

// Keys in key order, as a table dump or a sorted file comes.
bool isSorted(const Workload& workload) { return workload.name.find(".sorted") != std::string::npos; }

// A saved frozen set read back: view() checks every byte before it returns.
void viewAll(benchmark::State& state, Prepared<FrozenSet>& data) {
    const auto frozen = filled<FrozenSet>(data.keys);
    const std::string bytes(frozen->get().bytes());
    for (auto _ : state) {
        const FrozenQuorvel viewed = FrozenQuorvel::view(bytes.data(), bytes.size());
        verify(viewed.size() == data.keys.size(), "a view lost keys");
    }
    state.counters["per_key"] = perItem(static_cast<double>(data.keys.size()));
}

// Every container gets the four operations that all of them have, and the
// longest-prefix search on a prefix table; the trie and std::set also the
// listings and destruction, on the sorted keys.
template <class Container>
void registerContainer(const Workload& workload, [[maybe_unused]] std::pair<long long, long long> longestTotals) {
    auto data = prepare<Container>(workload);
    const std::string prefix = workload.name + "/" + Container::kName + "/";
    auto add = [&](const std::string& operation, std::function<void(benchmark::State&, Prepared<Container>&)> run) {
        return benchmark::RegisterBenchmark((prefix + operation).c_str(),
                                            [data, run](benchmark::State& state) { run(state, *data); })
            ->Unit(benchmark::kMillisecond);
    };
    add("insert", insertAll<Container>);
    add("contains_hit", [](benchmark::State& state, Prepared<Container>& d) { containsAll(state, d, true); });
    add("contains_miss", [](benchmark::State& state, Prepared<Container>& d) { containsAll(state, d, false); });
    if constexpr (std::is_same_v<Container, FrozenSet>) {
        add("view", viewAll);
    } else {
        add("erase", eraseAll<Container>);
    }
    if constexpr (!std::is_same_v<Container, JudySet>) {
        if (!workload.lookups.empty()) {
            add("longest_prefix", [longestTotals](benchmark::State& state, Prepared<Container>& d) {
                longestPrefixAll(state, d, longestTotals);
            });
        }
    }
    // Listings and destruction barely depend on the order: the sorted keys only.
    if constexpr (std::is_same_v<Container, TrieSet> || std::is_same_v<Container, ByteSet>) {
        if (!isSorted(workload)) return;
        add("list_digits", [](benchmark::State& state, Prepared<Container>& d) { listAll(state, d, false); });
        add("list_numbers", [](benchmark::State& state, Prepared<Container>& d) { listAll(state, d, true); });
        // Each pass fills a container untimed; a trie frees its blocks in
        // well under a millisecond, so a minimum time would mean thousands
        // of fills. A fixed count of passes keeps the row to seconds.
        add("destroy", destroyAll<Container>)->Iterations(kDestroyPasses);
    }
}

// What only the trie answers, with keys in the byte form: a walk over every
// stored key, a walk over the keys under a short prefix (time per key
// yielded), and the longest stored prefix of every stored key.
void iterateAll(benchmark::State& state, Prepared<TrieByteSet>& data) {
    const auto trie = filled<TrieByteSet>(data.keys);
    long long expectedBits = 0;
    for (std::size_t bits : data.keys.bits) expectedBits += static_cast<long long>(bits);
    for (auto _ : state) {
        long long bits = 0;
        for (const Quorvel::KeyView& key : trie->get()) bits += static_cast<long long>(key.size());
        verify(bits == expectedBits, "iteration yielded other keys");
    }
    state.counters["per_key"] = perItem(static_cast<double>(data.keys.size()));
}

// The first 4 bits of the first key: a sixteenth of random keys.
void withShortPrefix(benchmark::State& state, Prepared<TrieByteSet>& data) {
    const auto trie = filled<TrieByteSet>(data.keys);
    const std::size_t prefixBits = std::min<std::size_t>(4, data.keys.bits[0]);
    const unsigned char* prefix = data.keys.at(0);
    std::size_t expected = 0;
    for (std::size_t i = 0; i < data.keys.size(); ++i) {
        bool begins = data.keys.bits[i] >= prefixBits;
        for (std::size_t b = 0; begins && b < prefixBits; ++b) {
            begins = (data.keys.at(i)[b / 8] >> (7 - b % 8) & 1) == (prefix[b / 8] >> (7 - b % 8) & 1);
        }
        expected += begins ? 1 : 0;
    }
    for (auto _ : state) {
        std::size_t yielded = 0;
        for (const Quorvel::KeyView& key : trie->get().withPrefix(prefix, prefixBits)) {
            benchmark::DoNotOptimize(key.data());
            ++yielded;
        }
        verify(yielded == expected, "withPrefix yielded other keys");
    }
    state.counters["per_key"] = perItem(static_cast<double>(expected));
}

void longestPrefixOfEveryKey(benchmark::State& state, Prepared<TrieByteSet>& data) {
    const auto trie = filled<TrieByteSet>(data.keys);
    const std::size_t n = data.keys.size();
    for (auto _ : state) {
        std::size_t whole = 0;
        for (std::size_t i = 0; i < n; ++i) {
            whole += trie->get().longestPrefix(data.keys.at(i), data.keys.bits[i]) == data.keys.bits[i] ? 1 : 0;
        }
        verify(whole == n, "a stored key is not its own longest prefix");
    }
    state.counters["per_key"] = perItem(static_cast<double>(n));
}

void registerTrieQueries(const Workload& workload) {
    auto data = prepare<TrieByteSet>(workload);
    const std::string prefix = workload.name + "/" + TrieByteSet::kName + "/";
    for (auto [operation, run] : {std::pair{"iterate", iterateAll}, std::pair{"with_prefix", withShortPrefix},
                                  std::pair{"longest_prefix_of_keys", longestPrefixOfEveryKey}}) {
        benchmark::RegisterBenchmark((prefix + operation).c_str(), [data, run = run](benchmark::State& state) {
            run(state, *data);
        })->Unit(benchmark::kMillisecond);
    }
}

// prefix-filter's two costs: loading a network list (parsing each line and
// storing its network) and filtering log lines by their first field. The
// list is mostly /24s with a tail from /8 to /32 and a tenth IPv6; half the
// log lines come from inside one of its first hundredth, which both the
// whole list and the hundredth of it hold.
struct FilterData {
    std::vector<std::string> networkLines;
    std::vector<std::string> logLines;
};

std::shared_ptr<FilterData> makeFilterData(std::size_t networks) {
    auto data = std::make_shared<FilterData>();
    std::mt19937_64 random(20261222);
    char text[96];
    for (std::size_t i = 0; i < networks; ++i) {
        const std::uint64_t bits = random();
        if (i % 10 == 9) {
            std::snprintf(text, sizeof text, "2001:db8:%x:%x::/%d", static_cast<unsigned>(bits & 0xffff),
                          static_cast<unsigned>(bits >> 16 & 0xffff), 32 + static_cast<int>(bits >> 32) % 33);
        } else {
            const int length = bits % 4 != 0 ? 24 : 8 + static_cast<int>(bits >> 40) % 25;
            std::snprintf(text, sizeof text, "%u.%u.%u.0/%d", static_cast<unsigned>(bits >> 8 & 0xff),
                          static_cast<unsigned>(bits >> 16 & 0xff), static_cast<unsigned>(bits >> 24 & 0xff), length);
        }
        data->networkLines.emplace_back(text);
    }
    for (std::size_t i = 0; i < networks; ++i) {
        const std::uint64_t bits = random();
        unsigned first = static_cast<unsigned>(bits & 0xff), second = static_cast<unsigned>(bits >> 8 & 0xff),
                 third = static_cast<unsigned>(bits >> 16 & 0xff);
        if (i % 2 == 0) {  // inside one of the first hundredth of the networks, which both list sizes hold
            const std::string& network = data->networkLines[bits % (data->networkLines.size() / 100 + 1)];
            if (std::sscanf(network.c_str(), "%u.%u.%u", &first, &second, &third) != 3) first = 10;
        }
        std::snprintf(text, sizeof text, "%u.%u.%u.%u - - [22/Dec/2026:06:24:41 +0000] \"GET /index.html\" 200 512",
                      first, second, third, static_cast<unsigned>(bits >> 24 & 0xff));
        data->logLines.emplace_back(text);
    }
    return data;
}

// As the program loads its list: every line parsed, then all stored at once.
void loadNetworks(benchmark::State& state, const FilterData& data) {
    for (auto _ : state) {
        netfilter::NetworkSet networks;
        std::vector<netfilter::Network> list;
        for (const std::string& line : data.networkLines) {
            const netfilter::NetworkLine parsed = netfilter::parseNetworkLine(line);
            verify(parsed.error.empty(), "a generated network does not parse");
            list.push_back(parsed.network);
        }
        networks.addAll(list);
        state.PauseTiming();
        verify(networks.size() > data.networkLines.size() / 2, "the networks were not stored");
        state.ResumeTiming();  // the trie is destroyed within the timing: loading ends with it
    }
    state.counters["per_key"] = perItem(static_cast<double>(data.networkLines.size()));
}

// Log lines against the first `listed` networks of the list.
void filterLines(benchmark::State& state, const FilterData& data, std::size_t listed) {
    std::vector<netfilter::Network> list;
    for (std::size_t i = 0; i < listed; ++i) list.push_back(netfilter::parseNetworkLine(data.networkLines[i]).network);
    netfilter::NetworkSet networks;
    networks.addAll(list);
    std::string out;
    for (auto _ : state) {
        netfilter::LineFilter filter(networks, netfilter::FilterOptions{false, true, false});
        for (const std::string& line : data.logLines) {
            filter.filter(line, out);
            if (out.size() > (1 << 20)) out.clear();
        }
        verify(filter.printed() >= data.logLines.size() / 3, "lines from inside a network were not printed");
    }
    state.counters["per_key"] = perItem(static_cast<double>(data.logLines.size()));
}

void registerPrefixFilterRows(std::size_t keyCount) {
    const auto data = makeFilterData(keyCount != 0 ? keyCount : 1000000);
    benchmark::RegisterBenchmark("prefix_filter/load", [data](benchmark::State& state) {
        loadNetworks(state, *data);
    })->Unit(benchmark::kMillisecond);
    for (std::size_t listed : {data->networkLines.size(), data->networkLines.size() / 100 + 1}) {
        const std::string name = "prefix_filter/filter/" + std::to_string(listed) + "_networks";
        benchmark::RegisterBenchmark(name.c_str(), [data, listed](benchmark::State& state) {
            filterLines(state, *data, listed);
        })->Unit(benchmark::kMillisecond);
    }
}

// The trie's listing of the word list must be the words in byte order.
void checkWordListing(const Workload& words) {
    std::vector<std::string> sorted = prepareSetKeys(words.keys, true).keys;
    std::sort(sorted.begin(), sorted.end());
    std::string expected;
    for (const std::string& word : sorted) {
        for (std::uint8_t bit : bitsOfBytes(word)) expected += static_cast<char>('0' + bit);
        expected += '\n';
    }
    auto keys = TrieSet::prepare(words.keys, true);
    const auto trie = filled<TrieSet>(keys);
    std::ostringstream listing;
    std::streambuf* saved = std::cout.rdbuf(listing.rdbuf());
    trie->listDigits();
    std::cout.rdbuf(saved);
    verify(listing.str() == expected, "the word list's listing is not the words in byte order");
}

// One operation on a single long key: what is timed, and what must hold
// after it. `blocksBefore` is the heap's block count before the trie was made.
struct LongKeyStep {
    const char* name;
    void (*run)(std::unique_ptr<TrieSet>& trie, Prepared<TrieSet>& data);
    bool (*holds)(const std::unique_ptr<TrieSet>& trie, const Prepared<TrieSet>& data, long long blocksBefore);
};

const LongKeyStep kLongKeySteps[] = {
    {"insert", [](auto& trie, auto& data) { trie->insert(data.keys, 0); },
     [](const auto& trie, const auto& data, long long) { return trie->contains(data.keys, 0); }},
    {"list_digits", [](auto& trie, auto&) { trie->listDigits(); },
     [](const auto&, const auto& data, long long) { return discard.bytes() == data.digitBytes; }},
    {"list_numbers", [](auto& trie, auto&) { trie->listNumbers(); },
     [](const auto&, const auto& data, long long) { return discard.bytes() == data.numberBytes; }},
    {"erase", [](auto& trie, auto& data) { trie->erase(data.keys, 0); },
     [](const auto& trie, const auto& data, long long) { return !trie->contains(data.keys, 0); }},
    {"destroy", [](auto& trie, auto&) { trie.reset(); },
     [](const auto&, const auto&, long long blocksBefore) { return liveHeapBlocks() == blocksBefore; }},
};

// One key of alternating bits, so one node a bit: every step costs its
// length, and the time per bit must not grow with it.
void alternatingKey(benchmark::State& state, const LongKeyStep& step) {
    const auto bits = static_cast<std::size_t>(state.range(0));
    std::vector<Bits> oneKey(1, Bits(bits));
    for (std::size_t i = 0; i < bits; ++i) oneKey[0][i] = i % 2;
    auto data = prepare<TrieSet>(Workload{"alternating", oneKey, {}, false});
    const bool startEmpty = std::strcmp(step.name, "insert") == 0;
    for (auto _ : state) {
        state.PauseTiming();
        const long long blocksBefore = liveHeapBlocks();
        std::unique_ptr<TrieSet> trie = startEmpty ? std::make_unique<TrieSet>() : filled<TrieSet>(data->keys);
        discard.reset();
        state.ResumeTiming();
        step.run(trie, *data);
        state.PauseTiming();
        verify(step.holds(trie, *data, blocksBefore), step.name);
        trie.reset();
        state.ResumeTiming();
    }
    state.counters["per_bit"] = perItem(static_cast<double>(bits));
}

// A run of n bits is split by storing a key that ends one bit into it, and
// folded back by cutting that key: the cost of a cycle must not grow with n.
void splitFoldCycles(benchmark::State& state) {
    const auto run = static_cast<std::size_t>(state.range(0));
    Quorvel trie;
    std::vector<int> longKey(run + 1, 1);
    longKey[0] = 0;
    trie.insert(longKey.data(), static_cast<int>(longKey.size()));
    int shortKey[] = {0, 1};
    constexpr int kCycles = 1000;
    for (auto _ : state) {
        long long stored = 0;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            trie.insert(shortKey, 2);
            stored += trie.contains(shortKey, 2) ? 1 : 0;
            trie.cut(shortKey, 2);
        }
        verify(stored == kCycles && !trie.contains(shortKey, 2), "a split or fold went wrong");
        verify(trie.getZeroRoot()->getRight()->getMag() == static_cast<int>(run), "the run was not folded back");
    }
    state.counters["per_cycle"] = perItem(kCycles);
}

void registerScalingRows(bool quick) {
    const std::vector<long long> keyBits =
        quick ? std::vector<long long>{1000} : std::vector<long long>{1000, 100000, 10000000};
    for (const LongKeyStep& step : kLongKeySteps) {
        auto* row = benchmark::RegisterBenchmark((std::string("alternating_key/trie/") + step.name).c_str(),
                                                 [&step](benchmark::State& state) { alternatingKey(state, step); });
        for (long long bits : keyBits) row->Arg(bits);
        row->Unit(benchmark::kMillisecond);
        if (std::strcmp(step.name, "destroy") == 0) row->Iterations(kDestroyPasses);
    }
    auto* row = benchmark::RegisterBenchmark("split_fold/trie", splitFoldCycles);
    for (long long run = 10; run <= (quick ? 1000 : 10000000); run *= 100) row->Arg(run);
    row->Unit(benchmark::kMicrosecond);
}

std::size_t takeKeyCount(int& argc, char** argv) {
    std::size_t keys = 0;
    const char* flag = "--quorvel_keys=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            keys = std::strtoull(argv[i] + std::strlen(flag), nullptr, 10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t keyCount = takeKeyCount(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        const std::vector<Workload> workloads = makeWorkloads(keyCount);
        checkWordListing(workloads.back());
        for (const Workload& workload : workloads) {
            const auto longestTotals = longestPrefixTotals(workload);
            registerContainer<TrieSet>(workload, longestTotals);
            registerContainer<TrieByteSet>(workload, longestTotals);
            registerContainer<TrieCompactSet>(workload, longestTotals);
            registerContainer<FrozenSet>(workload, longestTotals);
            if (isSorted(workload)) registerTrieQueries(workload);
            registerContainer<ByteSet>(workload, longestTotals);
            registerContainer<BtreeSet>(workload, longestTotals);
            // JudySL keys end at a zero byte: text only.
            if (workload.name.rfind("words", 0) == 0) registerContainer<JudySet>(workload, longestTotals);
        }
        registerScalingRows(keyCount != 0);
        registerPrefixFilterRows(keyCount);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel_bench: %s\n", error.what());
        return 1;
    }
    // The containers write to std::cout, so the report goes to the terminal
    // through a stream of its own.
    std::ostream report(std::cout.rdbuf());
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    std::cout.rdbuf(&discard);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::cout.rdbuf(report.rdbuf());
    benchmark::Shutdown();
    return 0;
}
