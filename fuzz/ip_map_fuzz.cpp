// Arbitrary bytes handed to IpMap::view, the cheap open. When the first
// byte is odd the rest gets a right checksum first, so that the damage
// reaches the sections. Whatever view takes must answer lookups, batches,
// covers, overlaps, covering, firstInside and iteration without a read
// outside the bytes, a crash or a hang, throwing at most
// std::invalid_argument, its walks reading no record more often than their
// bound; and verify() must take it only if it is the table its entries
// make. The fuzzer's mutations change whole fields of the sections too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <quorvel/ip.h>

#include "structured_mutation.h"

namespace {

// Aborts instead of throwing, so the catch blocks around many of its callers can't swallow a
// failed check. libFuzzer takes the abort as a crash and keeps the input.
void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "ip map fuzz: %s\n", what);
        std::abort();
    }
}

// Addresses from the bytes themselves, and the edges of both families.
std::vector<quorvel::IpAddress> addressesFrom(const std::string& bytes) {
    std::vector<quorvel::IpAddress> addresses = {
        quorvel::IpAddress::parse("0.0.0.0"), quorvel::IpAddress::parse("255.255.255.255"),
        quorvel::IpAddress::parse("::"), quorvel::IpAddress::parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
        quorvel::IpAddress::parse("::ffff:10.1.2.3")};
    // The bound leaves 16 readable bytes for the IPv6 reading; the IPv4 one takes the first 4 of
    // the same bytes. A string of 29 bytes gives windows at 0 and 13, so four addresses on top of
    // the five edges. The size is tested before two are added, so the list ends at 65 at most.
    for (std::size_t at = 0; at + 16 <= bytes.size() && addresses.size() < 64; at += 13) {
        const auto* from = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        addresses.push_back(quorvel::IpAddress::v4(from));
        addresses.push_back(quorvel::IpAddress::v6(from));
    }
    return addresses;
}

// A record's every walk: each ends in an answer or a FormatError.
void walkRecord(const quorvel::Record& record) {
    // Only toJson may end in a FormatError here. The loop below stands outside the try, and for
    // the metadata no caller catches either, so an exception from stepping or from a chained
    // lookup ends the fuzz run as a crash.
    try {
        static_cast<void>(record.toJson());
    } catch (const quorvel::FormatError&) {
    }
    for (const auto& entry : record) {
        static_cast<void>(entry.value["country"]["iso_code"].asString());
        static_cast<void>(entry.value[0][1].asDouble());
    }
}

// Most answers are thrown away: asking is the test, with the sanitizers watching the reads. Each
// group of questions has its own try, so a refusal in one doesn't keep the later ones from being
// asked.
void askEverything(const quorvel::IpMap& map, const std::vector<quorvel::IpAddress>& addresses) {
    walkRecord(map.metadata());
    // Sized up front, because lookupMany gets a bare pointer and needs one slot for each address.
    std::vector<std::optional<quorvel::IpMap::Hit>> many(addresses.size());
    try {
        map.lookupMany(addresses.data(), addresses.size(), many.data());
    } catch (const std::invalid_argument&) {
    }
    // IPv4 addresses as numbers take a search of their own: held to the
    // lookups of the same addresses wherever both answer.
    std::vector<std::uint32_t> numbers;
    for (const quorvel::IpAddress& address : addresses) {
        if (address.isV4()) numbers.push_back(address.v4Number());
    }
    // A plain array, since std::vector<bool> packs its bits and has no bool* to hand out. Its
    // elements start uninitialised and are read only after containsMany has returned.
    std::unique_ptr<bool[]> held(new bool[numbers.size() + 1]);
    std::vector<std::optional<std::string_view>> values(numbers.size());
    // Both batches share one try, so the comparison runs only when neither threw. Slot i of both
    // arrays belongs to numbers[i].
    try {
        map.containsMany(numbers.data(), numbers.size(), held.get());
        map.lookupManyValues(numbers.data(), numbers.size(), values.data());
        for (std::size_t i = 0; i < numbers.size(); ++i)
            require(held[i] == values[i].has_value(), "a number held without a value");
    } catch (const std::invalid_argument&) {
    }
    for (const quorvel::IpAddress& address : addresses) {
        // The try lies inside the loop: an address whose lookup meets damage gives up its own
        // remaining questions, and the next address is still asked.
        try {
            if (const auto hit = map.lookup(address)) {
                require(hit->network.length() <= address.width(), "a long network");
                walkRecord(hit->record);
            }
            // From the whole family down to the single address: lengths 0, 8, 16 and 32 for IPv4,
            // and 0, 32, 64 and 128 for IPv6.
            for (unsigned length : {0u, address.width() / 4, address.width() / 2, address.width()}) {
                static_cast<void>(map.covers(quorvel::IpNetwork(address, length)));
                static_cast<void>(map.overlaps(quorvel::IpNetwork(address, length)));
                static_cast<void>(map.covering(quorvel::IpNetwork(address, length)));
                static_cast<void>(map.firstInside(quorvel::IpNetwork(address, length)));
            }
        } catch (const std::invalid_argument&) {
        }
    }
    try {
        std::size_t count = 0;
        // Asking each value for its size makes the loop use every entry it reaches. An exception
        // from any step ends the walk, which counts as an answer.
        for (auto it = map.begin(); it != map.end(); ++it) count += it->second.size() + 1;
        static_cast<void>(count);
    } catch (const std::invalid_argument&) {
    }
}

// Each family walked through the reader itself to its end: however the
// bytes lie, no record is read more often than the walk's bound.
void walkWithinBounds(const quorvel::detail::IpTableReader& reader) {
    for (int f = 0; f < 2; ++f) {
        quorvel::detail::IpTableReader::EntryWalk walk(reader, f);
        quorvel::detail::IpTableReader::Entry entry;
        try {
            // The body is empty because next does the reading and the entry isn't needed; only the
            // walk's counters matter afterwards.
            while (walk.next(entry)) {
            }
        } catch (const std::invalid_argument&) {
        }
        const quorvel::detail::IpFamilyShape& shape = reader.shape(f);
        // Checked after a walk that threw as well as after one that finished. With 100 intervals,
        // 40 fine records and 3 fine blocks entered, the limit is 100 + 40 + 6 = 146 reads.
        // Widening the first term makes the whole sum 64 bits, so large counts from a damaged
        // header can't wrap it.
        require(walk.recordsRead() <= std::uint64_t{shape.intervals} + shape.fine + 2 * walk.fineBlocksEntered(),
                "a walk read records again");
    }
}

#if defined(QUORVEL_FUZZ_MUTATOR)
// Where a table's sections and their records' fields lie, from its header.
std::vector<quorvel_fuzz::SectionShape> sectionsOf(const unsigned char* table) {
    using quorvel::detail::IpHeader;
    // The mutator calls this on bytes that no view has accepted, so the counts, and the offsets
    // planned from them, may be damaged ones.
    const IpHeader header = IpHeader::read(table);
    const quorvel::detail::IpPlan plan = quorvel::detail::IpPlan::of(header);
    // The header is described as one record of 4-byte fields. Its first 24 bytes, which begin with
    // the magic, and the word at 40 are not listed as fields.
    std::vector<quorvel_fuzz::SectionShape> sections = {{"header counts",
                                                         0,
                                                         1,
                                                         IpHeader::kBytes,
                                                         {{24, 4},
                                                          {28, 4},
                                                          {32, 4},
                                                          {36, 4},
                                                          {44, 4},
                                                          {48, 4},
                                                          {52, 4},
                                                          {56, 4},
                                                          {60, 4},
                                                          {64, 4},
                                                          {68, 4},
                                                          {72, 4},
                                                          {76, 4},
                                                          {80, 4},
                                                          {84, 4}}}};
    for (int f = 0; f < 2; ++f) {
        const quorvel::detail::IpFamilyShape& shape = header.family[f];
        const auto& at = plan.family[f];
        const unsigned address = quorvel::detail::ipAddressBytes(f), kept = shape.keptBytes();
        // A nested record is an address, one byte, a value and a parent, in that order. With a
        // 4-byte address, a 2-byte value and a 1-byte parent, the fields start at 0, 4, 5 and 7.
        const unsigned nestedValue = address + 1;
        const bool v4 = f == 0;
        sections.push_back({v4 ? "IPv4 buckets" : "IPv6 buckets",
                            at.bucketsAt,
                            shape.buckets() + 1,
                            IpHeader::kBucketBytes,
                            {{0, 4}, {4, 2}, {6, 2}}});
        // The answer follows the kept address bytes: with 2 kept and 3 of answer, the fields are
        // {2, 3} and {0, 2}. With none kept, the answer starts at 0 and no address field is
        // listed, as it would have no width; the sample levels below are left out for the same
        // reason.
        std::vector<quorvel_fuzz::FieldShape> record = {{kept, shape.answerBytes}};
        if (kept > 0) record.push_back({0, kept});
        sections.push_back(
            {v4 ? "IPv4 records" : "IPv6 records", at.recordsAt, shape.intervals, shape.recordBytes(), record});
        for (int level = 0; level < quorvel::detail::IpFamilyShape::kSampleLevels && kept > 0; ++level)
            sections.push_back(
                {v4 ? "IPv4 samples" : "IPv6 samples", at.samplesAt[level], shape.samples(level), kept, {{0, kept}}});
        sections.push_back({v4 ? "IPv4 fine records" : "IPv6 fine records",
                            at.fineAt,
                            shape.fine,
                            quorvel::detail::ipFineRecordBytes(f, shape),
                            {{0, address}, {address, shape.answerBytes}}});
        sections.push_back({v4 ? "IPv4 nested" : "IPv6 nested",
                            at.nestedAt,
                            shape.nested,
                            quorvel::detail::ipNestedRecordBytes(f, shape),
                            {{0, address},
                             {address, 1},
                             {nestedValue, shape.nestedValueBytes},
                             {nestedValue + shape.nestedValueBytes, shape.parentBytes}}});
        sections.push_back({v4 ? "IPv4 palette" : "IPv6 palette", at.paletteAt, shape.palette, 4, {{0, 4}}});
    }
    // There is one offset more than there are values. The count is widened before the addition, so
    // 4294967295 gives 4294967296 and not 0.
    sections.push_back({"value offsets", plan.valueOffsetsAt, std::uint64_t{header.valueCount} + 1, 4, {{0, 4}}});
    sections.push_back({"value text", plan.valueTextAt, header.valueText, 1, {{0, 1}}});
    sections.push_back({"record pool", plan.poolAt, header.pool, 1, {{0, 1}}});
    sections.push_back({"metadata", plan.metadataAt, header.metadata, 1, {{0, 1}}});
    return sections;
}

// Three totals of the table, then seven numbers for each family, of which only the first sample
// level is included. They go to mutateAField beside the sections.
std::vector<std::uint64_t> countsOf(const unsigned char* table) {
    const quorvel::detail::IpHeader header = quorvel::detail::IpHeader::read(table);
    std::vector<std::uint64_t> counts = {header.valueCount, header.valueText, header.entries};
    for (const quorvel::detail::IpFamilyShape& shape : header.family)
        counts.insert(counts.end(), {shape.intervals, shape.nested, shape.fine, shape.palette, shape.buckets(),
                                     shape.fineCode(), shape.samples(0)});
    return counts;
}
#endif

}  // namespace

#if defined(QUORVEL_FUZZ_MUTATOR)
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// Half the mutations are libFuzzer's own; the rest change one field of a
// table that its header lays out, and mark the input for a right checksum.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned seed) {
    // Seeded from the argument alone, so the choices drawn here repeat for the same input and
    // seed.
    std::minstd_rand random(seed);
    const std::size_t header = quorvel::detail::IpHeader::kBytes;
    // The table starts at data + 1, behind the byte that selects the checksum. The size test must
    // come before memcmp, which would otherwise read past a short input.
    if (random() % 2 == 0 || size < 1 + header || std::memcmp(data + 1, quorvel::detail::IpHeader::kMagic, 8) != 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    unsigned char* table = data + 1;
    // Widths no table has lay out nothing: the reader refuses them first.
    for (const auto& shape : quorvel::detail::IpHeader::read(table).family) {
        if (shape.bucketBytes > 2) return LLVMFuzzerMutate(data, size, maxSize);
    }
    // The table is changed in place and is one byte shorter than the input. If no field was
    // changed, libFuzzer's own mutation takes over.
    if (!quorvel_fuzz::mutateAField(table, size - 1, sectionsOf(table), countsOf(table), random))
        return LLVMFuzzerMutate(data, size, maxSize);
    // Only the low bit is set here; the checksum itself is written by LLVMFuzzerTestOneInput, into
    // its own copy. The input keeps its length, so maxSize needs no check on this path.
    data[0] |= 1;
    return size;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A copy, because libFuzzer's input must not be written to and the checksum may be. The map
    // views these bytes in place, so the string is declared before it, outlives it and is not
    // changed once view has run.
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // The size test keeps the checksum's store inside the string; a shorter table goes to view as
    // it is.
    if (data[0] % 2 == 1 && bytes.size() >= quorvel::detail::IpHeader::kBytes) {
        auto* at = reinterpret_cast<unsigned char*>(&bytes[0]);
        quorvel::detail::store32(at + quorvel::detail::IpHeader::kChecksumAt,
                                 quorvel::detail::ipChecksum(at, bytes.size()));
    }
    quorvel::IpMap map;
    try {
        map = quorvel::IpMap::view(bytes.data(), bytes.size());
    } catch (const std::invalid_argument&) {
        return 0;
    }
    // No try stands around this: bytes that view took must be taken by checked too, or the
    // exception ends the run.
    walkWithinBounds(
        quorvel::detail::IpTableReader::checked(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    // Asked before verify, so that tables which view takes and verify refuses are queried as well.
    askEverything(map, addressesFrom(bytes));
    try {
        map.verify();
    } catch (const std::invalid_argument&) {
        return 0;
    }
    // Taken by verify: the entries make these very bytes.
    const auto flags = static_cast<unsigned char>(map.bytes()[quorvel::detail::IpHeader::kFlagsAt]);
    using quorvel::detail::IpHeader;
    // The options are given by position and must stay in the order of the Options members. They
    // come from the table's own flags, since a table built under other options could differ in its
    // bytes though the entries are the same.
    quorvel::IpMap::Builder again(
        quorvel::IpMap::Options{(flags & IpHeader::kMerged) != 0, (flags & IpHeader::kMappedApart) != 0,
                                (flags & IpHeader::kIPv4Aliases) != 0, (flags & IpHeader::kRecords) != 0});
    if (map.metadata()) again.metadata(map.metadata().toValue());
    for (const auto& entry : map) {
        // In a table of records the entry's second part has to go through recordOf to become a
        // value for the Builder; otherwise it is added as it stands.
        if (map.holdsRecords()) {
            again.add(entry.first, map.recordOf(entry.second).toValue());
        } else {
            again.add(entry.first, entry.second);
        }
    }
    require(again.finish().bytes() == map.bytes(), "verify took bytes its entries do not make");
    return 0;
}
