// Fuzz body for the trie: the input bytes become a sequence of inserts, cuts,
// erases, lookups, prefix queries, listings, moves and clears, with keys in
// all three forms, each mirrored on a std::set. The first disagreement aborts
// with a message, so that libFuzzer and the corpus replay both see it.
//
// After every operation the trie is checked against the set and against the
// invariants that its header states, read only through its public accessors:
//  - Each node is reached once from the roots. A split or fold that left a
//    subtree under two parents, or linked a node back above itself, would be
//    freed twice or walked forever.
//  - No node but a root has a run shorter than 1, and an empty root has
//    children only on its own side. An empty inner run is a run that a key
//    could end in twice, so two walks would disagree about one key.
//  - Every node the trie holds is reachable. A relink that dropped a node
//    without freeing it would leave it in the trie's pool until the end.
//  - The marked nodes, read as keys, are exactly the set's entries, each once.
//    This reads the tree itself, apart from both listings, so a listing
//    fault and a tree fault are told apart.
//  - Every stored key is found by `contains`, and an operation writes nothing
//    but what it must: "loop starting" for a cut, nothing for the others.
//  - Iteration yields the set's keys in the set's order, and size() counts
//    them. insert and erase say whether the key was new or stored;
//    longestPrefix agrees with a check of every prefix, and withPrefix with
//    the set's range.
//  - The trees equal those of a fresh trie built from the set's keys: no
//    operation may leave a dead branch or a run that should have been one.
// A listing step also requires the two listings to agree with each other and
// with the set, line for line.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <quorvel/trie.h>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "trie fuzz: %s\n", what.c_str());
    std::abort();
}

void require(bool holds, const std::string& what) {
    if (!holds) fail(what);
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

// A key as the trie takes it.
struct Key {
    std::vector<int> values;
    int count;
};

// A set entry is the key's tree ('0' or '1') followed by its bits: the two
// empty keys stay apart, and the set's order is the listings' order.
using Model = std::set<std::string>;

std::string entryOf(const Key& key) {
    std::string entry(1, key.values[0] != 0 ? '1' : '0');
    for (int i = 0; i < key.count; ++i) entry += key.values[i] != 0 ? '1' : '0';
    return entry;
}

constexpr int kMaxKeyBits = 40;

// Bit 1 is written as many different values, some taken from the input.
int elementFor(int bit, Input& input) {
    if (bit == 0) return 0;
    static const int ones[] = {1, -1, 2, 255, INT_MAX, INT_MIN};
    const std::uint8_t choice = input.byte() % 8;
    if (choice < 6) return ones[choice];
    const int word = input.word();
    return word != 0 ? word : 1;
}

// The key of a set entry, each element made by `element(bit)`. The tree bit
// is the first element; an empty key still has it.
template <class Element>
Key keyOf(const std::string& entry, Element element) {
    Key key{{element(entry[0] - '0')}, static_cast<int>(entry.size()) - 1};
    for (std::size_t i = 2; i < entry.size(); ++i) key.values.push_back(element(entry[i] - '0'));
    return key;
}

// A fresh key of up to kMaxKeyBits bits. Its count runs from -3 up to the
// number of elements, so empty keys and prefixes of the written bits occur.
Key freshKey(Input& input) {
    const int bits = input.byte() % (kMaxKeyBits + 1);
    Key key{{}, input.byte() % (bits + 4) - 3};
    std::uint8_t pattern = 0;
    for (int i = 0; i < (bits > 0 ? bits : 1); ++i) {
        if (i % 8 == 0) pattern = input.byte();
        key.values.push_back(elementFor(pattern >> (i % 8) & 1, input));
    }
    return key;
}

// The key of a set entry, or one bit off it: shorter, longer or with a bit
// flipped, so that cuts and lookups land on stored keys and their neighbours.
Key nearStoredKey(const Model& model, Input& input) {
    if (model.empty()) return freshKey(input);
    std::string entry = *std::next(model.begin(), input.byte() % model.size());
    const std::uint8_t change = input.byte() % 4;
    if (change == 1 && entry.size() > 1) entry.pop_back();
    if (change == 2 && entry.size() <= kMaxKeyBits) entry += static_cast<char>('0' + input.byte() % 2);
    if (change == 3 && entry.size() > 2) {
        char& bit = entry[1 + input.byte() % (entry.size() - 2) + 1];
        bit = bit == '0' ? '1' : '0';
    }
    Key key = keyOf(entry, [&](int bit) { return elementFor(bit, input); });
    if (key.count == 0) key.count = -(input.byte() % 3);
    return key;
}

// An entry's bits packed most significant first, in exactly as many bytes as
// they need: a read past them is caught by AddressSanitizer.
std::vector<unsigned char> packedBits(const std::string& entry) {
    const std::size_t bits = entry.size() - 1;
    std::vector<unsigned char> bytes((bits + 7) / 8, 0);
    for (std::size_t i = 0; i < bits; ++i) {
        if (entry[i + 1] == '1') bytes[i / 8] = static_cast<unsigned char>(bytes[i / 8] | 0x80u >> (i % 8));
    }
    return bytes;
}

// Calls `call` with the entry's key in a form the input picks among those
// that can hold it: the int form holds every key, the byte form every key but
// the one tree's empty key, and text only keys of whole bytes.
template <class Call>
decltype(auto) withKeyOf(const std::string& entry, Input& input, Call call) {
    const std::size_t bits = entry.size() - 1;
    const bool bytesHoldIt = entry != "1";
    const std::uint8_t form = input.byte() % 3;
    if (form == 1 && bytesHoldIt) {
        const std::vector<unsigned char> packed = packedBits(entry);
        const std::unique_ptr<unsigned char[]> exact(new unsigned char[packed.size()]);
        std::copy(packed.begin(), packed.end(), exact.get());
        return call(static_cast<const unsigned char*>(packed.empty() ? nullptr : exact.get()), bits);
    }
    if (form == 2 && bytesHoldIt && bits % 8 == 0) {
        const std::vector<unsigned char> packed = packedBits(entry);
        return call(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
    }
    Key key = keyOf(entry, [&](int bit) { return elementFor(bit, input); });
    if (key.count == 0) key.count = -(input.byte() % 3);
    return call(key.values.data(), key.count);
}

// The set's answers to the prefix queries.
std::optional<std::size_t> longestIn(const Model& model, const std::string& entry) {
    for (std::size_t bits = entry.size(); bits > 0; --bits) {
        if (model.count(entry.substr(0, bits)) == 1) return bits - 1;
    }
    return std::nullopt;
}

std::vector<std::string> rangeIn(const Model& model, const std::string& prefix) {
    const std::string bits = prefix.substr(1);
    std::vector<std::string> keys;
    for (const std::string& entry : model) {
        if (entry.size() > bits.size() && entry.compare(1, bits.size(), bits) == 0) keys.push_back(entry.substr(1));
    }
    return keys;
}

std::string bitsOf(const Quorvel::KeyView& key) {
    std::string bits;
    for (std::size_t i = 0; i < key.size(); ++i) bits += static_cast<char>('0' + key[i]);
    return bits;
}

template <class Range>
std::vector<std::string> keysIn(const Range& range) {
    std::vector<std::string> keys;
    for (const Quorvel::KeyView& key : range) keys.push_back(bitsOf(key));
    return keys;
}

// Collects what the trie writes to std::cout while it lives.
class CoutCapture {
public:
    CoutCapture() : saved(std::cout.rdbuf(buffer.rdbuf())) {}
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    ~CoutCapture() { std::cout.rdbuf(saved); }

    std::string take() {
        std::string text = buffer.str();
        buffer.str("");
        return text;
    }

private:
    std::ostringstream buffer;
    std::streambuf* saved;
};

using Node = Quorvel::Trienode;

// Walks one tree through its accessors and adds the keys of its marked nodes
// to `stored`, failing on a broken invariant or a key found twice.
void readTree(const Node* root, char rootBit, std::unordered_set<const Node*>& seen, Model& stored) {
    require(root != nullptr, "a root is missing");
    require(root->getMag() >= 0, "a root has a negative run length");
    if (root->getMag() == 0) {
        const Node* otherSide = rootBit == '0' ? root->getRight() : root->getLeft();
        require(otherSide == nullptr, "an empty root has a child on the other side");
    }
    std::vector<std::pair<const Node*, std::string>> pending{{root, std::string(1, rootBit)}};
    while (!pending.empty()) {
        auto [node, key] = std::move(pending.back());
        pending.pop_back();
        require(seen.insert(node).second, "a node is reached twice");
        const char runBit = node == root ? rootBit : key.back();
        if (node != root) require(node->getMag() >= 1, "an inner node has a run shorter than 1");
        // The first run bit is the tree's; an entry holds it once, not as a bit.
        key.append(static_cast<std::size_t>(node->getMag()) - (node != root ? 1 : 0), runBit);
        if (node->getFlag()) require(stored.insert(key).second, "a key is stored twice: " + key);
        if (node->getLeft()) pending.emplace_back(node->getLeft(), key + '0');
        if (node->getRight()) pending.emplace_back(node->getRight(), key + '1');
    }
}

// Two trees are equal when they have the same runs, marks and children.
bool sameTree(const Node* a, const Node* b) {
    std::vector<std::pair<const Node*, const Node*>> pending{{a, b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (!x || !y) {
            if (x != y) return false;
            continue;
        }
        if (x->getMag() != y->getMag() || x->getFlag() != y->getFlag()) return false;
        pending.emplace_back(x->getLeft(), y->getLeft());
        pending.emplace_back(x->getRight(), y->getRight());
    }
    return true;
}

void checkTree(const Quorvel& trie, const Model& model) {
    std::unordered_set<const Node*> seen;
    Model stored;
    readTree(trie.getZeroRoot(), '0', seen, stored);
    readTree(trie.getOneRoot(), '1', seen, stored);
    require(seen.size() == trie.nodeCount(), "the trie holds a node that cannot be reached");
    require(stored == model, "the marked nodes differ from the set");
    require(trie.size() == model.size(), "size() differs from the set");
    std::vector<std::string> inOrder;
    for (const std::string& entry : model) inOrder.push_back(entry.substr(1));
    require(keysIn(trie) == inOrder, "iteration differs from the set");
    Quorvel fresh;
    for (const std::string& entry : model) {
        Key key = keyOf(entry, [](int bit) { return bit; });
        fresh.insert(key.values.data(), key.count);
    }
    require(sameTree(trie.getZeroRoot(), fresh.getZeroRoot()) && sameTree(trie.getOneRoot(), fresh.getOneRoot()),
            "the trees differ from those of a fresh trie with the same keys");
}

std::string expectedListing(const Model& model, bool numbers) {
    std::string text;
    for (const std::string& entry : model) {
        for (std::size_t i = 1; i < entry.size(); ++i) {
            text += entry[i];
            if (numbers) text += ' ';
        }
        text += '\n';
    }
    return text;
}

// "0 1 1 \n" to "011\n": the numbers-and-blanks listing as digits.
std::string withoutBlanks(std::string listing) {
    std::string digits;
    for (char c : listing) {
        if (c != ' ') digits += c;
    }
    return digits;
}

void checkListings(const Quorvel& trie, const Model& model, CoutCapture& out) {
    trie.print();
    const std::string digits = out.take();
    trie.myPrintIsBetterThanYoursQuillop();
    const std::string numbers = out.take();
    require(digits == withoutBlanks(numbers), "the two listings disagree");
    require(digits == expectedListing(model, false), "the digit listing differs from the set");
    require(numbers == expectedListing(model, true), "the numbers listing differs from the set");
}

// Every stored key must be found. Kept to small sets so that long inputs
// stay fast; the elements for bit 1 vary with the position.
void checkLookups(const Quorvel& trie, const Model& model) {
    if (model.size() > 64) return;
    int position = 0;
    for (const std::string& entry : model) {
        const Key key = keyOf(entry, [&](int bit) { return bit != 0 ? INT_MIN + ++position : 0; });
        require(trie.contains(key.values.data(), key.count), "a stored key is not found: " + entry);
    }
}

enum Operation : std::uint8_t {
    kInsert,
    kCut,
    kContains,
    kList,
    kNullArray,
    kInsertInAnyForm,
    kErase,
    kLongestPrefix,
    kWithPrefix,
    kMoveSwapClear,
    kOperations
};

// Moves the trie away and back, swaps it with another, compacts or clears it.
void moveSwapOrClear(Quorvel& trie, Model& model, Input& input) {
    const std::uint8_t how = input.byte() % 5;
    if (how == 4) {
        const std::size_t nodes = trie.nodeCount();
        trie.compact();
        require(trie.nodeCount() == nodes, "compact changed the number of nodes");
    } else if (how == 0) {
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

// The operations that take a key in any of its forms.
void applyInAnyForm(Operation operation, Quorvel& trie, Model& model, Input& input, const std::string& entry) {
    if (operation == kInsertInAnyForm) {
        const bool added = model.insert(entry).second;
        const bool answer = withKeyOf(entry, input, [&](auto... key) {
            if constexpr (std::is_void_v<decltype(trie.insert(key...))>) {
                trie.insert(key...);
                return added;
            } else {
                return trie.insert(key...);
            }
        });
        require(answer == added, "insert says wrongly whether the key is new: " + entry);
    } else if (operation == kErase) {
        const bool erased = withKeyOf(entry, input, [&](auto... key) { return trie.erase(key...); });
        require(erased == (model.erase(entry) == 1), "erase says wrongly whether the key was stored: " + entry);
    } else if (operation == kLongestPrefix) {
        const auto longest = withKeyOf(entry, input, [&](auto... key) { return trie.longestPrefix(key...); });
        require(longest == longestIn(model, entry), "longestPrefix is wrong for " + entry);
    } else {
        const auto range = withKeyOf(entry, input, [&](auto... key) { return trie.withPrefix(key...); });
        require(keysIn(range) == rangeIn(model, entry), "withPrefix is wrong for " + entry);
    }
}

void apply(Quorvel& trie, Model& model, Input& input, CoutCapture& out) {
    const std::uint8_t code = input.byte();
    const auto operation = static_cast<Operation>(code % kOperations);
    if (operation == kList) return checkListings(trie, model, out);
    if (operation == kNullArray) {
        trie.insert(nullptr, code / kOperations);
        require(!trie.contains(nullptr, 0), "a null array is found");
        trie.cut(nullptr, 1);
        require(out.take() == "loop starting\n", "a cut of a null array wrote the wrong text");
        return;
    }
    if (operation == kMoveSwapClear) return moveSwapOrClear(trie, model, input);
    // The high bit of the code aims the key at what is stored.
    Key key = code & 0x80 ? nearStoredKey(model, input) : freshKey(input);
    const std::string entry = entryOf(key);
    if (operation >= kInsertInAnyForm) {
        applyInAnyForm(operation, trie, model, input, entry);
    } else if (operation == kInsert) {
        trie.insert(key.values.data(), key.count);
        model.insert(entry);
    } else if (operation == kCut) {
        trie.cut(key.values.data(), key.count);
        require(out.take() == "loop starting\n", "a cut wrote the wrong text");
        model.erase(entry);
    } else {
        const bool found = trie.contains(key.values.data(), key.count);
        require(found == (model.count(entry) == 1), "contains is wrong for " + entry);
    }
    require(out.take().empty(), "an operation wrote to std::cout");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    CoutCapture out;
    Model model;
    {
        Quorvel trie;
        while (!input.done()) {
            apply(trie, model, input, out);
            checkTree(trie, model);
            checkLookups(trie, model);
        }
        checkListings(trie, model, out);
    }
    require(out.take().empty(), "destroying the trie wrote to std::cout");
    return 0;
}
