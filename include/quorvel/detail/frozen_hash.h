// The frozen form's hash table, made from the keys in order for the writer.
// frozen_format.h says what the table holds; the reader checks a table slot
// by slot against that (FrozenCheck::checkHashTable).
//
// The hash table is for exact lookups of text and long keys, which the match
// index follows through a node for every 6 bits they branch in: a Builder given
// `IndexShape` with `hashed = true` adds it, and `contains` and `find` then use
// it. Each key of a bit or more has a 4-byte slot, its ordinal beside a
// fingerprint of its hash, at 80% load; a lookup hashes the key, scans from its
// home slot (about three slots to a stored key, thirteen to the empty one that
// ends a search for a key not stored, in one cache line mostly) and reads the
// one record whose fingerprint matches. It is a function of the keys like the
// rest, made again by `view` and compared, and keys chosen to crowd its slots
// (more than 4096 in a run) are written without it, so that no lookup scans
// further. It costs about 5 bytes a key.
#ifndef QUORVEL_DETAIL_FROZEN_HASH_H
#define QUORVEL_DETAIL_FROZEN_HASH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frozen_format.h"

namespace quorvel::detail {

// The table of the `count` keys that `keys` gives (head, bitCount and tail
// of each ordinal), in `table`; false, and `table` empty, where a run of
// full slots would be longer than kMaxHashRun.
template <class Keys>
bool makeFrozenHashTable(std::size_t count, const Keys& keys, std::vector<std::uint32_t>& table) {
    const FrozenHashShape shape = FrozenHashShape::of(count);
    // The keys by home, then ordinal: counted, then placed in ordinal order.
    std::vector<std::uint32_t> homes(count);
    std::vector<std::uint32_t> slots(count);
    std::vector<std::uint32_t> firsts(std::size_t{shape.homes} + 1, 0);
    std::size_t stored = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (keys.bitCount(i) == 0) continue;  // an empty key is not looked up by its hash
        const std::uint64_t hash = frozenKeyHash(keys.head(i), keys.bitCount(i), keys.tail(i));
        homes[stored] = static_cast<std::uint32_t>(shape.homeOf(hash));
        slots[stored] = shape.slotOf(hash, static_cast<std::uint32_t>(i));
        ++firsts[homes[stored] + 1];
        ++stored;
    }
    for (std::size_t home = 1; home < firsts.size(); ++home) firsts[home] += firsts[home - 1];
    std::vector<std::uint32_t> byHome(stored);
    for (std::size_t k = 0; k < stored; ++k) byHome[firsts[homes[k]]++] = static_cast<std::uint32_t>(k);
    // Each in the first slot from its home on past the one before.
    table.assign(std::size_t{shape.homes} + stored + 1, 0);
    std::size_t next = 0;  // the slot after the last one filled
    std::size_t run = 0;
    for (const std::uint32_t k : byHome) {
        const std::size_t at = homes[k] > next ? homes[k] : next;
        run = at == next ? run + 1 : 1;
        if (run > kMaxHashRun) {
            table.clear();
            return false;
        }
        table[at] = slots[k];
        next = at + 1;
    }
    table.resize((next > shape.homes ? next : shape.homes) + 1);
    return true;
}

}  // namespace quorvel::detail

#endif
