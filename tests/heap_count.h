// A count of live heap blocks, kept by the global operator new and delete
// that the unit test program replaces (heap_count.cpp).
#ifndef QUORVEL_TESTS_HEAP_COUNT_H
#define QUORVEL_TESTS_HEAP_COUNT_H

namespace quorvel_test {

long liveHeapBlocks();

}  // namespace quorvel_test

#endif
