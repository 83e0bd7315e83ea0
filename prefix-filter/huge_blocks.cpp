// Large blocks on huge pages. Loading a list of a million networks touches
// about a hundred megabytes once each (the entries as read, their sorted
// copy, the set being built): with pages of 4 KiB that is 23,000 page
// faults. The kernel gives a process huge pages of 2 MiB only where it asks
// for them, so each block of 2 MiB or more that the program allocates is
// mapped here, on a 2 MiB boundary, and asked for them: 7,600 faults, and
// the load a sixth faster (0.30 s against 0.25, the median of ten); a saved
// list of a million networks (7.7 MB) starts in a third of the time it takes
// on small pages. Smaller blocks go to malloc as before.
//
// A block is known for one of these by the list of those mapped, which is
// looked at only for a pointer on a 2 MiB boundary: malloc seldom returns
// one, and every mapped block starts on one.
#include "huge_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if QUORVEL_HUGE_BLOCKS

namespace {

using netfilter::kHugePage;
constexpr std::size_t kLargeBlock = kHugePage;

// The blocks mapped here and their sizes; a few at a time in practice.
class MappedBlocks {
public:
    void* map(std::size_t size) {
        const std::size_t length = roundedUp(size);
        // Mapped a huge page longer, to start on a huge page's boundary.
        void* const mapped =
            mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        const auto at = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
        if (start != at) munmap(mapped, start - at);
        munmap(reinterpret_cast<void*>(start + length), at + kHugePage - start);
        void* const block = reinterpret_cast<void*>(start);
#if defined(MADV_HUGEPAGE)
        madvise(block, length, MADV_HUGEPAGE);  // a hint: without it the block is still sound
#endif
        if (!remember(block, length)) {
            munmap(block, length);
            return nullptr;
        }
        return block;
    }

    // True when the block was mapped here, and is now unmapped.
    bool unmap(void* block) {
        if ((reinterpret_cast<std::uintptr_t>(block) & (kHugePage - 1)) != 0) return false;
        std::size_t length = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            for (Entry& entry : entries) {
                if (entry.block != block) continue;
                length = entry.length;
                entry = Entry{};
                break;
            }
        }
        if (length == 0) return false;
        munmap(block, length);
        return true;
    }

private:
    struct Entry {
        void* block = nullptr;
        std::size_t length = 0;
    };

    // To whole small pages: the part past the last whole huge page stays
    // in small pages, so that a block holds at most a small page it does
    // not use.
    static std::size_t roundedUp(std::size_t size) {
        static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        return (size + page - 1) / page * page;
    }

    bool remember(void* block, std::size_t length) {
        const std::lock_guard<std::mutex> lock(mutex);
        for (Entry& entry : entries) {
            if (entry.block != nullptr) continue;
            entry = Entry{block, length};
            return true;
        }
        return false;  // too many at once: malloc takes the rest
    }

    std::mutex mutex;
    Entry entries[64];
};

// Made in place and never destroyed: blocks may be freed by other objects'
// destructors at exit, after a static's own would have run.
MappedBlocks& mappedBlocks() {
    alignas(MappedBlocks) static unsigned char storage[sizeof(MappedBlocks)];
    static MappedBlocks* const blocks = new (storage) MappedBlocks;
    return *blocks;
}

void* allocate(std::size_t size) noexcept {
    if (size >= kLargeBlock && size < SIZE_MAX - 2 * kHugePage) {
        if (void* block = mappedBlocks().map(size)) return block;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    for (;;) {
        if (void* block = allocate(size)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* block) noexcept {
    if (block != nullptr && !mappedBlocks().unmap(block)) std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

#endif
