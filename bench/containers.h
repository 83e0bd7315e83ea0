// The containers side by side, each behind the same small interface and each
// with the keys prepared in its own natural form before any timing starts:
//   TrieSet        Quorvel, keys as int arrays
//   TrieByteSet    Quorvel, keys as packed bytes with a bit count
//   TrieCompactSet the same, compacted once filled
//   FrozenSet      FrozenQuorvel, built from the keys in key order
//   HashedFrozenSet  the same with its hash table
//   ByteSet        std::set<std::string> of the packed bytes
//   BtreeSet       absl::btree_set<std::string> of the packed bytes
//   JudySet        JudySL, for text keys without zero bytes
// The sets hold a key's bits packed most significant first; where keys are
// not all whole bytes, the bit count follows as two bytes, so that a /23 and
// a /24 stay apart. Removal is erase for all. The listings write the same
// lines to std::cout for every container: the bits as digits, or as numbers
// each followed by a blank, a line a key, each line flushed as the trie does.
#ifndef QUORVEL_BENCH_CONTAINERS_H
#define QUORVEL_BENCH_CONTAINERS_H

#include <Judy.h>
#include <absl/container/btree_set.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <quorvel/frozen.h>
#include <quorvel/trie.h>

#include "workloads.h"

// Every key's bits packed most significant first into one block of bytes; a
// key is an offset and a count of bits. Prefix tables and text keys are held
// this way by the programs that use them.
struct PackedKeys {
    std::vector<unsigned char> bytes;
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> bits;
    std::size_t size() const { return bits.size(); }
    const unsigned char* at(std::size_t i) const { return bytes.data() + offsets[i]; }

    static PackedKeys of(const std::vector<Bits>& keys) {
        PackedKeys packed;
        for (const Bits& key : keys) {
            packed.offsets.push_back(packed.bytes.size());
            packed.bits.push_back(key.size());
            packed.bytes.resize(packed.bytes.size() + (key.size() + 7) / 8, 0);
            unsigned char* first = packed.bytes.data() + packed.offsets.back();
            for (std::size_t i = 0; i < key.size(); ++i) {
                first[i / 8] = static_cast<unsigned char>(first[i / 8] | key[i] << (7 - i % 8));
            }
        }
        return packed;
    }
};

// Writes a line and flushes it, as the trie's listings do.
inline void writeLine(const std::string& line) {
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout << std::endl;
}

class TrieSet {
public:
    static constexpr const char* kName = "trie";

    // All keys in one block of elements; a key is an offset and a count.
    struct Keys {
        std::vector<int> elements;
        std::vector<std::size_t> offsets;
        std::vector<int> counts;
        std::size_t size() const { return counts.size(); }
    };

    static Keys prepare(const std::vector<Bits>& keys, bool) {
        Keys prepared;
        for (const Bits& key : keys) {
            prepared.offsets.push_back(prepared.elements.size());
            prepared.counts.push_back(static_cast<int>(key.size()));
            prepared.elements.insert(prepared.elements.end(), key.begin(), key.end());
        }
        return prepared;
    }

    void insert(Keys& keys, std::size_t i) { trie->insert(keys.elements.data() + keys.offsets[i], keys.counts[i]); }
    bool contains(const Keys& keys, std::size_t i) const {
        return trie->contains(keys.elements.data() + keys.offsets[i], keys.counts[i]);
    }
    void erase(const Keys& keys, std::size_t i) { trie->erase(keys.elements.data() + keys.offsets[i], keys.counts[i]); }
    std::optional<std::size_t> longestPrefix(const Keys& keys, std::size_t i) const {
        return trie->longestPrefix(keys.elements.data() + keys.offsets[i], keys.counts[i]);
    }
    void listDigits() const { trie->print(); }
    void listNumbers() const { trie->myPrintIsBetterThanYoursQuillop(); }
    const Quorvel& get() const { return *trie; }

private:
    std::unique_ptr<Quorvel> trie = std::make_unique<Quorvel>();
};

class TrieByteSet {
public:
    static constexpr const char* kName = "trie<bytes>";
    using Keys = PackedKeys;

    static Keys prepare(const std::vector<Bits>& keys, bool) { return PackedKeys::of(keys); }

    void insert(const Keys& keys, std::size_t i) { trie->insert(keys.at(i), keys.bits[i]); }
    bool contains(const Keys& keys, std::size_t i) const { return trie->contains(keys.at(i), keys.bits[i]); }
    void erase(const Keys& keys, std::size_t i) { trie->erase(keys.at(i), keys.bits[i]); }
    std::optional<std::size_t> longestPrefix(const Keys& keys, std::size_t i) const {
        return trie->longestPrefix(keys.at(i), keys.bits[i]);
    }
    void listDigits() const { trie->print(); }
    void listNumbers() const { trie->myPrintIsBetterThanYoursQuillop(); }
    const Quorvel& get() const { return *trie; }

protected:
    std::unique_ptr<Quorvel> trie = std::make_unique<Quorvel>();
};

// The byte form on a trie that is compacted once it is filled, as a program
// that loads a table and then queries it would do.
class TrieCompactSet : public TrieByteSet {
public:
    static constexpr const char* kName = "trie<compact>";
    void settle() { trie->compact(); }
};

// The frozen form, built from the keys put in key order once they are all
// in: insert only notes a key, settle() sorts and builds. The hashed one
// has the shape for a set asked mostly whether it holds a key: the hash
// table, which contains looks keys up in, and a hand-over count of 16,
// which keeps the match index that longest matches walk small (on the
// words, 30.2 bytes a key against 33.5 with the default 8).
template <bool Hashed>
class FrozenSetOf {
public:
    static constexpr const char* kName = Hashed ? "frozen<hashed>" : "frozen";
    using Keys = PackedKeys;

    static Keys prepare(const std::vector<Bits>& keys, bool) { return PackedKeys::of(keys); }

    void insert(const Keys& keys, std::size_t i) { pending.emplace_back(keys.at(i), keys.bits[i]); }
    // Keys that come in key order, as a table dump's do, need no sorting.
    void settle() {
        if (!std::is_sorted(pending.begin(), pending.end())) std::sort(pending.begin(), pending.end());
        FrozenQuorvel::Builder::IndexShape shape;
        if (Hashed) shape = {16, FrozenQuorvel::Builder::IndexShape::kByKeyCount, true};
        FrozenQuorvel::Builder builder(shape);
        for (const FrozenQuorvel::Key& key : pending) builder.add(key.data(), key.size());
        frozen = builder.finish();
        pending = {};
    }
    bool contains(const Keys& keys, std::size_t i) const { return frozen.contains(keys.at(i), keys.bits[i]); }
    std::optional<std::size_t> longestPrefix(const Keys& keys, std::size_t i) const {
        return frozen.longestPrefix(keys.at(i), keys.bits[i]);
    }
    void listDigits() const {
        std::string line;
        for (const Quorvel::Key& key : frozen) {
            line.clear();
            for (std::size_t b = 0; b < key.size(); ++b) line += static_cast<char>('0' + key[b]);
            writeLine(line);
        }
    }
    const FrozenQuorvel& get() const { return frozen; }

private:
    std::vector<FrozenQuorvel::Key> pending;
    FrozenQuorvel frozen;
};
using FrozenSet = FrozenSetOf<false>;
using HashedFrozenSet = FrozenSetOf<true>;
template <class Container>
constexpr bool kIsFrozen = std::is_same_v<Container, FrozenSet> || std::is_same_v<Container, HashedFrozenSet>;

// A key as the sets hold it: its packed bits, then, for a table of keys that
// are not all whole bytes, the bit count as two bytes.
struct SetKeys {
    std::vector<std::string> keys;
    bool counted = false;  // the bit count follows the bytes
    std::size_t size() const { return keys.size(); }
    // The lengths of the stored keys, longest first: what a longest-prefix
    // search probes.
    std::vector<std::size_t> lengths;
};

inline std::string setKeyOf(const unsigned char* bytes, std::size_t bits, bool counted) {
    std::string key(reinterpret_cast<const char*>(bytes), (bits + 7) / 8);
    if (bits % 8 != 0) key.back() = static_cast<char>(key.back() & (0xFF00 >> bits % 8));
    if (counted) {
        key += static_cast<char>(bits >> 8);
        key += static_cast<char>(bits & 0xFF);
    }
    return key;
}

inline SetKeys prepareSetKeys(const std::vector<Bits>& keys, bool byteAligned) {
    SetKeys prepared;
    prepared.counted = !byteAligned;
    const PackedKeys packed = PackedKeys::of(keys);
    std::set<std::size_t, std::greater<>> lengths;
    for (std::size_t i = 0; i < packed.size(); ++i) {
        prepared.keys.push_back(setKeyOf(packed.at(i), packed.bits[i], prepared.counted));
        lengths.insert(packed.bits[i]);
    }
    prepared.lengths.assign(lengths.begin(), lengths.end());
    return prepared;
}

// A sorted set of strings, std::set or absl::btree_set.
template <class Set, const char* const* Name>
class StringSet {
public:
    static constexpr const char* kName = *Name;
    using Keys = SetKeys;

    static Keys prepare(const std::vector<Bits>& keys, bool byteAligned) { return prepareSetKeys(keys, byteAligned); }

    void insert(const Keys& keys, std::size_t i) {
        counted = keys.counted;
        set->insert(keys.keys[i]);
    }
    bool contains(const Keys& keys, std::size_t i) const { return set->find(keys.keys[i]) != set->end(); }
    void erase(const Keys& keys, std::size_t i) { set->erase(keys.keys[i]); }

    // The best a set can do: probe each stored length, longest first.
    // `stored` gives the lengths; `probe` is reused so that nothing is
    // allocated per probe.
    std::optional<std::size_t> longestPrefix(const Keys& addresses, std::size_t i, const Keys& stored,
                                             std::string& probe) const {
        const std::string& address = addresses.keys[i];
        const std::size_t bits = address.size() * 8;
        for (std::size_t length : stored.lengths) {
            if (length > bits) continue;
            probe.assign(address, 0, (length + 7) / 8);
            if (length % 8 != 0) probe.back() = static_cast<char>(probe.back() & (0xFF00 >> length % 8));
            if (stored.counted) {
                probe += static_cast<char>(length >> 8);
                probe += static_cast<char>(length & 0xFF);
            }
            if (set->find(probe) != set->end()) return length;
        }
        return std::nullopt;
    }

    void listDigits() const { list(false); }
    void listNumbers() const { list(true); }

private:
    void list(bool blanks) const {
        std::string line;
        for (const std::string& key : *set) {
            line.clear();
            const std::size_t bits =
                counted
                    ? (static_cast<unsigned char>(key[key.size() - 2]) << 8 | static_cast<unsigned char>(key.back()))
                    : key.size() * 8;
            for (std::size_t b = 0; b < bits; ++b) {
                line += static_cast<char>('0' + (static_cast<unsigned char>(key[b / 8]) >> (7 - b % 8) & 1));
                if (blanks) line += ' ';
            }
            writeLine(line);
        }
    }
    std::unique_ptr<Set> set = std::make_unique<Set>();
    bool counted = false;  // the keys end in their bit count
};

inline const char* const kByteSetName = "set<bytes>";
inline const char* const kBtreeSetName = "btree<bytes>";
using ByteSet = StringSet<std::set<std::string>, &kByteSetName>;
using BtreeSet = StringSet<absl::btree_set<std::string>, &kBtreeSetName>;

// JudySL: strings that end at their first zero byte, so only for text.
class JudySet {
public:
    static constexpr const char* kName = "JudySL";
    using Keys = SetKeys;

    static Keys prepare(const std::vector<Bits>& keys, bool byteAligned) { return prepareSetKeys(keys, byteAligned); }

    JudySet() = default;
    JudySet(const JudySet&) = delete;
    JudySet& operator=(const JudySet&) = delete;
    ~JudySet() { freeAll(); }

    void insert(const Keys& keys, std::size_t i) {
        *JudySLIns(&array, text(keys, i), PJE0) = reinterpret_cast<void*>(1);
    }
    bool contains(const Keys& keys, std::size_t i) const { return JudySLGet(array, text(keys, i), PJE0) != nullptr; }
    void erase(const Keys& keys, std::size_t i) { JudySLDel(&array, text(keys, i), PJE0); }
    void listDigits() const { list(false); }
    void listNumbers() const { list(true); }
    // Frees the array and says how many bytes it held.
    std::size_t freeAll() { return JudySLFreeArray(&array, PJE0); }

private:
    static const uint8_t* text(const Keys& keys, std::size_t i) {
        return reinterpret_cast<const uint8_t*>(keys.keys[i].c_str());
    }
    void list(bool blanks) const {
        std::vector<uint8_t> index(1 << 16, 0);
        std::string line;
        for (PPvoid_t value = JudySLFirst(array, index.data(), PJE0); value;
             value = JudySLNext(array, index.data(), PJE0)) {
            line.clear();
            for (std::size_t c = 0; index[c] != 0; ++c) {
                for (int shift = 7; shift >= 0; --shift) {
                    line += static_cast<char>('0' + (index[c] >> shift & 1));
                    if (blanks) line += ' ';
                }
            }
            writeLine(line);
        }
    }

    Pvoid_t array = nullptr;
};

#endif
