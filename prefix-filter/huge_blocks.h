// Whether prefix-filter's own operator new (huge_blocks.cpp) is built in:
// not under AddressSanitizer, which keeps its own, as it checks more.
#ifndef QUORVEL_PREFIX_FILTER_HUGE_BLOCKS_H
#define QUORVEL_PREFIX_FILTER_HUGE_BLOCKS_H

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_HUGE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_HUGE_BLOCKS 0
#endif
#endif
#if !defined(QUORVEL_HUGE_BLOCKS)
#define QUORVEL_HUGE_BLOCKS 1
#endif

#include <cstddef>

namespace netfilter {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The size to allocate for a block that is read whole and kept, a saved
// list: from a huge page on, whole huge pages, so that its last part is not
// faulted in a small page at a time (some hundreds of faults, against at
// most 2 MiB unused).
constexpr std::size_t inWholeHugePages(std::size_t size) {
    if (size < kHugePage || size > ~std::size_t{0} - kHugePage) return size;
    return (size + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace netfilter

#endif
