// The containers side by side, each behind the same small interface and each
// with the keys prepared in its own natural form before any timing starts:
//   TrieSet        Quorvel, keys as int arrays
//   TrieByteSet    Quorvel, keys as packed bytes with a bit count; removal
//                  with erase, which writes nothing
//   BitStringSet   std::set<std::string>, one character '0' or '1' a bit
//   BoolVectorSet  std::set<std::vector<bool>>
//   ByteStringSet  std::set<std::string> of the raw bytes (byte-aligned keys)
// The listings write the same lines to std::cout for every container: the
// bits as digits, or as numbers each followed by a blank, a line a key, each
// line flushed as the trie does.
#ifndef QUORVEL_BENCH_CONTAINERS_H
#define QUORVEL_BENCH_CONTAINERS_H

#include <cstddef>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <quorvel/trie.h>

#include "workloads.h"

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

    static Keys prepare(const std::vector<Bits>& keys) {
        Keys prepared;
        for (const Bits& key : keys) {
            prepared.offsets.push_back(prepared.elements.size());
            prepared.counts.push_back(static_cast<int>(key.size()));
            prepared.elements.insert(prepared.elements.end(), key.begin(), key.end());
        }
        return prepared;
    }

    void insert(Keys& keys, std::size_t i) { trie->insert(at(keys, i), keys.counts[i]); }
    bool contains(const Keys& keys, std::size_t i) const {
        return trie->contains(keys.elements.data() + keys.offsets[i], keys.counts[i]);
    }
    void cut(Keys& keys, std::size_t i) { trie->cut(at(keys, i), keys.counts[i]); }
    void listDigits() const { trie->print(); }
    void listNumbers() const { trie->myPrintIsBetterThanYoursQuillop(); }
    void destroy() { trie.reset(); }

private:
    static int* at(Keys& keys, std::size_t i) { return keys.elements.data() + keys.offsets[i]; }

    std::unique_ptr<Quorvel> trie = std::make_unique<Quorvel>();
};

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

class TrieByteSet {
public:
    static constexpr const char* kName = "trie<bytes>";
    using Keys = PackedKeys;

    static Keys prepare(const std::vector<Bits>& keys) { return PackedKeys::of(keys); }

    void insert(const Keys& keys, std::size_t i) { trie->insert(keys.at(i), keys.bits[i]); }
    bool contains(const Keys& keys, std::size_t i) const { return trie->contains(keys.at(i), keys.bits[i]); }
    void cut(const Keys& keys, std::size_t i) { trie->erase(keys.at(i), keys.bits[i]); }
    void listDigits() const { trie->print(); }
    void listNumbers() const { trie->myPrintIsBetterThanYoursQuillop(); }
    void destroy() { trie.reset(); }
    const Quorvel& get() const { return *trie; }

private:
    std::unique_ptr<Quorvel> trie = std::make_unique<Quorvel>();
};

// What the three std::set adapters share; `Derived` supplies the key type,
// how to prepare it, and how to write a key's bits.
template <class Derived, class Key>
class StdSet {
public:
    using Keys = std::vector<Key>;

    void insert(const Keys& keys, std::size_t i) { set->insert(keys[i]); }
    bool contains(const Keys& keys, std::size_t i) const { return set->count(keys[i]) != 0; }
    void cut(const Keys& keys, std::size_t i) { set->erase(keys[i]); }
    void listDigits() const { list(false); }
    void listNumbers() const { list(true); }
    void destroy() { set.reset(); }

private:
    // Each key as a line of its bits, each bit followed by a blank if `blanks`.
    void list(bool blanks) const {
        std::string line;
        for (const Key& key : *set) {
            line.clear();
            Derived::forEachBit(key, [&](int bit) {
                line += static_cast<char>('0' + bit);
                if (blanks) line += ' ';
            });
            writeLine(line);
        }
    }

    static void writeLine(const std::string& line) {
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cout << std::endl;
    }

    std::unique_ptr<std::set<Key>> set = std::make_unique<std::set<Key>>();
};

class BitStringSet : public StdSet<BitStringSet, std::string> {
public:
    static constexpr const char* kName = "set<string>";

    static Keys prepare(const std::vector<Bits>& keys) {
        Keys prepared;
        for (const Bits& key : keys) {
            std::string text;
            for (std::uint8_t bit : key) text += static_cast<char>('0' + bit);
            prepared.push_back(std::move(text));
        }
        return prepared;
    }
    template <class Visit>
    static void forEachBit(const std::string& key, Visit visit) {
        for (char c : key) visit(c - '0');
    }
};

class BoolVectorSet : public StdSet<BoolVectorSet, std::vector<bool>> {
public:
    static constexpr const char* kName = "set<vector<bool>>";

    static Keys prepare(const std::vector<Bits>& keys) {
        Keys prepared;
        for (const Bits& key : keys) prepared.emplace_back(key.begin(), key.end());
        return prepared;
    }
    template <class Visit>
    static void forEachBit(const std::vector<bool>& key, Visit visit) {
        for (bool bit : key) visit(bit ? 1 : 0);
    }
};

class ByteStringSet : public StdSet<ByteStringSet, std::string> {
public:
    static constexpr const char* kName = "set<bytes>";

    // Only for keys whose length is a multiple of 8.
    static Keys prepare(const std::vector<Bits>& keys) {
        Keys prepared;
        for (const Bits& key : keys) {
            std::string bytes(key.size() / 8, '\0');
            for (std::size_t i = 0; i < key.size(); ++i) {
                bytes[i / 8] = static_cast<char>(bytes[i / 8] | key[i] << (7 - i % 8));
            }
            prepared.push_back(std::move(bytes));
        }
        return prepared;
    }
    template <class Visit>
    static void forEachBit(const std::string& key, Visit visit) {
        for (unsigned char byte : key) {
            for (int shift = 7; shift >= 0; --shift) visit(byte >> shift & 1);
        }
    }
};

#endif
