// The only judge of frozen bytes: the header, every offset and key, the
// index and the hash table made again and compared, the values; on several
// threads for a large set, with the message that one thread gives.
#ifndef QUORVEL_DETAIL_FROZEN_VERIFY_H
#define QUORVEL_DETAIL_FROZEN_VERIFY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../parallel.h"
#include "frozen_index_builder.h"
#include "frozen_reader.h"

namespace quorvel::detail {

// The only judge of bytes: a layout of bytes from anywhere, its header,
// every section and the checksum checked before it is handed out as the
// layout that the reader trusts. Each check reads a part of the bytes and
// throws FormatError, saying what is wrong, at the first fault.
class FrozenCheck : private FrozenLayout {
public:
    // Every field and section, the checksum and the keys on up to `threads`
    // threads.
    static FrozenLayout checked(const unsigned char* data, std::size_t size, unsigned threads = 1);

    // The length that the header at `data` declares, after checking the
    // header alone: the magic, the version, and that the length fits in
    // `available` bytes.
    static std::size_t declaredLength(const unsigned char* data, std::size_t available);

private:
    FrozenCheck(const unsigned char* data, std::size_t size, const Header& header) : FrozenLayout(data, size, header) {}
    // The layout checked so far, as the reader and the index's making see it.
    const FrozenLayout& layout() const { return *this; }

    [[noreturn]] static void fail(const std::string& what, FormatError::Kind kind = FormatError::Kind::structure,
                                  std::uint64_t offset = FormatError::kNoOffset) {
        refuseFrozen(what, kind, offset);
    }
    void checkHeader() const;
    void checkKeys(std::size_t first, std::size_t end) const;
    std::size_t tailBytesOf(std::size_t i) const {
        const std::size_t bytes = (bitCount(i) + 7) / 8;
        return bytes > kHeadBytes ? bytes - kHeadBytes : 0;
    }
    FrozenKey boundedKey(std::size_t i) const;
    void seedChain(std::size_t last, PrefixChain& chain) const;
    void checkFences(std::size_t first, std::size_t end) const;
    // Links are kept only where some key has a stored prefix, as a builder
    // keeps them: a set of none with links is not the one its keys make.
    void checkLinksUsed() const;
    void checkValues(std::size_t first, std::size_t end) const;
    void checkValueTable() const;
    void checkIndex(unsigned threads) const;
    void checkHashTable(unsigned threads) const;
    std::size_t checkHashSlots(std::size_t first, std::size_t end) const;
    std::uint32_t hashSlot(std::size_t slot) const { return load32(section[kHashTable] + 4 * slot); }
    void checkIndexInOnePass() const;
    std::vector<IndexStart> indexStarts(std::size_t ranges) const;
    // How many ranges the keys and the index are checked in on `threads`
    // threads: large enough that a thread pays for itself, a few for each
    // thread, so that one slow range does not hold up the rest.
    static std::size_t checkRanges(std::size_t keys, unsigned threads) {
        return threads <= 1 ? 1 : std::min<std::size_t>(std::size_t{4} * threads, keys / 16384 + 1);
    }
};

inline std::size_t FrozenCheck::declaredLength(const unsigned char* data, std::size_t available) {
    using Kind = FormatError::Kind;
    if (!data && available != 0) fail("no bytes at a null pointer", Kind::size, 0);
    if (available < Header::kBytes) {
        fail("truncated at byte " + std::to_string(available) + ": the header takes " + std::to_string(Header::kBytes) +
                 " bytes",
             Kind::size, available);
    }
    if (std::memcmp(data + Header::kMagicAt, Header::kMagic, 8) != 0)
        fail("bad magic: these bytes are not a frozen set", Kind::notThisFormat, Header::kMagicAt);
    const std::uint32_t version = load32(data + Header::kVersionAt);
    if (version != Header::kVersion)
        fail("unknown version " + std::to_string(version), Kind::version, Header::kVersionAt);
    const std::uint64_t said = load64(data + Header::kLengthAt);
    if (said > available) {
        fail("truncated at byte " + std::to_string(available) + ": the set says it has " + std::to_string(said),
             Kind::size, available);
    }
    if (said < Header::kBytes)
        fail("the set says it has " + std::to_string(said) + " bytes, less than its header", Kind::structure,
             Header::kLengthAt);
    return static_cast<std::size_t>(said);
}

inline FrozenLayout FrozenCheck::checked(const unsigned char* data, std::size_t size, unsigned threads) {
    const std::size_t said = declaredLength(data, size);
    if (said < size)
        fail("the set says it has " + std::to_string(said) + " bytes, but " + std::to_string(size) + " were given",
             FormatError::Kind::size, said);
    FrozenCheck layout(data, size, Header::read(data));
    std::vector<std::uint64_t> chunks((size + kChecksumChunk - 1) / kChecksumChunk);
    const auto hashChunk = [&](std::size_t chunk) {
        const std::size_t begin = chunk * kChecksumChunk;
        chunks[chunk] = frozenChunkHash(data, begin, size - begin > kChecksumChunk ? begin + kChecksumChunk : size);
    };
    // Damaged bytes are named by the checksum, whatever else they break.
    const auto requireChecksum = [&] {
        if (layout.header.checksum != frozenChecksumOf(size, [&](std::size_t chunk) { return chunks[chunk]; }))
            fail("the checksum does not match: the bytes are corrupt", FormatError::Kind::checksum,
                 Header::kChecksumAt);
    };
    // The header first, which places the sections that the keys' check reads.
    try {
        layout.checkHeader();
        layout.place();
    } catch (const std::invalid_argument&) {
        for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) hashChunk(chunk);
        requireChecksum();
        throw;
    }
    // Then the checksum's chunks and ranges of keys on the same threads, so
    // that the first are read while the second are thought over. Each range
    // checks its keys, their fences and their values. A few megabytes take
    // less time than threads take to start.
    constexpr std::size_t kBytesForThreads = std::size_t{4} << 20;
    const unsigned working = size < kBytesForThreads ? 1 : threads;
    const std::size_t ranges = checkRanges(layout.header.count, working);
    try {
        onThreads(chunks.size() + ranges, working, [&](std::size_t part) {
            if (part < chunks.size()) return hashChunk(part);
            const std::size_t range = part - chunks.size();
            const std::size_t first = layout.header.count * range / ranges;
            const std::size_t end = layout.header.count * (range + 1) / ranges;
            layout.checkKeys(first, end);
            layout.checkFences(first, end);
            layout.checkValues(first, end);
        });
    } catch (const std::invalid_argument&) {
        requireChecksum();  // every chunk was hashed: a part's fault stops no other
        throw;
    }
    requireChecksum();
    layout.checkLinksUsed();
    layout.checkValueTable();
    layout.checkIndex(threads);
    layout.checkHashTable(threads);
    return layout.layout();
}

// A key before a range, read to seed its check: its tail must lie within the
// tails, so that reading it stays inside the bytes. The range that holds it
// checks the rest.
inline FrozenKey FrozenCheck::boundedKey(std::size_t i) const {
    if (tailOffset(i) > header.tailBytes || tailBytesOf(i) > header.tailBytes - tailOffset(i))
        fail("key " + std::to_string(i) + ": its tail runs past the end, index out of range");
    return keyOf(i);
}

// The chain of stored prefixes after key `last`, from the links of the keys
// before a range: each link must go back, so that following them ends.
inline void FrozenCheck::seedChain(std::size_t last, PrefixChain& chain) const {
    std::vector<std::uint32_t> prefixes{static_cast<std::uint32_t>(last)};
    for (std::uint32_t at = parent(last); !prefixFree() && at != kNone; at = parent(at)) {
        if (at >= prefixes.back()) fail("key " + std::to_string(prefixes.back()) + ": its prefix link is wrong");
        static_cast<void>(boundedKey(at));
        prefixes.push_back(at);
    }
    for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) chain.push(*it);
}

inline void FrozenCheck::checkHeader() const {
    if ((header.flags & ~Header::kKnownFlags) != 0) fail("unknown flags " + std::to_string(header.flags));
    if ((header.sections & ~Header::kKnownSections) != 0)
        fail("optional sections " + std::to_string(header.sections) + " that this reader does not know");
    for (std::uint32_t slot = 0; slot < Header::kDirectorySlots; ++slot) {
        if (!header.hasSection(1u << slot) && header.directory[slot] != 0)
            fail("the section directory gives a size for absent section " + std::to_string(slot));
        if (header.directory[slot] > length) fail("the section directory runs past the set's length");
    }
    if (hasValues() && header.directory[Header::kValuesSlot] == 0) fail("a values section without a value");
    if (hasValues() ? header.valueCount == 0 || header.valueCount > header.count : header.valueCount != 0)
        fail("the value count does not fit the keys");
    if (header.zero != 0) fail("a field that must be zero is not");
    if (header.count > kMaxKeys) fail("the key count is out of range");
    if (hashed()) {
        const std::uint64_t homes = FrozenHashShape::of(header.count).homes;
        const std::uint64_t slots = header.directory[Header::kHashSlot];
        if (slots <= homes || slots - homes > std::uint64_t{header.count} + 1)
            fail("the hash table's " + std::to_string(slots) + " slots do not fit the key count");
    }
    if (header.indexBits != indexBitsFor(header.count)) fail("the index's bit count does not fit the key count");
    if (header.handOverKeys == 0 || header.handOverKeys > kMaxHandOverKeys)
        fail("the index's hand-over count " + std::to_string(header.handOverKeys) + " is out of range");
    if (!isDirectBitCount(header.directBits))
        fail("the direct table's bit count " + std::to_string(header.directBits) + " is not a multiple of " +
             std::to_string(kStride) + " from 0 to " + std::to_string(kMaxChosenDirectBits));
    const FrozenPlan plan = FrozenPlan::of(FrozenCounts::of(header));
    if (plan.length != length) fail("the sections do not add up to the set's length");
    const bool oneEmptyStored = header.has(Header::kOneEmptyKey);
    if (oneEmptyStored != (header.oneEmpty != kNone)) fail("the one tree's empty key disagrees with the flags");
    if (oneEmptyStored && header.oneEmpty >= header.count) fail("the one tree's empty key's ordinal is out of range");
    if (hasZeroEmptyKey() && (header.count == 0 || header.oneEmpty == 0)) fail("the zero tree's empty key is missing");
}

// Each key's tail lies where the keys before it end, no bit is set past a
// key's end, empty keys stand only where the flags say, every key comes
// after the one before it, and the prefix links and the index hold exactly
// what the keys imply. One pass over the keys [first, end), each read once;
// what the keys before `first` imply (where the tail starts, the previous
// key, its chain of prefixes, the next bucket) is read from them, and the
// range that holds them checks it.
inline void FrozenCheck::checkKeys(std::size_t first, std::size_t end) const {
    PrefixChain chain;
    const auto keyAt = [this](std::uint32_t ordinal) { return keyOf(ordinal); };
    const unsigned char* tails = section[kTails];
    std::size_t tailAt = 0;
    std::size_t bucket = 0;
    FrozenKey previous{0, 0, 0, nullptr};
    if (first > 0) {
        previous = boundedKey(first - 1);
        tailAt = tailOffset(first - 1) + tailBytesOf(first - 1);
        bucket = bucketOf(previous) + 1;
        seedChain(first - 1, chain);
    }
    for (std::size_t i = first; i < end; ++i) {
        const auto which = [i] { return "key " + std::to_string(i); };
        const std::size_t bits = bitCount(i);
        const std::size_t bytes = (bits + 7) / 8;
        const std::size_t tailBytes = bytes > kHeadBytes ? bytes - kHeadBytes : 0;
        if (tailOffset(i) != tailAt) fail(which() + ": its tail is out of place");
        if (tailBytes > header.tailBytes - tailAt) fail(which() + ": its tail runs past the end, index out of range");
        const std::uint32_t value = head(i);
        if (bits < 32 && (value & (0xFFFFFFFFu >> bits)) != 0) fail(which() + ": bits are set past its end");
        if (tailBytes != 0 && bits % 8 != 0 && (tails[tailAt + tailBytes - 1] & (0xFFu >> (bits % 8))) != 0)
            fail(which() + ": bits are set past its end");
        const bool mayBeEmpty = (i == 0 && hasZeroEmptyKey()) || i == header.oneEmpty;
        if ((bits == 0) != mayBeEmpty)
            fail(which() + ": an empty key where the flags have none, or none where they do");
        const int tree = bits != 0 ? static_cast<int>(value >> 31) : (i == header.oneEmpty ? 1 : 0);
        const FrozenKey key{tree, value, bits, tails + tailAt};
        if (i > 0 && compareFrozen(previous, key) >= 0) fail(which() + ": out of key order");
        if (chain.linkOf(key, keyAt) != parent(i)) {
            fail(which() + (prefixFree() ? ": a prefix of it is stored, but the set says none is"
                                         : ": its prefix link is wrong"));
        }
        chain.push(static_cast<std::uint32_t>(i));
        // Bucket b holds the first ordinal whose key's bucket is b or later.
        for (const std::size_t upTo = bucketOf(key); bucket <= upTo; ++bucket) {
            if (bucketStart(bucket) != i) fail("the index is wrong at bucket " + std::to_string(bucket));
        }
        previous = key;
        tailAt += tailBytes;
    }
    if (end != header.count) return;
    if (tailAt != header.tailBytes) fail("the tails' length disagrees with the keys");
    for (; bucket <= (std::size_t{1} << header.indexBits); ++bucket) {
        if (bucketStart(bucket) != header.count) fail("the index is wrong at bucket " + std::to_string(bucket));
    }
}

inline void FrozenCheck::checkLinksUsed() const {
    if (prefixFree()) return;
    for (std::uint32_t i = 0; i < header.count; ++i) {
        if (parent(i) != kNone) return;
    }
    fail("no key has a stored prefix, but the set keeps prefix links");
}

// The fences of the keys [first, end).
inline void FrozenCheck::checkFences(std::size_t first, std::size_t end) const {
    for (std::size_t i = (first + kFenceStride - 1) / kFenceStride; i * kFenceStride < end; ++i) {
        if (fence(i) != head(i * kFenceStride)) fail("fence " + std::to_string(i) + " is not its key's head");
    }
}

// The match index is made again from the keys, which are checked by now,
// and each part compared with the bytes as it is made: so an accepted index
// is the one that the keys give, and each of its numbers leads where the
// builder's do.
class IndexChecker {
public:
    IndexChecker(const FrozenIndexReader& index, const FrozenHeader& header) : index(index), header(header) {}

    void direct(std::size_t slot, std::uint32_t entry) const {
        if (index.directEntry(static_cast<std::uint32_t>(slot)) != entry)
            fail("the direct table is wrong at entry " + std::to_string(slot));
    }
    void directs(std::size_t first, std::size_t end, std::uint32_t entry) const {
        for (std::size_t slot = first; slot < end; ++slot) direct(slot, entry);
    }
    void node(std::uint32_t number, std::uint64_t children, std::uint64_t runs, std::uint32_t firstChild,
              std::uint32_t firstLeaf) const {
        if (number >= header.nodeCount) fail("the index has more nodes than the set says");
        const unsigned char* at = index.nodeAt(number);
        if (load64(at + FrozenNode::kChildrenAt) != children || load64(at + FrozenNode::kRunsAt) != runs ||
            load32(at + FrozenNode::kFirstChildAt) != firstChild || load32(at + FrozenNode::kFirstLeafAt) != firstLeaf)
            fail("index node " + std::to_string(number) + " is wrong");
    }
    void leaf(std::uint32_t number, std::uint32_t value, unsigned bits) const {
        if (number >= header.leafCount) fail("the index has more leaves than the set says");
        if (index.leaf(number) != value || index.leafBits(number) != bits)
            fail("index leaf " + std::to_string(number) + " is wrong");
    }

private:
    [[noreturn]] static void fail(const std::string& what, FormatError::Kind kind = FormatError::Kind::structure,
                                  std::uint64_t offset = FormatError::kNoOffset) {
        refuseFrozen(what, kind, offset);
    }
    const FrozenIndexReader& index;
    const FrozenHeader& header;
};

inline void FrozenCheck::checkIndexInOnePass() const {
    IndexChecker checker(index, header);
    auto builder = makeIndexBuilder(header.count, layout(), checker, indexShape());
    try {
        builder.build();
    } catch (const std::length_error&) {
        fail("the index has more parts than an index can");
    }
    if (builder.nodeCount() != header.nodeCount) fail("the index has fewer nodes than the set says");
    if (builder.leafCount() != header.leafCount) fail("the index has fewer leaves than the set says");
}

// On several threads, the direct table is cut into ranges, each from a slot
// that leads to a node. Each range is made and compared from the start that
// the bytes give for it, and the ranges must meet: each ends with the counts
// that the next one starts from, the last with the header's. Any fault is
// then found again by one pass, for its message. The ranges of the most
// keys go first, so that one under a single slot is not left to the end
// (a list's IPv6 networks, most under 2000::/11: one slot of 12 bits).
inline void FrozenCheck::checkIndex(unsigned threads) const {
    const std::vector<IndexStart> starts = indexStarts(checkRanges(header.count, threads));
    if (starts.size() <= 1) return checkIndexInOnePass();
    const std::size_t slots = std::size_t{1} << header.directBits;
    const auto keysIn = [&](std::size_t part) {
        return (part + 1 < starts.size() ? starts[part + 1].key : header.count) - starts[part].key;
    };
    std::vector<std::size_t> largestFirst(starts.size());
    for (std::size_t part = 0; part < starts.size(); ++part) largestFirst[part] = part;
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [&](std::size_t a, std::size_t b) { return keysIn(a) > keysIn(b); });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ends(starts.size());
    bool sound = true;
    try {
        onThreads(starts.size(), threads, [&](std::size_t turn) {
            const std::size_t part = largestFirst[turn];
            IndexChecker checker(index, header);
            auto builder = makeIndexBuilder(header.count, layout(), checker, indexShape());
            builder.buildFrom(starts[part], part + 1 < starts.size() ? starts[part + 1].slot : slots);
            ends[part] = {builder.nodeCount(), builder.leafCount()};
        });
    } catch (const std::invalid_argument&) {
        sound = false;
    } catch (const std::length_error&) {
        sound = false;
    }
    for (std::size_t part = 0; sound && part < starts.size(); ++part) {
        const bool last = part + 1 == starts.size();
        const std::uint64_t nodes = last ? header.nodeCount : starts[part + 1].nodes;
        const std::uint64_t leaves = last ? header.leafCount : starts[part + 1].leaves;
        sound = ends[part] == std::make_pair(nodes, leaves);
    }
    if (sound) return;
    checkIndexInOnePass();
    fail("the index is wrong");
}

// The starts of up to `ranges` ranges of the direct table, the first at
// slot 0. A later one is the first slot past its share that leads to a node
// and begins a bucket, whose first key the bucket index gives; the short
// keys that cover it are among the stored prefixes of the key before. The
// shares are of the keys, not of the slots, as a list's keys crowd into a
// few parts of the table (a million networks in 60 equal ranges of slots:
// from none of the keys in a range to 100,000).
inline std::vector<IndexStart> FrozenCheck::indexStarts(std::size_t ranges) const {
    std::size_t first = 0;
    while (first < header.count && bitCount(first) == 0) ++first;
    std::vector<IndexStart> starts{IndexStart{0, first, {}, 0, 0}};
    const std::uint32_t bits = header.directBits;
    if (ranges <= 1 || bits == 0 || header.count < 65536) return starts;
    const std::size_t slots = std::size_t{1} << bits;
    const std::size_t step = bits > header.indexBits ? std::size_t{1} << (bits - header.indexBits) : 1;
    // The slot of the key that begins a share: the top bits of its head.
    const auto shareStart = [&](std::size_t range) {
        return range == ranges ? slots : std::size_t{head(header.count * range / ranges) >> (32 - bits)};
    };
    for (std::size_t range = 1; range < ranges; ++range) {
        const std::size_t until = shareStart(range + 1);
        for (std::size_t slot = (shareStart(range) + step - 1) / step * step; slot < until; slot += step) {
            const std::uint32_t entry = index.directEntry(static_cast<std::uint32_t>(slot));
            const std::uint32_t node = entry & ~kNodeEntry;
            if ((entry & kNodeEntry) == 0 || node >= header.nodeCount || slot <= starts.back().slot) continue;
            const std::size_t bucket =
                bits > header.indexBits ? slot >> (bits - header.indexBits) : slot << (header.indexBits - bits);
            std::size_t key = bucketStart(bucket);
            while (key < header.count && bitCount(key) == 0) ++key;
            IndexStart start{slot, key, {}, node, load32(index.nodeAt(node) + FrozenNode::kFirstLeafAt)};
            for (std::uint32_t at = key == 0 ? kNone : static_cast<std::uint32_t>(key - 1); at != kNone;
                 at = parent(at)) {
                const std::size_t length = bitCount(at);
                const std::size_t from = length == 0 ? 0 : head(at) >> (32 - bits);
                if (length != 0 && length <= bits && from <= slot && slot - from < (std::size_t{1} << (bits - length)))
                    start.covers.insert(start.covers.begin(), at);
            }
            starts.push_back(std::move(start));
            break;
        }
    }
    return starts;
}

// The hash table holds what its keys make when, in order of its slots:
//  - each full slot holds a key of a bit or more with its fingerprint, at
//    or past the key's home;
//  - a run of full slots starts at its first key's home, and its keys go on
//    in order of home, then ordinal; no run is longer than kMaxHashRun;
//  - the last slot is empty, and the one before it is full or the last home;
//  - the full slots are as many as the keys of a bit or more.
// Then the keys lie in order of home and ordinal, each in the first slot
// from its home past the key before: the table that the Builder makes. No
// key is there twice, since the same key twice would have the same home
// and ordinal, which only rise along a run, and a later run starts past
// that home. Each slot is checked once, against its key and the slot
// before it, so that ranges of slots are checked on threads.
inline void FrozenCheck::checkHashTable(unsigned threads) const {
    if (!hashed()) return;
    const std::size_t slots = static_cast<std::size_t>(header.directory[Header::kHashSlot]);
    const std::size_t homes = hashShape.homes;
    if (hashSlot(slots - 1) != 0 || (slots - 1 > homes && hashSlot(slots - 2) == 0))
        fail("the hash table's " + std::to_string(slots) + " slots do not end where its last run does");
    const std::size_t ranges = checkRanges(header.count, threads);
    std::vector<std::size_t> full(ranges);
    onThreads(ranges, threads, [&](std::size_t range) {
        full[range] = checkHashSlots(slots * range / ranges, slots * (range + 1) / ranges);
    });
    std::size_t keys = 0;
    for (const std::size_t inRange : full) keys += inRange;
    const std::size_t stored = header.count - (hasZeroEmptyKey() ? 1 : 0) - (header.oneEmpty != kNone ? 1 : 0);
    if (keys != stored)
        fail("the hash table holds " + std::to_string(keys) + " keys where the set has " + std::to_string(stored));
}

// The slots [first, end): the run that goes on into the first is read back
// to its start, which the range before checks.
inline std::size_t FrozenCheck::checkHashSlots(std::size_t first, std::size_t end) const {
    const FrozenHashShape& shape = hashShape;
    const auto placeOf = [&](std::size_t slot, std::uint32_t ordinal) {
        const std::uint64_t hash = frozenKeyHash(head(ordinal), bitCount(ordinal), tail(ordinal));
        if (hashSlot(slot) != shape.slotOf(hash, ordinal)) return ~std::uint64_t{0};
        return static_cast<std::uint64_t>(shape.homeOf(hash)) << 32 | ordinal;
    };
    const auto ordinalAt = [&](std::size_t slot) { return (hashSlot(slot) & shape.ordinalMask) - 1; };
    const auto holdsAKey = [&](std::uint32_t ordinal) { return ordinal < header.count && bitCount(ordinal) != 0; };
    std::uint64_t previous = 0;  // the home and ordinal of the key before
    std::size_t run = 0;
    if (first > 0 && hashSlot(first - 1) != 0) {
        const std::uint32_t before = ordinalAt(first - 1);
        if (!holdsAKey(before)) return 0;  // the range before fails, at an earlier slot
        previous = placeOf(first - 1, before);
        while (run <= kMaxHashRun && first > run && hashSlot(first - 1 - run) != 0) ++run;
    }
    std::size_t full = 0;
    for (std::size_t slot = first; slot < end; ++slot) {
        if (hashSlot(slot) == 0) {
            run = 0;
            continue;
        }
        const std::uint32_t ordinal = ordinalAt(slot);
        const std::uint64_t place = holdsAKey(ordinal) ? placeOf(slot, ordinal) : ~std::uint64_t{0};
        const std::uint64_t home = place >> 32;
        if (place == ~std::uint64_t{0} || home > slot || (run == 0 ? home != slot : place <= previous))
            fail("the hash table is wrong at slot " + std::to_string(slot));
        if (++run > kMaxHashRun)
            fail("the keys make a run of more than " + std::to_string(kMaxHashRun) + " slots in the hash table");
        previous = place;
        ++full;
    }
    return full;
}

// Each key's value number names one of the values: here those of the keys
// [first, end).
inline void FrozenCheck::checkValues(std::size_t first, std::size_t end) const {
    if (!hasValues()) return;
    for (std::size_t i = first; i < end; ++i) {
        if (load32(section[kValueNumbers] + i * 4) >= header.valueCount)
            fail("key " + std::to_string(i) + ": its value number is out of range");
    }
}

// The values, each once: their offsets start at 0, never go back and end at
// the text's end, each value comes after the one before in byte order, so
// that no two are equal and the bytes are a function of the keys' values,
// and every value is some key's.
inline void FrozenCheck::checkValueTable() const {
    if (!hasValues()) return;
    const std::uint64_t text = header.directory[Header::kValuesSlot];
    const auto offset = [&](std::size_t n) { return load32(section[kValueOffsets] + n * 4); };
    if (offset(0) != 0) fail("value 0 lies outside the values' text");
    std::string_view before;
    for (std::size_t n = 0; n < header.valueCount; ++n) {
        const std::uint32_t begin = offset(n), end = offset(n + 1);
        if (end < begin || end > text) fail("value " + std::to_string(n + 1) + " lies outside the values' text");
        const std::string_view value(reinterpret_cast<const char*>(section[kValueText]) + begin, end - begin);
        if (n > 0 && !(before < value))
            fail("values " + std::to_string(n - 1) + " and " + std::to_string(n) + " are not in order");
        before = value;
    }
    if (offset(header.valueCount) != text) fail("the values' text has bytes after the last value");
    std::vector<bool> used(header.valueCount, false);
    for (std::size_t i = 0; i < header.count; ++i) used[load32(section[kValueNumbers] + i * 4)] = true;
    for (std::size_t n = 0; n < used.size(); ++n) {
        if (!used[n]) fail("value " + std::to_string(n) + " is no key's");
    }
}

}  // namespace quorvel::detail

#endif
