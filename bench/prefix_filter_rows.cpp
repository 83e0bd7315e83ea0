// prefix-filter's rows.
#include "rows.h"

namespace {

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
        std::vector<quorvel::IpNetwork> list;
        for (const std::string& line : data.networkLines) {
            const netfilter::NetworkLine parsed = netfilter::parseNetworkLine(line);
            verify(parsed.error.empty(), "a generated network does not parse");
            list.insert(list.end(), parsed.networks.begin(), parsed.networks.end());
        }
        const netfilter::NetworkSet networks(list);
        state.PauseTiming();
        verify(networks.size() > data.networkLines.size() / 2, "the networks were not stored");
        state.ResumeTiming();  // the set is freed within the timing: loading ends with it
    }
    state.counters["per_key"] = perItem(static_cast<double>(data.networkLines.size()));
}

// Log lines against the first `listed` networks of the list.
void filterLines(benchmark::State& state, const FilterData& data, std::size_t listed) {
    std::vector<quorvel::IpNetwork> list;
    for (std::size_t i = 0; i < listed; ++i)
        list.push_back(netfilter::parseNetworkLine(data.networkLines[i]).networks[0]);
    const netfilter::NetworkSet networks(list);
    std::string out;
    for (auto _ : state) {
        netfilter::FilterOptions options;
        options.showNetwork = true;
        options.where = netfilter::Where::kStrictStart;  // the address starts the line
        netfilter::LineFilter filter(networks, options);
        for (const std::string& line : data.logLines) {
            filter.filter(line, out);
            if (out.size() > (1 << 20)) out.clear();
        }
        verify(filter.printed() >= data.logLines.size() / 3, "lines from inside a network were not printed");
    }
    state.counters["per_key"] = perItem(static_cast<double>(data.logLines.size()));
}

}  // namespace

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
