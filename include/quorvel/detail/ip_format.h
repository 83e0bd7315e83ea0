// The IP table's format, defined once: the header's fields and where they
// lie, the sections in their order and how each one's size follows from the
// header, and the checksum. The builder, the reader and the tests take
// offsets and sizes from here.
//
// What the bytes hold. For each family, the address space cut into
// intervals, each with one answer, in order: the intervals' starts, and
// their answers. An answer is none; or a value, the networks being the
// fewest that make up the interval (a network alone, or a run of them that
// the interval is exactly the union of); or a nested entry, for networks
// that hold others or lie inside others, which keep their own record: the
// network, its value and its parent, the longest entry that holds it. A
// table of 256^b buckets, b the family's bucket bytes, gives the first
// interval whose start begins with each b bytes; the starts keep only the
// bytes after those, and only as many as the widest start needs. The values
// are kept once each, sorted, and answers name them by number.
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

#include "frozen_format.h"
#include "ip_bits.h"

namespace quorvel::detail {

// What the header says of one family's part.
struct IpFamilyShape {
    std::uint32_t intervals = 0;
    std::uint32_t nested = 0;
    std::uint8_t bucketBytes = 0;  // 0, 1 or 2: the bytes of a start that pick its bucket
    std::uint8_t startBytes = 0;   // the bytes kept of a start after those
    std::uint8_t answerBytes = 1;  // 1, 2 or 4

    std::uint64_t buckets() const { return std::uint64_t{1} << (8 * bucketBytes); }
};

struct IpHeader {
    static constexpr std::size_t kMagicAt = 0;                   // 8: "QUORVELI"
    static constexpr std::size_t kVersionAt = 8;                 // 4
    static constexpr std::size_t kFlagsAt = 12;                  // 4
    static constexpr std::size_t kLengthAt = 16;                 // 8: the whole table's bytes
    static constexpr std::size_t kValueCountAt = 24;             // 4
    static constexpr std::size_t kValueTextAt = 28;              // 4: the values' bytes
    static constexpr std::size_t kFamilyCountsAt[2] = {32, 44};  // 4 + 4: intervals, nested
    static constexpr std::size_t kChecksumAt = 40;               // 4: ipChecksum of every other byte
    static constexpr std::size_t kFamilyWidthsAt[2] = {52, 56};  // 1 + 1 + 1 + 1 zero
    static constexpr std::size_t kEntriesAt = 60;                // 4: the networks the table holds
    static constexpr std::size_t kBytes = 64;

    static constexpr char kMagic[9] = "QUORVELI";
    static constexpr std::uint32_t kVersion = 1;
    // The entries are the fewest networks of runs of equal values, not the
    // networks that were added.
    static constexpr std::uint32_t kMerged = 1;
    static constexpr std::uint32_t kKnownFlags = kMerged;
    static constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;
    // Zero bytes after each family's starts, so that a start is read with
    // two whole words.
    static constexpr std::size_t kStartPadding = 16;

    std::uint32_t version = kVersion;
    std::uint32_t flags = 0;
    std::uint64_t length = 0;
    std::uint32_t valueCount = 0;
    std::uint32_t valueText = 0;
    std::uint32_t checksum = 0;
    std::uint32_t entries = 0;
    IpFamilyShape family[2];

    static IpHeader read(const unsigned char* at) {
        IpHeader header;
        header.version = load32(at + kVersionAt);
        header.flags = load32(at + kFlagsAt);
        header.length = load64(at + kLengthAt);
        header.valueCount = load32(at + kValueCountAt);
        header.valueText = load32(at + kValueTextAt);
        header.checksum = load32(at + kChecksumAt);
        header.entries = load32(at + kEntriesAt);
        for (int f = 0; f < 2; ++f) {
            IpFamilyShape& shape = header.family[f];
            shape.intervals = load32(at + kFamilyCountsAt[f]);
            shape.nested = load32(at + kFamilyCountsAt[f] + 4);
            shape.bucketBytes = at[kFamilyWidthsAt[f]];
            shape.startBytes = at[kFamilyWidthsAt[f] + 1];
            shape.answerBytes = at[kFamilyWidthsAt[f] + 2];
        }
        return header;
    }

    void write(unsigned char* at) const {
        std::memcpy(at + kMagicAt, kMagic, 8);
        store32(at + kVersionAt, version);
        store32(at + kFlagsAt, flags);
        store64(at + kLengthAt, length);
        store32(at + kValueCountAt, valueCount);
        store32(at + kValueTextAt, valueText);
        store32(at + kChecksumAt, checksum);
        store32(at + kEntriesAt, entries);
        for (int f = 0; f < 2; ++f) {
            const IpFamilyShape& shape = family[f];
            store32(at + kFamilyCountsAt[f], shape.intervals);
            store32(at + kFamilyCountsAt[f] + 4, shape.nested);
            at[kFamilyWidthsAt[f]] = shape.bucketBytes;
            at[kFamilyWidthsAt[f] + 1] = shape.startBytes;
            at[kFamilyWidthsAt[f] + 2] = shape.answerBytes;
            at[kFamilyWidthsAt[f] + 3] = 0;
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

// A nested entry's record: the network's first address (the family's
// bytes), its bit count, its value's number and its parent's index.
constexpr std::size_t ipNestedRecordBytes(int family) { return ipAddressBytes(family) + 9; }

// Where each section lies, from the header's counts and widths.
struct IpPlan {
    struct Family {
        std::uint64_t bucketsAt, startsAt, answersAt, nestedAt;
    };
    Family family[2] = {};
    std::uint64_t valueOffsetsAt = 0;
    std::uint64_t valueTextAt = 0;
    std::uint64_t length = 0;

    static IpPlan of(const IpHeader& header) {
        IpPlan plan;
        std::uint64_t end = IpHeader::kBytes;
        for (int f = 0; f < 2; ++f) {
            const IpFamilyShape& shape = header.family[f];
            plan.family[f].bucketsAt = end;
            end += 4 * (shape.buckets() + 1);
            plan.family[f].startsAt = end;
            end += std::uint64_t{shape.intervals} * shape.startBytes + IpHeader::kStartPadding;
            plan.family[f].answersAt = end;
            end += std::uint64_t{shape.intervals} * shape.answerBytes;
            plan.family[f].nestedAt = end;
            end += std::uint64_t{shape.nested} * ipNestedRecordBytes(f);
        }
        plan.valueOffsetsAt = end;
        end += 4 * (std::uint64_t{header.valueCount} + 1);
        plan.valueTextAt = end;
        end += header.valueText;
        plan.length = end;
        return plan;
    }
};

// A hash of every byte but the checksum's own four, in four lanes so that
// a few megabytes take well under a millisecond.
inline std::uint32_t ipChecksum(const unsigned char* bytes, std::size_t size) {
    static_assert(IpHeader::kChecksumAt == 40, "the checksum's word is the sixth");
    std::uint64_t lanes[4] = {0x9E3779B97F4A7C15ull ^ size, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                              0x27D4EB2F165667C5ull};
    const auto mix = [](std::uint64_t lane, std::uint64_t word) {
        lane = (lane ^ word) * 0xFF51AFD7ED558CCDull;
        return lane ^ lane >> 29;
    };
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (int k = 0; k < 4; ++k) {
            std::uint64_t word = load64(bytes + i + 8 * k);
            if (i + 8 * k == 40) word &= ~0xFFFFFFFFull;  // the checksum itself, little-endian
            lanes[k] = mix(lanes[k], word);
        }
    }
    for (; i < size; ++i) {
        if (i >= IpHeader::kChecksumAt && i < IpHeader::kChecksumAt + 4) continue;
        lanes[i % 4] = mix(lanes[i % 4], bytes[i]);
    }
    std::uint64_t hash = lanes[0];
    for (int k = 1; k < 4; ++k) hash = mix(hash, lanes[k]);
    hash ^= hash >> 32;
    return static_cast<std::uint32_t>(hash);
}

}  // namespace quorvel::detail

#endif
