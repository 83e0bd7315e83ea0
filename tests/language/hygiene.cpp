// The public headers leave no macro of their own behind, but their include
// guards.
#include <quorvel/frozen.h>
#include <quorvel/ip.h>
#include <quorvel/parallel.h>
#include <quorvel/trie.h>

#if defined(QUORVEL_DETAIL_COUNT_BITS_AT_RUN_TIME) || defined(QUORVEL_DETAIL_COUNTING_BITS) || \
    defined(QUORVEL_DETAIL_ALWAYS_INLINE) || defined(QUORVEL_POISON_FREED_NODES) ||            \
    defined(QUORVEL_HUGE_PAGE_BLOCKS) || defined(QUORVEL_DETAIL_HAS_THREE_WAY)
#error "a public header left one of its macros defined"
#endif

int main() { return 0; }
