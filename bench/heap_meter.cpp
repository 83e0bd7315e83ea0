/*
 * Replaces the global operator new and delete, so that C++ allocations pass through allocate and
 * release, which keep the tallies. A HeapMeter holds no data itself: it zeroes the byte counters
 * and switches metering on, and its destructor switches it off. Because the counters are shared,
 * one meter at a time is the rule; a second would reset the first.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

// The benchmark runs on one thread, so plain counters do.
bool metering = false;
long long liveBlocks = 0;
long long liveBytes = 0;
long long peakBytes = 0;

// What a block takes from the heap: the size malloc gives it, plus the size
// word that glibc's malloc keeps in front of every block.
long long footprint(void* block) { return static_cast<long long>(malloc_usable_size(block) + sizeof(std::size_t)); }

void* allocate(std::size_t size, std::size_t align = 0) {
    // aligned_alloc wants a multiple of the alignment, so 100 bytes at 64 become 128. malloc(0)
    // may return null, which would look like a failure, hence the one byte.
    void* block =
        align != 0 ? std::aligned_alloc(align, (size + align - 1) / align * align) : std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    ++liveBlocks;
    if (metering) {
        liveBytes += footprint(block);
        if (liveBytes > peakBytes) peakBytes = liveBytes;
    }
    return block;
}

void release(void* block) noexcept {
    if (block) --liveBlocks;
    // The footprint must be read before the free, while the block is still valid.
    if (block && metering) liveBytes -= footprint(block);
    std::free(block);
}

}  // namespace

long long liveHeapBlocks() { return liveBlocks; }

HeapMeter::HeapMeter() {
    // The block count is left alone, since it runs for the whole program.
    liveBytes = 0;
    peakBytes = 0;
    metering = true;
}

HeapMeter::~HeapMeter() { metering = false; }

long long HeapMeter::live() const { return liveBytes; }
long long HeapMeter::peak() const { return peakBytes; }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, static_cast<std::size_t>(align)); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // allocate reports failure by throwing, and an exception leaving a noexcept function would end
    // the program.
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
