// How many threads the program's passes take: every CPU by default, but only
// where the bytes are enough to gain from more than one.
#ifndef QUORVEL_PREFIX_FILTER_THREADS_H
#define QUORVEL_PREFIX_FILTER_THREADS_H

#include <algorithm>
#include <cstddef>
#include <thread>

namespace netfilter {

// At most this many threads, whatever -j says.
constexpr std::size_t kMaxThreads = 256;
// Inputs and lists smaller than this are read on one thread unless -j says
// otherwise.
constexpr std::size_t kParallelFrom = std::size_t{4} << 20;
// Below this many bytes a thread, one more thread costs more than it
// saves, whatever -j says: starting one takes tens of microseconds.
constexpr std::size_t kBytesPerThread = std::size_t{256} << 10;

// The threads of a run that -j leaves to its default: every CPU.
inline unsigned everyCpu() {
    return std::max(1u, std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(kMaxThreads)));
}

// The threads for a pass over `bytes`, with -j's count (0 for none).
inline unsigned threadsForBytes(std::size_t bytes, unsigned asked) {
    if (asked == 0 && bytes < kParallelFrom) return 1;
    const unsigned most = asked != 0 ? asked : everyCpu();
    return static_cast<unsigned>(std::clamp<std::size_t>(bytes / kBytesPerThread, 1, most));
}

}  // namespace netfilter

#endif
