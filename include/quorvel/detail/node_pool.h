// The node pool of one trie and the scope that makes it the current one.
// Users of the trie never name these; they live beside the trie's header.
#ifndef QUORVEL_DETAIL_NODE_POOL_H
#define QUORVEL_DETAIL_NODE_POOL_H

#include <cstddef>
#include <functional>
#include <new>
#include <utility>

#include "huge_pages.h"

// QUORVEL_CHECK_EVERY_CHANGE keeps a list of every live pool, so that a node
// freed outside the scope of its trie's pool is told from one of the heap's.
#ifdef QUORVEL_CHECK_EVERY_CHANGE
#include <mutex>
#endif

// Under AddressSanitizer a freed node's slot is poisoned, so that a node used
// after it was freed is reported even though its memory stays in the pool.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_POISON_FREED_NODES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_POISON_FREED_NODES 1
#endif
#endif
#ifdef QUORVEL_POISON_FREED_NODES
#include <sanitizer/asan_interface.h>
#endif

namespace quorvel::detail {

// Storage for one trie's nodes: slots of `SlotSize` bytes carved from blocks
// that the pool owns, in blocks that double from a few slots to 2 MiB, with
// freed slots reused first. A trie's nodes thus lie close together, and making or
// freeing one costs a few instructions. The blocks go back to the heap all at
// once, when the pool is released or destroyed, without visiting the slots.
template <std::size_t SlotSize, std::size_t SlotAlign>
class NodePool {
public:
    NodePool() noexcept { enlist(); }
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() {
        release();
        delist();
    }

    // A slot for one node. Does not allocate while reserved slots are left.
    void* take() {
        ++live;
        if (FreeSlot* slot = freed) {
            reveal(slot);
            freed = slot->next;
            --freedCount;
            return slot;
        }
        if (unused == end) startBlock();
        void* slot = unused;
        unused += SlotSize;
        return slot;
    }

    // Makes sure that the next `slots` takes find room without allocating:
    // whatever can fail is done here, before the caller changes anything.
    void reserve(std::size_t slots) {
        std::size_t room = this->room();
        while (room < slots) {
            Block* block = newBlock();
            block->next = spare;
            spare = block;
            spareSlots += block->slots;
            room += block->slots;
        }
    }

    void give(void* slot) noexcept {
        --live;
        ++freedCount;
        freed = new (slot) FreeSlot{freed};
        hide(slot);
    }

    // Frees every block: the pool is as new, and every slot it gave is gone.
    void release() noexcept {
        freeBlocks(blocks);
        freeBlocks(spare);
        blocks = spare = nullptr;
        unused = end = nullptr;
        freed = nullptr;
        freedCount = spareSlots = 0;
        blockSlots = kFirstBlockSlots;
        live = 0;
    }

    void swap(NodePool& other) noexcept {
        std::swap(blocks, other.blocks);
        std::swap(spare, other.spare);
        std::swap(unused, other.unused);
        std::swap(end, other.end);
        std::swap(freed, other.freed);
        std::swap(freedCount, other.freedCount);
        std::swap(spareSlots, other.spareSlots);
        std::swap(blockSlots, other.blockSlots);
        std::swap(live, other.live);
    }

    std::size_t liveSlots() const noexcept { return live; }

    // True when `slot` lies in one of the blocks that slots are carved from.
    bool holds(const void* slot) const noexcept {
        const std::less<const void*> before;
        for (const Block* block = blocks; block; block = block->next) {
            const auto* first = reinterpret_cast<const unsigned char*>(block + 1);
            if (!before(slot, first) && before(slot, first + block->slots * SlotSize)) return true;
        }
        return false;
    }

    // True when a live pool holds `slot`. Knows of pools only when built with
    // QUORVEL_CHECK_EVERY_CHANGE; otherwise false.
    static bool anyHolds(const void* slot) noexcept {
#ifdef QUORVEL_CHECK_EVERY_CHANGE
        std::lock_guard<std::mutex> lock(registry().mutex);
        for (const NodePool* pool = registry().first; pool; pool = pool->nextLive) {
            if (pool->holds(slot)) return true;
        }
#else
        (void)slot;
#endif
        return false;
    }

    // Reserves `slots` more in a block of their own, so that the next that
    // many takes come one after another from one stretch of memory.
    void reserveInOneBlock(std::size_t slots) {
        if (slots == 0) return;
        Block* block = newBlock(slots);
        block->next = spare;
        spare = block;
        spareSlots += slots;
    }

    // How many slots can be taken without allocating.
    std::size_t room() const noexcept {
        return freedCount + static_cast<std::size_t>(end - unused) / SlotSize + spareSlots;
    }

    // The pool of the trie that is changing on this thread, if any: the one
    // that the node's operator new and delete use.
    static NodePool*& current() noexcept {
        static thread_local NodePool* pool = nullptr;
        return pool;
    }

private:
#ifdef QUORVEL_CHECK_EVERY_CHANGE
    struct Registry {
        std::mutex mutex;
        NodePool* first = nullptr;
    };
    static Registry& registry() noexcept {
        static Registry live;
        return live;
    }
    void enlist() noexcept {
        std::lock_guard<std::mutex> lock(registry().mutex);
        nextLive = registry().first;
        registry().first = this;
    }
    void delist() noexcept {
        std::lock_guard<std::mutex> lock(registry().mutex);
        NodePool** link = &registry().first;
        while (*link != this) link = &(*link)->nextLive;
        *link = nextLive;
    }
#else
    void enlist() noexcept {}
    void delist() noexcept {}
#endif
    // Kept whether or not the pools are listed, so that translation units
    // built with and without QUORVEL_CHECK_EVERY_CHANGE agree on the layout.
    NodePool* nextLive = nullptr;

    struct FreeSlot {
        FreeSlot* next;
    };
    struct alignas(SlotAlign) Block {
        Block* next;
        std::size_t slots;
    };
    static constexpr std::size_t kFirstBlockSlots = 8;
    static constexpr std::size_t kMaxBlockSlots = (kHugePageBytes - sizeof(Block)) / SlotSize;
    static_assert(sizeof(FreeSlot) <= SlotSize && alignof(FreeSlot) <= SlotAlign, "a slot holds a link");
    static_assert(sizeof(Block) % SlotAlign == 0, "slots after a block header are aligned");

    static void hide(void* slot) noexcept {
#ifdef QUORVEL_POISON_FREED_NODES
        ASAN_POISON_MEMORY_REGION(slot, SlotSize);
#else
        (void)slot;
#endif
    }

    static void reveal(void* slot) noexcept {
#ifdef QUORVEL_POISON_FREED_NODES
        ASAN_UNPOISON_MEMORY_REGION(slot, SlotSize);
#else
        (void)slot;
#endif
    }

    // Blocks double from a few slots to kMaxBlockSlots, so that a small trie
    // stays small, no block is more than half empty but the last, and a
    // large trie lies on few pages.
    Block* newBlock() {
        Block* block = newBlock(blockSlots);
        blockSlots = blockSlots < kMaxBlockSlots / 2 ? blockSlots * 2 : kMaxBlockSlots;
        return block;
    }

    static Block* newBlock(std::size_t slots) {
        const std::size_t bytes = sizeof(Block) + slots * SlotSize;
        void* raw = isHuge(slots) ? newHugeBlock(bytes) : ::operator new(bytes);
        return new (raw) Block{nullptr, slots};
    }

    // The largest blocks, of about 2 MiB, take whole huge pages.
    static bool isHuge(std::size_t slots) noexcept { return kHugePages && slots >= kMaxBlockSlots; }

    static void deleteBlock(Block* block) noexcept {
        const bool huge = isHuge(block->slots);
        block->~Block();
        if (huge) {
            deleteHugeBlock(block);
        } else {
            ::operator delete(static_cast<void*>(block));
        }
    }

    // Carves slots from a reserved block, or from a new one.
    void startBlock() {
        Block* block = spare;
        if (block) {
            spare = block->next;
            spareSlots -= block->slots;
        } else {
            block = newBlock();
        }
        block->next = blocks;
        blocks = block;
        unused = reinterpret_cast<unsigned char*>(block + 1);
        end = unused + block->slots * SlotSize;
    }

    static void freeBlocks(Block* block) noexcept {
        while (block) {
            Block* next = block->next;
            deleteBlock(block);
            block = next;
        }
    }

    Block* blocks = nullptr;  // the blocks that slots are carved from
    Block* spare = nullptr;   // reserved blocks, not yet carved
    unsigned char* unused = nullptr;
    unsigned char* end = nullptr;
    FreeSlot* freed = nullptr;
    std::size_t freedCount = 0;
    std::size_t spareSlots = 0;
    std::size_t blockSlots = kFirstBlockSlots;
    std::size_t live = 0;
};

// Makes `pool` the current one while it lives. Scopes nest, and no caller
// code runs inside one, so every node freed in a scope is one that the
// scope's trie made.
template <class Pool>
class PoolScope {
public:
    explicit PoolScope(Pool& pool) noexcept : saved(Pool::current()) { Pool::current() = &pool; }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;
    ~PoolScope() { Pool::current() = saved; }

private:
    Pool* saved;
};

}  // namespace quorvel::detail

// The macros are this header's own: none is left to its includers.
#undef QUORVEL_POISON_FREED_NODES

#endif
