#include "workloads.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

const char* const kWordListPath = "/usr/share/dict/words";

namespace {

// A fixed seed: every run stores the same keys.
std::mt19937_64 randomBits(20261222);

Bits bitsOf(std::uint64_t value, int width) {
    Bits bits(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) bits[static_cast<std::size_t>(i)] = value >> (width - 1 - i) & 1;
    return bits;
}

struct BitsHash {
    std::size_t operator()(const Bits& bits) const {
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bits.data()), bits.size()));
    }
};
using BitsSet = std::unordered_set<Bits, BitsHash>;

// Drops repeated keys, keeping the first of each.
std::vector<Bits> distinct(std::vector<Bits> keys) {
    BitsSet seen;
    keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const Bits& key) { return !seen.insert(key).second; }),
               keys.end());
    return keys;
}

// For each stored key a key that is not stored: its last bit flipped or,
// where that is stored too, bytes 1 appended until it is not (not a zero
// byte, which would end a JudySL key where the stored one ends).
std::vector<Bits> missesOf(const std::vector<Bits>& keys) {
    const BitsSet stored(keys.begin(), keys.end());
    std::vector<Bits> misses;
    misses.reserve(keys.size());
    for (Bits miss : keys) {
        miss.back() ^= 1;
        if (stored.count(miss)) miss.back() ^= 1;
        while (stored.count(miss)) {
            miss.insert(miss.end(), 7, 0);
            miss.push_back(1);
        }
        misses.push_back(std::move(miss));
    }
    return misses;
}

Workload finish(std::string name, std::vector<Bits> keys, bool byteAligned) {
    keys = distinct(std::move(keys));
    std::vector<Bits> misses = missesOf(keys);
    return Workload{std::move(name), std::move(keys), std::move(misses), byteAligned};
}

Workload random32(std::size_t count) {
    std::vector<Bits> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back(bitsOf(randomBits() & 0xffffffffu, 32));
    return finish("random32", std::move(keys), true);
}

// Random keys of `width` bits, a multiple of 64: the trie's worst case, a
// run every two bits, and the frozen form's long unique tails.
Workload randomWide(std::size_t count, int width) {
    std::vector<Bits> keys;
    for (std::size_t i = 0; i < count; ++i) {
        Bits key;
        for (int word = 0; word < width / 64; ++word) {
            const Bits bits = bitsOf(randomBits(), 64);
            key.insert(key.end(), bits.begin(), bits.end());
        }
        keys.push_back(std::move(key));
    }
    return finish("random" + std::to_string(width), std::move(keys), true);
}

// Every key of `width` bits, shuffled.
Workload allOfWidth(int width) {
    std::vector<Bits> keys;
    for (std::uint64_t value = 0; value < (std::uint64_t{1} << width); ++value) keys.push_back(bitsOf(value, width));
    std::shuffle(keys.begin(), keys.end(), randomBits);
    return finish("all" + std::to_string(width), std::move(keys), width % 8 == 0);
}

// Keys of 256 bits made of runs of 1 to 31 equal bits, each run the other
// bit than the one before.
Workload longRuns(std::size_t count) {
    std::uniform_int_distribution<int> runLength(1, 31);
    std::vector<Bits> keys;
    for (std::size_t i = 0; i < count; ++i) {
        Bits key;
        std::uint8_t bit = randomBits() & 1;
        while (key.size() < 256) {
            key.insert(key.end(), static_cast<std::size_t>(runLength(randomBits)), bit);
            bit ^= 1;
        }
        key.resize(256);
        keys.push_back(std::move(key));
    }
    return finish("runs256", std::move(keys), true);
}

Workload words(std::size_t limit) {
    std::ifstream in(kWordListPath);
    if (!in) throw std::runtime_error(std::string("cannot read the word list ") + kWordListPath);
    std::vector<Bits> keys;
    for (std::string word; std::getline(in, word) && (limit == 0 || keys.size() < limit);) {
        if (!word.empty()) keys.push_back(bitsOfBytes(word));
    }
    return finish("words", std::move(keys), true);
}

// A routing table's prefixes: many nested inside the blocks of a few
// thousand holders, lengths drawn from `lengths` (length, weight), `count`
// distinct prefixes of an address of `width` bits, and lookups of whole
// addresses, half of them inside a stored prefix.
struct LengthWeight {
    int length;
    int weight;
};

Workload prefixTable(std::string name, int width, int blockBits, std::uint64_t firstBits, int firstWidth,
                     const std::vector<LengthWeight>& lengths, std::size_t count) {
    std::vector<int> weights;
    for (const LengthWeight& entry : lengths) weights.push_back(entry.weight);
    std::discrete_distribution<std::size_t> pickLength(weights.begin(), weights.end());
    auto randomAddress = [&] {
        Bits bits = bitsOf(firstBits, firstWidth);
        while (static_cast<int>(bits.size()) < width) bits.push_back(randomBits() & 1);
        return bits;
    };
    std::vector<Bits> blocks(count / 50 + 1);
    for (Bits& block : blocks) block = randomAddress();
    BitsSet distinctKeys;
    std::vector<Bits> keys;
    while (keys.size() < count) {
        // An address in a holder's block, cut to a length.
        Bits address = blocks[randomBits() % blocks.size()];
        for (int i = blockBits; i < width; ++i) address[static_cast<std::size_t>(i)] = randomBits() & 1;
        address.resize(static_cast<std::size_t>(lengths[pickLength(randomBits)].length));
        if (distinctKeys.insert(address).second) keys.push_back(std::move(address));
    }
    std::vector<Bits> lookups;
    for (std::size_t i = 0; i < count; ++i) {
        Bits address = randomAddress();
        if (i % 2 == 0) {
            const Bits& inside = keys[randomBits() % keys.size()];
            std::copy(inside.begin(), inside.end(), address.begin());
        }
        lookups.push_back(std::move(address));
    }
    Workload table = finish(std::move(name), std::move(keys), false);
    table.lookups = std::move(lookups);
    return table;
}

// Mostly /24, a tail from /8 to /32, inside /16 blocks of holders.
Workload ipv4Table(std::size_t count) {
    std::vector<LengthWeight> lengths{{8, 1},   {12, 1},  {14, 1},  {16, 20}, {18, 10},  {19, 15},
                                      {20, 25}, {21, 25}, {22, 60}, {23, 60}, {24, 500}, {25, 5},
                                      {26, 5},  {27, 5},  {28, 5},  {29, 5},  {30, 5},   {32, 10}};
    return prefixTable("ipv4", 32, 16, 0, 0, lengths, count);
}

// Mostly /32 to /48, a tail to /64 and a few /128, inside 2000::/3 and the
// /32 blocks of holders.
Workload ipv6Table(std::size_t count) {
    std::vector<LengthWeight> lengths{{20, 1},  {24, 2},  {28, 5},  {29, 20}, {32, 150}, {33, 10},
                                      {36, 30}, {40, 50}, {44, 60}, {46, 10}, {47, 10},  {48, 500},
                                      {52, 5},  {56, 30}, {60, 5},  {64, 40}, {128, 5}};
    return prefixTable("ipv6", 128, 32, 1, 3, lengths, count);
}

// The workload in key order and shuffled, named NAME.sorted and NAME.shuffled.
void addBothOrders(std::vector<Workload>& workloads, Workload workload) {
    Workload shuffled = workload;
    for (std::vector<Bits>* keys : {&workload.keys, &workload.misses, &workload.lookups}) {
        std::sort(keys->begin(), keys->end());
    }
    workload.name += ".sorted";
    shuffled.name += ".shuffled";
    for (std::vector<Bits>* keys : {&shuffled.keys, &shuffled.misses, &shuffled.lookups}) {
        std::shuffle(keys->begin(), keys->end(), randomBits);
    }
    workloads.push_back(std::move(workload));
    workloads.push_back(std::move(shuffled));
}

}  // namespace

Bits bitsOfBytes(const std::string& text) {
    Bits bits;
    bits.reserve(text.size() * 8);
    for (unsigned char byte : text) {
        const Bits eight = bitsOf(byte, 8);
        bits.insert(bits.end(), eight.begin(), eight.end());
    }
    return bits;
}

std::vector<Workload> makeWorkloads(std::size_t keyCount) {
    const bool full = keyCount == 0;
    std::vector<Workload> workloads;
    addBothOrders(workloads, ipv4Table(full ? 500000 : keyCount));
    addBothOrders(workloads, ipv6Table(full ? 500000 : keyCount));
    addBothOrders(workloads, random32(full ? 1000000 : keyCount));
    addBothOrders(workloads, randomWide(full ? 1000000 : keyCount, 64));
    addBothOrders(workloads, randomWide(full ? 1000000 : keyCount, 128));
    addBothOrders(workloads, allOfWidth(full ? 20 : 10));
    addBothOrders(workloads, longRuns(full ? 100000 : keyCount));
    addBothOrders(workloads, words(full ? 0 : keyCount));
    return workloads;
}
