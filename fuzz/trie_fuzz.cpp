// Fuzz body for the trie: the input bytes become a sequence of inserts, cuts,
// lookups and listings, each mirrored on a std::set. The first disagreement
// aborts with a message, so that libFuzzer and the corpus replay both see it.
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
// A listing step also requires the two listings to agree with each other and
// with the set, line for line.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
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

void checkTree(const Quorvel& trie, const Model& model) {
    std::unordered_set<const Node*> seen;
    Model stored;
    readTree(trie.getZeroRoot(), '0', seen, stored);
    readTree(trie.getOneRoot(), '1', seen, stored);
    require(seen.size() == trie.nodeCount(), "the trie holds a node that cannot be reached");
    require(stored == model, "the marked nodes differ from the set");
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

enum Operation : std::uint8_t { kInsert, kCut, kContains, kList, kNullArray, kOperations };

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
    // The high bit of the code aims the key at what is stored.
    Key key = code & 0x80 ? nearStoredKey(model, input) : freshKey(input);
    const std::string entry = entryOf(key);
    if (operation == kInsert) {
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
