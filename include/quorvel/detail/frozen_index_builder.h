// The making of the frozen form's match index from the keys in order.
//
// One builder makes it, and the same builder checks it: it hands what it
// makes to a sink, which either writes it or compares it with bytes read
// from elsewhere. An index that a check accepts is therefore the index that
// the Builder writes, to the byte, and every number in it leads where the
// builder's do.
#ifndef QUORVEL_DETAIL_FROZEN_INDEX_BUILDER_H
#define QUORVEL_DETAIL_FROZEN_INDEX_BUILDER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "frozen_format.h"
#include "frozen_index.h"

namespace quorvel::detail {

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

}  // namespace quorvel::detail

#endif
