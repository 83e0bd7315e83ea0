// The IP table made from its entries: each network and its value, in any
// order, the later of two equal networks kept. Every answer is pushed down to
// the intervals it decides, so that a lookup reads one interval; the bytes
// are a function of the entries alone.
#ifndef QUORVEL_DETAIL_IP_TABLE_BUILDER_H
#define QUORVEL_DETAIL_IP_TABLE_BUILDER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bits.h"
#include "ip_bits.h"
#include "ip_format.h"
#include "owned_bytes.h"
#include "record_format.h"
#include "value_table.h"

namespace quorvel::detail {

// A network as added: its first address, its bit count and the number of
// its value among the values added. The pieces lie in the order added, so
// that a stable sort keeps the later of two equal networks last. An IPv4
// piece takes 12 bytes and an IPv6 one 24, the families apart: most of a
// large list's networks are IPv4, and their pieces are what a table of a
// million networks is built in.
struct IpPiece4 {
    std::uint32_t start;
    std::uint32_t value;
    std::uint8_t bits;
    Bits128 first() const { return Bits128{std::uint64_t{start} << 32, 0}; }
};
struct IpPiece6 {
    Bits128 start;
    std::uint32_t value;
    std::uint8_t bits;
    Bits128 first() const { return start; }
};

// The pieces of both families, as a builder gathers them.
struct IpPieces {
    std::vector<IpPiece4> v4;
    std::vector<IpPiece6> v6;

    std::size_t size() const { return v4.size() + v6.size(); }
    void add(int family, Bits128 start, unsigned bits, std::uint32_t value) {
        if (family == 0) {
            v4.push_back(IpPiece4{static_cast<std::uint32_t>(start.hi >> 32), value, static_cast<std::uint8_t>(bits)});
        } else {
            v6.push_back(IpPiece6{start, value, static_cast<std::uint8_t>(bits)});
        }
    }
};

// Bits with the count of those set before each: which pieces hold others,
// and the number of each among them, in an eighth of a byte and a little
// more a piece.
class RankedBits {
public:
    explicit RankedBits(std::size_t count = 0) : words((count + 63) / 64) {}
    void set(std::size_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); }
    bool test(std::size_t i) const { return (words[i / 64] >> (i % 64) & 1) != 0; }
    bool any() const {
        return std::any_of(words.begin(), words.end(), [](std::uint64_t word) { return word != 0; });
    }
    // Counts the bits set; rank() is then usable.
    std::uint32_t count() {
        before.resize(words.size());
        std::uint32_t ones = 0;
        for (std::size_t w = 0; w < words.size(); ++w) {
            before[w] = ones;
            ones += popcount64(words[w]);
        }
        return ones;
    }
    // The bits set before bit i.
    std::uint32_t rank(std::size_t i) const {
        const std::uint64_t below = (std::uint64_t{1} << (i % 64)) - 1;
        return before[i / 64] + popcount64(words[i / 64] & below);
    }

private:
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> before;
};

// True when the fewest networks of [first, last] have one that starts at
// `at`: no aligned block holding both at - 1 and at lies within them.
inline bool startsABlock(Bits128 first, Bits128 at, Bits128 last, int family) {
    const Bits128 half = bitAt(127 - trailingZeros(at));
    const Bits128 blockFirst = minus(at, half);
    const Bits128 blockLast = minus(plus(at, half), ipUnit(family));
    return blockFirst < first || blockLast > last;
}

// The coarse records of a grain of `grain` bits, given to coarse(start,
// answer) in order, and the intervals that fine records keep, given to
// fine(start, answer) in order, from a family's intervals taken in order. A
// block of the grain where an interval starts off the grain answers "fine";
// its fine records are the intervals that meet it and the one after them,
// whose start is where the last ends. After such a block, the interval that
// goes on into the next block starts a coarse record there.
//
// A block that is not fine holds one interval, which starts on the grain, so
// that a block is known fine by its second interval at the latest: nothing
// but the block's first interval and the one before it is kept.
template <class Coarse, class Fine>
class IpSplitter {
public:
    IpSplitter(int family, unsigned grain, std::uint32_t fineCode, Coarse coarse, Fine fine)
        : family(family), mask(leadingOnes(grain)), fineCode(fineCode), coarse(coarse), fine(fine) {}

    void take(Bits128 start, std::uint32_t code) {
        const Interval interval{start, code, taken++};
        if (!open || (start & mask) != block) {
            if (open) close(&interval);
            before = latest;
            block = start & mask;
            first = interval;
            open = true;
            isFine = false;
            if (start != block) becomeFine();
        } else if (!isFine) {
            becomeFine();
            giveFine(interval);
        } else {
            giveFine(interval);
        }
        latest = interval;
    }
    void finish() {
        if (open) close(nullptr);
        open = false;
    }

private:
    struct Interval {
        Bits128 start;
        std::uint32_t code = 0;
        std::uint64_t index = 0;
    };

    void giveFine(const Interval& interval) {
        if (anyFine && interval.index < finePast) return;  // given as the one after a block before
        fine(interval.start, interval.code);
        anyFine = true;
        finePast = interval.index + 1;
    }
    void becomeFine() {
        isFine = true;
        coarse(block, fineCode);
        if (first.start != block) giveFine(before);
        giveFine(first);
    }
    void close(const Interval* next) {
        if (!isFine) {
            coarse(first.start, first.code);
            return;
        }
        if (next) giveFine(*next);
        const Bits128 end = block | (~mask & ipLast(family));
        const bool nextBlockStarts = next && (next->start & mask) == plus(end, ipUnit(family));
        if (end != ipLast(family) && !nextBlockStarts) coarse(plus(end, ipUnit(family)), latest.code);
    }

    int family;
    Bits128 mask;
    std::uint32_t fineCode;
    Coarse coarse;
    Fine fine;
    bool open = false, isFine = false, anyFine = false;
    Bits128 block;
    Interval first, latest, before;
    std::uint64_t taken = 0;
    std::uint64_t finePast = 0;  // the intervals before it were given to fine()
};

// The table is written from its intervals, which are not kept: each pass
// (counting, choosing the grain, writing) makes them again from the pieces
// in key order, so that a table of a million networks is built in little
// more than its pieces and its bytes.
class IpTableBuilder {
public:
    // `values` are the texts that pieces name; `flags` the header's, of
    // which IpHeader::kMerged joins neighbours of one value whatever
    // networks they were added as.
    // `metadata` a record's bytes, or empty.
    static OwnedBytes build(IpPieces pieces, ValueTable values, std::uint32_t flags, std::string metadata = {}) {
        keepLastOfEach(pieces.v4);
        keepLastOfEach(pieces.v6);
        IpTableBuilder builder(flags, std::move(pieces));
        builder.metadata = std::move(metadata);
        builder.numberValues(std::move(values));
        for (int family = 0; family < 2; ++family) builder.shapeOf(family);
        return builder.write();
    }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // The pieces of a family in key order, the last of each network alone.
    template <class Piece>
    static void keepLastOfEach(std::vector<Piece>& pieces) {
        const auto keyOrder = [](const Piece& a, const Piece& b) {
            if (a.start != b.start) return a.start < b.start;
            return a.bits < b.bits;
        };
        // Pieces added in key order, as a filter's sorted list adds them,
        // need no sort.
        if (!std::is_sorted(pieces.begin(), pieces.end(), keyOrder))
            std::stable_sort(pieces.begin(), pieces.end(), keyOrder);
        // In place: a large table is held once.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // Sorted, a piece that is not before the next is the same network.
            const bool sameAsNext = i + 1 < pieces.size() && !keyOrder(pieces[i], pieces[i + 1]);
            if (!sameAsNext) pieces[kept++] = pieces[i];
        }
        pieces.resize(kept);
    }

    // Neighbours of one value join whatever networks they were added as.
    bool merged() const { return (flags & IpHeader::kMerged) != 0; }

    struct Family {
        const IpPiece4* v4 = nullptr;  // the pieces, of one family or the other
        const IpPiece6* v6 = nullptr;
        std::size_t count = 0;
        Bits128 start(std::size_t i) const { return v4 ? v4[i].first() : v6[i].start; }
        unsigned bits(std::size_t i) const { return v4 ? v4[i].bits : v6[i].bits; }
        std::uint32_t value(std::size_t i) const { return v4 ? v4[i].value : v6[i].value; }
        // The pieces that hold another: their intervals are not one network
        // each, and they keep nested entries, numbered in key order, unless
        // the table is merged (answerWith() decides).
        RankedBits nested;
        bool keepsNested = false;
        std::vector<bool> owns;  // decides some interval
        // Made by answerWith(): each value number's place in the palette,
        // and the palette.
        std::vector<std::uint32_t> colour;
        std::vector<std::uint32_t> palette;
        std::uint32_t nestedCount = 0;
        IpFamilyShape shape;
    };

    IpTableBuilder(std::uint32_t flags, IpPieces sorted) : flags(flags), pieces(std::move(sorted)) {
        families[0].v4 = pieces.v4.data();
        families[0].count = pieces.v4.size();
        families[1].v6 = pieces.v6.data();
        families[1].count = pieces.v6.size();
        for (int family = 0; family < 2; ++family) {
            Family& built = families[family];
            built.nested = RankedBits(built.count);
            built.owns.assign(built.count, false);
            walk(
                family,
                [&](Bits128, std::uint32_t owner) {
                    if (owner != kNone) built.owns[owner] = true;
                },
                [&](std::uint32_t, std::uint32_t parent) { built.nested.set(parent); });
        }
    }

    // The spans of one family from its pieces in key order, each given to
    // span(start, owner), its owner the piece that decides it or kNone; and
    // each piece inside another to inside(piece, parent). A stack holds the
    // networks that hold the point reached.
    template <class Span, class Inside>
    void walk(int family, Span span, Inside inside) const {
        const Family& built = families[family];
        Bits128 at{};
        bool done = false;
        const auto reach = [&](Bits128 last, std::uint32_t owner) {
            if (done || last < at) return;
            span(at, owner);
            if (last == ipLast(family)) {
                done = true;
            } else {
                at = plus(last, ipUnit(family));
            }
        };
        struct Holding {
            std::uint32_t piece;
            Bits128 end;
        };
        std::vector<Holding> open;
        for (std::uint32_t i = 0; i < built.count; ++i) {
            const Bits128 start = built.start(i);
            while (!open.empty() && open.back().end < start) {
                reach(open.back().end, open.back().piece);
                open.pop_back();
            }
            if (!done && at < start) reach(minus(start, ipUnit(family)), open.empty() ? kNone : open.back().piece);
            if (!open.empty()) inside(i, open.back().piece);
            open.push_back(Holding{i, blockEnd(start, built.bits(i), family)});
        }
        while (!open.empty()) {
            reach(open.back().end, open.back().piece);
            open.pop_back();
        }
        reach(ipLast(family), kNone);
    }

    // The intervals as the table keeps them, each given to visit(start,
    // code): a span's answer, joined to the interval before where they
    // answer alike; and the walk's pieces inside another to inside(piece,
    // parent).
    struct NoneInside {
        void operator()(std::uint32_t, std::uint32_t) const {}
    };
    template <class Visit, class Inside = NoneInside>
    void forEachInterval(int family, Visit visit, Inside inside = {}) const {
        const Family& built = families[family];
        bool pending = false, kept = false;
        Bits128 pendingStart{}, keptStart{};
        std::uint32_t pendingCode = 0, keptCode = 0;
        const auto take = [&](Bits128 start, std::uint32_t code, Bits128 last) {
            if (kept && joins(family, keptStart, keptCode, code, start, last)) return;
            visit(start, code);
            kept = true;
            keptStart = start;
            keptCode = code;
        };
        walk(
            family,
            [&](Bits128 start, std::uint32_t owner) {
                if (pending) take(pendingStart, pendingCode, minus(start, ipUnit(family)));
                pending = true;
                pendingStart = start;
                pendingCode = codeOf(built, owner);
            },
            inside);
        if (pending) take(pendingStart, pendingCode, ipLast(family));
    }

    static bool hasNestedEntry(const Family& built, std::uint32_t i) {
        return built.keepsNested && built.nested.test(i);
    }

    // The answer of a span its owner decides: 0 for none, then the
    // palette's, then the palette's again for a nested entry's.
    std::uint32_t codeOf(const Family& built, std::uint32_t owner) const {
        if (owner == kNone) return 0;
        if (hasNestedEntry(built, owner))
            return 1 + static_cast<std::uint32_t>(built.palette.size()) + built.colour[valueNumber[built.value(owner)]];
        return 1 + built.colour[valueNumber[built.value(owner)]];
    }

    // True when an interval of answer `code` from `start` to `last` is one
    // with the interval kept before it.
    bool joins(int family, Bits128 keptStart, std::uint32_t keptCode, std::uint32_t code, Bits128 start,
               Bits128 last) const {
        if (code != keptCode) return false;
        if (code == 0 || merged()) return true;
        // A nested entry's intervals are told apart by the address asked,
        // not by their bounds: any of one value join.
        if (code > families[family].palette.size()) return true;
        // A run of networks joins only where its networks stay the fewest
        // that make it, so that they come back as they were added.
        return startsABlock(keptStart, start, last, family);
    }

    // Numbers the values used, in their bytes' order, keeps those alone,
    // and readies each family's answers.
    void numberValues(ValueTable values) {
        std::vector<bool> isUsed(values.count(), false);
        for (const Family& built : families) {
            for (std::size_t i = 0; i < built.count; ++i) {
                if (!merged() || built.owns[i]) isUsed[built.value(i)] = true;
            }
        }
        std::vector<std::uint32_t> used;
        for (std::uint32_t v = 0; v < isUsed.size(); ++v) {
            if (isUsed[v]) used.push_back(v);
        }
        isUsed = std::vector<bool>();
        std::sort(used.begin(), used.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return values.text(a) < values.text(b); });
        // Records share what repeats among them through the pool; each is
        // then kept as its own bytes, sorted as strings are.
        std::vector<std::string> packed;
        if ((flags & IpHeader::kRecords) != 0) {
            std::vector<std::string_view> records;
            records.reserve(used.size());
            for (const std::uint32_t v : used) records.push_back(values.text(v));
            RecordPacker packer(records);
            pool = std::move(packer.pool);
            packed = std::move(packer.roots);
            std::vector<std::pair<std::string, std::uint32_t>> sorted(used.size());
            for (std::size_t i = 0; i < used.size(); ++i) sorted[i] = {std::move(packed[i]), used[i]};
            std::sort(sorted.begin(), sorted.end());  // roots differ: their order alone decides
            for (std::size_t i = 0; i < used.size(); ++i) {
                packed[i] = std::move(sorted[i].first);
                used[i] = sorted[i].second;
            }
        }
        const auto textOf = [&](std::uint32_t n) -> std::string_view {
            return packed.empty() ? values.text(used[n]) : std::string_view(packed[n]);
        };
        valueNumber.assign(values.count(), kNone);
        std::size_t textBytes = 0;
        for (std::uint32_t n = 0; n < used.size(); ++n) textBytes += textOf(n).size();
        valueText.reserve(used.size() + 1);
        valueBytes.reserve(textBytes);
        for (std::uint32_t n = 0; n < used.size(); ++n) {
            valueText.push_back(static_cast<std::uint64_t>(valueBytes.size()));
            valueBytes += textOf(n);
            valueNumber[used[n]] = n;
        }
        valueText.push_back(valueBytes.size());
        valueCount = static_cast<std::uint32_t>(used.size());
        values = ValueTable();  // the table's own copy is made
        for (Family& built : families) answerWith(built);
    }

    // The nested entries, numbered in key order, and the palette: the
    // values of the pieces that decide intervals, in their numbers' order.
    void answerWith(Family& built) const {
        built.keepsNested = !merged() && built.nested.any();
        if (built.keepsNested) {
            built.nestedCount = built.nested.count();
        } else {
            built.nested = RankedBits();
        }
        built.colour.assign(valueCount, kNone);
        for (std::uint32_t i = 0; i < built.count; ++i) {
            if (built.owns[i]) built.colour[valueNumber[built.value(i)]] = 0;
        }
        built.owns = std::vector<bool>();
        for (std::uint32_t n = 0; n < valueCount; ++n) {
            if (built.colour[n] == kNone) continue;
            built.colour[n] = static_cast<std::uint32_t>(built.palette.size());
            built.palette.push_back(n);
        }
    }

    void shapeOf(int family) {
        Family& built = families[family];
        IpFamilyShape& shape = built.shape;
        if (2 * std::uint64_t{built.palette.size()} + 1 > std::numeric_limits<std::uint32_t>::max() - 1)
            throw std::length_error("IpMap: more than 2^31 - 1 values in a built");
        shape.nested = built.nestedCount;
        shape.palette = static_cast<std::uint32_t>(built.palette.size());
        // One pass for the count of intervals, the entries of a merged table
        // (the fewest networks of each interval with an answer), and the
        // starts off each grain: a grain needs a fine record for each start
        // off it, and keeps at most two coarse records a start. IPv4's five
        // grains are few enough to be split in that same pass; IPv6's
        // seventeen are picked by it first (below).
        struct Counter {
            std::uint64_t* n;
            void operator()(Bits128, std::uint32_t) const { ++*n; }
        };
        std::uint64_t coarse[17] = {}, fine[17] = {};
        std::vector<unsigned> grains;
        std::vector<IpSplitter<Counter, Counter>> splitters;
        const auto addGrain = [&](unsigned keep) {
            grains.push_back(keep);
            splitters.emplace_back(family, 8 * keep, static_cast<std::uint32_t>(shape.fineCode()),
                                   Counter{&coarse[keep]}, Counter{&fine[keep]});
        };
        const bool splitWhileCounting = ipAddressBytes(family) == 4;
        if (splitWhileCounting) {
            for (unsigned keep = 0; keep <= ipAddressBytes(family); ++keep) addGrain(keep);
        }
        std::uint64_t count = 0;
        std::uint64_t significant[17] = {};  // starts by the bytes before their last nonzero one, included
        bool pending = false;
        Bits128 pendingStart{};
        std::uint32_t pendingCode = 0;
        const auto countEntries = [&](Bits128 last) {
            if (pending && pendingCode != 0)
                forEachBlock(pendingStart, last, ipWidth(family), [&](Bits128, unsigned) { ++entries; });
        };
        forEachInterval(family, [&](Bits128 start, std::uint32_t code) {
            ++count;
            ++significant[16 - trailingZeros(start) / 8];
            if (merged()) countEntries(minus(start, ipUnit(family)));
            pending = true;
            pendingStart = start;
            pendingCode = code;
            if (splitWhileCounting) {
                for (auto& splitter : splitters) splitter.take(start, code);
            }
        });
        if (merged()) {
            countEntries(ipLast(family));
        } else {
            entries += built.count;
        }
        if (count > std::numeric_limits<std::uint32_t>::max() - 1)
            throw std::length_error("IpMap: more than 2^32 - 2 intervals in a built");
        // A bucket table of at most about two bytes a record.
        shape.bucketBytes = count <= 512 ? 0 : count <= 131072 ? 1 : 2;
        const std::uint64_t most = shape.fineCode();
        shape.answerBytes = ipBytesFor(most);
        shape.nestedValueBytes = ipBytesFor(valueCount == 0 ? 0 : valueCount - 1);
        shape.parentBytes = ipBytesFor(built.nestedCount);  // all ones, for none, is no index
        // The grain that takes fewest bytes, the coarser of two that tie,
        // among those that leave at most one interval in 32 to the fine
        // records, which a lookup reaches by a second search. Where more
        // than one start in 16 is off a grain, it leaves more than one in 32
        // to the fine records, and is passed over (for IPv6, without
        // counting: a table of random IPv6 hosts is counted once, not 17
        // times).
        std::uint64_t offGrain[17] = {};  // starts with a nonzero byte past the first `keep`
        for (unsigned keep = 16; keep-- > 0;) offGrain[keep] = offGrain[keep + 1] + significant[keep + 1];
        const auto passedOver = [&](unsigned keep) {
            return keep < ipAddressBytes(family) && offGrain[keep] * 16 > count;
        };
        if (!splitWhileCounting) {
            for (unsigned keep = 0; keep <= ipAddressBytes(family); ++keep) {
                if (!passedOver(keep)) addGrain(keep);
            }
            forEachInterval(family, [&](Bits128 start, std::uint32_t code) {
                for (auto& splitter : splitters) splitter.take(start, code);
            });
        }
        std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t g = 0; g < grains.size(); ++g) {
            const unsigned keep = grains[g];
            splitters[g].finish();
            if (passedOver(keep)) continue;
            const std::uint64_t bytes =
                coarse[keep] * (keep - std::min<unsigned>(keep, shape.bucketBytes) + shape.answerBytes) +
                fine[keep] * (ipAddressBytes(family) + shape.answerBytes);
            if (bytes >= fewest || (fine[keep] > coarse[keep] / 32 && keep < ipAddressBytes(family))) continue;
            fewest = bytes;
            shape.startBytes = static_cast<std::uint8_t>(keep);
            shape.intervals = static_cast<std::uint32_t>(coarse[keep]);
            shape.fine = static_cast<std::uint32_t>(fine[keep]);
        }
        // A bucket picked by bytes that a start does not keep would hold
        // one record.
        shape.bucketBytes = std::min(shape.bucketBytes, shape.startBytes);
    }

    // The coarse and fine records of a grain of `grain` bits, as IpSplitter
    // gives them, from one pass over the intervals, which gives its pieces
    // inside another to `inside` as forEachInterval does.
    template <class Coarse, class Fine, class Inside>
    void split(int family, unsigned grain, Coarse coarse, Fine fine, Inside inside) const {
        IpSplitter<Coarse, Fine> splitter(family, grain, static_cast<std::uint32_t>(families[family].shape.fineCode()),
                                          coarse, fine);
        forEachInterval(
            family, [&](Bits128 start, std::uint32_t code) { splitter.take(start, code); }, inside);
        splitter.finish();
    }

    OwnedBytes write() const {
        if (valueBytes.size() > std::numeric_limits<std::uint32_t>::max() ||
            pool.size() > std::numeric_limits<std::uint32_t>::max() ||
            metadata.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("IpMap: the values take more than 4 GiB");
        if (entries > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("IpMap: more than 2^32 - 1 networks");
        IpHeader header;
        header.flags = flags;
        header.valueCount = valueCount;
        header.valueText = static_cast<std::uint32_t>(valueBytes.size());
        header.entries = static_cast<std::uint32_t>(entries);
        header.pool = static_cast<std::uint32_t>(pool.size());
        header.metadata = static_cast<std::uint32_t>(metadata.size());
        for (int family = 0; family < 2; ++family) header.family[family] = families[family].shape;
        const IpPlan plan = IpPlan::of(header);
        header.length = plan.length;
        OwnedBytes bytes(static_cast<std::size_t>(plan.length));
        unsigned char* out = bytes.data();
        for (int family = 0; family < 2; ++family) writeFamily(family, plan.family[family], out);
        for (std::size_t n = 0; n < valueText.size(); ++n)
            store32(out + plan.valueOffsetsAt + 4 * n, static_cast<std::uint32_t>(valueText[n]));
        if (!valueBytes.empty()) std::memcpy(out + plan.valueTextAt, valueBytes.data(), valueBytes.size());
        if (!pool.empty()) std::memcpy(out + plan.poolAt, pool.data(), pool.size());
        if (!metadata.empty()) std::memcpy(out + plan.metadataAt, metadata.data(), metadata.size());
        header.write(out);
        store32(out + IpHeader::kChecksumAt, ipChecksum(out, bytes.size()));
        return bytes;
    }

    static void storeAnswer(unsigned char* at, std::uint32_t code, unsigned width) {
        for (unsigned b = 0; b < width; ++b) at[b] = static_cast<unsigned char>(code >> (8 * b));
    }

    // Each bucket's nearest buckets before and after it that hold records,
    // 0 where there is none.
    static void writeNeighbours(const IpFamilyShape& shape, unsigned char* buckets) {
        const std::uint64_t count = shape.buckets();
        const auto entry = [&](std::uint64_t b) { return buckets + IpHeader::kBucketBytes * b; };
        const auto holds = [&](std::uint64_t b) { return load32(entry(b)) < load32(entry(b + 1)); };
        const auto store = [](unsigned char* at, std::uint64_t bucket) {
            ipStoreNumber(at, static_cast<std::uint32_t>(bucket), IpHeader::kNeighbourBytes);
        };
        std::uint64_t before = 0;
        for (std::uint64_t b = 0; b < count; ++b) {
            store(entry(b) + IpHeader::kBucketBeforeAt, before);
            if (holds(b)) before = b;
        }
        std::uint64_t after = 0;
        for (std::uint64_t b = count; b-- > 0;) {
            store(entry(b) + IpHeader::kBucketAfterAt, after);
            if (holds(b)) after = b;
        }
    }

    void writeFamily(int family, const IpPlan::Family& at, unsigned char* out) const {
        const Family& built = families[family];
        const IpFamilyShape& shape = built.shape;
        // The nested entries, each with no parent; the walk that writes the
        // records then gives the parents of those inside another.
        const auto nestedRecord = [&](std::uint32_t i) {
            return out + at.nestedAt + std::uint64_t{built.nested.rank(i)} * ipNestedRecordBytes(family, shape);
        };
        const unsigned parentAt = ipAddressBytes(family) + 1 + shape.nestedValueBytes;
        for (std::uint32_t i = 0; i < built.count; ++i) {
            if (!hasNestedEntry(built, i)) continue;
            unsigned char* to = nestedRecord(i);
            storeFirstBytes(to, built.start(i), ipAddressBytes(family));
            to[ipAddressBytes(family)] = static_cast<unsigned char>(built.bits(i));
            ipStoreNumber(to + ipAddressBytes(family) + 1, valueNumber[built.value(i)], shape.nestedValueBytes);
            ipStoreNumber(to + parentAt, IpHeader::kNoParent, shape.parentBytes);
        }
        std::uint32_t record = 0;
        std::uint64_t bucket = 0;
        unsigned char* fineTo = out + at.fineAt;
        split(
            family, 8 * shape.startBytes,
            [&](Bits128 start, std::uint32_t code) {
                const std::uint64_t prefix = shape.bucketBytes == 0 ? 0 : start.hi >> (64 - 8 * shape.bucketBytes);
                while (bucket <= prefix) store32(out + at.bucketsAt + IpHeader::kBucketBytes * bucket++, record);
                unsigned char* to = out + at.recordsAt + std::uint64_t{record} * shape.recordBytes();
                const unsigned kept = shape.keptBytes();
                storeFirstBytes(to, shiftedUp(start, 8 * shape.bucketBytes), kept);
                for (int level = 0; level < IpFamilyShape::kSampleLevels; ++level) {
                    const std::uint32_t every = IpFamilyShape::sampleEvery(level);
                    if (record % every == 0)
                        std::memcpy(out + at.samplesAt[level] + std::uint64_t{record / every} * kept, to, kept);
                }
                storeAnswer(to + kept, code, shape.answerBytes);
                ++record;
            },
            [&](Bits128 start, std::uint32_t code) {
                storeFirstBytes(fineTo, start, ipAddressBytes(family));
                storeAnswer(fineTo + ipAddressBytes(family), code, shape.answerBytes);
                fineTo += ipFineRecordBytes(family, shape);
            },
            [&](std::uint32_t i, std::uint32_t parent) {
                if (hasNestedEntry(built, i))
                    ipStoreNumber(nestedRecord(i) + parentAt, built.nested.rank(parent), shape.parentBytes);
            });
        while (bucket <= shape.buckets())
            store32(out + at.bucketsAt + IpHeader::kBucketBytes * bucket++, shape.intervals);
        writeNeighbours(shape, out + at.bucketsAt);
        for (std::uint32_t n = 0; n < built.palette.size(); ++n) store32(out + at.paletteAt + 4 * n, built.palette[n]);
    }

    std::uint32_t flags;
    IpPieces pieces;  // every piece, in key order
    Family families[2];
    std::vector<std::uint64_t> valueText;
    std::string valueBytes;
    std::string pool;      // the records' shared values
    std::string metadata;  // a record of its own
    std::uint32_t valueCount = 0;
    std::vector<std::uint32_t> valueNumber;  // of each value added, kNone where unused
    std::uint64_t entries = 0;
};

}  // namespace quorvel::detail

#endif
