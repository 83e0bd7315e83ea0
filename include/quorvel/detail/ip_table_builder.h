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
#include <vector>

#include "frozen_bytes.h"
#include "ip_bits.h"
#include "ip_format.h"
#include "value_table.h"

namespace quorvel::detail {

// A network as added: its first address, its bit count, the number of its
// value among the values added, and the number of its add.
struct IpPiece {
    Bits128 start;
    std::uint32_t value;
    std::uint32_t order;
    std::uint8_t bits;
    std::uint8_t family;
};

// True when the fewest networks of [first, last] have one that starts at
// `at`: no aligned block holding both at - 1 and at lies within them.
inline bool startsABlock(Bits128 first, Bits128 at, Bits128 last, int family) {
    const Bits128 half = bitAt(127 - trailingZeros(at));
    const Bits128 blockFirst = minus(at, half);
    const Bits128 blockLast = minus(plus(at, half), ipUnit(family));
    return blockFirst < first || blockLast > last;
}

class IpTableBuilder {
public:
    // `values` are the texts that pieces name; `flags` the header's, of
    // which IpHeader::kMerged joins neighbours of one value whatever
    // networks they were added as.
    static FrozenBytes build(std::vector<IpPiece> pieces, const ValueTable& values, std::uint32_t flags) {
        std::sort(pieces.begin(), pieces.end(), [](const IpPiece& a, const IpPiece& b) {
            if (a.family != b.family) return a.family < b.family;
            if (a.start != b.start) return a.start < b.start;
            if (a.bits != b.bits) return a.bits < b.bits;
            return a.order < b.order;
        });
        std::vector<IpPiece> kept;
        kept.reserve(pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const bool sameAsNext = i + 1 < pieces.size() && pieces[i + 1].family == pieces[i].family &&
                                    pieces[i + 1].start == pieces[i].start && pieces[i + 1].bits == pieces[i].bits;
            if (!sameAsNext) kept.push_back(pieces[i]);
        }
        pieces = std::vector<IpPiece>();
        IpTableBuilder builder(flags);
        std::size_t begin = 0;
        for (int f = 0; f < 2; ++f) {
            std::size_t end = begin;
            while (end < kept.size() && kept[end].family == f) ++end;
            builder.resolve(f, kept.data() + begin, end - begin);
            begin = end;
        }
        builder.numberValues(values);
        return builder.write();
    }

private:
    // An interval of the resolved table: its start and what decides it,
    // a piece's index within its family, or kNone.
    struct Span {
        Bits128 start;
        std::uint32_t owner;
    };
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    struct Family {
        std::vector<IpPiece> pieces;
        std::vector<std::uint32_t> parent;  // a piece's, or kNone
        std::vector<bool> nested;
        std::vector<Span> spans;
        // Made by answer(): the intervals, their answers, the palette and
        // the nested entries' pieces.
        std::vector<Bits128> starts;
        std::vector<std::uint32_t> answers;
        std::vector<std::uint32_t> palette;
        std::vector<std::uint32_t> nestedPieces;
        IpFamilyShape shape;
    };

    explicit IpTableBuilder(std::uint32_t flags) : flags(flags), merge((flags & IpHeader::kMerged) != 0) {}

    // The spans of one family, from its pieces in key order: a stack holds
    // the networks that hold the point reached.
    void resolve(int f, const IpPiece* sorted, std::size_t count) {
        Family& family = families[f];
        family.pieces.assign(sorted, sorted + count);
        family.parent.assign(count, kNone);
        family.nested.assign(count, false);
        Bits128 at{};
        bool done = false;
        const auto reach = [&](Bits128 last, std::uint32_t owner) {
            if (done || last < at) return;
            family.spans.push_back(Span{at, owner});
            if (last == ipLast(f)) {
                done = true;
            } else {
                at = plus(last, ipUnit(f));
            }
        };
        std::vector<std::uint32_t> open;
        const auto endOf = [&](std::uint32_t i) { return blockEnd(family.pieces[i].start, family.pieces[i].bits, f); };
        for (std::uint32_t i = 0; i < count; ++i) {
            const Bits128 start = family.pieces[i].start;
            while (!open.empty() && endOf(open.back()) < start) {
                reach(endOf(open.back()), open.back());
                open.pop_back();
            }
            if (!done && at < start) reach(minus(start, ipUnit(f)), open.empty() ? kNone : open.back());
            if (!open.empty()) {
                family.parent[i] = open.back();
                family.nested[i] = family.nested[open.back()] = true;
            }
            open.push_back(i);
        }
        while (!open.empty()) {
            reach(endOf(open.back()), open.back());
            open.pop_back();
        }
        reach(ipLast(f), kNone);
    }

    // Numbers the values used, in their bytes' order, and gives each
    // interval its answer; joins neighbours that answer alike.
    void numberValues(const ValueTable& values) {
        std::vector<std::uint32_t> used;
        for (const Family& family : families) {
            for (const Span& span : family.spans) {
                if (span.owner != kNone) used.push_back(family.pieces[span.owner].value);
            }
            if (!merge) {
                for (const IpPiece& piece : family.pieces) used.push_back(piece.value);
            }
        }
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        std::sort(used.begin(), used.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return values.text(a) < values.text(b); });
        std::vector<std::uint32_t> numberOf(values.count(), kNone);
        for (std::uint32_t n = 0; n < used.size(); ++n) {
            valueText.push_back(static_cast<std::uint64_t>(valueBytes.size()));
            valueBytes += values.text(used[n]);
            numberOf[used[n]] = n;
        }
        valueText.push_back(valueBytes.size());
        valueCount = static_cast<std::uint32_t>(used.size());
        valueNumber = numberOf;
        for (int f = 0; f < 2; ++f) answer(f, numberOf);
    }

    void answer(int f, const std::vector<std::uint32_t>& numberOf) {
        Family& family = families[f];
        std::vector<std::uint32_t> nestedIndex(family.pieces.size(), kNone);
        if (!merge) {
            for (std::uint32_t i = 0; i < family.pieces.size(); ++i) {
                if (!family.nested[i]) continue;
                nestedIndex[i] = static_cast<std::uint32_t>(family.nestedPieces.size());
                family.nestedPieces.push_back(i);
            }
        }
        const std::vector<std::uint32_t> colour = paletteOf(family, nestedIndex, numberOf);
        const std::uint32_t colours = static_cast<std::uint32_t>(family.palette.size());
        for (std::size_t s = 0; s < family.spans.size(); ++s) {
            const Span& span = family.spans[s];
            std::uint32_t code = 0;
            if (span.owner != kNone) {
                code = nestedIndex[span.owner] != kNone ? 1 + colours + nestedIndex[span.owner]
                                                        : 1 + colour[numberOf[family.pieces[span.owner].value]];
            }
            const Bits128 last = s + 1 < family.spans.size() ? minus(family.spans[s + 1].start, ipUnit(f)) : ipLast(f);
            if (!family.starts.empty() && joins(f, family, code, span.start, last)) continue;
            family.starts.push_back(span.start);
            family.answers.push_back(code);
        }
        family.spans = std::vector<Span>();
        countEntries(f, family);
        shapeOf(f, family);
    }

    // The family's palette, the numbers of the values its intervals answer
    // in order, and for each value number its place there.
    std::vector<std::uint32_t> paletteOf(Family& family, const std::vector<std::uint32_t>& nestedIndex,
                                         const std::vector<std::uint32_t>& numberOf) const {
        std::vector<std::uint32_t> colour(valueCount, kNone);
        for (const Span& span : family.spans) {
            if (span.owner != kNone && nestedIndex[span.owner] == kNone)
                colour[numberOf[family.pieces[span.owner].value]] = 0;
        }
        for (std::uint32_t n = 0; n < valueCount; ++n) {
            if (colour[n] == kNone) continue;
            colour[n] = static_cast<std::uint32_t>(family.palette.size());
            family.palette.push_back(n);
        }
        return colour;
    }

    // The networks the family holds: as added, or the fewest that make each
    // merged interval.
    void countEntries(int f, const Family& family) {
        if (!merge) {
            entries += family.pieces.size();
            return;
        }
        for (std::size_t i = 0; i < family.starts.size(); ++i) {
            if (family.answers[i] == 0) continue;
            const Bits128 last = i + 1 < family.starts.size() ? minus(family.starts[i + 1], ipUnit(f)) : ipLast(f);
            forEachBlock(family.starts[i], last, ipWidth(f), [&](Bits128, unsigned) { ++entries; });
        }
    }

    // True when an interval of answer `code` from `start` to `last` is one
    // with the interval before it.
    bool joins(int f, const Family& family, std::uint32_t code, Bits128 start, Bits128 last) const {
        if (code != family.answers.back()) return false;
        if (code == 0 || merge) return true;
        if (code > family.palette.size()) return false;
        // A run of networks joins only where its networks stay the fewest
        // that make it, so that they come back as they were added.
        return startsABlock(family.starts.back(), start, last, f);
    }

    void shapeOf(int f, Family& family) const {
        IpFamilyShape& shape = family.shape;
        const std::size_t count = family.starts.size();
        if (count > std::numeric_limits<std::uint32_t>::max() - 1 ||
            family.nestedPieces.size() > std::numeric_limits<std::uint32_t>::max() - 1 - family.palette.size())
            throw std::length_error("IpMap: more than 2^32 - 2 intervals in a family");
        shape.nested = static_cast<std::uint32_t>(family.nestedPieces.size());
        shape.palette = static_cast<std::uint32_t>(family.palette.size());
        // A bucket table of at most about two bytes a record.
        shape.bucketBytes = count <= 512 ? 0 : count <= 131072 ? 1 : 2;
        const std::uint64_t most = shape.fineCode();
        shape.answerBytes = most <= 0xFF ? 1 : most <= 0xFFFF ? 2 : 4;
        // The grain that takes fewest bytes, the coarser of two that tie,
        // among those that leave at most one interval in 32 to the fine
        // records, which a lookup reaches by a second search.
        std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
        for (unsigned keep = 0; keep <= ipAddressBytes(f); ++keep) {
            std::uint64_t coarse = 0, fine = 0;
            split(
                f, family, 8 * keep, [&](Bits128, std::uint32_t) { ++coarse; }, [&](std::size_t) { ++fine; });
            const std::uint64_t bytes =
                coarse * (keep + shape.answerBytes) + fine * (ipAddressBytes(f) + shape.answerBytes);
            if (bytes >= fewest || (fine > coarse / 32 && keep < ipAddressBytes(f))) continue;
            fewest = bytes;
            shape.startBytes = static_cast<std::uint8_t>(keep);
            shape.intervals = static_cast<std::uint32_t>(coarse);
            shape.fine = static_cast<std::uint32_t>(fine);
        }
    }

    // The coarse records of a grain of `grain` bits, given to coarse(start,
    // answer) in order, and the intervals that fine records keep, given to
    // fine(index) in order. A block of the grain where an interval starts
    // off the grain answers "fine"; its fine records are the intervals that
    // meet it and the one after them, whose start is where the last ends.
    // After such a block, the interval that goes on into the next block
    // starts a coarse record there.
    template <class Coarse, class Fine>
    static void split(int f, const Family& family, unsigned grain, Coarse coarse, Fine fine) {
        const std::vector<Bits128>& starts = family.starts;
        const Bits128 mask = leadingOnes(grain);
        const std::size_t n = starts.size();
        const std::uint32_t fineCode = static_cast<std::uint32_t>(family.shape.fineCode());
        std::size_t fineAfter = 0;  // fine records are kept from here on
        for (std::size_t i = 0; i < n;) {
            const Bits128 block = starts[i] & mask;
            std::size_t j = i;
            bool offGrain = false;
            for (; j < n && (starts[j] & mask) == block; ++j) offGrain = offGrain || starts[j] != block;
            if (!offGrain) {
                coarse(starts[i], family.answers[i]);
                i = j;
                continue;
            }
            coarse(block, fineCode);
            for (std::size_t k = std::max(starts[i] == block ? i : i - 1, fineAfter); k <= j && k < n; ++k) fine(k);
            fineAfter = j + 1;
            const Bits128 end = block | (~mask & ipLast(f));
            const bool nextBlockStarts = j < n && (starts[j] & mask) == plus(end, ipUnit(f));
            if (end != ipLast(f) && !nextBlockStarts) coarse(plus(end, ipUnit(f)), family.answers[j - 1]);
            i = j;
        }
    }

    FrozenBytes write() const {
        if (valueBytes.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("IpMap: the values take more than 4 GiB");
        if (entries > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("IpMap: more than 2^32 - 1 networks");
        IpHeader header;
        header.flags = flags;
        header.valueCount = valueCount;
        header.valueText = static_cast<std::uint32_t>(valueBytes.size());
        header.entries = static_cast<std::uint32_t>(entries);
        for (int f = 0; f < 2; ++f) header.family[f] = families[f].shape;
        const IpPlan plan = IpPlan::of(header);
        header.length = plan.length;
        FrozenBytes bytes(static_cast<std::size_t>(plan.length));
        unsigned char* out = bytes.data();
        for (int f = 0; f < 2; ++f) writeFamily(f, plan.family[f], out);
        for (std::size_t n = 0; n < valueText.size(); ++n)
            store32(out + plan.valueOffsetsAt + 4 * n, static_cast<std::uint32_t>(valueText[n]));
        if (!valueBytes.empty()) std::memcpy(out + plan.valueTextAt, valueBytes.data(), valueBytes.size());
        header.write(out);
        store32(out + IpHeader::kChecksumAt, ipChecksum(out, bytes.size()));
        return bytes;
    }

    static void storeAnswer(unsigned char* at, std::uint32_t code, unsigned width) {
        for (unsigned b = 0; b < width; ++b) at[b] = static_cast<unsigned char>(code >> (8 * b));
    }

    void writeFamily(int f, const IpPlan::Family& at, unsigned char* out) const {
        const Family& family = families[f];
        const IpFamilyShape& shape = family.shape;
        std::uint32_t record = 0;
        std::uint64_t bucket = 0;
        unsigned char* fineTo = out + at.fineAt;
        split(
            f, family, 8 * shape.startBytes,
            [&](Bits128 start, std::uint32_t code) {
                std::uint64_t prefix = 0;
                for (unsigned b = 0; b < shape.bucketBytes; ++b) prefix = prefix << 8 | byteOf(start, b);
                while (bucket <= prefix) store32(out + at.bucketsAt + 4 * bucket++, record);
                unsigned char* to = out + at.recordsAt + std::uint64_t{record} * shape.recordBytes();
                for (unsigned b = 0; b < shape.startBytes; ++b) to[b] = byteOf(start, b);
                for (int level = 0; level < IpFamilyShape::kSampleLevels; ++level) {
                    const std::uint32_t every = IpFamilyShape::sampleEvery(level);
                    if (record % every == 0)
                        std::memcpy(out + at.samplesAt[level] + std::uint64_t{record / every} * shape.startBytes, to,
                                    shape.startBytes);
                }
                storeAnswer(to + shape.startBytes, code, shape.answerBytes);
                ++record;
            },
            [&](std::size_t i) {
                for (unsigned b = 0; b < ipAddressBytes(f); ++b) fineTo[b] = byteOf(family.starts[i], b);
                storeAnswer(fineTo + ipAddressBytes(f), family.answers[i], shape.answerBytes);
                fineTo += ipFineRecordBytes(f, shape);
            });
        while (bucket <= shape.buckets()) store32(out + at.bucketsAt + 4 * bucket++, shape.intervals);
        std::vector<std::uint32_t> indexOf(family.pieces.size(), IpHeader::kNoParent);
        for (std::uint32_t n = 0; n < family.nestedPieces.size(); ++n) indexOf[family.nestedPieces[n]] = n;
        for (std::uint32_t n = 0; n < family.nestedPieces.size(); ++n) {
            const std::uint32_t i = family.nestedPieces[n];
            const IpPiece& piece = family.pieces[i];
            unsigned char* to = out + at.nestedAt + std::uint64_t{n} * ipNestedRecordBytes(f);
            for (unsigned b = 0; b < ipAddressBytes(f); ++b) to[b] = byteOf(piece.start, b);
            to[ipAddressBytes(f)] = piece.bits;
            store32(to + ipAddressBytes(f) + 1, valueNumber[piece.value]);
            store32(to + ipAddressBytes(f) + 5,
                    family.parent[i] == kNone ? IpHeader::kNoParent : indexOf[family.parent[i]]);
        }
        for (std::uint32_t n = 0; n < family.palette.size(); ++n)
            store32(out + at.paletteAt + 4 * n, family.palette[n]);
    }

    std::uint32_t flags;
    bool merge;
    Family families[2];
    std::vector<std::uint64_t> valueText;
    std::string valueBytes;
    std::uint32_t valueCount = 0;
    std::vector<std::uint32_t> valueNumber;
    std::uint64_t entries = 0;
};

}  // namespace quorvel::detail

#endif
