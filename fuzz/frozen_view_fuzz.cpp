// Arbitrary bytes handed to FrozenQuorvel::view. Refused bytes must throw
// std::invalid_argument; accepted ones must answer every query without a
// read outside them, a crash or a hang, be what the Builder writes for
// their keys and values, and answer as a set built afresh from those.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <quorvel/frozen.h>

#include "structured_mutation.h"

// A reader of saved sets needs neither the mutable trie nor the streams.
#if defined(QUORVEL_TRIE_H) || defined(_GLIBCXX_IOSTREAM)
#error "frozen.h pulls in the trie or <iostream>"
#endif

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "frozen view fuzz: %s\n", what);
        std::abort();
    }
}

// The view's keys and values, built afresh under its index's shape or
// another: the bytes a Builder writes.
FrozenQuorvel rebuilt(const FrozenQuorvel& set, FrozenQuorvel::Builder::IndexShape shape) {
    FrozenQuorvel::Builder again(shape);
    if (set.valuesAreText()) again.markValuesText();
    std::size_t n = 0;
    for (const FrozenQuorvel::Key& key : set) {
        require(set.find(key.data(), key.size()) == n || key.size() == 0, "a stored key is not found at its ordinal");
        if (key.size() == 0 && key.tree() == 1) {
            const int one[] = {1};
            again.add(one, 0, set.value(n));
        } else {
            again.add(key.data(), key.size(), set.value(n));
        }
        ++n;
    }
    require(n == set.size(), "iteration and size() disagree");
    return again.finish();
}

// The view must answer every query as the set built afresh does, and find
// keys as the same set without a hash table does.
void query(const FrozenQuorvel& set, const std::uint8_t* data, std::size_t size) {
    const FrozenQuorvel fresh = rebuilt(set, set.indexShape());
    require(fresh.bytes() == set.bytes(), "accepted bytes that are not canonical");
    FrozenQuorvel::Builder::IndexShape unhashed = set.indexShape();
    unhashed.hashed = false;
    const FrozenQuorvel walked = rebuilt(set, unhashed);
    // The input's own bytes as queries of every length up to 64 bits.
    for (std::size_t bits = 0; bits <= 64 && bits <= size * 8; bits += 3) {
        require(set.find(data, bits) == fresh.find(data, bits), "find differs from a fresh set's");
        require(set.find(data, bits) == walked.find(data, bits), "find by the hash table differs from the walk's");
        require(set.longestMatch(data, bits) == fresh.longestMatch(data, bits),
                "longestMatch differs from a fresh set's");
        require(set.lowerBound(data, bits) == fresh.lowerBound(data, bits), "lowerBound differs from a fresh set's");
        require(set.withPrefix(data, bits).size() == fresh.withPrefix(data, bits).size(),
                "withPrefix differs from a fresh set's");
        for (const FrozenQuorvel::Key& key : set.withPrefix(data, bits)) static_cast<void>(key.size());
    }
}

#if defined(QUORVEL_FUZZ_MUTATOR)
// Where a set's sections and their records' fields lie, from its header.
std::vector<quorvel_fuzz::SectionShape> sectionsOf(const unsigned char* bytes) {
    using Header = quorvel::detail::FrozenHeader;
    const Header header = Header::read(bytes);
    const quorvel::detail::FrozenPlan plan = quorvel::detail::FrozenPlan::of(quorvel::detail::FrozenCounts::of(header));
    std::vector<quorvel_fuzz::FieldShape> headerFields = {
        {Header::kCountAt, 4},        {Header::kTailBytesAt, 4},  {Header::kIndexBitsAt, 4}, {Header::kOneEmptyAt, 4},
        {Header::kSectionsAt, 4},     {Header::kDirectBitsAt, 4}, {Header::kNodeCountAt, 4}, {Header::kLeafCountAt, 4},
        {Header::kHandOverKeysAt, 4}, {Header::kValueCountAt, 4}, {Header::kFlagsAt, 4}};
    for (unsigned slot = 0; slot < Header::kDirectorySlots; ++slot)
        headerFields.push_back({static_cast<unsigned>(Header::kDirectoryAt + 8 * slot), 8});
    std::vector<quorvel_fuzz::SectionShape> sections = {{"header", 0, 1, Header::kBytes, headerFields}};
    // Each section's record and its fields; the words are 4 bytes but
    // where a layout says otherwise.
    const auto fieldsOf = [](unsigned s) -> std::pair<unsigned, std::vector<quorvel_fuzz::FieldShape>> {
        switch (s) {
            case quorvel::detail::kRecords:
                return {8, {{0, 4}, {4, 4}}};
            case quorvel::detail::kNodes:
                return {24, {{0, 8}, {8, 8}, {16, 4}, {20, 4}}};
            case quorvel::detail::kTails:
            case quorvel::detail::kValueText:
                return {1, {{0, 1}}};
            case quorvel::detail::kLeaves:
                return {quorvel::detail::kLeafBytes, {{0, 4}, {4, 1}}};
            default:
                return {4, {{0, 4}}};
        }
    };
    for (unsigned s = 0; s < quorvel::detail::kSectionCount; ++s) {
        const auto [stride, fields] = fieldsOf(s);
        sections.push_back({quorvel::detail::kSections[s].name, plan.at[s], plan.size[s] / stride, stride, fields});
    }
    return sections;
}

std::vector<std::uint64_t> countsOf(const unsigned char* bytes) {
    const quorvel::detail::FrozenHeader header = quorvel::detail::FrozenHeader::read(bytes);
    return {header.count,
            header.tailBytes,
            header.nodeCount,
            header.leafCount,
            header.valueCount,
            std::uint64_t{1} << (header.directBits & 31),
            std::uint64_t{1} << (header.indexBits & 31)};
}
#endif

}  // namespace

#if defined(QUORVEL_FUZZ_MUTATOR)
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// Half the mutations are libFuzzer's own; the rest change one field of a
// set that its header lays out, and make its checksum right.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned seed) {
    using Header = quorvel::detail::FrozenHeader;
    std::minstd_rand random(seed);
    if (random() % 2 == 0 || size < Header::kBytes || std::memcmp(data, Header::kMagic, 8) != 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    if (!quorvel_fuzz::mutateAField(data, size, sectionsOf(data), countsOf(data), random))
        return LLVMFuzzerMutate(data, size, maxSize);
    quorvel::detail::store32(data + Header::kChecksumAt, quorvel::detail::frozenChecksum(data, size));
    return size;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact copy, so that AddressSanitizer sees a read past the end.
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    // Half the inputs get a matching checksum, as a hostile writer would
    // give them, so that the checks behind the checksum are fuzzed too.
    using Header = quorvel::detail::FrozenHeader;
    if (size >= Header::kBytes && (data[size - 1] & 1) != 0) {
        quorvel::detail::store32(exact.get() + Header::kChecksumAt, quorvel::detail::frozenChecksum(exact.get(), size));
    }
    try {
        const FrozenQuorvel set = FrozenQuorvel::view(exact.get(), size);
        query(set, exact.get(), size);
    } catch (const std::invalid_argument&) {
        // Refused, with a message: the expected answer to most inputs.
    }
    return 0;
}
