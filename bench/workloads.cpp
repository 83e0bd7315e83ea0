#include "workloads.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

const char* const kWordListPath = "/usr/share/dict/words";

namespace {

// A fixed seed: every run stores the same keys.
std::mt19937_64 randomBits(20261222);

Bits bitsOf(std::uint64_t value, int width) {
    Bits bits(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) bits[static_cast<std::size_t>(i)] = value >> (width - 1 - i) & 1;
    return bits;
}

// Drops repeated keys, keeping the first of each.
std::vector<Bits> distinct(std::vector<Bits> keys) {
    std::set<Bits> seen;
    keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const Bits& key) { return !seen.insert(key).second; }),
               keys.end());
    return keys;
}

// For each stored key a key that is not stored: its last bit flipped or,
// where that is stored too, a zero byte appended.
std::vector<Bits> missesOf(const std::vector<Bits>& keys) {
    const std::set<Bits> stored(keys.begin(), keys.end());
    std::vector<Bits> misses;
    misses.reserve(keys.size());
    for (Bits miss : keys) {
        miss.back() ^= 1;
        if (stored.count(miss)) {
            miss.back() ^= 1;
            miss.insert(miss.end(), 8, 0);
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
    workloads.push_back(random32(full ? 1000000 : keyCount));
    workloads.push_back(allOfWidth(full ? 20 : 10));
    workloads.push_back(longRuns(full ? 100000 : keyCount));
    workloads.push_back(words(full ? 0 : keyCount));
    return workloads;
}
