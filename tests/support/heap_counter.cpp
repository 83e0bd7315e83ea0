// Replaces the global operator new and delete to count the live heap, and to
// fail on request. In a file of its own so that the compiler never sees a
// replacement inlined next to the code whose blocks it counts.
#include "heap_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<long long> liveBlocks{0};
std::atomic<bool> failing{false};
std::atomic<bool> metering{false};
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

// What a block takes from the heap, where malloc tells: its usable size and
// the size word that glibc keeps in front of it.
long long footprint(void* block) {
#if defined(__GLIBC__)
    return static_cast<long long>(malloc_usable_size(block) + sizeof(std::size_t));
#else
    (void)block;
    return 0;
#endif
}

// Only Linux builds replace the aligned forms, which mingw's C library lacks.
void* alignedBlock(std::size_t size, std::size_t align) {
#if defined(__linux__)
    return std::aligned_alloc(align, (size + align - 1) / align * align);
#else
    (void)size;
    (void)align;
    return nullptr;
#endif
}

void* allocate(std::size_t size, std::size_t align = 0) {
    if (failing) throw std::bad_alloc();
    void* block = align != 0 ? alignedBlock(size, align) : std::malloc(size != 0 ? size : 1);
    if (!block) throw std::bad_alloc();
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
    if (metering.load(std::memory_order_relaxed)) {
        const long long now = liveBytes += footprint(block);
        long long peak = peakBytes.load(std::memory_order_relaxed);
        while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
        }
    }
    return block;
}

void release(void* block) noexcept {
    if (!block) return;
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    if (metering.load(std::memory_order_relaxed)) liveBytes -= footprint(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
// The nothrow forms too (std::stable_sort's buffer takes one): under
// AddressSanitizer a form left out is its own, whose blocks the ones here
// would free as malloc's.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

// On Linux the pool's largest blocks and the frozen form's large bytes are
// aligned to huge pages.
#if defined(__linux__)
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, static_cast<std::size_t>(align)); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, static_cast<std::size_t>(align));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
#endif

long long quorvel_test::liveHeapBlocks() { return liveBlocks; }

quorvel_test::HeapMeter::HeapMeter() {
    liveBytes = 0;
    peakBytes = 0;
    metering = true;
}
quorvel_test::HeapMeter::~HeapMeter() { metering = false; }
long long quorvel_test::HeapMeter::live() const { return liveBytes; }
long long quorvel_test::HeapMeter::peak() const { return peakBytes; }

quorvel_test::FailingAllocations::FailingAllocations() { failing = true; }
quorvel_test::FailingAllocations::~FailingAllocations() { failing = false; }
