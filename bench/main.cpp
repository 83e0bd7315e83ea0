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

#include "rows.h"

CountingDiscard discard;

namespace {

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
            registerPeerRows(workload);
            registerTrieRows(workload);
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
