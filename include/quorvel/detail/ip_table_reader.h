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

#include "../format_error.h"
#include "ip_bits.h"
#include "ip_format.h"

// The steps of a lookup, inlined into it whatever the compiler would pick:
// out of line, tor's table took a fifth more instructions a lookup.
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_DETAIL_LOOKUP_STEP __attribute__((always_inline))
#else
#define QUORVEL_DETAIL_LOOKUP_STEP
#endif

namespace quorvel::detail {

// The index of the first bit where a and b differ, 128 when they are equal.
inline unsigned firstDifference(Bits128 a, Bits128 b) {
    if (a.hi != b.hi) return leadingZeros64(a.hi ^ b.hi);
    if (a.lo != b.lo) return 64 + leadingZeros64(a.lo ^ b.lo);
    return 128;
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
    // An entry: a network and its value's number.
    struct Entry {
        Bits128 start;
        unsigned bits = 0;
        std::uint32_t value = 0;
    };
    // The interval that holds an address: its answer, its first and last
    // addresses, and where it was found.
    struct Place {
        std::uint64_t code = 0;
        Bits128 first, last;
        std::uint32_t record = 0;  // the coarse record
        // The bucket it was looked for in, whose records are [bucketFirst,
        // bucketEnd), and its entry, which names the nearest buckets before
        // and after it that hold records.
        std::uint64_t bucket = 0;
        const unsigned char* bucketEntry = nullptr;
        std::uint32_t bucketFirst = 0, bucketEnd = 0;
        bool bounded = false;  // first and last are known
        bool fine = false;
        std::uint32_t fineRecord = 0;
    };

    IpTableReader() = default;

    static IpTableReader checked(const unsigned char* data, std::size_t size) {
        if (size < IpHeader::kBytes)
            fail("shorter than its header (" + std::to_string(size) + " bytes)", Kind::size, size);
        if (std::memcmp(data, IpHeader::kMagic, 8) != 0)
            fail("not an IP table (bad magic)", Kind::notThisFormat, IpHeader::kMagicAt);
        IpTableReader reader;
        reader.bytes = data;
        reader.header = IpHeader::read(data);
        const IpHeader& header = reader.header;
        if (header.version != IpHeader::kVersion)
            fail("format version " + std::to_string(header.version) + ", this reader knows " +
                     std::to_string(IpHeader::kVersion),
                 Kind::version, IpHeader::kVersionAt);
        if ((header.flags & ~IpHeader::kKnownFlags) != 0) fail("unknown flags", Kind::structure, IpHeader::kFlagsAt);
        if ((header.flags & IpHeader::kRecords) == 0 && header.pool != 0)
            fail("a records' pool in a table of strings", Kind::structure, IpHeader::kPoolAt);
        if ((header.flags & IpHeader::kMappedApart) != 0 && (header.flags & IpHeader::kIPv4Aliases) != 0)
            fail("IPv4's aliases in a table that keeps mapped addresses apart", Kind::structure, IpHeader::kFlagsAt);
        for (int family = 0; family < 2; ++family) checkShape(family, header.family[family]);
        reader.plan = IpPlan::of(header);
        if (header.length != reader.plan.length)
            fail("its length disagrees with its counts", Kind::structure, IpHeader::kLengthAt);
        if (size != header.length)
            fail(size < header.length
                     ? "truncated at byte " + std::to_string(size) + " of " + std::to_string(header.length)
                     : std::to_string(size - header.length) + (size - header.length == 1 ? " byte" : " bytes") +
                           " after its end",
                 Kind::size, std::min<std::uint64_t>(size, header.length));
        if (ipChecksum(data, size) != header.checksum) fail("checksum mismatch", Kind::checksum, IpHeader::kChecksumAt);
        if (header.entries > mostEntries(header))
            fail("more entries than its records can make", Kind::structure, IpHeader::kEntriesAt);
        for (int family = 0; family < 2; ++family)
            reader.side[family] = Side::of(family, data, reader.header.family[family], reader.plan.family[family]);
        return reader;
    }

    std::size_t size() const { return static_cast<std::size_t>(header.length); }
    const unsigned char* data() const { return bytes; }
    bool merged() const { return (header.flags & IpHeader::kMerged) != 0; }
    bool mappedApart() const { return (header.flags & IpHeader::kMappedApart) != 0; }
    bool ipv4Aliases() const { return (header.flags & IpHeader::kIPv4Aliases) != 0; }
    bool records() const { return (header.flags & IpHeader::kRecords) != 0; }
    std::string_view pool() const {
        return std::string_view(reinterpret_cast<const char*>(bytes + plan.poolAt), header.pool);
    }
    std::string_view metadata() const {
        return std::string_view(reinterpret_cast<const char*>(bytes + plan.metadataAt), header.metadata);
    }
    std::size_t entryCount() const { return header.entries; }
    std::size_t valueCount() const { return header.valueCount; }
    const IpFamilyShape& shape(int family) const { return header.family[family]; }

    // The longest entry that holds `address`, false when none does.
    bool lookup(int family, Bits128 address, Entry& out) const {
        Place place;
        locate(family, address, place, false);
        return entryAt(family, place, address, out);
    }

    // What the interval of `place` answers for an address inside it. Only
    // a value's interval needs its bounds, found here when the place lacks
    // them: most lookups of a sparse table answer none, which needs none.
    QUORVEL_DETAIL_LOOKUP_STEP bool entryAt(int family, const Place& place, Bits128 address, Entry& out) const {
        const IpFamilyShape& shape = header.family[family];
        if (place.code == 0 || place.code >= shape.fineCode()) return false;
        if (place.code <= shape.palette) {
            out.value = paletteAt(family, static_cast<std::uint32_t>(place.code - 1));
            Bits128 first = place.first, last = place.last;
            if (!place.bounded) boundsOf(family, place, first, last);
            out.bits = blockWithin(address, first, last, ipWidth(family));
            out.start = address & leadingOnes(out.bits);
            return true;
        }
        std::uint32_t k;
        return innermostHolder(family, address, out, k);
    }

    // True when the interval of `place`, or an interval of answer `code`,
    // has an entry: no record beyond its own is read. An entry's answers
    // are 1 to entryAnswers(family), so that a batch tests each with one compare
    // against a bound it reads once.
    bool answered(int family, const Place& place) const { return answered(family, place.code); }
    bool answered(int family, std::uint64_t code) const { return code - 1 < entryAnswers(family); }
    std::uint64_t entryAnswers(int family) const { return header.family[family].fineCode() - 1; }

    // The number of the value that `place` answers, or an interval of
    // answer `code`, false for none.
    bool valueAt(int family, const Place& place, std::uint32_t& value) const {
        return valueOf(family, place.code, value);
    }
    bool valueOf(int family, std::uint64_t code, std::uint32_t& value) const {
        const IpFamilyShape& shape = header.family[family];
        if (code == 0 || code >= shape.fineCode()) return false;
        const std::uint64_t colour = code <= shape.palette ? code - 1 : code - 1 - shape.palette;
        value = paletteAt(family, static_cast<std::uint32_t>(colour));
        return true;
    }

    // The longest entry that holds every address of the network, false when
    // none does. The entries that hold an address form one chain of
    // parents, which is climbed from the innermost to the first short
    // enough.
    bool covering(int family, Bits128 start, unsigned bits, Entry& out) const {
        Place place;
        locate(family, start, place);
        const IpFamilyShape& shape = header.family[family];
        if (place.code == 0 || place.code >= shape.fineCode()) return false;
        std::uint32_t k = 0;
        Entry entry;
        if (place.code <= shape.palette) {
            // Any aligned block inside a value interval lies inside one of
            // the fewest networks that make it.
            if (entryAt(family, place, start, out) && out.bits <= bits) return true;
            if (!innermostHolder(family, start, entry, k)) return false;
        } else if (!innermostHolder(family, start, entry, k)) {
            return false;
        }
        for (;;) {
            if (entry.bits <= bits) {
                if ((start & leadingOnes(entry.bits)) != entry.start) return false;
                out = entry;
                return true;
            }
            if (!climb(family, k, entry)) return false;
        }
    }
    bool covers(int family, Bits128 start, unsigned bits) const {
        Entry entry;
        return covering(family, start, bits, entry);
    }

    // True when an entry holds some address of the network.
    bool overlaps(int family, Bits128 start, unsigned bits) const {
        Place place;
        return firstAnswered(family, start, bits, place);
    }

    // The first entry, in key order, that lies inside the network: of the
    // entries that hold the first address inside it that any entry holds,
    // the outermost. False when no entry holds an address of it, and when
    // one holds the whole network (a network is not inside itself): then
    // the chain from that address reaches an entry as short as the network.
    bool firstInside(int family, Bits128 start, unsigned bits, Entry& out) const {
        Place place;
        if (!firstAnswered(family, start, bits, place)) return false;
        const Bits128 point = place.first < start ? start : place.first;
        const IpFamilyShape& shape = header.family[family];
        std::uint32_t k = 0;
        Entry entry;
        if (place.code <= shape.palette) {
            if (!entryAt(family, place, point, out) || out.bits <= bits) return false;
            if (!innermostHolder(family, point, entry, k)) return true;
        } else if (!innermostHolder(family, point, entry, k)) {
            return false;
        }
        if (entry.bits <= bits) return false;  // it holds the point, so all of the network
        out = entry;
        while (climb(family, k, entry)) {
            if (entry.bits <= bits) return false;
            out = entry;
        }
        return true;
    }

    // The innermost nested entry that holds `address`, and its index: the
    // last nested record that starts at or before it, or the first of that
    // record's parents that holds it (every entry that holds the address
    // starts before it, and so holds that record). False when none does.
    bool innermostHolder(int family, Bits128 address, Entry& entry, std::uint32_t& k) const {
        std::uint32_t low = 0, high = header.family[family].nested;
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            if (nested(family, middle).start <= address) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        if (low == 0) return false;
        k = low - 1;
        entry = nested(family, k);
        while ((address & leadingOnes(entry.bits)) != entry.start) {
            if (!climb(family, k, entry)) return false;
        }
        return true;
    }

    // The parent of nested entry k, into k and entry; false at the top of
    // the chain, and where the bytes break it (parents get shorter).
    bool climb(int family, std::uint32_t& k, Entry& entry) const {
        const std::uint32_t parent = parentOf(family, k);
        if (parent == IpHeader::kNoParent) return false;
        const Entry up = nested(family, parent);
        if (up.bits >= entry.bits) return false;
        k = parent;
        entry = up;
        return true;
    }

    // The place of the first interval with an answer that holds an address
    // of the network: the interval of its first address, or one after it
    // that starts inside. A gap is followed by an answer, but a coarse gap
    // before a "fine" block may go on into the block's first fine record.
    bool firstAnswered(int family, Bits128 start, unsigned bits, Place& place) const {
        const IpFamilyShape& shape = header.family[family];
        const Bits128 last = blockEnd(start, bits, family);
        locate(family, start, place);
        for (int step = 0; step < 3; ++step) {
            if (place.code != 0 && place.code < shape.fineCode()) return true;
            if (place.last >= last) return false;
            locate(family, plus(place.last, ipUnit(family)), place);
        }
        return false;  // damaged: more gaps in a row than a table makes
    }

    std::string_view value(std::uint32_t number) const {
        if (number >= header.valueCount) fail("a value number out of range");
        const unsigned char* offsets = bytes + plan.valueOffsetsAt + 4 * std::uint64_t{number};
        const std::uint32_t text = header.valueText;
        const std::uint32_t begin = std::min(load32(offsets), text);
        const std::uint32_t end = std::max(begin, std::min(load32(offsets + 4), text));
        return std::string_view(reinterpret_cast<const char*>(bytes + plan.valueTextAt + begin), end - begin);
    }

    // The values' bytes as one text, when each value starts where the one
    // before it ends, as a builder writes them; false when they lie
    // otherwise. One pass over the offsets, no value read.
    bool valueText(std::string_view& text) const {
        const unsigned char* offsets = bytes + plan.valueOffsetsAt;
        std::uint32_t previous = load32(offsets);
        for (std::uint64_t i = 1; i <= header.valueCount; ++i) {
            const std::uint32_t next = load32(offsets + 4 * i);
            if (next < previous) return false;
            previous = next;
        }
        const std::uint32_t first = load32(offsets);
        if (previous > header.valueText) return false;
        text = std::string_view(reinterpret_cast<const char*>(bytes + plan.valueTextAt + first), previous - first);
        return true;
    }

    // The interval that holds `address`.
    QUORVEL_DETAIL_LOOKUP_STEP void locate(int family, Bits128 address, Place& place, bool bounds = true) const {
        Search search;
        begin(family, address, place, search);
        narrow(family, search);
        placeAt(family, finish(family, search), address, place, true, bounds);
    }

    // locate, without bounds, for `count` addresses of family F at once, at
    // most 16, a stage for all of them before the next: the buckets' reads,
    // then the samples' halvings and the reads of the records left, then the
    // records' halving, so that the reads that miss the cache are in flight
    // together. The family is fixed, so that no lane reads which it is in.
    template <int F>
    void locateMany(const Bits128* address, std::size_t count, Place* place) const {
        Search search[16];
        for (std::size_t k = 0; k < count; ++k)
            prefetch(side[F].buckets + IpHeader::kBucketBytes * bucketOf(F, address[k]));
        for (std::size_t k = 0; k < count; ++k) {
            begin(F, address[k], place[k], search[k]);
            narrow(F, search[k]);
            prefetch(recordAt(F, search[k].base));
            if (search[k].n > 1) prefetch(recordAt(F, search[k].base + search[k].n - 1));
        }
        for (std::size_t k = 0; k < count; ++k) placeAt(F, finish(F, search[k]), address[k], place[k], true, false);
    }

    // The answers of the intervals that hold `count` addresses of family F,
    // as locateMany finds them but without their bounds or their places,
    // 32 at a time: a filter's batch of lines, with the family known, so
    // that no lane reads which family it is in. The addresses are bits, or
    // for IPv4 numbers. Against 16 lanes, 32 took a tenth off a log's
    // lookups in a table of a million networks, which miss L2, and the
    // same instructions.
    template <int F, class Address>
    void answersMany(const Address* addresses, std::size_t count, std::uint64_t* codes) const {
        constexpr std::size_t kLanes = 32;
        if (count == 0) return;  // spares the lanes' set-up
        const Side& at = side[F];
        const std::uint64_t fine = header.family[F].fineCode();
        Search search[kLanes];
        const unsigned char* bucket[kLanes];
        for (std::size_t first = 0; first < count; first += kLanes) {
            const std::size_t lanes = count - first < kLanes ? count - first : kLanes;
            const Address* asked = addresses + first;
            for (std::size_t k = 0; k < lanes; ++k) {
                bucket[k] = at.buckets + IpHeader::kBucketBytes * bucketOf(F, bitsOf(asked[k]));
                prefetch(bucket[k]);
            }
            for (std::size_t k = 0; k < lanes; ++k) {
                Search& lane = search[k];
                // The bucket's records, as enterBucket keeps them within
                // the family's, written out: through a helper GCC makes 2
                // instructions a line of a log more.
                const std::uint32_t first = std::min(load32(bucket[k]), at.intervals);
                lane.lo = lane.base = first;
                lane.n = std::max(first, std::min(load32(bucket[k] + IpHeader::kBucketBytes), at.intervals)) - first;
                lane.key = keyOf(F, bitsOf(asked[k]));
                // narrow() asks this too; asked here as well, GCC lays the
                // loop out tighter (3 instructions a line of a log).
                if (lane.n > IpFamilyShape::sampleEvery(0)) narrow(F, lane);
                prefetch(recordAt(F, lane.base));
            }
            for (std::size_t k = 0; k < lanes; ++k) {
                std::uint64_t code = recordCode(F, finish(F, search[k]));
                if (code == fine) {
                    Place place;
                    finePlace(F, fineAtMost(F, bitsOf(asked[k])), place);
                    code = place.code;
                }
                codes[first + k] = code;
            }
        }
    }

    // The entries of a family in key order, one at a time.
    class EntryWalk {
    public:
        EntryWalk(const IpTableReader& table, int family) : table(&table), family(family) {
            table.enterBucket(family, 0, bucket);
            findRun();
        }
        // The records it has looked at, whatever the bytes: at most one a
        // coarse record, one a fine record, and two more a "fine" block (a
        // fine record it shares with the block before, and the one after
        // it that ends it).
        std::uint64_t recordsRead() const { return steps; }
        std::uint64_t fineBlocksEntered() const { return fineBlocks; }
        // The rest of the family's runs of one value, [first, last] each,
        // without their entries: false at the family's end. Not to be mixed
        // with next().
        bool nextRun(Bits128& first, Bits128& last) {
            if (done) return false;
            first = at;
            last = runLast;
            advance();
            findRun();
            return true;
        }
        // The next entry, false at the family's end.
        bool next(Entry& out) {
            const bool haveRun = !done;
            const bool haveNested = nestedAt < table->shape(family).nested;
            if (!haveRun && !haveNested) return false;
            Entry fromRun;
            if (haveRun) {
                fromRun.start = at;
                fromRun.bits = blockWithin(at, at, runLast, ipWidth(family));
                fromRun.value = runValue;
            }
            if (haveNested) {
                const Entry entry = table->nested(family, nestedAt);
                if (!haveRun || entry.start < fromRun.start ||
                    (entry.start == fromRun.start && entry.bits <= fromRun.bits)) {
                    out = entry;
                    ++nestedAt;
                    return true;
                }
            }
            out = fromRun;
            const Bits128 end = blockEnd(at, fromRun.bits, family);
            if (end >= runLast) {
                advance();
                findRun();
            } else {
                at = plus(end, ipUnit(family));
            }
            return true;
        }

    private:
        // From the current interval on, the next whose answer is a value:
        // coarse records in order, and inside a "fine" block its fine
        // records, each cut to the block.
        void findRun() {
            const IpFamilyShape& shape = table->shape(family);
            for (; record < shape.intervals; advance()) {
                Place place;
                if (!inFine) {
                    ++steps;
                    table->followRecord(family, record, bucket);
                    place = bucket;
                    table->placeAt(family, record, Bits128{}, place, false);
                    if (place.code == shape.fineCode()) {
                        blockFirst = place.first;
                        blockLast = place.last;
                        // Never back past the record the block before ended
                        // after: damaged starts could send every block over
                        // all the fine records again.
                        fineRecord = std::max(table->fineAtMost(family, blockFirst), fineResume);
                        inFine = true;
                        ++fineBlocks;
                    }
                }
                if (inFine) {
                    ++steps;
                    if (fineRecord >= shape.fine || table->fineStart(family, fineRecord) > blockLast) {
                        // The record before may run on into the next block.
                        fineResume = fineRecord > 0 ? fineRecord - 1 : 0;
                        inFine = false;
                        continue;
                    }
                    table->finePlace(family, fineRecord, place);
                    place.first = std::max(place.first, blockFirst);
                    place.last = std::min(place.last, blockLast);
                }
                if (place.code == 0 || place.code > shape.palette || place.first > place.last) continue;
                at = place.first;
                runLast = place.last;
                runValue = table->paletteAt(family, static_cast<std::uint32_t>(place.code - 1));
                return;
            }
            done = true;
        }
        void advance() {
            if (inFine) {
                ++fineRecord;
            } else {
                ++record;
            }
        }

        const IpTableReader* table;
        int family;
        std::uint64_t steps = 0, fineBlocks = 0;
        std::uint32_t record = 0;
        std::uint32_t fineResume = 0;  // where the next fine block may start
        Place bucket;                  // the record's bucket
        bool inFine = false;
        std::uint32_t fineRecord = 0;
        Bits128 blockFirst, blockLast;
        bool done = false;
        std::uint32_t nestedAt = 0;
        Bits128 at, runLast;
        std::uint32_t runValue = 0;
    };

    // The place of coarse record i for `address`, or for its whole interval
    // when `refine` is false; a "fine" one is looked up among the fine
    // records when refined.
    // Without `bounds`, a coarse place has its answer but not its first and
    // last addresses: what a lookup of values alone needs.
    QUORVEL_DETAIL_LOOKUP_STEP void placeAt(int family, std::uint32_t i, Bits128 address, Place& place,
                                            bool refine = true, bool bounds = true) const {
        const IpFamilyShape& shape = header.family[family];
        place.record = i;
        place.fine = false;
        place.bounded = false;
        place.code = recordCode(family, i);
        if (bounds) {
            boundsOf(family, place, place.first, place.last);
            place.bounded = true;
        }
        if (!refine || place.code != shape.fineCode()) return;
        finePlace(family, fineAtMost(family, address), place);
    }

    // The first and last addresses of a coarse place's interval.
    QUORVEL_DETAIL_LOOKUP_STEP void boundsOf(int family, const Place& place, Bits128& first, Bits128& last) const {
        const std::uint32_t i = place.record;
        first = recordStart(family, i, bucketOfRecord(i, place));
        last = i + 1 < header.family[family].intervals
                   ? before(recordStart(family, i + 1, bucketOfRecord(i + 1, place)), family)
                   : ipLast(family);
    }
    void finePlace(int family, std::uint32_t j, Place& place) const {
        const IpFamilyShape& shape = header.family[family];
        place.fine = true;
        place.fineRecord = j;
        if (j >= shape.fine) {
            place.code = 0;
            return;
        }
        place.code = fineCode(family, j);
        if (place.code >= shape.fineCode()) place.code = 0;  // damaged: a fine record says "fine"
        place.first = fineStart(family, j);
        place.last = j + 1 < shape.fine ? before(fineStart(family, j + 1), family) : ipLast(family);
        place.bounded = true;
    }

    // The last fine record whose start is at most `address`.
    std::uint32_t fineAtMost(int family, Bits128 address) const {
        std::uint32_t base = 0, n = header.family[family].fine;
        while (n > 1) {
            const std::uint32_t half = n / 2;
            if (fineStart(family, base + half) <= address) base += half;
            n -= half;
        }
        return base;
    }

    std::uint32_t paletteAt(int family, std::uint32_t colour) const {
        return load32(bytes + plan.family[family].paletteAt + 4 * std::uint64_t{colour});
    }

    Entry nested(int family, std::uint32_t k) const {
        const IpFamilyShape& shape = header.family[family];
        if (k >= shape.nested) fail("a nested entry out of range");
        const unsigned char* record = nestedRecord(family, k);
        Entry entry;
        entry.bits = std::min<unsigned>(record[ipAddressBytes(family)], ipWidth(family));
        entry.start = fromBytes(record, ipAddressBytes(family)) & leadingOnes(entry.bits);
        entry.value = ipLoadNumber(record + ipAddressBytes(family) + 1, shape.nestedValueBytes);
        return entry;
    }

    std::uint32_t parentOf(int family, std::uint32_t k) const {
        const IpFamilyShape& shape = header.family[family];
        const std::uint32_t parent = ipLoadNumber(
            nestedRecord(family, k) + ipAddressBytes(family) + 1 + shape.nestedValueBytes, shape.parentBytes);
        const std::uint32_t none = shape.parentBytes == 4 ? IpHeader::kNoParent : (1u << (8 * shape.parentBytes)) - 1;
        return parent == none ? IpHeader::kNoParent : parent;
    }

    using Kind = FormatError::Kind;
    [[noreturn]] static void fail(const std::string& what, Kind kind = Kind::structure,
                                  std::uint64_t offset = FormatError::kNoOffset) {
        throw FormatError(kind, "IpMap: " + what, offset);
    }

private:
    static void checkShape(int family, const IpFamilyShape& shape) {
        const std::string name = family == 0 ? "IPv4" : "IPv6";
        if (shape.bucketBytes > 2 || shape.startBytes > ipAddressBytes(family) || shape.bucketBytes > shape.startBytes)
            fail(name + " starts of a width no table has");
        if (shape.answerBytes < 1 || shape.answerBytes > 4 || shape.nestedValueBytes < 1 ||
            shape.nestedValueBytes > 4 || shape.parentBytes < 1 || shape.parentBytes > 4)
            fail(name + " answers of a width no table has");
        if (shape.intervals == 0) fail("no " + name + " intervals");
    }

    // Each record's interval is at most 2 * width networks, each nested
    // record one: the size a caller may take from the header is bounded by
    // the bytes.
    static std::uint64_t mostEntries(const IpHeader& header) {
        std::uint64_t most = 0;
        for (int family = 0; family < 2; ++family) {
            const IpFamilyShape& shape = header.family[family];
            most += shape.nested + (std::uint64_t{shape.intervals} + shape.fine) * 2 * ipWidth(family);
        }
        return most;
    }

    static Bits128 before(Bits128 next, int family) { return next == Bits128{} ? next : minus(next, ipUnit(family)); }

    // What a lookup in a family needs at hand, worked out once.
    struct Side {
        const unsigned char* buckets = nullptr;
        const unsigned char* records = nullptr;
        const unsigned char* samples[IpFamilyShape::kSampleLevels] = {};
        std::uint32_t stride = 0;      // a record's bytes
        std::uint32_t keyBytes = 0;    // a record's start: the grain's bytes after its bucket's
        unsigned keyShift = 0;         // the bucket's bits, before a record's start
        bool oneWord = true;           // starts that matter lie in the first word
        std::uint64_t prefixMask = 0;  // all ones where there are buckets
        std::uint64_t lastHi = 0;      // the first word of the family's last address
        std::uint32_t intervals = 0;
        unsigned bucketShift = 64;  // of the first word, for the bucket
        bool narrow = true;         // keys of at most eight bytes
        Bits128 keyMask;
        std::uint32_t answerMask = 0;

        static Side of(int family, const unsigned char* bytes, const IpFamilyShape& shape, const IpPlan::Family& plan) {
            Side side;
            side.buckets = bytes + plan.bucketsAt;
            side.records = bytes + plan.recordsAt;
            for (int level = 0; level < IpFamilyShape::kSampleLevels; ++level)
                side.samples[level] = bytes + plan.samplesAt[level];
            side.stride = shape.recordBytes();
            side.keyBytes = shape.keptBytes();
            side.keyShift = 8 * shape.bucketBytes;
            side.oneWord = shape.startBytes <= 8;
            side.prefixMask = shape.bucketBytes == 0 ? 0 : ~std::uint64_t{0};
            side.lastHi = ipLast(family).hi;
            side.intervals = shape.intervals;
            side.bucketShift = 64 - 8 * shape.bucketBytes;
            side.narrow = shape.keptBytes() <= 8;
            side.keyMask = leadingOnes(8 * shape.keptBytes());
            side.answerMask = shape.answerBytes == 4 ? 0xFFFFFFFFu : (1u << (8 * shape.answerBytes)) - 1;
            return side;
        }
    };

    // The part of an address that picks its bucket, and the part that
    // records keep.
    QUORVEL_DETAIL_LOOKUP_STEP std::uint64_t bucketOf(int family, Bits128 address) const {
        return side[family].bucketShift == 64 ? 0 : address.hi >> side[family].bucketShift;
    }
    // An address of a batch as bits: IPv4 numbers fill the first 32.
    static Bits128 bitsOf(std::uint32_t number) { return Bits128{std::uint64_t{number} << 32, 0}; }
    static Bits128 bitsOf(const Bits128& bits) { return bits; }
    QUORVEL_DETAIL_LOOKUP_STEP Bits128 keyOf(int family, Bits128 address) const {
        const Side& at = side[family];
        if (at.oneWord) return Bits128{address.hi << at.keyShift & at.keyMask.hi, 0};
        return shiftedUp(address, at.keyShift) & at.keyMask;
    }

    // The bucket before (kBucketBeforeAt) or after (kBucketAfterAt) a
    // place's that holds records.
    QUORVEL_DETAIL_LOOKUP_STEP static std::uint64_t neighbour(const Place& place, std::size_t at) {
        return ipLoadNumber(place.bucketEntry + at, IpHeader::kNeighbourBytes);
    }

    // The bucket of coarse record i, one of a place's records or the record
    // just before or after them (where a search ends, and the next start).
    QUORVEL_DETAIL_LOOKUP_STEP static std::uint64_t bucketOfRecord(std::uint32_t i, const Place& place) {
        if (i < place.bucketFirst) return neighbour(place, IpHeader::kBucketBeforeAt);
        if (i >= place.bucketEnd) return neighbour(place, IpHeader::kBucketAfterAt);
        return place.bucket;
    }

public:
    // A place's bucket: its records and its neighbours.
    QUORVEL_DETAIL_LOOKUP_STEP void enterBucket(int family, std::uint64_t bucket, Place& place) const {
        const std::uint32_t count = side[family].intervals;
        const unsigned char* at = side[family].buckets + IpHeader::kBucketBytes * bucket;
        place.bucket = bucket;
        place.bucketFirst = std::min(load32(at), count);
        place.bucketEnd = std::max(place.bucketFirst, std::min(load32(at + IpHeader::kBucketBytes), count));
        place.bucketEntry = at;
    }

    // Moves a walk's bucket on to the one that holds coarse record i, each
    // step to a later bucket, so that a walk of any bytes ends.
    // The neighbour named is held to the family's buckets: a two-byte field
    // can name one past a table of 256.
    void followRecord(int family, std::uint32_t i, Place& place) const {
        const std::uint64_t last = header.family[family].buckets() - 1;
        while (i >= place.bucketEnd && place.bucket < last) {
            const std::uint64_t after = neighbour(place, IpHeader::kBucketAfterAt);
            enterBucket(family, std::min(std::max(after, place.bucket + 1), last), place);
        }
    }

private:
    // A search for the last record whose start is at most `key`: among
    // [base, base + n), or the one before `lo` when none there is.
    struct Search {
        Bits128 key;
        std::uint32_t lo = 0, base = 0, n = 0;
    };

    QUORVEL_DETAIL_LOOKUP_STEP void begin(int family, Bits128 address, Place& place, Search& search) const {
        enterBucket(family, bucketOf(family, address), place);
        search.lo = search.base = place.bucketFirst;
        search.n = place.bucketEnd - place.bucketFirst;
        search.key = keyOf(family, address);
    }

    // Narrows a search of many records to the 256 after one coarse sample,
    // then to the 16 after one fine sample. Most buckets of a large table
    // hold no more records than a fine sample covers, and need neither.
    QUORVEL_DETAIL_LOOKUP_STEP void narrow(int family, Search& search) const {
        if (search.n <= IpFamilyShape::sampleEvery(0)) return;
        for (int level = IpFamilyShape::kSampleLevels - 1; level >= 0; --level) narrowBy(family, level, search);
    }

    QUORVEL_DETAIL_LOOKUP_STEP void narrowBy(int family, int level, Search& search) const {
        const std::uint32_t every = IpFamilyShape::sampleEvery(level);
        if (search.n <= every) return;
        const std::uint32_t end = search.base + search.n;
        std::uint32_t first = (search.base + every - 1) / every, count = (end - 1) / every + 1 - first;
        if (sampleKey(family, level, first) > search.key) {
            search.n = first * every - search.base;
            return;
        }
        while (count > 1) {
            const std::uint32_t half = count / 2;
            if (sampleKey(family, level, first + half) <= search.key) first += half;
            count -= half;
        }
        search.lo = search.base = first * every;
        search.n = std::min(end - search.base, every);
    }

    // The search's record: the last of [base, base + n) whose start is at
    // most the key, or the one before `lo` when none is. Keys of at most
    // eight bytes are compared as one word.
    QUORVEL_DETAIL_LOOKUP_STEP std::uint32_t finish(int family, const Search& search) const {
        const Side& at = side[family];
        std::uint32_t base = search.base, n = search.n;
        if (at.narrow) {
            const std::uint64_t key = search.key.hi, mask = at.keyMask.hi;
            const auto startAt = [&](std::uint32_t i) {
                return bigEndian64(at.records + std::uint64_t{i} * at.stride) & mask;
            };
            while (n > 1) {
                const std::uint32_t half = n / 2;
                if (startAt(base + half) <= key) base += half;
                n -= half;
            }
            if (n == 1 && startAt(base) <= key) return base;
        } else {
            while (n > 1) {
                const std::uint32_t half = n / 2;
                if (recordKey(family, base + half) <= search.key) base += half;
                n -= half;
            }
            if (n == 1 && recordKey(family, base) <= search.key) return base;
        }
        return search.lo > 0 ? search.lo - 1 : 0;
    }

    const unsigned char* recordAt(int family, std::uint32_t i) const {
        return side[family].records + std::uint64_t{i} * side[family].stride;
    }
    // Keys of at most eight bytes are read with one word.
    Bits128 recordKey(int family, std::uint32_t i) const { return keyAt(family, recordAt(family, i)); }
    Bits128 sampleKey(int family, int level, std::uint32_t j) const {
        return keyAt(family, side[family].samples[level] + std::uint64_t{j} * side[family].keyBytes);
    }
    Bits128 keyAt(int family, const unsigned char* at) const {
        if (side[family].narrow) return Bits128{bigEndian64(at) & side[family].keyMask.hi, 0};
        return Bits128{bigEndian64(at), bigEndian64(at + 8)} & side[family].keyMask;
    }
    // Read as a word, masked: the padding after the records keeps it inside.
    QUORVEL_DETAIL_LOOKUP_STEP std::uint64_t recordCode(int family, std::uint32_t i) const {
        return load32(recordAt(family, i) + side[family].keyBytes) & side[family].answerMask;
    }
    static std::uint64_t loadAnswer(const unsigned char* at, unsigned width) { return ipLoadNumber(at, width); }
    const unsigned char* nestedRecord(int family, std::uint32_t k) const {
        return bytes + plan.family[family].nestedAt +
               std::uint64_t{k} * ipNestedRecordBytes(family, header.family[family]);
    }

    // Coarse record i's first address, its bucket's bytes before its own.
    QUORVEL_DETAIL_LOOKUP_STEP Bits128 recordStart(int family, std::uint32_t i, std::uint64_t bucket) const {
        const Side& at = side[family];
        const std::uint64_t prefix = bucket << (at.bucketShift & 63) & at.prefixMask;
        const unsigned char* record = at.records + std::uint64_t{i} * at.stride;
        if (at.oneWord) return Bits128{(prefix | (bigEndian64(record) & at.keyMask.hi) >> at.keyShift) & at.lastHi, 0};
        return wideStart(family, record, prefix);
    }
    Bits128 wideStart(int family, const unsigned char* record, std::uint64_t prefix) const {
        return (Bits128{prefix, 0} | shiftedDown(keyAt(family, record), side[family].keyShift)) & ipLast(family);
    }

    const unsigned char* fineAt(int family, std::uint32_t j) const {
        return bytes + plan.family[family].fineAt + std::uint64_t{j} * ipFineRecordBytes(family, header.family[family]);
    }

public:
    Bits128 fineStart(int family, std::uint32_t j) const {
        return fromBytes(fineAt(family, j), ipAddressBytes(family));
    }
    std::uint64_t fineCode(int family, std::uint32_t j) const {
        return loadAnswer(fineAt(family, j) + ipAddressBytes(family), header.family[family].answerBytes);
    }

private:
    const unsigned char* bytes = nullptr;
    IpHeader header;
    IpPlan plan;
    Side side[2];
};

}  // namespace quorvel::detail

#undef QUORVEL_DETAIL_LOOKUP_STEP

#endif
