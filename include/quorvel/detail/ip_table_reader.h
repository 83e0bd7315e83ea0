// Reads an IP table where it lies. Opening checks the header, the sizes and
// the checksum only; every later read is bounded by its section, so that
// damaged bytes with a right checksum give at worst a wrong answer or an
// exception, never a read outside them or a loop.
#ifndef QUORVEL_DETAIL_IP_TABLE_READER_H
#define QUORVEL_DETAIL_IP_TABLE_READER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ip_bits.h"
#include "ip_format.h"

namespace quorvel::detail {

inline unsigned leadingZeros64(std::uint64_t word) {
#if defined(__GNUC__) || defined(__clang__)
    return word == 0 ? 64 : static_cast<unsigned>(__builtin_clzll(word));
#else
    unsigned count = 0;
    while (count < 64 && (word >> (63 - count) & 1) == 0) ++count;
    return count;
#endif
}

// The index of the first bit where a and b differ, 128 when they are equal.
inline unsigned firstDifference(Bits128 a, Bits128 b) {
    if (a.hi != b.hi) return leadingZeros64(a.hi ^ b.hi);
    if (a.lo != b.lo) return 64 + leadingZeros64(a.lo ^ b.lo);
    return 128;
}

inline std::uint64_t loadBig64(const unsigned char* at) {
    std::uint64_t word = load64(at);
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap64(word);
#else
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped = swapped << 8 | (word >> (8 * i) & 0xFF);
    return swapped;
#endif
}

// The bit count of the largest aligned block that holds `address` and lies
// within [first, last], in addresses of `width` bits: the network of the
// fewest that make [first, last] that holds it.
inline unsigned blockWithin(Bits128 address, Bits128 first, Bits128 last, unsigned width) {
    const Bits128 inWidth = leadingOnes(width);
    const unsigned firstZeros = trailingZeros(first);
    const unsigned byFirst = std::min(firstZeros >= 128 ? 0u : 128 - firstZeros, firstDifference(address, first) + 1);
    const unsigned lastOnes = trailingZeros(~last & inWidth);
    const unsigned byLast =
        std::min(lastOnes >= 128 ? 0u : width - (lastOnes - (128 - width)), firstDifference(address, last) + 1);
    const unsigned bits = std::max(byFirst, byLast);
    return bits > width ? width : bits;
}

class IpTableReader {
public:
    // What a lookup finds: the network and its value's number.
    struct Entry {
        Bits128 start;
        unsigned bits = 0;
        std::uint32_t value = 0;
    };

    IpTableReader() = default;

    static IpTableReader checked(const unsigned char* data, std::size_t size) {
        if (size < IpHeader::kBytes) fail("shorter than its header (" + std::to_string(size) + " bytes)");
        if (std::memcmp(data, IpHeader::kMagic, 8) != 0) fail("not an IP table (bad magic)");
        IpTableReader reader;
        reader.bytes = data;
        reader.header = IpHeader::read(data);
        const IpHeader& header = reader.header;
        if (header.version != IpHeader::kVersion)
            fail("format version " + std::to_string(header.version) + ", this reader knows " +
                 std::to_string(IpHeader::kVersion));
        if ((header.flags & ~IpHeader::kKnownFlags) != 0) fail("unknown flags");
        for (int f = 0; f < 2; ++f) checkShape(f, header.family[f]);
        reader.plan = IpPlan::of(header);
        if (header.length != reader.plan.length) fail("its length disagrees with its counts");
        if (size != header.length)
            fail(size < header.length
                     ? "truncated at byte " + std::to_string(size) + " of " + std::to_string(header.length)
                     : std::to_string(size - header.length) + " bytes after its end");
        if (ipChecksum(data, size) != header.checksum) fail("checksum mismatch");
        return reader;
    }

    std::size_t size() const { return static_cast<std::size_t>(header.length); }
    const unsigned char* data() const { return bytes; }
    bool merged() const { return (header.flags & IpHeader::kMerged) != 0; }
    std::uint32_t valueCount() const { return header.valueCount; }
    std::size_t entryCount() const { return header.entries; }
    std::uint32_t intervals(int f) const { return header.family[f].intervals; }
    std::uint32_t nestedCount(int f) const { return header.family[f].nested; }

    // The longest entry that holds `address`, false when none does.
    bool lookup(int f, Bits128 address, Entry& out) const {
        std::uint64_t bucket;
        const std::uint32_t i = intervalOf(f, address, bucket);
        return entryAt(f, i, bucket, address, out);
    }

    // The entry of interval i for an address inside it.
    bool entryAt(int f, std::uint32_t i, std::uint64_t bucket, Bits128 address, Entry& out) const {
        const std::uint32_t code = answerAt(f, i);
        if (code == 0) return false;
        if (code <= header.valueCount) {
            out.value = code - 1;
            out.bits = blockWithin(address, startOf(f, i, bucket), lastOf(f, i, bucket), ipWidth(f));
            out.start = address & leadingOnes(out.bits);
            return true;
        }
        out = nested(f, code - 1 - header.valueCount);
        return true;
    }

    // True when one entry holds every address of the network.
    bool covers(int f, Bits128 start, unsigned bits) const {
        std::uint64_t bucket;
        const std::uint32_t i = intervalOf(f, start, bucket);
        const std::uint32_t code = answerAt(f, i);
        if (code == 0) return false;
        if (code <= header.valueCount) return lastOf(f, i, bucket) >= blockEnd(start, bits, f);
        std::uint32_t k = code - 1 - header.valueCount;
        Entry entry = nested(f, k);
        for (;;) {
            if (entry.bits <= bits) return (start & leadingOnes(entry.bits)) == entry.start;
            const std::uint32_t parent = parentOf(f, k);
            if (parent == IpHeader::kNoParent) return false;
            const Entry up = nested(f, parent);
            if (up.bits >= entry.bits) return false;  // damaged: a parent is shorter, so the chain ends
            entry = up;
            k = parent;
        }
    }

    // True when an entry holds some address of the network.
    bool overlaps(int f, Bits128 start, unsigned bits) const {
        std::uint64_t bucket;
        const std::uint32_t i = intervalOf(f, start, bucket);
        if (answerAt(f, i) != 0) return true;
        return i + 1 < intervals(f) && startOf(f, i + 1, bucket) <= blockEnd(start, bits, f);
    }

    std::string_view value(std::uint32_t number) const {
        if (number >= header.valueCount) fail("a value number out of range");
        const unsigned char* offsets = bytes + plan.valueOffsetsAt + 4 * std::uint64_t{number};
        const std::uint32_t text = header.valueText;
        const std::uint32_t begin = std::min(load32(offsets), text);
        const std::uint32_t end = std::max(begin, std::min(load32(offsets + 4), text));
        return std::string_view(reinterpret_cast<const char*>(bytes + plan.valueTextAt + begin), end - begin);
    }

    // The entries of a family in key order, one at a time.
    class Walk {
    public:
        Walk(const IpTableReader& table, int f) : table(&table), f(f) { findRun(); }
        // The next entry, false at the family's end.
        bool next(Entry& out) {
            const bool haveRun = interval < table->intervals(f);
            const bool haveNested = nestedAt < table->nestedCount(f);
            if (!haveRun && !haveNested) return false;
            Entry fromRun;
            if (haveRun) {
                fromRun.start = at;
                fromRun.bits = blockWithin(at, at, runLast, ipWidth(f));
                fromRun.value = table->answerAt(f, interval) - 1;
            }
            if (haveNested) {
                const Entry entry = table->nested(f, nestedAt);
                if (!haveRun || entry.start < fromRun.start ||
                    (entry.start == fromRun.start && entry.bits <= fromRun.bits)) {
                    out = entry;
                    ++nestedAt;
                    return true;
                }
            }
            out = fromRun;
            const Bits128 end = blockEnd(at, fromRun.bits, f);
            if (end >= runLast) {
                ++interval;
                findRun();
            } else {
                at = plus(end, ipUnit(f));
            }
            return true;
        }

    private:
        // The next interval from `interval` on whose answer is a value.
        void findRun() {
            for (; interval < table->intervals(f); ++interval) {
                const std::uint32_t code = table->answerAt(f, interval);
                if (code == 0 || code > table->valueCount()) continue;
                std::uint64_t bucket = table->bucketOfInterval(f, interval);
                at = table->startOf(f, interval, bucket);
                runLast = table->lastOf(f, interval, bucket);
                if (at <= runLast) return;  // else damaged: passed over
            }
        }

        const IpTableReader* table;
        int f;
        std::uint32_t interval = 0;
        std::uint32_t nestedAt = 0;
        Bits128 at, runLast;
    };

    // The interval that holds `address`, and the bucket it was looked for in.
    std::uint32_t intervalOf(int f, Bits128 address, std::uint64_t& bucket) const {
        const IpFamilyShape& shape = header.family[f];
        bucket = bucketOf(shape, address);
        std::uint32_t lo, hi;
        bucketRange(f, bucket, lo, hi);
        const Bits128 key = keyOf(shape, address);
        std::uint32_t base = lo, n = hi - lo;
        while (n > 1) {
            const std::uint32_t half = n / 2;
            if (startKey(f, base + half) <= key) base += half;
            n -= half;
        }
        if (n == 1 && startKey(f, base) <= key) return base;
        return lo > 0 ? lo - 1 : 0;
    }

    // intervalOf for `count` addresses at once, at most 16: the searches go
    // step by step side by side, so that their reads are in flight together.
    void intervalsOf(const int* family, const Bits128* address, std::size_t count, std::uint64_t* bucket,
                     std::uint32_t* interval) const {
        std::uint32_t lo[16], base[16], n[16];
        Bits128 key[16];
        for (std::size_t k = 0; k < count; ++k) {
            const IpFamilyShape& shape = header.family[family[k]];
            bucket[k] = bucketOf(shape, address[k]);
            prefetch(bytes + plan.family[family[k]].bucketsAt + 4 * bucket[k]);
        }
        for (std::size_t k = 0; k < count; ++k) {
            std::uint32_t hi;
            bucketRange(family[k], bucket[k], lo[k], hi);
            base[k] = lo[k];
            n[k] = hi - lo[k];
            key[k] = keyOf(header.family[family[k]], address[k]);
            prefetchStart(family[k], base[k] + n[k] / 2);
        }
        for (bool going = true; going;) {
            going = false;
            for (std::size_t k = 0; k < count; ++k) {
                if (n[k] <= 1) continue;
                const std::uint32_t half = n[k] / 2;
                if (startKey(family[k], base[k] + half) <= key[k]) base[k] += half;
                n[k] -= half;
                prefetchStart(family[k], base[k] + n[k] / 2);
                going = true;
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (n[k] == 1 && startKey(family[k], base[k]) <= key[k]) {
                interval[k] = base[k];
            } else {
                interval[k] = lo[k] > 0 ? lo[k] - 1 : 0;
            }
        }
    }

    static void prefetch(const unsigned char* at) {
#if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch(at);
#else
        static_cast<void>(at);
#endif
    }
    void prefetchStart(int f, std::uint32_t i) const {
        prefetch(bytes + plan.family[f].startsAt + std::uint64_t{i} * header.family[f].startBytes);
    }

    // The part of a start that a bucket's starts are sorted by, and its
    // bucket.
    static std::uint64_t bucketOf(const IpFamilyShape& shape, Bits128 address) {
        return shape.bucketBytes == 0 ? 0 : address.hi >> (64 - 8 * shape.bucketBytes);
    }
    static Bits128 keyOf(const IpFamilyShape& shape, Bits128 address) {
        return shiftedUp(address, 8 * shape.bucketBytes) & leadingOnes(8 * shape.startBytes);
    }

    void bucketRange(int f, std::uint64_t bucket, std::uint32_t& lo, std::uint32_t& hi) const {
        const std::uint32_t count = header.family[f].intervals;
        const unsigned char* at = bytes + plan.family[f].bucketsAt + 4 * bucket;
        lo = std::min(load32(at), count);
        hi = std::max(lo, std::min(load32(at + 4), count));
    }

    Bits128 startKey(int f, std::uint32_t i) const {
        const IpFamilyShape& shape = header.family[f];
        const unsigned char* at = bytes + plan.family[f].startsAt + std::uint64_t{i} * shape.startBytes;
        return Bits128{loadBig64(at), loadBig64(at + 8)} & leadingOnes(8 * shape.startBytes);
    }

    // Interval i's first address; `bucket` is where it likely lies.
    Bits128 startOf(int f, std::uint32_t i, std::uint64_t bucket) const {
        std::uint32_t lo, hi;
        bucketRange(f, bucket, lo, hi);
        if (i < lo || i >= hi) bucket = bucketOfInterval(f, i);
        const IpFamilyShape& shape = header.family[f];
        const Bits128 prefix = shape.bucketBytes == 0 ? Bits128{} : Bits128{bucket << (64 - 8 * shape.bucketBytes), 0};
        return (prefix | shiftedDown(startKey(f, i), 8 * shape.bucketBytes)) & ipLast(f);
    }

    // Interval i's last address: one before the next interval's start.
    Bits128 lastOf(int f, std::uint32_t i, std::uint64_t bucket) const {
        if (i + 1 >= intervals(f)) return ipLast(f);
        const Bits128 next = startOf(f, i + 1, bucket);
        return next == Bits128{} ? Bits128{} : minus(next, ipUnit(f));
    }

    // The bucket whose range of intervals holds interval i.
    std::uint64_t bucketOfInterval(int f, std::uint32_t i) const {
        std::uint64_t lo = 0, n = header.family[f].buckets();
        while (n > 1) {
            const std::uint64_t half = n / 2;
            if (load32(bytes + plan.family[f].bucketsAt + 4 * (lo + half)) <= i) lo += half;
            n -= half;
        }
        return lo;
    }

    std::uint32_t answerAt(int f, std::uint32_t i) const {
        const IpFamilyShape& shape = header.family[f];
        if (i >= shape.intervals) return 0;
        const unsigned char* at = bytes + plan.family[f].answersAt + std::uint64_t{i} * shape.answerBytes;
        std::uint32_t code = 0;
        for (unsigned b = 0; b < shape.answerBytes; ++b) code |= std::uint32_t{at[b]} << (8 * b);
        return code;
    }

    Entry nested(int f, std::uint32_t k) const {
        if (k >= header.family[f].nested) fail("a nested entry out of range");
        const unsigned char* record = bytes + plan.family[f].nestedAt + std::uint64_t{k} * ipNestedRecordBytes(f);
        Entry entry;
        entry.start = fromBytes(record, ipAddressBytes(f));
        entry.bits = std::min<unsigned>(record[ipAddressBytes(f)], ipWidth(f));
        entry.start = entry.start & leadingOnes(entry.bits);
        entry.value = load32(record + ipAddressBytes(f) + 1);
        return entry;
    }

    std::uint32_t parentOf(int f, std::uint32_t k) const {
        const unsigned char* record = bytes + plan.family[f].nestedAt + std::uint64_t{k} * ipNestedRecordBytes(f);
        return load32(record + ipAddressBytes(f) + 5);
    }

    [[noreturn]] static void fail(const std::string& what) { throw std::invalid_argument("IpMap: " + what); }

private:
    static void checkShape(int f, const IpFamilyShape& shape) {
        const char* name = f == 0 ? "IPv4" : "IPv6";
        if (shape.bucketBytes > 2 || shape.startBytes + shape.bucketBytes > ipAddressBytes(f))
            fail(std::string(name) + " starts of a width no table has");
        if (shape.answerBytes != 1 && shape.answerBytes != 2 && shape.answerBytes != 4)
            fail(std::string(name) + " answers of a width no table has");
        if (shape.intervals == 0) fail(std::string("no ") + name + " intervals");
    }

    const unsigned char* bytes = nullptr;
    IpHeader header;
    IpPlan plan;
};

}  // namespace quorvel::detail

#endif
