// A regular file filtered on several threads: cut into blocks at line ends,
// each block filtered into an output of its own, the outputs written in the
// file's order, so that what is printed is what one thread prints.
#ifndef QUORVEL_PREFIX_FILTER_PARALLEL_FILTER_H
#define QUORVEL_PREFIX_FILTER_PARALLEL_FILTER_H

#include <cstddef>
#include <functional>
#include <string>

#include "network_filter.h"

namespace netfilter {

// A block filtered: its output, and how many bytes and lines it held and
// how many lines it selected.
struct FilteredBlock {
    std::string& text;
    std::size_t bytes;
    std::size_t lines;
    std::size_t selected;
};

// Where each block goes, in order; false stops the run (a failed write).
using BlockSink = std::function<bool(const FilteredBlock& block)>;

struct ParallelResult {
    std::size_t selected = 0;  // lines selected over the whole file
    int failure = 0;           // errno of a failed read, 0 for none
    bool stopped = false;      // the sink refused a block
};

// Filters the `size` bytes of the file open at `fd` (read with pread, so
// its offset is left alone) on `threads` threads, each with a copy of
// `prototype`. At most 2 * threads blocks of `blockBytes` are in memory.
ParallelResult filterInParallel(int fd, std::size_t size, const LineFilter& prototype, unsigned threads,
                                const BlockSink& sink, std::size_t blockBytes = std::size_t{1} << 20);

}  // namespace netfilter

#endif
