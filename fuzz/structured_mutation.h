// A mutation of saved bytes by their structure: a section, one of its
// records and a field of that record are picked, and the field gets an
// extreme value, a neighbour's, or one of the counts that the header gives,
// as a hostile writer would set it. Byte flips rarely make such values: a
// two-byte field set to 0xffff, or a start copied from the record before.
// Each target says where its sections lie and fixes the checksum after.
#ifndef QUORVEL_FUZZ_STRUCTURED_MUTATION_H
#define QUORVEL_FUZZ_STRUCTURED_MUTATION_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <vector>

namespace quorvel_fuzz {

// One field of a section's records: `width` bytes at `offset` in each.
struct FieldShape {
    unsigned offset;
    unsigned width;
};

// `count` records of `stride` bytes from byte `at`, each of these fields.
struct SectionShape {
    const char* name;
    std::uint64_t at;
    std::uint64_t count;
    unsigned stride;
    std::vector<FieldShape> fields;
};

// How often each section was mutated, printed at exit when
// QUORVEL_FUZZ_SECTIONS is set: the coverage the closing line of a run
// reports does not say which fields the mutations reached.
class SectionTally {
public:
    static SectionTally& instance() {
        // Never destroyed: it is printed by a handler that runs at exit.
        static SectionTally* const tally = new SectionTally;
        return *tally;
    }
    void count(const char* name) {
        for (auto& [seen, times] : counts) {
            if (seen == name) {
                ++times;
                return;
            }
        }
        counts.emplace_back(name, 1);
    }

private:
    SectionTally() {
        if (std::getenv("QUORVEL_FUZZ_SECTIONS")) std::atexit([] { instance().print(); });
    }
    void print() const {
        for (const auto& [name, times] : counts) std::fprintf(stderr, "mutated %-24s %llu\n", name, times);
    }
    std::vector<std::pair<const char*, unsigned long long>> counts;
};

// Writes a new value into one field of one record of a section picked at
// random, inside [bytes, bytes + size); `counts` are numbers the header
// gives (records, buckets, sizes), which a field set to one of them, or one
// of them plus or minus one, names just past or at the end of something.
// False when no section has a record to change.
inline bool mutateAField(unsigned char* bytes, std::size_t size, const std::vector<SectionShape>& sections,
                         const std::vector<std::uint64_t>& counts, std::minstd_rand& random) {
    // A header damaged before may lay out sections past the bytes, or
    // fields of no width: those are left alone.
    const auto fits = [](const SectionShape& section, const FieldShape& field) {
        return field.width > 0 && field.offset + field.width <= section.stride;
    };
    std::vector<const SectionShape*> usable;
    for (const SectionShape& section : sections) {
        if (section.count == 0 || section.stride == 0 || section.at > size ||
            section.count > (size - section.at) / section.stride)
            continue;
        if (std::any_of(section.fields.begin(), section.fields.end(),
                        [&](const FieldShape& field) { return fits(section, field); }))
            usable.push_back(&section);
    }
    if (usable.empty()) return false;
    const SectionShape& section = *usable[random() % usable.size()];
    SectionTally::instance().count(section.name);
    // The first and last records are where bounds are off by one.
    const std::uint64_t pick = random() % 8;
    const std::uint64_t record = pick == 0 ? 0 : pick == 1 ? section.count - 1 : random() % section.count;
    std::vector<FieldShape> fields;
    std::copy_if(section.fields.begin(), section.fields.end(), std::back_inserter(fields),
                 [&](const FieldShape& field) { return fits(section, field); });
    const FieldShape& field = fields[random() % fields.size()];
    unsigned char* to = bytes + section.at + record * section.stride + field.offset;
    const auto store = [&](std::uint64_t value) {
        for (unsigned b = 0; b < field.width && b < 8; ++b) to[b] = static_cast<unsigned char>(value >> (8 * b));
    };
    std::uint64_t old = 0;
    for (unsigned b = 0; b < field.width && b < 8; ++b) old |= std::uint64_t{to[b]} << (8 * b);
    switch (random() % 7) {
        case 0:
            std::fill(to, to + field.width, 0x00);
            break;
        case 1:
            std::fill(to, to + field.width, 0xFF);
            break;
        case 2: {  // a neighbour's value, or any other record's
            const std::uint64_t other =
                random() % 2 == 0 ? (record > 0 ? record - 1 : record + 1) : random() % section.count;
            if (other < section.count)
                std::copy_n(bytes + section.at + other * section.stride + field.offset, field.width, to);
            break;
        }
        case 3:
            if (!counts.empty()) store(counts[random() % counts.size()] + (random() % 3) - 1);
            break;
        case 4:
            store(old + 1);
            break;
        case 5:
            store(old - 1);
            break;
        default:
            to[random() % field.width] ^= static_cast<unsigned char>(1u << (random() % 8));
            break;
    }
    return true;
}

}  // namespace quorvel_fuzz

#endif
