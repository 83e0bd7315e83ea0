// The key sets that the benchmark stores, as plain bits (one byte 0 or 1 a
// bit), from which each container prepares its own form of them.
#ifndef QUORVEL_BENCH_WORKLOADS_H
#define QUORVEL_BENCH_WORKLOADS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bits = std::vector<std::uint8_t>;

struct Workload {
    std::string name;
    std::vector<Bits> keys;    // in insertion order, no key twice
    std::vector<Bits> misses;  // keys that are not stored
    bool byteAligned;          // every key a whole number of bytes
    // For prefix tables: whole addresses to find the longest stored prefix
    // of, about half of them inside some stored prefix.
    std::vector<Bits> lookups = {};
};

// `keyCount` scales the sizes: 0 gives the full workloads, anything else at
// most that many keys each (for a quick run). Each comes twice: NAME.sorted
// in key order, as a table dump or a sorted file is, and NAME.shuffled.
std::vector<Workload> makeWorkloads(std::size_t keyCount);

// Path of the word list.
extern const char* const kWordListPath;

// The 8 bits of each byte of `text`, most significant first.
Bits bitsOfBytes(const std::string& text);

#endif
