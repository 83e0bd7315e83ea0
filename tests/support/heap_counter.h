// A count of the live heap, kept by the global operator new and delete that a
// program linking heap_counter.cpp replaces: blocks always, bytes while a
// HeapMeter lives, and a switch that makes every allocation fail. The tests
// and the benchmark use the same one.
#ifndef QUORVEL_TESTS_SUPPORT_HEAP_COUNTER_H
#define QUORVEL_TESTS_SUPPORT_HEAP_COUNTER_H

namespace quorvel_test {

// Blocks allocated and not yet freed.
long long liveHeapBlocks();

// Counts the bytes that blocks take from the heap while it lives: the size
// malloc gives a block and the size word in front of it, where the platform
// tells them, so that bytes a key compare across containers. One at a time.
class HeapMeter {
public:
    HeapMeter();
    HeapMeter(const HeapMeter&) = delete;
    HeapMeter& operator=(const HeapMeter&) = delete;
    ~HeapMeter();

    // Bytes allocated and not yet freed since the meter started; may go
    // below zero when blocks from before are freed.
    long long live() const;
    // The most `live` has been.
    long long peak() const;
};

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
