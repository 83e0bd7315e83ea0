// The frozen form's match index (frozen_format.h describes what it holds):
// its queries and how a query walks it. frozen_index_builder.h makes it.
//
// The match index is what makes a lookup a few reads: a direct table on the
// first bits (up to 12, a multiple of 6 that grows with the set, unless the
// builder asks for another multiple of 6 up to 24), then nodes of 6 bits, each
// two 64-bit maps (which chunks lead to a node, where a run of equal leaves
// starts) and the first child and leaf, found by popcount; a leaf holds the
// longest stored prefix of every key under it and its bit count. Where few keys
// go on below a chunk (the hand-over count, 8 unless the builder is given
// another: `Builder(Builder::IndexShape{2})`), or the keys go deeper than 72
// bits past the table, a leaf hands the search over to the records from the
// first of them. Fewer keys a hand-over make a larger index whose lookups read
// the records less often: prefix-filter takes 2 for lists of mostly IPv4
// networks, whose keys (a family bit and up to 32 bits) pass the 32 bits a
// record holds, and a direct table of 18 bits (`IndexShape{2, 18}`, 1 MiB) for
// such lists of 512 to 262,143 networks, whose lookups then take two or three
// steps fewer. `indexShape()` gives a set's shape back, so that a Builder makes
// its bytes again. `detail/frozen_format.h` states what each part holds. Every
// step of a lookup counts the bits of a map, and the count lies between one
// read and the next; the compilers' default x86 target has no instruction for
// it, so on x86 the walks are compiled twice, with the instruction and without,
// and the processor's own answer picks one as the program starts (a build with
// `-mpopcnt` or `-march=native` has only the first).
#ifndef QUORVEL_DETAIL_FROZEN_INDEX_H
#define QUORVEL_DETAIL_FROZEN_INDEX_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "frozen_format.h"
#include "key_bits.h"

namespace quorvel::detail {

// A key as the frozen form compares it: its tree, its first 32 bits as a
// number (the bits after its end zero), its bit count, and the bytes after
// the first four.
struct FrozenKey {
    int tree;
    std::uint32_t head;
    std::size_t bits;
    const unsigned char* tail;
};

// A walk down the index counts bits at every step, and the count stands
// between one read and the next: the sum by halves makes each step a dozen
// cycles longer. Every x86 processor of the last fifteen years counts bits
// in one instruction, but the compilers' default target is older; so on x86
// the walks are also compiled for the instruction, and the processor's
// answer picks one at run time.
// The parts of a walk are then inlined into each of the two, so that the
// count is compiled for each; elsewhere the compiler chooses, as for any
// other code.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && !defined(__POPCNT__)
#define QUORVEL_DETAIL_COUNT_BITS_AT_RUN_TIME 1
#define QUORVEL_DETAIL_COUNTING_BITS __attribute__((target("popcnt")))
#define QUORVEL_DETAIL_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QUORVEL_DETAIL_COUNT_BITS_AT_RUN_TIME 0
#define QUORVEL_DETAIL_ALWAYS_INLINE inline
#endif

// The two ways to count bits, for the walks to be compiled with.
struct PortableBitCount {
    QUORVEL_DETAIL_ALWAYS_INLINE unsigned operator()(std::uint64_t word) const { return popcount64(word); }
};
#if QUORVEL_DETAIL_COUNT_BITS_AT_RUN_TIME
// The builtin, inlined where the instruction may be used: one instruction.
struct InstructionBitCount {
    QUORVEL_DETAIL_ALWAYS_INLINE unsigned operator()(std::uint64_t word) const {
        return static_cast<unsigned>(__builtin_popcountll(word));
    }
};
// Set as the program starts; a lookup made before that reads false and
// takes the portable walk, which gives the same answers.
inline const bool processorCountsBits = [] {
    __builtin_cpu_init();  // as it may run before the runtime's own constructors
    return __builtin_cpu_supports("popcnt") != 0;
}();
#endif

// The first four bytes of packed bits, as a number, most significant first.
inline std::uint32_t headOf(const unsigned char* packed, std::size_t bits) {
    std::uint32_t head = 0;
    const std::size_t bytes = (bits + 7) / 8;
    for (std::size_t i = 0; i < 4; ++i) head = head << 8 | (i < bytes ? packed[i] : 0u);
    if (bits < 32) head &= ~(0xFFFFFFFFu >> bits);
    return head;
}

// Bits [depth, depth + kStride) of a key given as packed bytes with `bits`
// bits, as a number; bits past the key's end read as zero. `head` is its
// first 32 bits, the bits after its end zero, as headOf gives them.
struct IndexQuery {
    const unsigned char* bytes;
    std::size_t bits;
    std::uint32_t head;

    // For packed bits as a caller gives them: the bits after the end may be
    // anything, and are not read past the last byte.
    static IndexQuery ofBytes(const unsigned char* bytes, std::size_t bits) {
        std::uint32_t head;
        if (bits >= 32) {
            head = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                   static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
        } else {
            head = headOf(bytes, bits);
        }
        return IndexQuery{bytes, bits, head};
    }

    unsigned chunk(std::size_t depth) const {
        if (depth >= bits) return 0;
        if (depth + kStride <= 32) return (head >> (32 - kStride - depth)) & 63u;
        const std::size_t at = depth / 8;
        const std::size_t used = (bits + 7) / 8;
        const unsigned pair = static_cast<unsigned>(bytes[at]) << 8 | (at + 1 < used ? bytes[at + 1] : 0u);
        unsigned value = (pair >> (16 - kStride - depth % 8)) & 63u;
        if (depth + kStride > bits) value &= ~((1u << (depth + kStride - bits)) - 1);
        return value;
    }
};

// The same for a key of at most 64 bits held in a word, most significant
// bit first: a chunk is a shift, wherever it lies.
struct WordQuery {
    std::uint64_t word;  // the bits after the key's end zero
    std::size_t bits;
    std::uint32_t head;

    static WordQuery of(std::uint64_t word, std::size_t bits) {
        const std::uint64_t kept = bits == 0 ? 0 : word & (~std::uint64_t{0} << (64 - bits));
        return WordQuery{kept, bits, static_cast<std::uint32_t>(kept >> 32)};
    }
    unsigned chunk(std::size_t depth) const {
        return depth >= bits ? 0u : static_cast<unsigned>((word << depth) >> (64 - kStride));
    }
};

// The same chunk of a stored key: its head, then its tail.
inline unsigned chunkOfKey(std::uint32_t head, std::size_t bits, const unsigned char* tail, std::size_t depth) {
    if (depth >= bits) return 0;
    if (depth + kStride <= 32) return (head >> (32 - kStride - depth)) & 63u;
    const std::size_t used = (bits + 7) / 8;
    const auto byteAt = [&](std::size_t i) -> unsigned {
        if (i < 4) return (head >> (24 - 8 * i)) & 0xFFu;
        return i < used ? tail[i - 4] : 0u;
    };
    const std::size_t at = depth / 8;
    return ((byteAt(at) << 8 | byteAt(at + 1)) >> (16 - kStride - depth % 8)) & 63u;
}

// Where the making of an index stands at the start of a direct slot that
// leads to a node: the slot's first key, the keys of at most the direct
// table's bits that cover the slot and began before it, shorter first, and
// the nodes and leaves made so far.
struct IndexStart {
    std::size_t slot;
    std::size_t key;
    std::vector<std::uint32_t> covers;
    std::uint64_t nodes;
    std::uint64_t leaves;
};

// Reads an index in place. Its numbers are trusted: the bytes were written
// by the builder or checked against it.
class FrozenIndexReader {
public:
    FrozenIndexReader() = default;
    FrozenIndexReader(const unsigned char* direct, const unsigned char* nodes, const unsigned char* leaves,
                      std::uint32_t directBits)
        : directTable(direct), nodeBytes(nodes), leafBytes(leaves), directBits(directBits) {}

    std::uint32_t slotOf(std::uint32_t head) const { return directBits == 0 ? 0 : head >> (32 - directBits); }
    std::uint32_t directEntry(std::uint32_t slot) const { return load32(directTable + std::size_t{slot} * 4); }
    const unsigned char* directAt(std::uint32_t slot) const { return directTable + std::size_t{slot} * 4; }
    const unsigned char* nodeAt(std::uint32_t number) const {
        return nodeBytes + std::size_t{number} * FrozenNode::kBytes;
    }
    const unsigned char* leafAt(std::uint32_t number) const { return leafBytes + std::size_t{number} * kLeafBytes; }

    // One step down from node `number` along chunk `chunk`: the next entry,
    // as a direct entry reads (kNodeEntry | a node, or a leaf).
    template <class Count>
    QUORVEL_DETAIL_ALWAYS_INLINE std::uint32_t step(std::uint32_t number, unsigned chunk) const {
        const Count count;
        const unsigned char* node = nodeAt(number);
        const std::uint64_t children = load64(node + FrozenNode::kChildrenAt);
        if ((children >> chunk & 1) != 0) {
            const std::uint64_t below = children & ((std::uint64_t{1} << chunk) - 1);
            return kNodeEntry | (load32(node + FrozenNode::kFirstChildAt) + count(below));
        }
        const std::uint64_t runs = load64(node + FrozenNode::kRunsAt) & (~std::uint64_t{0} >> (63 - chunk));
        return load32(node + FrozenNode::kFirstLeafAt) + count(runs) - 1;
    }

    // The leaf that answers a query of at least a leaf's depth.
    std::uint32_t leafOf(const IndexQuery& query) const {
#if QUORVEL_DETAIL_COUNT_BITS_AT_RUN_TIME
        return processorCountsBits ? leafCountedByInstruction(query) : leafCountedByHalves(query);
#else
        return walk<PortableBitCount>(query);
#endif
    }
    template <class Count, class Query>
    QUORVEL_DETAIL_ALWAYS_INLINE std::uint32_t walk(const Query& query) const {
        std::uint32_t entry = directEntry(slotOf(query.head));
        for (std::size_t depth = directBits; (entry & kNodeEntry) != 0; depth += kStride) {
            entry = step<Count>(entry & ~kNodeEntry, query.chunk(depth));
        }
        return entry;
    }

    // The leaves of `n` queries, at most 16, walked side by side, a level a
    // round: each round asks for every walk's next node or leaf before it
    // reads any, so that their misses overlap.
    template <class Query>
    QUORVEL_DETAIL_ALWAYS_INLINE void leavesOf(const Query* queries, std::size_t n, std::uint32_t* leaves) const {
#if QUORVEL_DETAIL_COUNT_BITS_AT_RUN_TIME
        if (processorCountsBits) return leavesCountedByInstruction(queries, n, leaves);
        return leavesCountedByHalves(queries, n, leaves);
#else
        walkInStep<PortableBitCount>(queries, n, leaves);
#endif
    }
    template <class Count, class Query>
    QUORVEL_DETAIL_ALWAYS_INLINE void walkInStep(const Query* queries, std::size_t n, std::uint32_t* leaves) const {
        bool walking = false;
        for (std::size_t i = 0; i < n; ++i) prefetch(directAt(slotOf(queries[i].head)));
        for (std::size_t i = 0; i < n; ++i) {
            leaves[i] = directEntry(slotOf(queries[i].head));
            walking = walking || prefetchEntry(leaves[i]);
        }
        for (std::size_t depth = directBits; walking; depth += kStride) {
            walking = false;
            for (std::size_t i = 0; i < n; ++i) {
                if ((leaves[i] & kNodeEntry) == 0) continue;
                leaves[i] = step<Count>(leaves[i] & ~kNodeEntry, queries[i].chunk(depth));
                walking = prefetchEntry(leaves[i]) || walking;
            }
        }
    }

    std::uint32_t leaf(std::uint32_t number) const { return load32(leafAt(number)); }
    unsigned leafBits(std::uint32_t number) const { return leafAt(number)[4]; }

private:
#if QUORVEL_DETAIL_COUNT_BITS_AT_RUN_TIME
    template <class Query>
    QUORVEL_DETAIL_COUNTING_BITS std::uint32_t leafCountedByInstruction(const Query& query) const {
        return walk<InstructionBitCount>(query);
    }
    template <class Query>
    QUORVEL_DETAIL_COUNTING_BITS void leavesCountedByInstruction(const Query* queries, std::size_t n,
                                                                 std::uint32_t* leaves) const {
        walkInStep<InstructionBitCount>(queries, n, leaves);
    }
    // Each way a function of its own, so that the choice is a jump.
    template <class Query>
    __attribute__((noinline)) std::uint32_t leafCountedByHalves(const Query& query) const {
        return walk<PortableBitCount>(query);
    }
    template <class Query>
    __attribute__((noinline)) void leavesCountedByHalves(const Query* queries, std::size_t n,
                                                         std::uint32_t* leaves) const {
        walkInStep<PortableBitCount>(queries, n, leaves);
    }
#endif
    // Asks for the node or leaf that an entry leads to; true for a node.
    QUORVEL_DETAIL_ALWAYS_INLINE bool prefetchEntry(std::uint32_t entry) const {
        if ((entry & kNodeEntry) != 0) {
            prefetch(nodeAt(entry & ~kNodeEntry));
            return true;
        }
        prefetch(leafAt(entry));
        return false;
    }

    const unsigned char* directTable = nullptr;
    const unsigned char* nodeBytes = nullptr;
    const unsigned char* leafBytes = nullptr;
    std::uint32_t directBits = 0;
};

}  // namespace quorvel::detail

// The macros are this header's own: none is left to its includers.
#undef QUORVEL_DETAIL_COUNT_BITS_AT_RUN_TIME
#undef QUORVEL_DETAIL_COUNTING_BITS
#undef QUORVEL_DETAIL_ALWAYS_INLINE

#endif
