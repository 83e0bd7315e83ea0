// The containers side by side: the operations that all of them have, the
// longest-prefix search on the prefix tables, and, for the trie and
// std::set, the listings and destruction.
#include <algorithm>
#include <random>

#include "rows.h"

namespace {

template <class Container>
void insertAll(benchmark::State& state, Prepared<Container>& data) {
    const std::size_t n = data.keys.size();
    for (auto _ : state) {
        state.PauseTiming();
        auto container = std::make_unique<Container>();
        state.ResumeTiming();
        for (std::size_t i = 0; i < n; ++i) container->insert(data.keys, i);
        // The frozen set is built here: sorted, then laid out.
        if constexpr (kIsFrozen<Container>) container->settle();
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
        if constexpr (kIsFrozen<Container>) {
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

// A saved frozen set read back: view() checks every byte before it returns.
template <class Frozen>
void viewAll(benchmark::State& state, Prepared<Frozen>& data) {
    const auto frozen = filled<Frozen>(data.keys);
    const std::string bytes(frozen->get().bytes());
    for (auto _ : state) {
        const FrozenQuorvel viewed = FrozenQuorvel::view(bytes.data(), bytes.size());
        verify(viewed.size() == data.keys.size(), "a view lost keys");
    }
    state.counters["per_key"] = perItem(static_cast<double>(data.keys.size()));
}

// The bits of the longest prefixes found and the lookups that found none,
// for `count` lookups given a batch at a time to lookUp(first, n, found).
constexpr std::size_t kBatch = 64;
template <class LookUp>
std::pair<long long, long long> batchTotals(std::size_t count, LookUp lookUp) {
    std::optional<FrozenQuorvel::Match> found[kBatch];
    long long bits = 0;
    long long none = 0;
    for (std::size_t first = 0; first < count; first += kBatch) {
        const std::size_t n = std::min(kBatch, count - first);
        lookUp(first, n, found);
        for (std::size_t i = 0; i < n; ++i) {
            bits += found[i] ? static_cast<long long>(found[i]->bits) : 0;
            none += found[i] ? 0 : 1;
        }
    }
    return {bits, none};
}

// The same lookups as longest_prefix, given to longestMatches a batch at a
// time, as prefix-filter gives them.
void longestPrefixBatch(benchmark::State& state, Prepared<FrozenSet>& data, std::pair<long long, long long> expected) {
    const auto frozen = filled<FrozenSet>(data.keys);
    const FrozenQuorvel& set = frozen->get();
    const PackedKeys& lookups = data.lookups;
    for (auto _ : state) {
        const auto totals = batchTotals(lookups.size(), [&](std::size_t first, std::size_t n, auto* found) {
            const unsigned char* keys[kBatch];
            for (std::size_t i = 0; i < n; ++i) keys[i] = lookups.at(first + i);
            set.longestMatches(keys, &lookups.bits[first], n, found);
        });
        verify(totals == expected, "a longest prefix differs in a batch");
    }
    state.counters["per_key"] = perItem(static_cast<double>(lookups.size()));
}

// The same lookups in words, where every one has the same bit count of at
// most 64 (IPv4 addresses as numbers): no bytes to read a key from.
bool inWords(const std::vector<Bits>& lookups) {
    return !lookups.empty() && lookups[0].size() <= 64 &&
           std::all_of(lookups.begin(), lookups.end(), [&](const Bits& b) { return b.size() == lookups[0].size(); });
}

void longestPrefixWords(benchmark::State& state, Prepared<FrozenSet>& data, std::pair<long long, long long> expected) {
    const auto frozen = filled<FrozenSet>(data.keys);
    const FrozenQuorvel& set = frozen->get();
    const PackedKeys& lookups = data.lookups;
    const std::size_t bitCount = lookups.bits[0];
    std::vector<std::uint64_t> words(lookups.size(), 0);
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        for (std::size_t k = 0; k < (bitCount + 7) / 8; ++k)
            words[i] |= std::uint64_t{lookups.at(i)[k]} << (56 - 8 * k);
    }
    for (auto _ : state) {
        const auto totals = batchTotals(words.size(), [&](std::size_t first, std::size_t n, auto* found) {
            set.longestMatches(words.data() + first, bitCount, n, found);
        });
        verify(totals == expected, "a longest prefix differs from words");
    }
    state.counters["per_key"] = perItem(static_cast<double>(lookups.size()));
}

// What a lookup that is one read would cost: as many independent reads of 8
// bytes at random places in an array as large as the frozen set, the places
// drawn beforehand as the lookups' addresses are.
void randomReads(benchmark::State& state, Prepared<FrozenSet>& data) {
    const auto frozen = filled<FrozenSet>(data.keys);
    std::vector<std::uint64_t> array(frozen->get().bytes().size() / 8 + 1, 1);
    std::mt19937_64 random(20261222);
    std::vector<std::size_t> places(data.lookups.size());
    for (std::size_t& place : places) place = random() % array.size();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::size_t place : places) sum += array[place];
        verify(sum == places.size(), "a read went astray");
    }
    state.counters["per_key"] = perItem(static_cast<double>(places.size()));
}

// The label of a key in a map, as a location table gives networks theirs:
// a country, and for some a region or a city. Fixed by the ordinal, so every
// run stores the same labels.
std::string labelOf(std::size_t ordinal) {
    static const char* const kPlaces[] = {"US", "DE", "CN", "BR", "IN", "FR", "GB", "JP", "RU", "NL"};
    std::string label = kPlaces[ordinal % 10];
    if (ordinal % 3 == 0) label += "-" + std::to_string(ordinal % 97);
    if (ordinal % 7 == 0) label += " Springfield";
    return label;
}

// The same set as a map, every key with a label: what the labels cost, in
// bytes a key and in building time, beside the set without them.
void mapAll(benchmark::State& state, Prepared<FrozenSet>& data) {
    const auto frozen = filled<FrozenSet>(data.keys);
    const FrozenQuorvel& set = frozen->get();
    std::vector<std::string> labels(set.size());
    std::size_t labelBytes = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) labelBytes += (labels[i] = labelOf(i)).size();
    std::size_t mapBytes = 0;
    for (auto _ : state) {
        FrozenQuorvel::Builder builder;
        std::size_t ordinal = 0;
        for (const FrozenQuorvel::Key& key : set) builder.add(key.data(), key.size(), labels[ordinal++]);
        const FrozenQuorvel map = builder.finish();
        verify(map.size() == set.size() && map.value(map.size() / 2) == labels[map.size() / 2], "the map lost labels");
        mapBytes = map.bytes().size();
    }
    const auto n = static_cast<double>(set.size());
    state.counters["per_key"] = perItem(n);
    state.counters["bytes_per_key"] = static_cast<double>(mapBytes) / n;
    state.counters["set_bytes_per_key"] = static_cast<double>(set.bytes().size()) / n;
    state.counters["label_bytes_per_key"] = static_cast<double>(labelBytes) / n;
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
    if constexpr (kIsFrozen<Container>) {
        add("view", viewAll<Container>);
    } else {
        add("erase", eraseAll<Container>);
    }
    // The hash table serves contains alone: its other rows are the frozen set's.
    if constexpr (std::is_same_v<Container, FrozenSet>) add("map", mapAll);
    if constexpr (!std::is_same_v<Container, JudySet> && !std::is_same_v<Container, HashedFrozenSet>) {
        if (!workload.lookups.empty()) {
            add("longest_prefix", [longestTotals](benchmark::State& state, Prepared<Container>& d) {
                longestPrefixAll(state, d, longestTotals);
            });
        }
    }
    if constexpr (std::is_same_v<Container, FrozenSet>) {
        if (!workload.lookups.empty()) {
            add("longest_prefix_batch", [longestTotals](benchmark::State& state, Prepared<Container>& d) {
                longestPrefixBatch(state, d, longestTotals);
            });
            if (inWords(workload.lookups)) {
                add("longest_prefix_words", [longestTotals](benchmark::State& state, Prepared<Container>& d) {
                    longestPrefixWords(state, d, longestTotals);
                });
            }
            add("random_read", randomReads);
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

// The wide random keys only measure what building costs: a trie of them
// holds over a gigabyte, so the rest of their rows would take the run's hour.
void registerBuildRows(const Workload& workload) {
    auto add = [&](auto container, auto data) {
        using Container = typename decltype(container)::element_type;
        const std::string name = workload.name + "/" + Container::kName + "/insert";
        benchmark::RegisterBenchmark(name.c_str(),
                                     [data](benchmark::State& state) { insertAll<Container>(state, *data); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    };
    add(std::unique_ptr<TrieByteSet>(), prepare<TrieByteSet>(workload));
    add(std::unique_ptr<FrozenSet>(), prepare<FrozenSet>(workload));
}

}  // namespace

void registerPeerRows(const Workload& workload) {
    if (workload.name.rfind("random64", 0) == 0 || workload.name.rfind("random128", 0) == 0) {
        return registerBuildRows(workload);
    }
    const auto longestTotals = longestPrefixTotals(workload);
    registerContainer<TrieSet>(workload, longestTotals);
    registerContainer<TrieByteSet>(workload, longestTotals);
    registerContainer<TrieCompactSet>(workload, longestTotals);
    registerContainer<FrozenSet>(workload, longestTotals);
    registerContainer<HashedFrozenSet>(workload, longestTotals);
    registerContainer<ByteSet>(workload, longestTotals);
    registerContainer<BtreeSet>(workload, longestTotals);
    // JudySL keys end at a zero byte: text only.
    if (workload.name.rfind("words", 0) == 0) registerContainer<JudySet>(workload, longestTotals);
}
