// The writer of the frozen form: keys in key order with their values in,
// a set's bytes out, the index and the hash table built beside them.
#ifndef QUORVEL_DETAIL_FROZEN_WRITER_H
#define QUORVEL_DETAIL_FROZEN_WRITER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frozen_index_builder.h"
#include "frozen_reader.h"
#include "owned_bytes.h"
#include "value_table.h"

namespace quorvel::detail {

// A key for a message: its bytes in hex and its bit count, "0x0a01/16".
inline std::string describeFrozenKey(const FrozenKey& key) {
    // A key of no bits has no digits to show, so words stand in for them, and the tree tells the
    // two empty keys apart.
    if (key.bits == 0) return key.tree == 0 ? "the empty key" : "the one tree's empty key";
    static const char kHex[] = "0123456789abcdef";
    std::string text = "0x";
    // Rounded up, so a last byte that is only partly used is shown whole: 12 bits give 2 bytes and
    // the text ends in "/12".
    const std::size_t bytes = (key.bits + 7) / 8;
    for (std::size_t i = 0; i < bytes; ++i) {
        // The first four bytes sit in `head`, first byte on top (i = 1 shifts by 16); byte 4
        // onwards is read from `tail`, which starts at index 0.
        const unsigned byte = i < 4 ? (key.head >> (24 - 8 * i)) & 0xFFu : key.tail[i - 4];
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text + "/" + std::to_string(key.bits);
}

// Collects keys in key order, each with its value, and writes their frozen
// form.
class FrozenWriter {
public:
    FrozenWriter() = default;
    explicit FrozenWriter(FrozenIndexShape shape) : shape(shape) {}

    // Room for `keys` more keys with `tailBytes` bytes past their first four.
    void reserve(std::size_t keys, std::size_t tailBytes) {
        // Two words a key, head and bit count, where the other vectors take one entry.
        records.reserve(records.size() + 2 * keys);
        offsets.reserve(offsets.size() + keys);
        links.reserve(links.size() + keys);
        trees.reserve(trees.size() + keys);
        valueNumbers.reserve(valueNumbers.size() + keys);
        tails.reserve(tails.size() + tailBytes);
    }

    // Keys must come in strictly ascending order of compareFrozen. Each refusal thrown here leaves
    // the keys already collected as they were, so the caller may go on with another key; only the
    // count of adds has moved.
    void add(const unsigned char* packed, std::size_t bits, int tree, std::string_view value = {}) {
        // Counted before any check, so that messages number the caller's calls, not the keys held:
        // if add 3 was refused and add 4 repeats the key of add 2, the message names 4 and 2.
        ++adds;
        // The bit count is stored as a 32-bit word in `records`.
        if (bits > 0xFFFFFFFFu) throw std::length_error(refusal("has more than 2^32 - 1 bits"));
        if (size() >= kMaxKeys) throw std::length_error(refusal("is one key too many"));
        const std::size_t bytes = (bits + 7) / 8;
        const std::size_t tailBytes = bytes > 4 ? bytes - 4 : 0;
        // Written as a subtraction because tails.size() + tailBytes could wrap where size_t is 32
        // bits; tails never exceeds kMaxSection, so the difference cannot.
        if (tailBytes > kMaxSection - tails.size()) throw std::length_error(refusal("takes the tails past 4 GiB"));
        // Checked before the value is looked up, so a value already held counts here as if it were
        // new.
        if (value.size() > kMaxSection - values.textBytes())
            throw std::length_error(refusal("takes the values past 4 GiB"));
        const std::size_t tailAt = tails.size();
        // A key of four bytes or fewer has no tail: both ends are then `packed` and nothing is
        // inserted.
        tails.insert(tails.end(), packed + (tailBytes ? 4 : 0), packed + (tailBytes ? bytes : 0));
        // Clears the bits past the key's end, so that they reach neither the comparison nor the
        // written bytes. For 37 bits the tail is one byte and 0xFF00 >> 5 leaves the mask 0xF8,
        // its top five bits.
        if (bits % 8 != 0 && tailBytes != 0) tails.back() &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
        // Made only after the insert, which may move the buffer that `tail` points into.
        const FrozenKey key{tree, headOf(packed, bits), bits, tails.data() + tailAt};
        const std::size_t ordinal = size();
        // The previous key is enough to compare with, since those before it are smaller still. A
        // repeat of an older key is therefore reported as out of order, not as added before.
        if (ordinal > 0) {
            const FrozenKey before = keyAt(ordinal - 1);
            if (const int order = compareFrozen(before, key); order >= 0) {
                // Both texts are built before the resize, while the refused key's tail is still
                // part of `tails`.
                const std::string what = describeFrozenKey(key);
                const std::string earlier = describeFrozenKey(before);
                tails.resize(tailAt);
                throw std::invalid_argument(order == 0 ? "FrozenQuorvel::Builder: add " + std::to_string(adds) + ", " +
                                                             what + ", was added before (add " +
                                                             std::to_string(lastTaken) + "): each key once"
                                                       : "FrozenQuorvel::Builder: add " + std::to_string(adds) + ", " +
                                                             what + ", is out of key order: it comes before " +
                                                             earlier + " of add " + std::to_string(lastTaken));
            }
        }
        lastTaken = adds;
        // The link is asked for while the chain and keyAt() know only earlier keys; the new key
        // joins the chain after that, under the ordinal its record is about to get.
        links.push_back(chain.linkOf(key, [&](std::uint32_t i) { return keyAt(i); }));
        chain.push(static_cast<std::uint32_t>(ordinal));
        records.insert(records.end(), {key.head, static_cast<std::uint32_t>(bits)});
        offsets.push_back(static_cast<std::uint32_t>(tailAt));
        valueNumbers.push_back(values.numberOf(value));
        if (bits == 0) header.flags |= tree == 0 ? FrozenHeader::kZeroEmptyKey : FrozenHeader::kOneEmptyKey;
        if (bits == 0 && tree == 1) header.oneEmpty = static_cast<std::uint32_t>(ordinal);
        trees.push_back(static_cast<unsigned char>(tree));
    }

    std::size_t size() const { return offsets.size(); }
    void markValuesText() { header.flags |= FrozenHeader::kTextValues; }

    // The bytes of the set of the keys added; the writer is then empty.
    OwnedBytes finish() {
        // With no link set, the flag says so and the links section is left out further down. An
        // empty set counts as prefix-free too.
        bool prefixFree = true;
        for (std::uint32_t link : links) prefixFree = prefixFree && link == FrozenLayout::kNone;
        if (prefixFree) header.flags |= FrozenHeader::kPrefixFree;
        // A set whose every value is empty is a set: no values section.
        if (values.textBytes() != 0) {
            header.sections |= FrozenHeader::kValues;
            // Has to run before the directory entry and the plan below, as it fills valueText and
            // sets the header's valueCount.
            sortValues();
        }
        header.count = static_cast<std::uint32_t>(size());
        header.tailBytes = static_cast<std::uint32_t>(tails.size());
        header.indexBits = FrozenLayout::indexBitsFor(size());
        header.directory[FrozenHeader::kValuesSlot] = valueText.size();
        // A view of this writer's own vectors, so they must not change until the index and the
        // hash table are built.
        const CollectedKeys collected{*this};
        header.handOverKeys = shape.handOverKeys;
        header.directBits = shape.directBitsFor(size());
        IndexCollector index(header.directBits);
        auto builder = makeIndexBuilder(size(), collected, index, shape);
        builder.build();
        // Known only once build() has run, and the plan needs both counts.
        header.nodeCount = static_cast<std::uint32_t>(builder.nodeCount());
        header.leafCount = static_cast<std::uint32_t>(builder.leafCount());
        std::vector<std::uint32_t> hashTable;
        // When no table can be made, the section bit stays unset and the directory entry
        // untouched.
        if (shape.hashed && makeFrozenHashTable(size(), collected, hashTable)) {
            header.sections |= FrozenHeader::kHash;
            header.directory[FrozenHeader::kHashSlot] = hashTable.size();
        }
        // Every position follows from the header's counts, so all of them must be final here.
        const FrozenPlan plan = FrozenPlan::of(FrozenCounts::of(header));
        header.length = plan.length;
        // The length is 64 bits wide and may not fit size_t on a 32-bit target.
        if (plan.length > static_cast<std::uint64_t>(SIZE_MAX)) throw std::length_error("FrozenQuorvel: too large");
        OwnedBytes bytes(static_cast<std::size_t>(plan.length));
        unsigned char* out = bytes.data();
        header.write(out);
        writeWords(out + plan.at[kRecords], records);
        writeWords(out + plan.at[kTailOffsets], offsets);
        if (!prefixFree) writeWords(out + plan.at[kPrefixLinks], links);
        writeBuckets(out + plan.at[kBucketIndex]);
        unsigned char* fences = out + plan.at[kFences];
        // The head of every kFenceStride-th key, starting with key 0.
        for (std::size_t i = 0; i < size(); i += kFenceStride, fences += 4) store32(fences, records[2 * i]);
        if (header.hasSection(FrozenHeader::kValues)) {
            writeWords(out + plan.at[kValueNumbers], valueNumbers);
            writeWords(out + plan.at[kValueOffsets], valueStarts);
            std::memcpy(out + plan.at[kValueText], valueText.data(), valueText.size());
        }
        // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
        if (!tails.empty()) std::memcpy(out + plan.at[kTails], tails.data(), tails.size());
        std::memcpy(out + plan.at[kDirect], index.directTable.data(), index.directTable.size());
        copyPrefix(out + plan.at[kNodes], index.nodes, header.nodeCount * std::size_t{FrozenNode::kBytes});
        writeWords(out + plan.at[kHashTable], hashTable);
        copyPrefix(out + plan.at[kLeaves], index.leaves, header.leafCount * kLeafBytes);
        // Comes after all other writes, because it is computed over the whole block.
        store32(out + FrozenHeader::kChecksumAt, frozenChecksum(out, bytes.size()));
        *this = FrozenWriter(shape);
        return bytes;
    }

private:
    // Offsets into the tails and the values are 32 bits wide.
    static constexpr std::size_t kMaxSection = 0xFFFFFFFFu;

    std::string refusal(const char* what) const {
        return "FrozenQuorvel::Builder: add " + std::to_string(adds) + " " + what;
    }
    static void writeWords(unsigned char* at, const std::vector<std::uint32_t>& words) {
        for (std::uint32_t word : words) {
            store32(at, word);
            at += 4;
        }
    }
    static void copyPrefix(unsigned char* at, const std::vector<unsigned char>& bytes, std::size_t size) {
        if (size != 0) std::memcpy(at, bytes.data(), size);
    }
    // Bucket b: the first ordinal whose key's bucket is b or later.
    void writeBuckets(unsigned char* at) const {
        // One entry more than there are buckets, so that bucket b's keys run from entry b up to
        // entry b + 1. With 2 index bits and keys in buckets 0, 0 and 2, the entries are 0, 2, 2,
        // 3, 3.
        const std::size_t buckets = std::size_t{1} << header.indexBits;
        // Never moves back: keys are in order, so one pass over them serves all buckets.
        std::size_t ordinal = 0;
        for (std::size_t bucket = 0; bucket <= buckets; ++bucket, at += 4) {
            while (ordinal < size() && FrozenLayout::bucketOf(keyAt(ordinal), header.indexBits) < bucket) ++ordinal;
            store32(at, static_cast<std::uint32_t>(ordinal));
        }
    }
    // The tail points into `tails`, so the result holds only until that vector next grows.
    FrozenKey keyAt(std::size_t i) const {
        return FrozenKey{trees[i], records[2 * i], records[2 * i + 1], tails.data() + offsets[i]};
    }
    // The keys collected so far, as the index builder reads them.
    struct CollectedKeys {
        const FrozenWriter& writer;
        std::uint32_t head(std::size_t i) const { return writer.records[2 * i]; }
        std::size_t bitCount(std::size_t i) const { return writer.records[2 * i + 1]; }
        const unsigned char* tail(std::size_t i) const { return writer.tails.data() + writer.offsets[i]; }
    };

    std::vector<std::uint32_t> records;  // head and bit count: a key each
    std::vector<std::uint32_t> offsets;  // where each key's tail begins
    std::vector<std::uint32_t> links;
    std::vector<unsigned char> tails;
    // Used to rebuild keys for comparing; finish() does not write it out.
    std::vector<unsigned char> trees;
    // Each value once: a key names its value by number. At the end they are
    // put in byte order and the numbers follow, so that the bytes are a
    // function of the keys' values.
    void sortValues() {
        const std::size_t count = values.count();
        // `order` maps a new place to the old number and `rank` the reverse. Values "b" then "a",
        // numbered 0 and 1, give order {1, 0}, text "ab" and starts {0, 1, 2}; a key that named 0
        // now names 1.
        std::vector<std::uint32_t> order(count);
        for (std::uint32_t n = 0; n < count; ++n) order[n] = n;
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return values.text(a) < values.text(b); });
        std::vector<std::uint32_t> rank(count);
        valueText.reserve(values.textBytes());
        valueStarts.reserve(count + 1);
        for (std::uint32_t r = 0; r < count; ++r) {
            rank[order[r]] = r;
            valueStarts.push_back(static_cast<std::uint32_t>(valueText.size()));
            valueText += values.text(order[r]);
        }
        // A closing entry, so that the last value's end is found like any other's, at the next
        // start.
        valueStarts.push_back(static_cast<std::uint32_t>(valueText.size()));
        for (std::uint32_t& number : valueNumbers) number = rank[number];
        // The texts were copied above and are not read again.
        values = ValueTable();
        header.valueCount = static_cast<std::uint32_t>(count);
    }

    // Numbers in `values` until sortValues(), places in the sorted text after it.
    std::vector<std::uint32_t> valueNumbers;
    ValueTable values;
    // The values in byte order, once sorted.
    std::string valueText;
    std::vector<std::uint32_t> valueStarts;
    PrefixChain chain;
    FrozenHeader header;
    std::size_t adds = 0;       // every add so far, taken or refused
    std::size_t lastTaken = 0;  // the add that gave the last key taken
    // Kept when finish() empties the writer, so the next set is built the same way.
    FrozenIndexShape shape;
};

}  // namespace quorvel::detail

#endif
