// The input bytes become a sequence of inserts, cuts, erases, lookups, prefix
// queries, listings, moves and clears, with keys in all three forms, each
// mirrored on the model. After every operation:
//  - the trie's own check of its invariants passes;
//  - its trees equal those of a fresh trie of the model's keys, so that no
//    operation leaves a dead branch or a run that should have been one;
//  - iteration yields the model's keys in order and size() counts them;
//  - every stored key is found (for small sets), and an operation wrote
//    nothing to std::cout.
// A listing step also requires the two listings to agree with the model.

#include "trie_fuzz_body.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <quorvel/frozen.h>
#include <quorvel/trie.h>

#include "support/key_forms.h"
#include "support/model.h"
#include "support/trie_text.h"

namespace quorvel_fuzz {
namespace {

using quorvel_test::Form;
using quorvel_test::IntKey;
using quorvel_test::Model;

void require(bool holds, const std::string& what) {
    if (!holds) throw Failure(what);
}

// Reads the input front to back; past its end every byte is 0.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    int word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | byte();
        return static_cast<int>(value);
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

constexpr std::size_t kMaxKeyBits = 40;
// Now and then a key is far longer: a long unique tail, which the frozen
// form keeps as packed bytes, ending inside a byte or at its end.
constexpr std::size_t kLongTailBits = 300;

// Bit 1 is written as many different values, some taken from the input.
int elementFor(int bit, Input& input) {
    if (bit == 0) return 0;
    static const int ones[] = {1, -1, 2, 255, INT_MAX, INT_MIN};
    const std::uint8_t choice = input.byte() % 8;
    if (choice < 6) return ones[choice];
    const int word = input.word();
    return word != 0 ? word : 1;
}

// The entry's int form, bit 1 in many values, an empty key with a count of
// 0 or below, and now and then an element past the count, never read.
IntKey intsFor(const std::string& entry, Input& input) {
    IntKey key{{elementFor(entry[0] - '0', input)}, static_cast<int>(entry.size()) - 1};
    for (std::size_t i = 2; i < entry.size(); ++i) key.values.push_back(elementFor(entry[i] - '0', input));
    if (key.count == 0) key.count = -(input.byte() % 3);
    if (input.byte() % 4 == 0) key.values.push_back(elementFor(input.byte() % 2, input));
    return key;
}

// `bits` bits that the input gives, eight a byte.
std::string bitsFrom(Input& input, std::size_t bits) {
    std::string entry;
    std::uint8_t pattern = 0;
    for (std::size_t i = 0; i < bits; ++i) {
        if (i % 8 == 0) pattern = input.byte();
        entry += static_cast<char>('0' + (pattern >> (i % 8) & 1));
    }
    return entry;
}

// A fresh entry of up to kMaxKeyBits bits, one in sixteen up to
// kLongTailBits; about one in eight is empty.
std::string freshEntry(Input& input) {
    const std::uint8_t kind = input.byte();
    const std::size_t limit = kind % 16 == 15 ? kLongTailBits : kMaxKeyBits;
    const std::size_t bits = (input.byte() | input.byte() << 8) % (limit + 1) * (kind % 8 != 0 ? 1 : 0);
    const std::string entry = bitsFrom(input, bits);
    const char tree = bits != 0 ? entry[0] : static_cast<char>('0' + input.byte() % 2);
    return tree + entry;
}

// A stored entry, or one bit off it: shorter, longer or with a bit flipped,
// so that removals and lookups land on stored keys and their neighbours.
std::string nearStoredEntry(const Model& model, Input& input) {
    if (model.empty()) return freshEntry(input);
    std::string entry = *std::next(model.entries().begin(), input.byte() % model.size());
    const std::uint8_t change = input.byte() % 4;
    if (change == 1 && entry.size() > 1) entry.pop_back();
    // Longer by a bit, or by a long tail that no other key shares.
    if (change == 2 && entry.size() <= kMaxKeyBits) entry += static_cast<char>('0' + input.byte() % 2);
    if (change == 2 && input.byte() % 4 == 0) entry += bitsFrom(input, 1 + input.byte() % kLongTailBits);
    if (change == 3 && entry.size() > 2) {
        char& bit = entry[2 + input.byte() % (entry.size() - 2)];
        bit = bit == '0' ? '1' : '0';
    }
    if (entry.size() > 1) entry[0] = entry[1];  // a key's first bit is its tree
    return entry;
}

// A form that can hold the entry, picked by the input.
Form formFor(const std::string& entry, Input& input) {
    const auto form = static_cast<Form>(input.byte() % 3);
    return quorvel_test::holds(form, entry) ? form : Form::kInts;
}

// A key that iteration yields, as an entry.
std::string entryOf(const Quorvel::Key& key) { return static_cast<char>('0' + key.tree()) + quorvel_test::bitsOf(key); }

std::string expectedListing(const Model& model, bool numbers) {
    std::string text;
    for (const std::string& line : model.lines()) {
        for (char bit : line) {
            text += bit;
            if (numbers) text += ' ';
        }
        text += '\n';
    }
    return text;
}

void checkListings(const Quorvel& trie, const Model& model) {
    std::ostringstream digits;
    std::ostringstream numbers;
    trie.print(digits);
    trie.myPrintIsBetterThanYoursQuillop(numbers);
    require(digits.str() == expectedListing(model, false), "the digit listing differs from the model");
    require(numbers.str() == expectedListing(model, true), "the numbers listing differs from the model");
}

void checkTrie(const Quorvel& trie, const Model& model) {
    const std::string fault = trie.checkInvariants();
    require(fault.empty(), "an invariant is broken: " + fault);
    require(trie.size() == model.size() && trie.empty() == model.empty(), "size() differs from the model");
    require(quorvel_test::keysIn(trie) == model.lines(), "iteration differs from the model");
    require(quorvel_test::shapesOf(trie) == quorvel_test::freshShapes(model.keyTexts()),
            "the trees differ from those of a fresh trie with the same keys");
    if (model.size() > 64) return;
    for (const std::string& entry : model.entries()) {
        require(trie.contains(quorvel_test::plainInts(entry).values.data(), static_cast<int>(entry.size()) - 1),
                "a stored key is not found: " + entry);
    }
}

enum Operation : std::uint8_t {
    kInsert,
    kCut,
    kContains,
    kList,
    kNullKey,
    kErase,
    kLongestPrefix,
    kWithPrefix,
    kMoveSwapClear,
    kFind,
    kLowerBound,
    kErasePrefix,
    kEraseAtIterator,
    kFreeze,
};

// What each value of an operation's code does: inserts weigh four times as
// much as the rest, so that the sets grow.
constexpr Operation kOperationOfCode[] = {kInsert,          kInsert,        kInsert,  kInsert,     kCut,
                                          kContains,        kList,          kNullKey, kErase,      kLongestPrefix,
                                          kWithPrefix,      kMoveSwapClear, kFind,    kLowerBound, kErasePrefix,
                                          kEraseAtIterator, kFreeze};
constexpr std::size_t kCodes = sizeof kOperationOfCode / sizeof kOperationOfCode[0];

// Moves the trie away and back, swaps it with another, compacts or clears it.
void moveSwapOrClear(Quorvel& trie, Model& model, Input& input) {
    const std::uint8_t how = input.byte() % 12;
    if (how >= 5) {
        const std::size_t nodes = trie.nodeCount();
        trie.compact();
        require(trie.nodeCount() == nodes, "compact changed the number of nodes");
    } else if (how == 0 && input.byte() % 2 == 0) {
        trie.clear();
        model.clear();
        require(trie.nodeCount() == 2, "a cleared trie holds more than its roots");
    } else if (how == 1) {
        Quorvel elsewhere(std::move(trie));
        require(trie.empty() && trie.nodeCount() == 2 && trie.begin() == trie.end(), "a moved-from trie is not empty");
        trie.insert("moved-from");
        trie = std::move(elsewhere);
    } else {
        Quorvel other;
        other.insert("other");
        if (how == 2) {
            swap(trie, other);
            require(other.size() == model.size() && trie.size() == 1, "swap lost keys");
            other.swap(trie);
        } else {
            trie.swap(other);
            trie.swap(other);
        }
    }
}

// Erases keys through iterators: from a found key, or while iterating over
// everything, erasing each key the input picks. Keys taken from iterators
// must outlive them.
void eraseAtIterators(Quorvel& trie, Model& model, Input& input, const std::string& entry, Form form) {
    if (input.byte() % 2 == 0) {
        const IntKey ints = intsFor(entry, input);
        const auto at = quorvel_test::withKeyIn(form, entry, ints, [&](auto... key) { return trie.find(key...); });
        if (at == trie.end()) return require(!model.contains(entry), "find misses a stored key: " + entry);
        const Quorvel::const_iterator after = trie.erase(at);
        model.erase(entry);
        const std::optional<std::string> next = model.lowerBound(entry);
        require(after == trie.end() ? !next : next && entryOf(*after) == *next,
                "erase(iterator) gives the wrong next key");
        return;
    }
    const std::vector<std::string> before(model.entries().begin(), model.entries().end());
    std::vector<Quorvel::Key> kept;
    const std::uint8_t pattern = input.byte();
    std::size_t n = 0;
    for (auto it = trie.begin(); it != trie.end(); ++n) {
        kept.push_back(*it);
        if ((pattern >> (n % 8) & 1) && n % 3 == 0) {
            model.erase(entryOf(kept.back()));
            it = trie.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::string> seen;
    for (const Quorvel::Key& key : kept) seen.push_back(entryOf(key));
    require(seen == before, "iterating while erasing did not visit every key once, in order");
}

// The operations that take a key in any of its forms.
void applyWithKey(Operation operation, Quorvel& trie, Model& model, Input& input, const std::string& entry) {
    const Form form = formFor(entry, input);
    const bool bytes = form != Form::kInts;
    const IntKey ints = intsFor(entry, input);
    const auto with = [&](auto call) { return quorvel_test::withKeyIn(form, entry, ints, call); };
    std::ostringstream out;
    switch (operation) {
        case kInsert:
            return require(with([&](auto... key) { return trie.insert(key...); }) == model.insert(entry),
                           "insert says wrongly whether the key is new: " + entry);
        case kCut:
            with([&](auto... key) { trie.cut(key..., out); });
            model.erase(entry);
            return require(out.str() == "loop starting\n", "a cut wrote the wrong text");
        case kContains:
            return require(with([&](auto... key) { return trie.contains(key...); }) == model.contains(entry),
                           "contains is wrong for " + entry);
        case kErase:
            return require(with([&](auto... key) { return trie.erase(key...); }) == model.erase(entry),
                           "erase says wrongly whether the key was stored: " + entry);
        case kLongestPrefix:
            return require(
                with([&](auto... key) { return trie.longestPrefix(key...); }) == model.longestPrefix(entry, bytes),
                "longestPrefix is wrong for " + entry);
        case kWithPrefix: {
            const auto range = with([&](auto... key) { return trie.withPrefix(key...); });
            return require(quorvel_test::keysIn(range) == model.withPrefix(entry), "withPrefix is wrong for " + entry);
        }
        case kFind: {
            const auto at = with([&](auto... key) { return trie.find(key...); });
            return require(model.contains(entry) ? at != trie.end() && entryOf(*at) == entry : at == trie.end(),
                           "find is wrong for " + entry);
        }
        case kLowerBound: {
            const auto at = with([&](auto... key) { return trie.lowerBound(key...); });
            const std::optional<std::string> expected = model.lowerBound(entry);
            return require(at == trie.end() ? !expected : expected && entryOf(*at) == *expected,
                           "lowerBound is wrong for " + entry);
        }
        case kErasePrefix:
            // Short prefixes take most of the set: a few of them only.
            if (entry.size() < 5 && input.byte() % 4 != 0) return;
            return require(with([&](auto... key) { return trie.erasePrefix(key...); }) == model.erasePrefix(entry),
                           "erasePrefix removed the wrong number of keys for " + entry);
        default:
            return eraseAtIterators(trie, model, input, entry, form);
    }
}

// The frozen set's answers to one key, in the key's form, against the model.
void checkFrozenKey(const FrozenQuorvel& frozen, const Model& model, const std::string& entry, Form form,
                    const IntKey& ints) {
    const auto with = [&](auto call) { return quorvel_test::withKeyIn(form, entry, ints, call); };
    const std::vector<std::string> entries(model.entries().begin(), model.entries().end());
    const auto ordinalOf = [&](const std::string& stored) {
        return static_cast<std::size_t>(std::lower_bound(entries.begin(), entries.end(), stored) - entries.begin());
    };
    const std::optional<std::size_t> found = with([&](auto... key) { return frozen.find(key...); });
    require(found == (model.contains(entry) ? std::optional<std::size_t>(ordinalOf(entry)) : std::nullopt),
            "the frozen set's find is wrong for " + entry);
    const std::optional<std::size_t> longest = model.longestPrefix(entry, form != Form::kInts);
    const auto match = with([&](auto... key) { return frozen.longestMatch(key...); });
    require(match.has_value() == longest.has_value(), "the frozen set's longestMatch is wrong for " + entry);
    if (match) {
        const std::string prefix =
            *longest == 0 && !model.contains(entry.substr(0, 1)) ? "0" : entry.substr(0, *longest + 1);
        require(match->bits == *longest && match->ordinal == ordinalOf(prefix),
                "the frozen set's longestMatch is wrong for " + entry);
    }
    std::vector<std::string> inRange;
    for (const Quorvel::Key& key : with([&](auto... key) { return frozen.withPrefix(key...); }))
        inRange.push_back(quorvel_test::bitsOf(key));
    require(inRange == model.withPrefix(entry), "the frozen set's withPrefix is wrong for " + entry);
    const std::optional<std::string> bound = model.lowerBound(entry);
    require(
        with([&](auto... key) { return frozen.lowerBound(key...); }) == (bound ? ordinalOf(*bound) : entries.size()),
        "the frozen set's lowerBound is wrong for " + entry);
}

// A value for an entry in the maps that the fuzz body builds: none for some,
// bytes of any kind (a zero among them) for the others.
std::string valueFor(const std::string& entry, std::uint8_t seed) {
    if ((entry.size() + seed) % 3 == 0) return {};
    return std::string(1, static_cast<char>(seed)) + entry + std::string(1, '\0');
}

// The model's keys through the Builder, each with valueFor() when `seed` is
// given, and then under an index of a hand-over count from 1 to 8, a direct
// table of 0 to 18 bits or the key count's, and a hash table or none, that
// the seed gives too:
// the byte form, but the int form for the one tree's empty key, which the
// byte forms cannot hold.
FrozenQuorvel buildFromModel(const Model& model, std::optional<std::uint8_t> seed) {
    FrozenQuorvel::Builder::IndexShape shape;
    if (seed) {
        shape.handOverKeys = 1u + (*seed >> 5);
        const std::uint32_t tables[] = {FrozenQuorvel::Builder::IndexShape::kByKeyCount, 0, 6, 12, 18};
        shape.directBits = tables[*seed % 5];
        shape.hashed = (*seed & 0x10) != 0;
    }
    FrozenQuorvel::Builder builder(shape);
    for (const std::string& entry : model.entries()) {
        const std::string value = seed ? valueFor(entry, *seed) : std::string();
        if (entry == "1") {
            const int one[] = {1};
            builder.add(one, 0, value);
            continue;
        }
        const std::vector<unsigned char> bytes = quorvel_test::packedBits(entry.substr(1));
        builder.add(bytes.data(), entry.size() - 1, value);
    }
    return builder.finish();
}

// Every key's value, by ordinal, and the map's answers the set's: values
// change no key, ordinal or match.
void checkValues(const FrozenQuorvel& map, const FrozenQuorvel& set, const Model& model, std::uint8_t seed) {
    bool any = false;
    std::size_t ordinal = 0;
    for (const std::string& entry : model.entries()) {
        const std::string value = valueFor(entry, seed);
        any = any || !value.empty();
        require(map.value(ordinal++) == value, "the map's value is wrong for " + entry);
    }
    require(map.hasValues() == any, "a map has a values section exactly when a key has a value");
    require(map.size() == set.size() && std::equal(map.begin(), map.end(), set.begin()),
            "a map's keys differ from its set's");
}

// Freezes the trie, builds a second frozen set from the model's keys through
// the Builder and a third from the first's bytes; all three must be the same
// bytes, iterate as the model does and answer as it does. A map of the same
// keys holds every value and answers as the set does.
void checkFrozen(const Quorvel& trie, const Model& model, Input& input) {
    const FrozenQuorvel frozen(trie);
    require(buildFromModel(model, std::nullopt).bytes() == frozen.bytes(),
            "the Builder and the trie give different bytes");
    const std::uint8_t seed = input.byte();
    const FrozenQuorvel built = buildFromModel(model, seed);
    const std::string mapBytes(built.bytes());
    const FrozenQuorvel map = FrozenQuorvel::view(mapBytes.data(), mapBytes.size());
    checkValues(map, frozen, model, seed);
    // The map's index, of its own shape, answers as the records' search does.
    const auto mapRecords = quorvel::detail::FrozenLayout::trusted(
        reinterpret_cast<const unsigned char*>(mapBytes.data()), mapBytes.size());
    const std::string copy(frozen.bytes());
    const FrozenQuorvel viewed = FrozenQuorvel::view(copy.data(), copy.size());
    require(viewed.bytes() == frozen.bytes() && viewed.size() == model.size(), "a view differs from its set");
    std::vector<std::string> keys;
    for (const Quorvel::Key& key : viewed) keys.push_back(entryOf(key));
    require(keys == std::vector<std::string>(model.entries().begin(), model.entries().end()),
            "the frozen set iterates differently from the model");
    std::vector<std::vector<unsigned char>> packed;
    std::vector<std::size_t> bitCounts;
    for (int n = 0; n < 8; ++n) {
        const std::string entry = input.byte() & 1 ? nearStoredEntry(model, input) : freshEntry(input);
        const Form form = formFor(entry, input);
        const IntKey ints = intsFor(entry, input);
        checkFrozenKey(viewed, model, entry, form, ints);
        checkFrozenKey(map, model, entry, form, ints);
        packed.push_back(quorvel_test::packedBits(entry.substr(1)));
        packed.back().push_back(0);  // a key of no bits still has a byte to point at
        bitCounts.push_back(entry.size() - 1);
    }
    // A batch answers as the single calls do.
    std::vector<const unsigned char*> queries;
    for (const std::vector<unsigned char>& key : packed) queries.push_back(key.data());
    std::vector<std::optional<FrozenQuorvel::Match>> batch(queries.size());
    viewed.longestMatches(queries.data(), bitCounts.data(), queries.size(), batch.data());
    // The index answers as the records' own search does.
    const auto records =
        quorvel::detail::FrozenLayout::trusted(reinterpret_cast<const unsigned char*>(copy.data()), copy.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const std::optional<FrozenQuorvel::Match> single = viewed.longestMatch(queries[i], bitCounts[i]);
        require(batch[i] == single, "a batch of longestMatch answers otherwise");
        const auto answer = records.recordsMatch(quorvel::detail::FrozenProbe::ofBytes(queries[i], bitCounts[i]));
        const bool same = answer.ordinal == quorvel::detail::FrozenLayout::kNone
                              ? (!single || single->bits == 0)
                              : single == FrozenQuorvel::Match{answer.bits, answer.ordinal};
        require(same, "the index answers otherwise than the records' search");
        const auto mapAnswer = mapRecords.recordsMatch(quorvel::detail::FrozenProbe::ofBytes(queries[i], bitCounts[i]));
        require(mapAnswer.ordinal == answer.ordinal && map.longestMatch(queries[i], bitCounts[i]) == single,
                "an index of another shape answers otherwise");
        if (bitCounts[i] <= 64) {
            std::uint64_t word = 0;
            for (std::size_t k = 0; k < 8 && k < packed[i].size(); ++k)
                word |= std::uint64_t{packed[i][k]} << (56 - 8 * k);
            std::optional<FrozenQuorvel::Match> fromWord;
            viewed.longestMatches(&word, bitCounts[i], 1, &fromWord);
            require(fromWord == single, "a key in a word answers otherwise");
        }
    }
    if (model.empty()) return;
    // Out of order or again: refused, and the builder goes on.
    FrozenQuorvel::Builder again;
    const std::string last = *model.entries().rbegin();
    if (last == "1") return;
    const std::vector<unsigned char> bytes = quorvel_test::packedBits(last.substr(1));
    again.add(bytes.data(), last.size() - 1);
    bool refused = false;
    try {
        again.add(bytes.data(), last.size() - 1);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    require(refused && again.size() == 1, "a repeated key is not refused cleanly");
}

void apply(Quorvel& trie, Model& model, Input& input) {
    const std::uint8_t code = input.byte();
    const Operation operation = kOperationOfCode[code % kCodes];
    if (operation == kList) return checkListings(trie, model);
    if (operation == kNullKey) {
        require(!trie.insert(nullptr, code / static_cast<int>(kCodes)), "a null array is stored");
        require(!trie.insert(nullptr, std::size_t{1}), "a null byte key is stored");
        require(!trie.contains(nullptr, 0) && trie.find(nullptr, 0) == trie.end(), "a null array is found");
        require(trie.erasePrefix(nullptr, 1) == 0 && trie.lowerBound(nullptr, 0) == trie.end(), "a null array counts");
        std::ostringstream out;
        trie.cut(nullptr, 1, out);
        return require(out.str() == "loop starting\n", "a cut of a null array wrote the wrong text");
    }
    if (operation == kMoveSwapClear) return moveSwapOrClear(trie, model, input);
    if (operation == kFreeze) return checkFrozen(trie, model, input);
    // The high bit of the code aims the key at what is stored.
    const std::string entry = code & 0x80 ? nearStoredEntry(model, input) : freshEntry(input);
    applyWithKey(operation, trie, model, input, entry);
}

}  // namespace

void runTrieScript(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    quorvel_test::CoutCapture out;
    Model model;
    {
        Quorvel trie;
        while (!input.done()) {
            apply(trie, model, input);
            checkTrie(trie, model);
            require(out.text().empty(), "an operation wrote to std::cout");
        }
        checkListings(trie, model);
    }
    require(out.text().empty(), "destroying the trie wrote to std::cout");
}

}  // namespace quorvel_fuzz
