// Replaces the global operator new and delete to count live heap blocks, and
// to fail on request. In
// a file of its own so that the compiler never sees a replacement inlined
// next to the code whose blocks it counts.
#include "heap_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> liveBlocks{0};
std::atomic<bool> failing{false};
}  // namespace

void* operator new(std::size_t size) {
    if (failing) throw std::bad_alloc();
    if (void* block = std::malloc(size != 0 ? size : 1)) {
        ++liveBlocks;
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    if (!block) return;
    --liveBlocks;
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

// On Linux the pool's largest blocks are aligned to huge pages.
#if defined(__linux__)
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (failing) throw std::bad_alloc();
    const auto align = static_cast<std::size_t>(alignment);
    if (void* block = std::aligned_alloc(align, (size + align - 1) / align * align)) {
        ++liveBlocks;
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block, std::align_val_t) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { operator delete(block); }
#endif

long quorvel_test::liveHeapBlocks() { return liveBlocks; }

quorvel_test::FailingAllocations::FailingAllocations() { failing = true; }
quorvel_test::FailingAllocations::~FailingAllocations() { failing = false; }
