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

#endif
