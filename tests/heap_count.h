// A count of live heap blocks, kept by the global operator new and delete
// that the unit test program replaces (heap_count.cpp), and a switch that
// makes them fail.
#ifndef QUORVEL_TESTS_HEAP_COUNT_H
#define QUORVEL_TESTS_HEAP_COUNT_H

namespace quorvel_test {

long liveHeapBlocks();

// While one lives, every global operator new throws std::bad_alloc.
class FailingAllocations {
public:
    FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
    ~FailingAllocations();
};

}  // namespace quorvel_test

#endif
