// IP tables damaged as an adversary would, field by field with the checksum
// made right: the cheap open may take them, but then every call stays
// inside the bytes (the sanitizer build checks), every walk reads each
// record a bounded number of times, and verify() refuses them.
#include <quorvel/ip.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/ip_damage.h"

namespace {

using quorvel::IpAddress;
using quorvel::IpMap;
using quorvel::IpNetwork;
using quorvel::detail::IpFamilyShape;
using quorvel::detail::IpHeader;
using quorvel::detail::IpPlan;
using quorvel::detail::IpTableReader;
using quorvel::detail::ipWidth;

// 600 /24s of their own lines, as a filter's list saves them: IPv4 in 256
// buckets named by one byte, whose neighbour fields have two.
std::string listOfSixHundred() {
    IpMap::Builder builder;
    for (std::uint32_t i = 0; i < 600; ++i)
        builder.add(IpNetwork(IpAddress::v4((10u << 24) + (2 * i << 8)), 24), "line " + std::to_string(i));
    return std::string(builder.finish().bytes());
}

// 8,000 /24s in 20.0.0.0/8 and 120 hosts off their grain: coarse records of
// two bytes, some blocks "fine", fine records beside them.
std::string grainyTable() {
    IpMap::Builder builder;
    for (std::uint32_t i = 0; i < 8000; ++i)
        builder.add(IpNetwork(IpAddress::v4((20u << 24) + (2 * i << 8)), 24), i % 3 ? "a" : "b");
    for (std::uint32_t i = 0; i < 60; ++i) {
        const std::uint32_t block = (20u << 24) + ((200 * i + 1) << 8);
        builder.add(IpNetwork(IpAddress::v4(block + 5), 32), "h");
        builder.add(IpNetwork(IpAddress::v4(block + 9), 32), "g");
    }
    return std::string(builder.finish().bytes());
}

// A table whose IPv6 networks hold others: nested records and parents.
std::string nestedTable() {
    IpMap::Builder builder;
    for (int i = 0; i < 40; ++i) {
        const std::string site = "2001:db8:" + std::to_string(i) + "::";
        builder.add(site + "/48", "site").add(site + "/56", "floor").add(site + "1/128", "host");
    }
    return std::string(builder.finish().bytes());
}

struct Layout {
    IpHeader header;
    IpPlan plan;
};

Layout layoutOf(const std::string& bytes) {
    Layout layout;
    layout.header = IpHeader::read(reinterpret_cast<const unsigned char*>(bytes.data()));
    layout.plan = IpPlan::of(layout.header);
    return layout;
}

unsigned char* at(std::string& bytes, std::uint64_t offset) { return reinterpret_cast<unsigned char*>(&bytes[offset]); }

struct Damage {
    const char* name;
    std::string (*table)();
    std::function<void(std::string&, const Layout&)> change;
};

// Every bucket of IPv4 names `bucket` as the nearest after it with records.
std::function<void(std::string&, const Layout&)> everyBucketAfter(std::uint32_t bucket) {
    return [bucket](std::string& bytes, const Layout& layout) {
        for (std::uint64_t b = 0; b < layout.header.family[0].buckets(); ++b)
            quorvel::detail::ipStoreNumber(
                at(bytes, layout.plan.family[0].bucketsAt + IpHeader::kBucketBytes * b + IpHeader::kBucketAfterAt),
                bucket, IpHeader::kNeighbourBytes);
    };
}

// Every coarse record of IPv4 "fine", their starts 0 and all ones in turn,
// and the fine records all at the start of the family: each even record's
// block holds every fine record, which a walk must not read again for each.
void sawtoothOfFineBlocks(std::string& bytes, const Layout& layout) {
    const IpFamilyShape& shape = layout.header.family[0];
    for (std::uint32_t i = 0; i < shape.intervals; ++i) {
        unsigned char* record = at(bytes, layout.plan.family[0].recordsAt + std::uint64_t{i} * shape.recordBytes());
        std::fill(record, record + shape.keptBytes(), i % 2 ? 0xFF : 0x00);
        quorvel::detail::ipStoreNumber(record + shape.keptBytes(), static_cast<std::uint32_t>(shape.fineCode()),
                                       shape.answerBytes);
    }
    for (std::uint32_t j = 0; j < shape.fine; ++j) {
        unsigned char* fine = at(bytes, layout.plan.family[0].fineAt + std::uint64_t{j} * (4 + shape.answerBytes));
        const std::uint32_t start = (20u << 24) + j;
        for (int k = 0; k < 4; ++k) fine[k] = static_cast<unsigned char>(start >> (24 - 8 * k));
    }
}

const Damage kDamage[] = {
    {"a neighbour past the 256 buckets", listOfSixHundred,
     [](std::string& bytes, const Layout& layout) {
         quorvel::detail::ipStoreNumber(at(bytes, layout.plan.family[0].bucketsAt + IpHeader::kBucketAfterAt), 0xFFFF,
                                        IpHeader::kNeighbourBytes);
     }},
    {"every neighbour past the 256 buckets", listOfSixHundred, everyBucketAfter(0xFFFF)},
    {"every neighbour in the next section", listOfSixHundred, everyBucketAfter(300)},
    {"every neighbour the last bucket", listOfSixHundred, everyBucketAfter(255)},
    {"fine blocks whose starts go back", grainyTable, sawtoothOfFineBlocks},
    {"a header that promises too many entries", listOfSixHundred,
     [](std::string& bytes, const Layout&) { quorvel::detail::store32(at(bytes, IpHeader::kEntriesAt), 0xFFFFFFF0u); }},
    {"a header that promises one entry more", nestedTable,
     [](std::string& bytes, const Layout& layout) {
         quorvel::detail::store32(at(bytes, IpHeader::kEntriesAt), layout.header.entries + 1);
     }},
    {"parents that name themselves", nestedTable,
     [](std::string& bytes, const Layout& layout) {
         const IpFamilyShape& shape = layout.header.family[1];
         const std::uint32_t size = quorvel::detail::ipNestedRecordBytes(1, shape);
         for (std::uint32_t k = 0; k < shape.nested; ++k)
             quorvel::detail::ipStoreNumber(
                 at(bytes, layout.plan.family[1].nestedAt + std::uint64_t{k} * size + 17 + shape.nestedValueBytes), k,
                 shape.parentBytes);
     }},
    {"nested records of every bit count", nestedTable,
     [](std::string& bytes, const Layout& layout) {
         const IpFamilyShape& shape = layout.header.family[1];
         const std::uint32_t size = quorvel::detail::ipNestedRecordBytes(1, shape);
         for (std::uint32_t k = 0; k < shape.nested; ++k)
             *at(bytes, layout.plan.family[1].nestedAt + std::uint64_t{k} * size + 16) =
                 static_cast<unsigned char>(255 - 7 * k);
     }},
    {"value offsets past the text", nestedTable,
     [](std::string& bytes, const Layout& layout) {
         for (std::uint32_t v = 0; v <= layout.header.valueCount; ++v)
             quorvel::detail::store32(at(bytes, layout.plan.valueOffsetsAt + 4 * v), 0xFFFFFFF0u - v);
     }},
    {"palette values past the values", nestedTable,
     [](std::string& bytes, const Layout& layout) {
         for (std::uint32_t c = 0; c < layout.header.family[1].palette; ++c)
             quorvel::detail::store32(at(bytes, layout.plan.family[1].paletteAt + 4 * c), 0xFFFFFFFFu - c);
     }},
};

std::vector<IpAddress> addressesToAsk() {
    std::vector<IpAddress> asked;
    for (const char* text : {"0.0.0.0", "10.0.2.1", "10.4.0.0", "20.0.0.7", "20.0.200.5", "20.31.63.9",
                             "255.255.255.255", "::", "2001:db8:3::1", "2001:db8:7:1::", "ffff::"})
        asked.push_back(IpAddress::parse(text));
    return asked;
}

// Walks each family to its end through the reader itself: no more entries
// than its records can make, each record read a bounded number of times.
void walkWithinBounds(const std::string& bytes, const std::string& name) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    IpTableReader reader;
    try {
        reader = IpTableReader::checked(data, bytes.size());
    } catch (const std::invalid_argument&) {
        return;
    }
    for (int f = 0; f < 2; ++f) {
        const IpFamilyShape& shape = reader.shape(f);
        IpTableReader::EntryWalk walk(reader, f);
        IpTableReader::Entry entry;
        std::uint64_t entries = 0;
        const std::uint64_t most = shape.nested + (std::uint64_t{shape.intervals} + shape.fine) * 2 * ipWidth(f);
        try {
            while (walk.next(entry) && entries <= most) ++entries;
        } catch (const std::invalid_argument&) {
        }
        EXPECT_LE(entries, most) << name << ", family " << f;
        EXPECT_LE(walk.recordsRead(), std::uint64_t{shape.intervals} + shape.fine + 2 * walk.fineBlocksEntered())
            << name << ", family " << f;
    }
}

TEST(IpMapDamage, EachCallStaysInsideAndBoundedAndVerifyRefuses) {
    const std::vector<IpAddress> asked = addressesToAsk();
    for (const Damage& damage : kDamage) {
        std::string bytes = damage.table();
        ASSERT_NO_THROW(IpMap::view(bytes.data(), bytes.size()).verify()) << damage.name;
        damage.change(bytes, layoutOf(bytes));
        quorvel_test::fixChecksum(bytes);
        walkWithinBounds(bytes, damage.name);
        IpMap map;
        try {
            map = IpMap::view(bytes.data(), bytes.size());
        } catch (const std::invalid_argument&) {
            continue;  // the cheap open refused it: nothing more to ask
        }
        quorvel_test::askEverything(map, asked);
        EXPECT_THROW(map.verify(), std::invalid_argument) << damage.name;
    }
}

// The header's promise of entries is held to what its records can make at
// the open, so that size() and a caller's reserve stay bounded by the bytes.
TEST(IpMapDamage, TheOpenRefusesMoreEntriesThanTheRecordsMake) {
    std::string bytes = listOfSixHundred();
    quorvel::detail::store32(at(bytes, IpHeader::kEntriesAt), 0xFFFFFFF0u);
    quorvel_test::fixChecksum(bytes);
    try {
        IpMap::view(bytes.data(), bytes.size());
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "IpMap: more entries than its records can make");
    }
}

// Every refusal says which check failed and where, so that a caller tells
// a table of another build from a damaged one without reading its bytes.
TEST(IpMapDamage, ARefusalSaysItsKindAndWhere) {
    using Kind = quorvel::FormatError::Kind;
    const std::string bytes = listOfSixHundred();
    std::string magic = bytes, version = bytes, flipped = bytes, promising = bytes;
    magic[0] = 'X';
    quorvel::detail::store32(at(version, IpHeader::kVersionAt), 9);
    quorvel_test::fixChecksum(version);
    flipped[bytes.size() / 2] ^= 1;
    quorvel::detail::store32(at(promising, IpHeader::kEntriesAt), 0xFFFFFFF0u);
    quorvel_test::fixChecksum(promising);
    const struct {
        std::string bytes;
        Kind kind;
        std::uint64_t offset;
    } cases[] = {
        {bytes.substr(0, 30), Kind::size, 30},
        {bytes.substr(0, bytes.size() - 1), Kind::size, bytes.size() - 1},
        {bytes + "x", Kind::size, bytes.size()},
        {magic, Kind::notThisFormat, IpHeader::kMagicAt},
        {version, Kind::version, IpHeader::kVersionAt},
        {flipped, Kind::checksum, IpHeader::kChecksumAt},
        {promising, Kind::structure, IpHeader::kEntriesAt},
    };
    for (const auto& c : cases) {
        try {
            IpMap::view(c.bytes.data(), c.bytes.size());
            ADD_FAILURE() << "accepted";
        } catch (const quorvel::FormatError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_EQ(error.offset(), c.offset) << error.what();
        }
    }
    // A fault found behind the open is of the structure too.
    std::string damaged = bytes;
    everyBucketAfter(0xFFFF)(damaged, layoutOf(damaged));
    quorvel_test::fixChecksum(damaged);
    try {
        IpMap::view(damaged.data(), damaged.size()).verify();
        ADD_FAILURE() << "verified";
    } catch (const quorvel::FormatError& error) {
        EXPECT_EQ(error.kind(), Kind::structure) << error.what();
    }
}

// The damage above needs these shapes: if the builder's choice of grain
// changes, the fixtures must change with it.
TEST(IpMapDamage, TheFixturesHaveTheShapesTheirDamageNeeds) {
    EXPECT_EQ(layoutOf(listOfSixHundred()).header.family[0].bucketBytes, 1);
    const IpFamilyShape grainy = layoutOf(grainyTable()).header.family[0];
    EXPECT_EQ(grainy.bucketBytes, 1);
    EXPECT_GT(grainy.fine, 100u);
    EXPECT_GT(grainy.intervals, 10000u);
    EXPECT_GT(layoutOf(nestedTable()).header.family[1].nested, 40u);
}

}  // namespace
