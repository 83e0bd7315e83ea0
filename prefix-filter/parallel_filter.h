// A regular file filtered on several threads: cut into blocks at line ends,
// each block filtered into an output of its own, the outputs written in the
// file's order, so that what is printed is what one thread prints.
//
// The file may change while it is read (a log rotated by copytruncate, a
// line still being written). The blocks then stop where the bytes stop
// being those of one reading from the start: at the first block that the
// file's end cut short, or whose first line is not where the block before
// said its last line ended. The caller reads the rest, from `resumeAt`, as
// a stream, but only where the last line written (`lastLine`) is still
// where it was: else the file was cut or rewritten, and the rest is of
// another reading and is left. So no line is printed twice, made up of two
// readings, or taken before its line end was written.
#ifndef QUORVEL_PREFIX_FILTER_PARALLEL_FILTER_H
#define QUORVEL_PREFIX_FILTER_PARALLEL_FILTER_H

#include <cstddef>
#include <cstdint>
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

struct ParallelOptions {
    unsigned threads = 2;
    std::size_t blockBytes = std::size_t{1} << 20;
    // Called on a worker before it reads a block, with the block's number:
    // the tests change the file there.
    std::function<void(std::size_t block)> beforeRead;
};

struct ParallelResult {
    std::size_t selected = 0;    // lines selected in the blocks written
    std::uint64_t resumeAt = 0;  // where the lines of the blocks written end
    int failure = 0;             // errno of a failed read, 0 for none
    bool stopped = false;        // the sink refused a block
    // The end of the last line written, up to 64 bytes: what tells the same
    // reading of the file at `resumeAt` from another.
    std::string lastLine;
    // A thread ran out of memory: the blocks before its block were written,
    // and the caller goes on from `resumeAt` without threads.
    bool outOfMemory = false;
};

// Filters the lines of the file open at `fd` from offset `from` (read with
// pread, so its offset is left alone) on `options.threads` threads, each with
// a copy of `prototype`, until the file's end or the first block that is
// not a plain continuation of the one before. At most 2 * threads blocks are
// in memory. Every line written ends in a line end; a last line without one
// is left to the caller, at `resumeAt`. When no thread can be started,
// nothing is read and `resumeAt` is `from`. A thread out of memory stops the
// blocks (`outOfMemory`); any other exception on a thread is thrown here
// once every thread has stopped.
ParallelResult filterInParallel(int fd, std::uint64_t from, const LineFilter& prototype, const ParallelOptions& options,
                                const BlockSink& sink);

}  // namespace netfilter

#endif
