// The frozen form's format, defined once: the header's fields and where they
// lie, the sections in their order, and how each one's size follows from the
// counts in the header. The writer, the reader, the size computation, the
// checker and the tests all take offsets and sizes from here. Users of the
// frozen form never name these; frozen.h describes the layout.
//
// A new section is one entry in kSections (and, if it is optional, a bit in
// FrozenHeader::sections and a slot of the directory), and its check.
//
// The bytes are a header of fixed-width little-endian fields (a magic
// `QUORVELF`, a format version, flags, the length, the counts, a checksum, and
// which optional sections are present with a directory of their sizes, the
// match index's counts), then the sections in order: below, the header's
// field offsets and a table of sections with each one's alignment and how its
// size follows from the counts. The bytes are the same on every target and a
// function of the keys and values: a trie and a Builder give the same bytes for
// the same set. `view` needs no alignment and checks everything a query
// follows, values included, so that a corrupt, cut or hostile file is refused
// with its fault named (bad magic, unknown version, an optional section this
// reader does not know, truncated at byte N, a key out of order, an index out
// of range, a value outside the text, an index node that is wrong) and an
// accepted one can never make a query read outside it: the match index is made
// again from the checked keys and compared, part by part, so an accepted index
// is the one the Builder writes, and each slot of the hash table is checked
// against its key and the slot before it. A view does not own its bytes;
// `ownsBytes()` tells. A change of format raises the version (now 7).
//
// How a set is laid out. The keys lie in key order as records of 8 bytes: the
// key's first 32 bits (its head, the bits after its end zero) and its bit
// count. Beside them lie, for each key, where the rest of its bytes (its
// tail) begins among the tails and the ordinal of its longest stored proper
// prefix (left out when no key is a prefix of another, as in a list of
// hosts), an index of the first ordinal of each value of the first few
// bits, the heads of every 16th key again, densely, which narrow the large
// buckets that text makes, when there are values each key's value number
// and the values themselves, each once and in byte order (their offsets and
// text), and a match index.
//  - A key's head is a monotone function of the key in key order: keys with
//    different heads compare as their heads do, so that a search compares
//    records alone but for keys that share their first 32 bits.
//  - The match index answers longestMatch in a few reads: a direct table
//    on the first 0 to 12 bits (a multiple of 6, growing with the set), then
//    nodes of 6 bits whose children and leaves are found by the popcount of
//    a bitmap. Each leaf holds the answer for every key under it, the
//    longest stored prefix pushed down from above, with its bit count; runs
//    of equal leaves share one. Where no more than 8 keys go on below a
//    chunk, or the index is 72 bits deeper than its table, a leaf hands over
//    to the records from the first of those keys, and the search goes on
//    there as below. detail/frozen_format.h states what the index holds.
//  - Without the index, the longest stored prefix of a key is the last
//    stored key not after it, or one of that key's stored prefixes, since
//    everything between a prefix and the key extends the prefix: the search
//    of a hand-over finds that key by galloping from the first key handed
//    over and follows the prefix links from there.
//  - contains and find are a longest match as long as the key. A key that
//    ends before its leaf's depth reads the leaf of its bits followed by
//    zeros and goes up the answer's prefix links to its own length.
//  - A set built with a hashed shape also has a hash table, where contains
//    and find look a key up instead: the ordinal of each key of a bit or
//    more at the slot that a hash of the key gives, beside a fingerprint of
//    the hash, so that a lookup reads a slot or a few together and the one
//    record whose fingerprint matches. It costs 5 bytes a key and takes a
//    fifth to a half of the walk's time on the benchmark's tables: least on
//    text and long keys, which the walk follows through many nodes.
//  - lowerBound and withPrefix look up the bucket of the key's first bits,
//    then search its records by halving.
// A key that goes on with no branch costs its tail's bytes and 12 or 16 in
// records, and 4 more for its value's number in a map, where each distinct
// value's bytes and 4 more are paid once (a table of a million networks and
// 250 countries holds 250 strings); the index adds 2 to
// 10 bytes a key (10 on the IPv4 table of the benchmark, 2 for random keys).
// A set holds at most 2^31 - 2 keys: the index's numbers are 31 bits wide.
//
// Bytes. bytes() is the whole form: a header of 104 bytes, then the sections
// in order. detail/frozen_format.h defines both, once: the header's fields
// with their offsets (the magic "QUORVELF", the format version, flags, the
// set's own length, the counts, a checksum of all the other bytes (by chunks
// of 64 KiB, so that threads can share it), which optional sections are
// present with a directory of their sizes, and the match index's counts),
// and the table of sections with how each one's size follows from the
// counts. A
// reader refuses a set with an optional section it does not know.
// Every field has a fixed width and is little-endian, so the bytes are the
// same on every target. They are a function of the stored keys and values:
// any way of building it gives the same bytes. No alignment is needed.
//
#ifndef QUORVEL_DETAIL_FROZEN_FORMAT_H
#define QUORVEL_DETAIL_FROZEN_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bits.h"
#include "saved_frame.h"

namespace quorvel::detail {

// The header, the first kBytes bytes of every frozen set. Each field has a
// fixed width and is little-endian.
struct FrozenHeader : SavedFrame {
    // Where each field lies: the frame's (the magic "QUORVELF", the version,
    // the flags: the empty keys stored, prefix-free; the length and the
    // checksum, frozenChecksum), then the set's own.
    static constexpr std::size_t kCountAt = 24;      // 4: the number of keys
    static constexpr std::size_t kTailBytesAt = 28;  // 4: the tails' bytes
    static constexpr std::size_t kIndexBitsAt = 32;  // 4: the bucket index's bit count
    static constexpr std::size_t kOneEmptyAt = 36;   // 4: the one tree's empty key's ordinal, or kNone
    static constexpr std::size_t kSectionsAt = 44;   // 4: the optional sections present, a bit each
    static constexpr std::size_t kDirectoryAt = 48;  // 8 a slot: each optional section's variable size
    static constexpr std::size_t kDirectorySlots = 4;
    static constexpr std::size_t kDirectBitsAt = kDirectoryAt + 8 * kDirectorySlots;  // 4: the match index's
    static constexpr std::size_t kNodeCountAt = kDirectBitsAt + 4;                    // 4: its nodes
    static constexpr std::size_t kLeafCountAt = kNodeCountAt + 4;                     // 4: its leaves
    static constexpr std::size_t kHandOverKeysAt = kLeafCountAt + 4;                  // 4: its hand-over count
    static constexpr std::size_t kValueCountAt = kHandOverKeysAt + 4;                 // 4: the values, each once
    static constexpr std::size_t kZeroAt = kValueCountAt + 4;                         // 4: zero
    static constexpr std::size_t kBytes = kZeroAt + 4;

    static constexpr char kMagic[9] = "QUORVELF";
    static constexpr std::uint32_t kVersion = 7;
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // Flags.
    static constexpr std::uint32_t kZeroEmptyKey = 1;
    static constexpr std::uint32_t kOneEmptyKey = 2;
    // No key is a prefix of another, as in a list of hosts: no prefix links.
    static constexpr std::uint32_t kPrefixFree = 4;
    // The values are text, as the builder was told: a caller whose values
    // were strings gets strings back. The bytes are kept as given.
    static constexpr std::uint32_t kTextValues = 8;
    static constexpr std::uint32_t kKnownFlags = kZeroEmptyKey | kOneEmptyKey | kPrefixFree | kTextValues;

    // Optional sections: a bit of `sections` each, and a directory slot of
    // the same number.
    static constexpr std::uint32_t kValuesSlot = 0;  // directory: the values' text bytes
    static constexpr std::uint32_t kValues = 1u << kValuesSlot;
    static constexpr std::uint32_t kHashSlot = 1;  // directory: the hash table's slots
    static constexpr std::uint32_t kHash = 1u << kHashSlot;
    static constexpr std::uint32_t kKnownSections = kValues | kHash;

    FrozenHeader() { version = kVersion; }

    std::uint32_t count = 0;
    std::uint32_t tailBytes = 0;
    std::uint32_t indexBits = 0;
    std::uint32_t oneEmpty = kNone;
    std::uint32_t sections = 0;
    std::uint64_t directory[kDirectorySlots] = {};
    std::uint32_t directBits = 0;
    std::uint32_t nodeCount = 0;
    std::uint32_t leafCount = 0;
    std::uint32_t handOverKeys = 0;
    std::uint32_t valueCount = 0;  // the distinct values, with the values section
    std::uint32_t zero = 0;

    bool has(std::uint32_t flag) const { return (flags & flag) != 0; }
    bool hasSection(std::uint32_t section) const { return (sections & section) != 0; }

    // The fields of kBytes bytes at `at`, the magic not included.
    static FrozenHeader read(const unsigned char* at) {
        FrozenHeader header;
        header.readFrame(at);
        header.count = load32(at + kCountAt);
        header.tailBytes = load32(at + kTailBytesAt);
        header.indexBits = load32(at + kIndexBitsAt);
        header.oneEmpty = load32(at + kOneEmptyAt);
        header.sections = load32(at + kSectionsAt);
        for (std::size_t i = 0; i < kDirectorySlots; ++i) header.directory[i] = load64(at + kDirectoryAt + 8 * i);
        header.directBits = load32(at + kDirectBitsAt);
        header.nodeCount = load32(at + kNodeCountAt);
        header.leafCount = load32(at + kLeafCountAt);
        header.handOverKeys = load32(at + kHandOverKeysAt);
        header.valueCount = load32(at + kValueCountAt);
        header.zero = load32(at + kZeroAt);
        return header;
    }

    void write(unsigned char* at) const {
        writeFrame(at, kMagic);
        store32(at + kCountAt, count);
        store32(at + kTailBytesAt, tailBytes);
        store32(at + kIndexBitsAt, indexBits);
        store32(at + kOneEmptyAt, oneEmpty);
        store32(at + kSectionsAt, sections);
        for (std::size_t i = 0; i < kDirectorySlots; ++i) store64(at + kDirectoryAt + 8 * i, directory[i]);
        store32(at + kDirectBitsAt, directBits);
        store32(at + kNodeCountAt, nodeCount);
        store32(at + kLeafCountAt, leafCount);
        store32(at + kHandOverKeysAt, handOverKeys);
        store32(at + kValueCountAt, valueCount);
        store32(at + kZeroAt, zero);
    }
};

// The fields tile the header, each at the end of the one before.
static_assert(FrozenHeader::kVersionAt == FrozenHeader::kMagicAt + 8, "the magic takes 8 bytes");
static_assert(FrozenHeader::kFlagsAt == FrozenHeader::kVersionAt + 4, "the version takes 4 bytes");
static_assert(FrozenHeader::kLengthAt == FrozenHeader::kFlagsAt + 4, "the flags take 4 bytes");
static_assert(FrozenHeader::kCountAt == FrozenHeader::kLengthAt + 8, "the length takes 8 bytes");
static_assert(FrozenHeader::kTailBytesAt == FrozenHeader::kCountAt + 4, "the key count takes 4 bytes");
static_assert(FrozenHeader::kIndexBitsAt == FrozenHeader::kTailBytesAt + 4, "the tails' length takes 4 bytes");
static_assert(FrozenHeader::kOneEmptyAt == FrozenHeader::kIndexBitsAt + 4, "the index bits take 4 bytes");
static_assert(FrozenHeader::kChecksumAt == FrozenHeader::kOneEmptyAt + 4, "the ordinal takes 4 bytes");
static_assert(FrozenHeader::kSectionsAt == FrozenHeader::kChecksumAt + 4, "the checksum takes 4 bytes");
static_assert(FrozenHeader::kDirectoryAt == FrozenHeader::kSectionsAt + 4, "the sections take 4 bytes");
static_assert(FrozenHeader::kBytes == 104 && FrozenHeader::kBytes % 8 == 0, "the header is 104 bytes");
static_assert(sizeof(std::uint32_t) == 4 && sizeof(std::uint64_t) == 8, "fixed widths");
static_assert(FrozenHeader::kKnownSections < (1u << FrozenHeader::kDirectorySlots), "a slot for every section");

// The sections, in the order they lie after the header.
enum FrozenSection : unsigned {
    kRecords,       // 8 bytes a key: its head (first 32 bits) and its bit count
    kTailOffsets,   // 4 a key: where its tail begins among the tails
    kPrefixLinks,   // 4 a key: its longest stored proper prefix; absent when prefix-free
    kBucketIndex,   // 4 a bucket and one more: the first ordinal of each bucket
    kFences,        // 4 every kFenceStride-th key: its head again
    kValueNumbers,  // 4 a key: the number of its value; optional
    kValueOffsets,  // 4 a value and one more: where it begins; optional
    kDirect,        // the match index: 4 a value of its first directBits bits
    kNodes,         // 24 a node: see FrozenNode
    kHashTable,     // 4 a slot: the keys' ordinals by their hashes; optional
    kTails,         // the keys' bytes after their first four
    kValueText,     // the values' bytes; optional
    kLeaves,        // kLeafBytes a leaf: see the match index below
    kSectionCount
};

// Every this many keys, the key's head is kept again among the fences.
constexpr std::size_t kFenceStride = 16;

// The match index: the answer of longestMatch for every key, as a tree of
// 6-bit steps over the non-empty keys, their longest stored prefix pushed
// down to the leaves. What it holds, for a prefix P of d bits where the walk
// stands (every word little-endian):
//  - The direct table, one entry for each value of the first directBits
//    bits (a multiple of 6 up to 24: the key count's by default, else the
//    builder's): kNodeEntry | a node's number, or a leaf's number.
//  - A node, at depth d, answers bits d to d + 5: `children` has bit v set
//    when chunk v leads to a node, the node `firstChild` + the children
//    below v; `runs` has bit v set where a run of equal leaves starts among
//    the other chunks, whose leaf is `firstLeaf` + the runs up to v, less 1.
//    The lowest chunk that is not a child always starts a run.
//  - A leaf is the ordinal of the longest stored key that is a prefix of
//    every key under it, kNoAnswer for none, or a hand-over (4 bytes), then
//    that key's bit count (1 byte, 0 but for an ordinal): the answer is one
//    read.
//  - A hand-over, kHandOverLeaf | an ordinal, stands where more keys go on
//    past the chunk than the index follows (no more than the header's
//    hand-over count, or past kIndexLevels nodes). The keys that go on lie
//    together in the records from that ordinal on, and the search goes on
//    there.
// A key of up to the leaf's depth is answered by its leaf; a shorter query
// reads the leaf of its bits followed by zeros, and goes up the answer's
// prefix links to its own length. Every node, leaf and hand-over is reached
// from exactly one place, in the order that FrozenIndexBuilder makes them,
// so that the index is a function of the keys.
struct FrozenNode {
    static constexpr std::size_t kChildrenAt = 0;     // 8: a bit for each chunk that leads to a node
    static constexpr std::size_t kRunsAt = 8;         // 8: a bit for each chunk that starts a run of leaves
    static constexpr std::size_t kFirstChildAt = 16;  // 4: the number of the first child
    static constexpr std::size_t kFirstLeafAt = 20;   // 4: the number of the first leaf
    static constexpr std::size_t kBytes = 24;
};
constexpr std::uint32_t kNodeEntry = 0x80000000u;
constexpr std::uint32_t kHandOverLeaf = 0x80000000u;
constexpr std::uint32_t kNoAnswer = 0x7FFFFFFFu;
constexpr std::size_t kLeafBytes = 5;
constexpr unsigned kStride = 6;
constexpr unsigned kIndexLevels = 12;
// The hand-over count: where at most this many keys go on below a chunk,
// the records are searched. Eight keeps text and long keys small; fewer
// grows the index and spares keys with tails (past 32 bits) their reads.
constexpr std::uint32_t kDefaultHandOverKeys = 8;
constexpr std::uint32_t kMaxHandOverKeys = 64;
// The largest direct table that the key count chooses, 2^12 entries, and
// the largest a builder may ask for, 2^24 (64 MiB).
constexpr unsigned kMaxDirectBits = 12;
constexpr unsigned kMaxChosenDirectBits = 24;
// Ordinals, and the numbers of nodes and leaves, take 31 bits.
constexpr std::size_t kMaxKeys = kNoAnswer - 1;

// The direct table's bit count for a number of keys: a multiple of the
// stride, so that the nodes' chunks end where prefixes mostly do (/24, /48),
// with at most a value for every key, and at most 2^kMaxDirectBits. Twelve
// bits are 16 KiB, which stay in the caches with the nodes below them; 18
// bits (1 MiB) measured no faster on tables of 500,000 keys and slower in
// prefix-filter with a million networks, where each of its reads missed L2.
constexpr std::uint32_t directBitsFor(std::uint64_t keys) {
    std::uint32_t bits = 0;
    while (bits + kStride <= kMaxDirectBits && (std::uint64_t{1} << (bits + kStride)) <= keys) bits += kStride;
    return bits;
}

// A direct bit count an index may have: a multiple of the stride, so that
// the nodes' chunks follow it, up to the largest a builder may ask for.
constexpr bool isDirectBitCount(std::uint32_t bits) { return bits % kStride == 0 && bits <= kMaxChosenDirectBits; }

// What an index is made with beside its keys: the hand-over count, the
// direct table's bit count (kByKeyCount for the one directBitsFor gives),
// and whether the hash table is added.
struct FrozenIndexShape {
    static constexpr std::uint32_t kByKeyCount = 0xFFFFFFFFu;
    std::uint32_t handOverKeys = kDefaultHandOverKeys;
    std::uint32_t directBits = kByKeyCount;
    bool hashed = false;

    std::uint32_t directBitsFor(std::uint64_t keys) const {
        return directBits == kByKeyCount ? quorvel::detail::directBitsFor(keys) : directBits;
    }
};

// The hash table: for each key of a bit or more, its ordinal at a place
// that a hash of the key gives, so that an exact lookup reads a slot or two
// and one record, where the match index walks a node for every 6 bits.
//  - A key's hash is frozenKeyHash of its bit count, its head and its tail.
//  - The table has FrozenHashShape::homes home slots, and after them the
//    slots that the last run of full slots goes on into, and one more,
//    which is empty: the directory gives the slot count.
//  - A key's home is the hash's high 32 bits times the homes, over 2^32.
//    Its slot holds ordinal + 1 in as many low bits as the key count has
//    (ordinalMask) and the hash's low bits above them, a fingerprint that
//    spares a lookup most records that are not its key. 0 is empty.
//  - The keys lie in order of home, then ordinal, each in the first slot
//    from its home on that lies past the key before it. So the table is a
//    function of the keys, and a key lies between its home and the first
//    empty slot after it, where a lookup that does not find it stops.
//  - No run of full slots is longer than kMaxHashRun, so that no lookup
//    reads more: keys that would make one (chosen to share homes; random
//    keys do not) are written without the table.
constexpr unsigned kHashLoadPercent = 80;
constexpr std::uint64_t kMaxHashRun = 4096;

// The homes and the ordinals' bits for a key count.
struct FrozenHashShape {
    std::uint32_t homes = 1;
    std::uint32_t ordinalMask = 0;  // the low bits of a slot, which hold ordinal + 1

    static FrozenHashShape of(std::uint64_t keys) {
        unsigned bits = 0;
        while (bits < 32 && (keys >> bits) != 0) ++bits;
        const auto mask = static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
        return FrozenHashShape{static_cast<std::uint32_t>(keys * 100 / kHashLoadPercent + 1), mask};
    }
    std::size_t homeOf(std::uint64_t hash) const { return static_cast<std::size_t>((hash >> 32) * homes >> 32); }
    std::uint32_t slotOf(std::uint64_t hash, std::uint32_t ordinal) const {
        return (static_cast<std::uint32_t>(hash) & ~ordinalMask) | (ordinal + 1);
    }
    bool fingerprintMatches(std::uint32_t slot, std::uint64_t hash) const {
        return ((slot ^ static_cast<std::uint32_t>(hash)) & ~ordinalMask) == 0;
    }
};
static_assert(std::uint64_t{kMaxKeys} * 100 / kHashLoadPercent + 1 <= 0xFFFFFFFFu, "homes take 32 bits");

inline std::uint64_t frozenHashStep(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
    return hash ^ hash >> 29;
}

// The tail's `bytes` bytes (one or more) as little-endian words, the last
// one short, and in the last byte only the `endBits` bits that the key has
// (all eight for 0). No byte past the tail is read.
inline std::uint64_t frozenTailHash(std::uint64_t hash, const unsigned char* tail, std::size_t bytes,
                                    unsigned endBits) {
    std::size_t at = 0;
    for (; bytes - at > 8; at += 8) hash = frozenHashStep(hash, load64(tail + at));
    const std::size_t rest = bytes - at;  // 1 to 8
    std::uint64_t word;
    if (bytes >= 8) {
        word = load64(tail + bytes - 8) >> (8 * (8 - rest));
    } else if (rest >= 4) {
        word = load32(tail) | (std::uint64_t{load32(tail + rest - 4)} >> (8 * (8 - rest))) << 32;
    } else {
        word = tail[0];
        if (rest > 1) word |= std::uint64_t{tail[1]} << 8;
        if (rest > 2) word |= std::uint64_t{tail[2]} << 16;
    }
    if (endBits != 0) word &= ~(std::uint64_t{0xFFu >> endBits} << (8 * (rest - 1)));
    return frozenHashStep(hash, word);
}

// The hash of a key of `bits` bits (up to 2^32 - 1), its head as the
// records hold it and its tail.
inline std::uint64_t frozenKeyHash(std::uint32_t head, std::size_t bits, const unsigned char* tail) {
    std::uint64_t hash = frozenHashStep(0x243F6A8885A308D3ull, static_cast<std::uint64_t>(bits) << 32 | head);
    const std::size_t bytes = (bits + 7) / 8;
    if (bytes > 4) hash = frozenTailHash(hash, tail, bytes - 4, static_cast<unsigned>(bits % 8));
    hash ^= hash >> 32;
    hash *= 0xFF51AFD7ED558CCDull;
    return hash ^ hash >> 29;
}

// What the sections' sizes follow from: the header's counts.
struct FrozenCounts {
    std::uint64_t keys = 0;
    std::uint64_t tailBytes = 0;
    std::uint64_t valueBytes = 0;
    std::uint32_t indexBits = 0;
    std::uint32_t directBits = 0;
    std::uint64_t nodes = 0;
    std::uint64_t leaves = 0;
    std::uint64_t hashSlots = 0;
    std::uint64_t valueCount = 0;
    bool links = false;
    bool values = false;
    bool hashed = false;

    static FrozenCounts of(const FrozenHeader& header) {
        FrozenCounts counts;
        counts.keys = header.count;
        counts.tailBytes = header.tailBytes;
        counts.valueBytes = header.directory[FrozenHeader::kValuesSlot];
        counts.valueCount = header.valueCount;
        counts.indexBits = header.indexBits;
        counts.directBits = header.directBits;
        counts.nodes = header.nodeCount;
        counts.leaves = header.leafCount;
        counts.links = !header.has(FrozenHeader::kPrefixFree);
        counts.values = header.hasSection(FrozenHeader::kValues);
        counts.hashSlots = header.directory[FrozenHeader::kHashSlot];
        counts.hashed = header.hasSection(FrozenHeader::kHash);
        return counts;
    }
};

struct FrozenSectionSpec {
    const char* name;
    std::size_t alignment;  // its start, from the set's first byte, is a multiple of this
    std::uint64_t (*size)(const FrozenCounts&);
};

inline constexpr FrozenSectionSpec kSections[kSectionCount] = {
    {"records", 4, [](const FrozenCounts& c) { return c.keys * 8; }},
    {"tail offsets", 4, [](const FrozenCounts& c) { return c.keys * 4; }},
    {"prefix links", 4, [](const FrozenCounts& c) { return c.links ? c.keys * 4 : 0; }},
    {"bucket index", 4, [](const FrozenCounts& c) { return ((std::uint64_t{1} << (c.indexBits & 31)) + 1) * 4; }},
    {"fences", 4, [](const FrozenCounts& c) { return (c.keys + kFenceStride - 1) / kFenceStride * 4; }},
    {"value numbers", 4, [](const FrozenCounts& c) { return c.values ? c.keys * 4 : 0; }},
    {"value offsets", 4, [](const FrozenCounts& c) { return c.values ? (c.valueCount + 1) * 4 : 0; }},
    {"direct table", 4, [](const FrozenCounts& c) { return (std::uint64_t{1} << (c.directBits & 31)) * 4; }},
    {"nodes", 4, [](const FrozenCounts& c) { return c.nodes * 24; }},
    {"hash table", 4, [](const FrozenCounts& c) { return c.hashed ? c.hashSlots * 4 : 0; }},
    {"tails", 1, [](const FrozenCounts& c) { return c.tailBytes; }},
    {"value text", 1, [](const FrozenCounts& c) { return c.values ? c.valueBytes : 0; }},
    {"leaves", 1, [](const FrozenCounts& c) { return c.leaves * kLeafBytes; }},
};

// The sections leave no gap between them: the aligned ones come first, each
// a multiple of 4 bytes long after a header of a multiple of 4, the bytes
// after them. A section that could leave a gap would need the reader to
// check that the gap is zero, so that the bytes stay a function of the set.
constexpr bool sectionsLeaveNoGap() {
    bool unaligned = false;
    for (const FrozenSectionSpec& section : kSections) {
        if (section.alignment > 4 || (unaligned && section.alignment != 1)) return false;
        unaligned = unaligned || section.alignment == 1;
    }
    return FrozenHeader::kBytes % 4 == 0;
}
static_assert(sectionsLeaveNoGap(), "a section that leaves a gap needs the gap checked");

// Where each section starts, and the set's length: the sections in order
// after the header, each at its alignment.
struct FrozenPlan {
    std::uint64_t at[kSectionCount] = {};
    std::uint64_t size[kSectionCount] = {};
    std::uint64_t length = 0;

    static FrozenPlan of(const FrozenCounts& counts) {
        FrozenPlan plan;
        std::uint64_t end = FrozenHeader::kBytes;
        for (unsigned s = 0; s < kSectionCount; ++s) {
            const std::uint64_t align = kSections[s].alignment;
            end = (end + align - 1) / align * align;
            plan.at[s] = end;
            plan.size[s] = kSections[s].size(counts);
            end += plan.size[s];
        }
        plan.length = end;
        return plan;
    }
};

// The checksum is a hash of the set's bytes, all but the checksum's own
// four, taken in chunks of this many bytes whose hashes are then hashed in
// order: the chunks can be hashed on several threads.
constexpr std::size_t kChecksumChunk = std::size_t{1} << 16;

// The hash of the chunk of bytes [begin, end), eight bytes a step.
inline std::uint64_t frozenChunkHash(const unsigned char* bytes, std::size_t begin, std::size_t end) {
    static_assert(FrozenHeader::kChecksumAt % 8 == 0 || FrozenHeader::kChecksumAt % 8 == 4, "a half word");
    static_assert(kChecksumChunk % 8 == 0, "chunks of whole words");
    constexpr std::size_t kWordAt = FrozenHeader::kChecksumAt / 8 * 8;
    constexpr std::uint64_t kMask = FrozenHeader::kChecksumAt % 8 == 0 ? ~0xFFFFFFFFull : 0xFFFFFFFFull;
    std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ begin;
    std::size_t i = begin;
    for (; i + 8 <= end; i += 8) {
        std::uint64_t word = load64(bytes + i);
        if (i == kWordAt) word &= kMask;  // the checksum itself
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 29;
    }
    for (; i < end; ++i) hash = (hash ^ bytes[i]) * 0xC4CEB9FE1A85EC53ull;
    return hash;
}

// The checksum from the chunks' hashes in order. Finds any change of one
// byte and most others: a set whose bytes were damaged is refused before its
// structure is read.
template <class ChunkHash>
std::uint32_t frozenChecksumOf(std::size_t size, ChunkHash chunkHash) {
    std::uint64_t hash = 0xC2B2AE3D27D4EB4Full ^ size;
    for (std::size_t chunk = 0; chunk * kChecksumChunk < size || chunk == 0; ++chunk) {
        hash = (hash ^ chunkHash(chunk)) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 29;
    }
    hash ^= hash >> 32;
    return static_cast<std::uint32_t>(hash);
}

inline std::uint32_t frozenChecksum(const unsigned char* bytes, std::size_t size) {
    return frozenChecksumOf(size, [&](std::size_t chunk) {
        const std::size_t begin = chunk * kChecksumChunk;
        return frozenChunkHash(bytes, begin, begin + kChecksumChunk < size ? begin + kChecksumChunk : size);
    });
}

}  // namespace quorvel::detail

#endif
