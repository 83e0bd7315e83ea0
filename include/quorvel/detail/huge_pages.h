// Blocks on huge pages: a large block of the trie's nodes or of a frozen
// set's bytes takes whole pages of 2 MiB, aligned to them, and the kernel is
// advised to back it with huge pages, so that a walk down a large structure
// misses the TLB far less. The advice may be refused, as where huge pages are
// off: the block is then plain memory, and nothing else changes.
#ifndef QUORVEL_DETAIL_HUGE_PAGES_H
#define QUORVEL_DETAIL_HUGE_PAGES_H

#include <cstddef>
#include <new>

namespace quorvel::detail {

#if defined(__linux__)
// The advice alone, declared as the C library does, so that <sys/mman.h>
// and its macros reach no user of the headers; the number is Linux's.
extern "C" int madvise(void* address, std::size_t length, int advice) noexcept;
inline constexpr int kAdviseHugePages = 14;  // MADV_HUGEPAGE
#endif

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Whether the platform gives huge pages to a process that asks.
#if defined(__linux__)
inline constexpr bool kHugePages = true;
#else
inline constexpr bool kHugePages = false;
#endif

// Whether a block of this many bytes is worth huge pages here.
inline bool wantsHugePages(std::size_t bytes) noexcept { return kHugePages && bytes >= kHugePageBytes; }

// The bytes a huge block takes: whole huge pages.
inline std::size_t hugeBlockBytes(std::size_t bytes) noexcept {
    return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// A block of hugeBlockBytes(bytes) on a huge page's boundary; std::bad_alloc
// when memory refuses.
inline void* newHugeBlock(std::size_t bytes) {
    const std::size_t length = hugeBlockBytes(bytes);
    void* raw = ::operator new (length, std::align_val_t{kHugePageBytes});
#if defined(__linux__)
    (void)madvise(raw, length, kAdviseHugePages);
#endif
    return raw;
}

inline void deleteHugeBlock(void* block) noexcept { ::operator delete (block, std::align_val_t{kHugePageBytes}); }

}  // namespace quorvel::detail

#endif
