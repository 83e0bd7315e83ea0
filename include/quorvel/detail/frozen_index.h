// The frozen form's match index (frozen_format.h describes what it holds):
// how it is made from the keys in order, and how a query walks it.
//
// One builder makes it, and the same builder checks it: it hands what it
// makes to a sink, which either writes it or compares it with bytes read
// from elsewhere. An index that a check accepts is therefore the index that
// the Builder writes, to the byte, and every number in it leads where the
// builder's do.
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

// Where the target has no popcount instruction (x86-64 before -mpopcnt),
// the compilers' builtin is a call; the sum of bits by halves is a dozen
// instructions inline.
inline unsigned popcount64(std::uint64_t word) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__)))
    return static_cast<unsigned>(__builtin_popcountll(word));
#else
    word -= (word >> 1) & 0x5555555555555555ull;
    word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((word * 0x0101010101010101ull) >> 56);
#endif
}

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

namespace quorvel::detail {
// Whether the walks are compiled twice and picked by the processor: what the
// tests ask, once the macros above are gone.
inline constexpr bool kCountsBitsAtRunTime = QUORVEL_DETAIL_COUNT_BITS_AT_RUN_TIME != 0;
}  // namespace quorvel::detail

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

inline void prefetchBytes(const unsigned char* at) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(at);
#else
    static_cast<void>(at);
#endif
}

// The number of the lowest set bit of a nonzero word.
inline unsigned lowestSetBit64(std::uint64_t word) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(word));
#else
    unsigned k = 0;
    for (; (word & 1u) == 0; word >>= 1) ++k;
    return k;
#endif
}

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

// Makes the index of the keys 0 to count - 1, in key order: `keys` gives
// head(i), bitCount(i) and tail(i) of each; a chunk below which at most
// `handOverKeys` keys go on hands over to them. The sink takes, in order of
// making, direct(slot, entry), node(number, children, runs, firstChild,
// firstLeaf) and leaf(number, value, bits); nodes are numbered when their
// parent is made, leaves as they are made.
template <class Keys, class Sink>
class FrozenIndexBuilder {
public:
    FrozenIndexBuilder(std::size_t count, const Keys& keys, Sink& sink, FrozenIndexShape shape)
        : count(count),
          keys(keys),
          sink(sink),
          handOverKeys(shape.handOverKeys),
          directBits(shape.directBitsFor(count)),
          maxDepth(directBits + kStride * kIndexLevels) {}

    void build() { buildSlots(0, std::size_t{1} << directBits, nextKey(0), {}); }

    // Makes the slots [start.slot, end) from `start`, a slot that leads to a
    // node: nothing before it carries over but what IndexStart holds.
    void buildFrom(const IndexStart& start, std::size_t end) {
        nodes = start.nodes;
        leaves = start.leaves;
        std::vector<Cover> covers;
        for (const std::uint32_t ordinal : start.covers) {
            const std::size_t span = std::size_t{1} << (directBits - keys.bitCount(ordinal));
            covers.push_back(Cover{ordinal, slotOf(ordinal) + span - 1});
        }
        buildSlots(start.slot, end, start.key, std::move(covers));
    }

    std::uint32_t directBitCount() const { return directBits; }
    std::uint64_t nodeCount() const { return nodes; }
    std::uint64_t leafCount() const { return leaves; }

private:
    struct Cover {
        std::uint32_t ordinal;
        std::size_t lastSlot;
    };

    void buildSlots(std::size_t first, std::size_t end, std::size_t i, std::vector<Cover> covers) {
        std::uint32_t lastLeaf = kNoAnswer;  // the leaf of the slot before, if a plain answer
        std::uint32_t lastAnswer = kNoAnswer;
        for (std::size_t slot = first; slot < end; ++slot) {
            while (!covers.empty() && covers.back().lastSlot < slot) covers.pop_back();
            // Keys of at most directBits bits that start here, shorter first.
            for (; i < count && keys.bitCount(i) <= directBits && slotOf(i) == slot; i = nextKey(i + 1)) {
                const std::size_t span = std::size_t{1} << (directBits - keys.bitCount(i));
                covers.push_back(Cover{static_cast<std::uint32_t>(i), slot + span - 1});
            }
            const std::uint32_t answer = covers.empty() ? kNoAnswer : covers.back().ordinal;
            std::size_t last = i;
            while (last < count && slotOf(last) == slot) last = nextKey(last + 1);
            if (last > i) {
                sink.direct(slot, goOn(i, last, answer));
                lastLeaf = kNoAnswer;
                i = last;
                continue;
            }
            if (lastLeaf == kNoAnswer || answer != lastAnswer) lastLeaf = plainLeaf(answer);
            lastAnswer = answer;
            // The same entry up to the next key's slot or the end of the
            // answer's span: a large table's slots are most of them.
            std::size_t runEnd = end;
            if (i < count) runEnd = std::min(runEnd, slotOf(i));
            if (!covers.empty()) runEnd = std::min(runEnd, covers.back().lastSlot + 1);
            sink.directs(slot, runEnd, lastLeaf);
            slot = runEnd - 1;
        }
    }

    // The first ordinal from i on whose key is not empty: the empty keys
    // are answered beside the index.
    std::size_t nextKey(std::size_t i) const {
        while (i < count && keys.bitCount(i) == 0) ++i;
        return i;
    }
    std::size_t slotOf(std::size_t i) const { return directBits == 0 ? 0 : keys.head(i) >> (32 - directBits); }
    unsigned chunkOf(std::size_t i, std::size_t depth) const {
        if (depth + kStride <= 32)
            return depth >= keys.bitCount(i) ? 0 : (keys.head(i) >> (32 - kStride - depth)) & 63u;
        return chunkOfKey(keys.head(i), keys.bitCount(i), keys.tail(i), depth);
    }

    // The entry for a direct slot under which the keys [first, end) go on:
    // a node while they are many, else a hand-over.
    std::uint32_t goOn(std::size_t first, std::size_t end, std::uint32_t answer) {
        if (end - first > handOverKeys) {
            const std::uint32_t number = take(nodes, 1);
            makeNode(number, directBits, first, end, answer);
            return kNodeEntry | number;
        }
        return handOverLeaf(first);
    }

    std::uint32_t plainLeaf(std::uint32_t answer) {
        const std::uint32_t number = take(leaves, 1);
        sink.leaf(number, answer, answer == kNoAnswer ? 0 : static_cast<unsigned>(keys.bitCount(answer)));
        return number;
    }
    std::uint32_t handOverLeaf(std::size_t first) {
        const std::uint32_t number = take(leaves, 1);
        sink.leaf(number, kHandOverLeaf | static_cast<std::uint32_t>(first), 0);
        return number;
    }

    // Numbers of a kind are 31 bits wide.
    static std::uint32_t take(std::uint64_t& counter, std::uint64_t how_many) {
        if (counter + how_many >= kNoAnswer) throw std::length_error("FrozenQuorvel: the index has too many parts");
        const std::uint64_t first = counter;
        counter += how_many;
        return static_cast<std::uint32_t>(first);
    }

    // Node `number`, for the keys [first, end), all longer than `depth` and
    // sharing their first `depth` bits, under the pushed answer `answer`.
    void makeNode(std::uint32_t number, std::size_t depth, std::size_t first, std::size_t end, std::uint32_t answer) {
        constexpr unsigned kChunks = 1u << kStride;
        std::uint32_t answers[kChunks];
        std::uint32_t runFirst[kChunks] = {};
        std::uint32_t runEnd[kChunks] = {};
        for (std::uint32_t& a : answers) a = answer;
        // The chunks where a leaf may start: the first, where an answer's
        // span begins or ends, and at and after each chunk that keys go on
        // past. Elsewhere a chunk continues the run before it, so only these
        // are looked at.
        std::uint64_t events = 1;
        std::uint64_t going = 0;
        const auto mark = [&events](unsigned c) {
            if (c < kChunks) events |= std::uint64_t{1} << c;
        };
        const std::size_t below = depth + kStride;
        for (std::size_t i = first; i < end;) {
            const std::size_t bits = keys.bitCount(i);
            const unsigned chunk = chunkOf(i, depth);
            if (bits == 0) {
                ++i;  // the one tree's empty key, between the trees when nothing splits them before
                continue;
            }
            if (bits <= below) {
                // It ends in this chunk: it answers the chunks it covers,
                // over any shorter key before it.
                const unsigned span = 1u << (below - bits);
                for (unsigned c = chunk; c < chunk + span; ++c) answers[c] = static_cast<std::uint32_t>(i);
                mark(chunk);
                mark(chunk + span);
                ++i;
                continue;
            }
            // The keys that go on past this chunk lie together.
            std::size_t last = i + 1;
            while (last < end && keys.bitCount(last) > below && chunkOf(last, depth) == chunk) ++last;
            runFirst[chunk] = static_cast<std::uint32_t>(i);
            runEnd[chunk] = static_cast<std::uint32_t>(last);
            going |= std::uint64_t{1} << chunk;
            mark(chunk);
            mark(chunk + 1);
            i = last;
        }
        std::uint64_t children = 0;
        for (std::uint64_t left = going; left != 0; left &= left - 1) {
            const unsigned c = lowestSetBit64(left);
            if (runEnd[c] - runFirst[c] > handOverKeys && below + kStride <= maxDepth)
                children |= std::uint64_t{1} << c;
        }
        const std::uint32_t firstChild = take(nodes, popcount64(children));
        const std::uint32_t firstLeaf = static_cast<std::uint32_t>(leaves);
        std::uint64_t runs = 0;
        bool inRun = false;
        std::uint32_t runAnswer = kNoAnswer;
        for (std::uint64_t left = events; left != 0; left &= left - 1) {
            const unsigned c = lowestSetBit64(left);
            if ((children >> c & 1) != 0) continue;
            if (runEnd[c] != runFirst[c]) {
                runs |= std::uint64_t{1} << c;
                handOverLeaf(runFirst[c]);
                inRun = false;
            } else if (!inRun || answers[c] != runAnswer) {
                runs |= std::uint64_t{1} << c;
                plainLeaf(answers[c]);
                inRun = true;
                runAnswer = answers[c];
            }
        }
        sink.node(number, children, runs, firstChild, firstLeaf);
        std::uint32_t child = firstChild;
        for (std::uint64_t left = children; left != 0; left &= left - 1) {
            const unsigned c = lowestSetBit64(left);
            makeNode(child++, below, runFirst[c], runEnd[c], answers[c]);
        }
    }

    std::size_t count;
    const Keys& keys;
    Sink& sink;
    std::uint32_t handOverKeys;
    std::uint32_t directBits;
    std::size_t maxDepth;
    std::uint64_t nodes = 0;
    std::uint64_t leaves = 0;
};

template <class Keys, class Sink>
FrozenIndexBuilder<Keys, Sink> makeIndexBuilder(std::size_t count, const Keys& keys, Sink& sink,
                                                FrozenIndexShape shape) {
    return FrozenIndexBuilder<Keys, Sink>(count, keys, sink, shape);
}

// What the builder makes, written where the sections lie.
struct IndexWriter {
    unsigned char* directTable;
    unsigned char* nodes;
    unsigned char* leaves;

    void direct(std::size_t slot, std::uint32_t entry) const { store32(directTable + 4 * slot, entry); }
    // The slots [first, end), each the same entry.
    void directs(std::size_t first, std::size_t end, std::uint32_t entry) const {
        for (std::size_t slot = first; slot < end; ++slot) store32(directTable + 4 * slot, entry);
    }
    void node(std::uint32_t number, std::uint64_t children, std::uint64_t runs, std::uint32_t firstChild,
              std::uint32_t firstLeaf) const {
        unsigned char* out = nodes + std::size_t{number} * FrozenNode::kBytes;
        store64(out + FrozenNode::kChildrenAt, children);
        store64(out + FrozenNode::kRunsAt, runs);
        store32(out + FrozenNode::kFirstChildAt, firstChild);
        store32(out + FrozenNode::kFirstLeafAt, firstLeaf);
    }
    void leaf(std::uint32_t number, std::uint32_t value, unsigned bits) const {
        unsigned char* out = leaves + std::size_t{number} * kLeafBytes;
        store32(out, value);
        out[4] = static_cast<unsigned char>(bits);
    }
};

// What the builder makes, held in growing buffers until the sections'
// places are known: the builder runs once, and the index is held twice
// while the set is written.
struct IndexCollector {
    std::vector<unsigned char> directTable;
    std::vector<unsigned char> nodes;
    std::vector<unsigned char> leaves;

    explicit IndexCollector(std::uint32_t directBits) : directTable(std::size_t{4} << directBits) {}

    void direct(std::size_t slot, std::uint32_t entry) { writer().direct(slot, entry); }
    void directs(std::size_t first, std::size_t end, std::uint32_t entry) { writer().directs(first, end, entry); }
    // Nodes are numbered before they are made, leaves as they are made.
    void node(std::uint32_t number, std::uint64_t children, std::uint64_t runs, std::uint32_t firstChild,
              std::uint32_t firstLeaf) {
        grow(nodes, (std::size_t{number} + 1) * FrozenNode::kBytes);
        writer().node(number, children, runs, firstChild, firstLeaf);
    }
    void leaf(std::uint32_t number, std::uint32_t value, unsigned bits) {
        grow(leaves, (std::size_t{number} + 1) * kLeafBytes);
        writer().leaf(number, value, bits);
    }

private:
    IndexWriter writer() { return IndexWriter{directTable.data(), nodes.data(), leaves.data()}; }
    static void grow(std::vector<unsigned char>& bytes, std::size_t size) {
        if (bytes.size() < size) bytes.resize(std::max(size, 2 * bytes.size()));
    }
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
        for (std::size_t i = 0; i < n; ++i) prefetchBytes(directAt(slotOf(queries[i].head)));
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
            prefetchBytes(nodeAt(entry & ~kNodeEntry));
            return true;
        }
        prefetchBytes(leafAt(entry));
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
