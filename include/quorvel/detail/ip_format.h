// The IP table's format, defined once: the header's fields and where they
// lie, the sections in their order and how each one's size follows from the
// header, and the checksum. The builder, the reader and the tests take
// offsets and sizes from here.
//
// What the bytes hold. For each family, the address space cut into
// intervals, each with one answer, in order. An answer is none; or a value,
// the networks being the fewest that make up the interval (a network alone,
// or a run of them that the interval is exactly the union of); or a value
// held by a nested entry, for networks that hold others, whose intervals are
// the parts the others leave. Nested entries keep their own record, the
// network, its value and its parent, the longest entry that holds it,
// sorted by start: the entry of an interval it holds is the innermost nested
// record that holds the address asked, found by a search of them when the
// network is asked for, and the entries that hold a network inside another
// are found the same way (covering). Answers name a family's values through
// its palette, twice over where some entries are nested, so that a family of
// up to 127 values answers in one byte whatever its nesting (a filter's list
// of a million networks, a tenth of them holding others, answers in one
// byte, not three); the values themselves are kept once each, sorted.
//
// The intervals are kept coarse: a record of a start and its answer, the
// start cut to a granularity of whole bytes, less the bytes its bucket
// gives (a filter's IPv4 record is one byte of start and one of answer). A
// block of that granularity in which an interval starts off the grain
// answers "fine", and its intervals
// are kept whole in the family's fine records. The builder picks the grain
// that takes fewest bytes: an IPv6 table of /48s and a few hosts keeps six
// bytes of most starts. A table of 256^b buckets, b the family's bucket
// bytes, gives the first record whose start begins with each b bytes, so
// that a search looks at one bucket's records. A search may end on the
// record before them, or need the start of the one after them: so a bucket
// names, beside its first record, the nearest buckets before and after it
// that hold records, which give those records' first bytes. Every 16th
// record's start and every 256th are kept again densely, so that a large bucket (IPv6 tables
// crowd a few /12s) is halved in cache before its records are read.
//
// Reading without a pass over everything: the header, the sizes and the
// checksum are checked when a table is opened, and every read after that is
// bounded by its section (a number past its array is clamped, and a chain of
// parents stops when a parent is not shorter). Damaged bytes with a right
// checksum can give a wrong answer or throw, never read outside the table.
// The full check makes the table again from its entries and compares.
#ifndef QUORVEL_DETAIL_IP_FORMAT_H
#define QUORVEL_DETAIL_IP_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bits.h"
#include "ip_bits.h"
#include "saved_frame.h"

namespace quorvel::detail {

// What the header says of one family's part.
struct IpFamilyShape {
    std::uint32_t intervals = 0;   // coarse records
    std::uint32_t nested = 0;      // nested entries
    std::uint32_t fine = 0;        // fine records
    std::uint32_t palette = 0;     // values the family names
    std::uint8_t bucketBytes = 0;  // 0, 1 or 2: the bytes of a start that pick its bucket
    std::uint8_t startBytes = 0;   // the bytes of a start that matter in a coarse record: the grain
    std::uint8_t answerBytes = 1;  // 1 to 4
    // A nested record's widths: its value's number and its parent's index,
    // 1 to 4 bytes each, each the fewest that hold the family's numbers.
    std::uint8_t nestedValueBytes = 1;
    std::uint8_t parentBytes = 1;

    std::uint64_t buckets() const { return std::uint64_t{1} << (8 * bucketBytes); }
    // A coarse record keeps the grain's bytes after those its bucket gives.
    std::uint32_t keptBytes() const { return startBytes > bucketBytes ? startBytes - bucketBytes : 0u; }
    std::uint32_t recordBytes() const { return keptBytes() + answerBytes; }
    // Every 16th record's start again, densely, and every 256th: a search of
    // a large bucket halves these, which stay in cache, before the records.
    static constexpr int kSampleLevels = 2;
    static constexpr std::uint32_t sampleEvery(int level) { return level == 0 ? 16 : 256; }
    std::uint64_t samples(int level) const {
        return (std::uint64_t{intervals} + sampleEvery(level) - 1) / sampleEvery(level);
    }
    // Answers: 0 none, then the palette's values, then, where some entries
    // are nested, the palette's values again as a nested entry's, then
    // "fine".
    std::uint64_t heldCodes() const { return nested == 0 ? 0 : palette; }
    std::uint64_t fineCode() const { return std::uint64_t{palette} + heldCodes() + 1; }
};

// The frame's fields (the magic "QUORVELI", the version, the flags, the
// length, the checksum, ipChecksum), then the table's own.
struct IpHeader : SavedFrame {
    static constexpr std::size_t kValueCountAt = 24;  // 4
    static constexpr std::size_t kValueTextAt = 28;   // 4: the values' bytes
    static constexpr std::size_t kEntriesAt = 32;     // 4: the networks the table holds
    static constexpr std::size_t kPoolAt = 36;        // 4: the records' pool, 0 unless kRecords
    static constexpr std::size_t kMetadataAt = 44;    // 4: the metadata's bytes, a record, 0 for none
    // Each family's counts (intervals, nested, fine, palette: 4 each), then
    // its widths (bucket, start and answer bytes, then a nested record's
    // value and parent bytes, 4 bits each).
    static constexpr std::size_t kFamilyAt[2] = {48, 68};
    static constexpr std::size_t kBytes = 88;

    static constexpr char kMagic[9] = "QUORVELI";
    static constexpr std::uint32_t kVersion = 6;
    // The entries are the fewest networks of runs of equal values, not the
    // networks that were added.
    static constexpr std::uint32_t kMerged = 1;
    // Networks inside ::ffff:0:0/96 are IPv6 entries, and lookups of mapped
    // addresses are not turned into IPv4 ones.
    static constexpr std::uint32_t kMappedApart = 2;
    // MaxMind's aliases of IPv4: ::a.b.c.d, 6to4 (2002::/16) and Teredo
    // (2001::/32) addresses are answered as the IPv4 address they carry.
    static constexpr std::uint32_t kIPv4Aliases = 4;
    // The values are records (their bytes as record_format.h has them),
    // whose shared values lie in the pool after the values' text.
    static constexpr std::uint32_t kRecords = 8;
    static constexpr std::uint32_t kKnownFlags = kMerged | kMappedApart | kIPv4Aliases | kRecords;
    static constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;
    // A bucket: its first record (4 bytes), then the nearest buckets before
    // and after it that hold records (2 bytes each), whose records a search
    // may end on; the buckets, then one more for the end.
    static constexpr std::size_t kBucketBytes = 8;
    static constexpr std::size_t kBucketBeforeAt = 4, kBucketAfterAt = 6;
    static constexpr unsigned kNeighbourBytes = 2;
    // Zero bytes after each family's records and samples, so that a start is
    // read with two whole words.
    static constexpr std::size_t kRecordPadding = 16;

    IpHeader() { version = kVersion; }

    std::uint32_t valueCount = 0;
    std::uint32_t valueText = 0;
    std::uint32_t entries = 0;
    std::uint32_t pool = 0;
    std::uint32_t metadata = 0;
    IpFamilyShape family[2];

    static IpHeader read(const unsigned char* at) {
        IpHeader header;
        header.readFrame(at);
        header.valueCount = load32(at + kValueCountAt);
        header.valueText = load32(at + kValueTextAt);
        header.entries = load32(at + kEntriesAt);
        header.pool = load32(at + kPoolAt);
        header.metadata = load32(at + kMetadataAt);
        for (int family = 0; family < 2; ++family) {
            const unsigned char* from = at + kFamilyAt[family];
            IpFamilyShape& shape = header.family[family];
            shape.intervals = load32(from);
            shape.nested = load32(from + 4);
            shape.fine = load32(from + 8);
            shape.palette = load32(from + 12);
            shape.bucketBytes = from[16];
            shape.startBytes = from[17];
            shape.answerBytes = from[18];
            shape.nestedValueBytes = from[19] & 0x0F;
            shape.parentBytes = from[19] >> 4;
        }
        return header;
    }

    // The header's fields; the zero bytes are the caller's.
    void write(unsigned char* at) const {
        writeFrame(at, kMagic);
        store32(at + kValueCountAt, valueCount);
        store32(at + kValueTextAt, valueText);
        store32(at + kEntriesAt, entries);
        store32(at + kPoolAt, pool);
        store32(at + kMetadataAt, metadata);
        for (int family = 0; family < 2; ++family) {
            unsigned char* to = at + kFamilyAt[family];
            const IpFamilyShape& shape = this->family[family];
            store32(to, shape.intervals);
            store32(to + 4, shape.nested);
            store32(to + 8, shape.fine);
            store32(to + 12, shape.palette);
            to[16] = shape.bucketBytes;
            to[17] = shape.startBytes;
            to[18] = shape.answerBytes;
            to[19] = static_cast<unsigned char>(shape.nestedValueBytes | shape.parentBytes << 4);
        }
    }
};

// A family's address width in bytes: 4 for IPv4 (family 0), 16 for IPv6.
constexpr unsigned ipAddressBytes(int family) { return family == 0 ? 4 : 16; }
constexpr unsigned ipWidth(int family) { return family == 0 ? 32 : 128; }
// One address's step, and the family's last address.
inline Bits128 ipUnit(int family) { return bitAt(ipWidth(family) - 1); }
inline Bits128 ipLast(int family) { return leadingOnes(ipWidth(family)); }
// The last address of the network of `bits` bits from `start`.
inline Bits128 blockEnd(Bits128 start, unsigned bits, int family) {
    return start | (~leadingOnes(bits) & ipLast(family));
}

// A fine record: an interval's whole start (the family's bytes) and its
// answer. A nested entry's record: the network's first address, its bit
// count, its value's number and its parent's index (all ones for none), the
// numbers little-endian in the family's widths.
inline std::uint32_t ipFineRecordBytes(int family, const IpFamilyShape& shape) {
    return ipAddressBytes(family) + shape.answerBytes;
}
inline std::uint32_t ipNestedRecordBytes(int family, const IpFamilyShape& shape) {
    return ipAddressBytes(family) + 1u + shape.nestedValueBytes + shape.parentBytes;
}
// The fewest bytes, 1 to 4, that hold `most`.
inline std::uint8_t ipBytesFor(std::uint64_t most) {
    return most <= 0xFF ? 1 : most <= 0xFFFF ? 2 : most <= 0xFFFFFF ? 3 : 4;
}
// A little-endian number of `width` bytes.
inline std::uint32_t ipLoadNumber(const unsigned char* at, unsigned width) {
    std::uint32_t number = 0;
    for (unsigned b = 0; b < width; ++b) number |= std::uint32_t{at[b]} << (8 * b);
    return number;
}
inline void ipStoreNumber(unsigned char* at, std::uint32_t number, unsigned width) {
    for (unsigned b = 0; b < width; ++b) at[b] = static_cast<unsigned char>(number >> (8 * b));
}

// Where each section lies, from the header's counts and widths.
struct IpPlan {
    struct Family {
        std::uint64_t bucketsAt, recordsAt, samplesAt[IpFamilyShape::kSampleLevels], fineAt, nestedAt, paletteAt;
    };
    Family family[2] = {};
    std::uint64_t valueOffsetsAt = 0;
    std::uint64_t valueTextAt = 0;
    std::uint64_t poolAt = 0;
    std::uint64_t metadataAt = 0;
    std::uint64_t length = 0;

    static IpPlan of(const IpHeader& header) {
        IpPlan plan;
        std::uint64_t end = IpHeader::kBytes;
        for (int family = 0; family < 2; ++family) {
            const IpFamilyShape& shape = header.family[family];
            plan.family[family].bucketsAt = end;
            end += IpHeader::kBucketBytes * (shape.buckets() + 1);
            plan.family[family].recordsAt = end;
            end += std::uint64_t{shape.intervals} * shape.recordBytes() + IpHeader::kRecordPadding;
            for (int level = 0; level < IpFamilyShape::kSampleLevels; ++level) {
                plan.family[family].samplesAt[level] = end;
                end += shape.samples(level) * shape.keptBytes() + IpHeader::kRecordPadding;
            }
            plan.family[family].fineAt = end;
            end += std::uint64_t{shape.fine} * ipFineRecordBytes(family, shape);
            plan.family[family].nestedAt = end;
            end += std::uint64_t{shape.nested} * ipNestedRecordBytes(family, shape);
            plan.family[family].paletteAt = end;
            end += 4 * std::uint64_t{shape.palette};
        }
        plan.valueOffsetsAt = end;
        end += 4 * (std::uint64_t{header.valueCount} + 1);
        plan.valueTextAt = end;
        end += header.valueText;
        plan.poolAt = end;
        end += header.pool;
        plan.metadataAt = end;
        end += header.metadata;
        plan.length = end;
        return plan;
    }
};

// The four lanes' sums over the whole 32-byte steps from `i`, the index
// after them returned: two lanes to a vector where x86's are (the same sums,
// two steps at a time), else in locals, so that they stay in registers.
inline std::size_t fletcherLanes(const unsigned char* bytes, std::size_t size, std::size_t i, std::uint64_t* sum,
                                 std::uint64_t* sumOfSums) {
#if defined(__SSE2__)
    __m128i s01 = _mm_set_epi64x(static_cast<long long>(sum[1]), static_cast<long long>(sum[0]));
    __m128i s23 = _mm_set_epi64x(static_cast<long long>(sum[3]), static_cast<long long>(sum[2]));
    __m128i t01 = _mm_set_epi64x(static_cast<long long>(sumOfSums[1]), static_cast<long long>(sumOfSums[0]));
    __m128i t23 = _mm_set_epi64x(static_cast<long long>(sumOfSums[3]), static_cast<long long>(sumOfSums[2]));
    const auto step = [&](const unsigned char* at) {
        s01 = _mm_add_epi64(s01, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
        s23 = _mm_add_epi64(s23, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)));
        t01 = _mm_add_epi64(t01, s01);
        t23 = _mm_add_epi64(t23, s23);
    };
    for (; i + 64 <= size; i += 64) {
        step(bytes + i);
        step(bytes + i + 32);
    }
    if (i + 32 <= size) {
        step(bytes + i);
        i += 32;
    }
    const auto lanes = [](__m128i pair, std::uint64_t* to) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), pair); };
    lanes(s01, sum);
    lanes(s23, sum + 2);
    lanes(t01, sumOfSums);
    lanes(t23, sumOfSums + 2);
#else
    std::uint64_t s0 = sum[0], s1 = sum[1], s2 = sum[2], s3 = sum[3];
    std::uint64_t t0 = sumOfSums[0], t1 = sumOfSums[1], t2 = sumOfSums[2], t3 = sumOfSums[3];
    for (; i + 32 <= size; i += 32) {
        s0 += load64(bytes + i);
        s1 += load64(bytes + i + 8);
        s2 += load64(bytes + i + 16);
        s3 += load64(bytes + i + 24);
        t0 += s0;
        t1 += s1;
        t2 += s2;
        t3 += s3;
    }
    sum[0] = s0, sum[1] = s1, sum[2] = s2, sum[3] = s3;
    sumOfSums[0] = t0, sumOfSums[1] = t1, sumOfSums[2] = t2, sumOfSums[3] = t3;
#endif
    return i;
}

// A checksum of every byte but the checksum's own four: Fletcher's two sums
// of the 64-bit words in four lanes, a sum and a sum of the sums, so that a
// byte changed, lost or moved changes them, then mixed. Two adds a word,
// two words to an add where vectors are: a 10 MB table in a third of a
// millisecond. It finds damage by chance; hostile bytes with a right
// checksum are what the bounded reads are for.
inline std::uint32_t ipChecksum(const unsigned char* bytes, std::size_t size) {
    static_assert(IpHeader::kChecksumAt == 40, "the checksum's word is the sixth");
    std::uint64_t sum[4] = {size, 1, 2, 3};
    std::uint64_t sumOfSums[4] = {};
    const auto take = [&](int lane, std::uint64_t word) {
        sum[lane] += word;
        sumOfSums[lane] += sum[lane];
    };
    std::size_t i = 0;
    // The header's words, the checksum's masked (little-endian), then the
    // rest without a test.
    for (; i + 32 <= size && i < IpHeader::kBytes; i += 32) {
        for (int k = 0; k < 4; ++k) {
            const std::size_t at = i + 8 * static_cast<std::size_t>(k);
            take(k, load64(bytes + at) & (at == IpHeader::kChecksumAt ? ~0xFFFFFFFFull : ~0ull));
        }
    }
    i = fletcherLanes(bytes, size, i, sum, sumOfSums);
    for (; i < size; ++i) {
        if (i >= IpHeader::kChecksumAt && i < IpHeader::kChecksumAt + 4) continue;
        take(static_cast<int>(i % 4), bytes[i]);
    }
    const auto mix = [](std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        return hash ^ hash >> 29;
    };
    std::uint64_t hash = 0x9E3779B97F4A7C15ull;
    for (int k = 0; k < 4; ++k) hash = mix(mix(hash, sum[k]), sumOfSums[k]);
    hash ^= hash >> 32;
    return static_cast<std::uint32_t>(hash);
}

}  // namespace quorvel::detail

#endif
