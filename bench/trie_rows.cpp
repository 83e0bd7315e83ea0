// The rows that only the trie has: iteration and prefix queries, its
// listing of the word list, and the scaling rows, whose cost per bit or per
// cycle must not grow with the size.
#include "rows.h"

namespace {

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

}  // namespace

void registerTrieRows(const Workload& workload) {
    if (!isSorted(workload) || workload.name.rfind("random64", 0) == 0 || workload.name.rfind("random128", 0) == 0)
        return;
    auto data = prepare<TrieByteSet>(workload);
    const std::string prefix = workload.name + "/" + TrieByteSet::kName + "/";
    for (auto [operation, run] : {std::pair{"iterate", iterateAll}, std::pair{"with_prefix", withShortPrefix},
                                  std::pair{"longest_prefix_of_keys", longestPrefixOfEveryKey}}) {
        benchmark::RegisterBenchmark((prefix + operation).c_str(), [data, run = run](benchmark::State& state) {
            run(state, *data);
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

namespace {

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

}  // namespace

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
