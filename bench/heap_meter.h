// Live heap, as the program's replacement operator new and delete see it.
// Blocks are always counted, which costs an increment. Bytes are counted
// only while a HeapMeter lives, so that timed loops pay just a branch for
// them; every block then counts with what it takes from the heap: the size
// malloc gave it and malloc's own size word.
#ifndef QUORVEL_BENCH_HEAP_METER_H
#define QUORVEL_BENCH_HEAP_METER_H

#include <cstddef>

// Blocks allocated and not yet freed.
long long liveHeapBlocks();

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

#endif
