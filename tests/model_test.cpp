// Random operations on the trie and on a std::set side by side, each key in
// one of its three forms; after every step the trie's answers, listings,
// iteration, size and trees are compared with what the set implies.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support.h"

namespace quorvel_test {
namespace {

// A set entry is the key's tree ('0' or '1') followed by its bits, so that the
// empty keys of the two trees stay apart and the set's order is listing order.
using Model = std::set<std::string>;

std::vector<std::string> modelLines(const Model& model) {
    std::vector<std::string> lines;
    for (const std::string& entry : model) lines.push_back(entry.substr(1));
    return lines;
}

// The stored keys that begin with the entry's bits; all of them for no bits.
std::vector<std::string> modelRange(const Model& model, const std::string& prefix) {
    const std::string bits = prefix.substr(1);
    std::vector<std::string> keys;
    for (const std::string& entry : model) {
        if (entry.compare(1, bits.size(), bits) == 0 && entry.size() > bits.size()) keys.push_back(entry.substr(1));
    }
    return keys;
}

// Tries every prefix of the entry's bits, the longest first.
std::optional<std::size_t> modelLongest(const Model& model, const std::string& entry) {
    for (std::size_t bits = entry.size() - 1; bits + 1 > 0; --bits) {
        if (model.count(entry.substr(0, bits + 1)) == 1) return bits;
    }
    return std::nullopt;
}

// The stored keys in the notation that freshShapes() reads.
std::vector<std::string> modelKeys(const Model& model) {
    std::vector<std::string> keys;
    for (const std::string& entry : model) keys.push_back(entry.size() == 1 ? "[" + entry + "]" : entry.substr(1));
    return keys;
}

enum class Form { kInts, kBytes, kText };

// One key in one of the forms that the trie takes, holding its own storage.
class FormKey {
public:
    FormKey(Form form, Key ints, const std::string& bits)
        : form(form), ints(std::move(ints)), bytes(packedBits(bits)), bitCount(bits.size()) {
        text.assign(bytes.begin(), bytes.end());
    }

    Form which() const { return form; }

    // Calls `call` with the key's arguments: (int*, int), (bytes, bits) or a
    // string_view.
    template <class Call>
    decltype(auto) apply(Call call) {
        if (form == Form::kInts) return call(ints.values.data(), ints.count);
        if (form == Form::kBytes) return call(static_cast<const unsigned char*>(bytes.data()), bitCount);
        return call(std::string_view(text));
    }

private:
    Form form;
    Key ints;
    std::vector<unsigned char> bytes;  // empty, and its data() perhaps null, for 0 bits
    std::size_t bitCount;
    std::string text;
};

// Short keys, so that the same keys and prefixes come back often. In the int
// form bit 1 is written as many different values and empty keys have counts
// of 0 and below.
class KeyMaker {
public:
    explicit KeyMaker(unsigned seed) : random(seed) {}

    std::string nextEntry() {
        std::string bits;
        const int size = pick(0, 9) == 0 ? 0 : pick(1, pick(0, 3) == 0 ? 17 : 10);
        for (int i = 0; i < size; ++i) bits += static_cast<char>('0' + pick(0, 1));
        const char tree = bits.empty() ? static_cast<char>('0' + pick(0, 1)) : bits[0];
        return tree + bits;
    }

    // The entry in a form that can hold it: the one tree's empty key only
    // exists in the int form, and text holds whole bytes only.
    FormKey formOf(const std::string& entry) {
        const std::string bits = entry.substr(1);
        std::vector<Form> forms{Form::kInts};
        if (entry != "1") forms.push_back(Form::kBytes);
        if (entry != "1" && bits.size() % 8 == 0) forms.push_back(Form::kText);
        return FormKey(forms[static_cast<std::size_t>(pick(0, static_cast<int>(forms.size()) - 1))], intsOf(entry),
                       bits);
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

private:
    Key intsOf(const std::string& entry) {
        if (entry.size() == 1) return Key{{element(entry[0] - '0')}, pick(-2, 0)};
        Key key{{}, static_cast<int>(entry.size()) - 1};
        for (std::size_t i = 1; i < entry.size(); ++i) key.values.push_back(element(entry[i] - '0'));
        if (pick(0, 1) == 1) key.values.push_back(element(pick(0, 1)));  // past the count: never read
        return key;
    }

    int element(int bit) {
        static const int ones[] = {1, 1, 1, -1, 2, 7, INT_MIN, INT_MAX};
        return bit != 0 ? ones[pick(0, 7)] : 0;
    }

    std::mt19937 random;
};

class ModelTest : public ::testing::TestWithParam<unsigned> {
protected:
    // A stored key, or one near it: a bit shorter, longer or flipped.
    std::string entryToAim() {
        if (model.empty() || keys.pick(0, 1) == 0) return keys.nextEntry();
        std::string entry = *std::next(model.begin(), keys.pick(0, static_cast<int>(model.size()) - 1));
        const int change = keys.pick(0, 3);
        if (change == 1 && entry.size() > 1) entry.pop_back();
        if (change == 2) entry += static_cast<char>('0' + keys.pick(0, 1));
        if (change == 3 && entry.size() > 2) {
            char& bit = entry[static_cast<std::size_t>(keys.pick(2, static_cast<int>(entry.size()) - 1))];
            bit = bit == '0' ? '1' : '0';
        }
        if (entry.size() > 1) entry[0] = entry[1];  // a key's first bit is its tree
        return entry;
    }

    void step(int operation, const std::string& entry) {
        FormKey key = keys.formOf(entry);
        switch (operation) {
            case 0:
            case 1:
            case 2:
                return insert(key, entry);
            case 3: {
                const bool erased = key.apply([&](auto... args) { return trie.erase(args...); });
                ASSERT_EQ(erased, model.erase(entry) == 1);
                return;
            }
            case 4: {
                CoutCapture capture;
                key.apply([&](auto... args) { trie.cut(args...); });
                ASSERT_EQ(capture.text(), "loop starting\n");
                model.erase(entry);
                return;
            }
            case 5: {
                const bool found = key.apply([&](auto... args) { return trie.contains(args...); });
                ASSERT_EQ(found, model.count(entry) == 1);
                return;
            }
            case 6: {
                const auto longest = key.apply([&](auto... args) { return trie.longestPrefix(args...); });
                ASSERT_EQ(longest, modelLongest(model, entry));
                return;
            }
            case 7: {
                const auto range = key.apply([&](auto... args) { return trie.withPrefix(args...); });
                ASSERT_EQ(keysIn(range), modelRange(model, entry));
                ASSERT_EQ(range.empty(), modelRange(model, entry).empty());
                return;
            }
            default:
                return moveAround();
        }
    }

    // The int form of insert answers nothing; the byte forms say whether the
    // key is new.
    void insert(FormKey& key, const std::string& entry) {
        const bool added = model.insert(entry).second;
        const bool answer = key.apply([&](auto... args) {
            if constexpr (std::is_void_v<decltype(trie.insert(args...))>) {
                trie.insert(args...);
                return added;
            } else {
                return trie.insert(args...);
            }
        });
        ASSERT_EQ(answer, added);
    }

    // Moves, swaps, compacts and now and then clears: the keys go with the
    // pool.
    void moveAround() {
        const int how = keys.pick(0, 19);
        if (how == 0) {
            trie.clear();
            model.clear();
        } else if (how < 5) {
            trie.compact();
        } else if (how < 10) {
            Quorvel elsewhere(std::move(trie));
            ASSERT_TRUE(trie.empty());
            ASSERT_EQ(trie.nodeCount(), 2u);
            ASSERT_EQ(trie.begin(), trie.end());
            trie = std::move(elsewhere);
        } else {
            Quorvel other;
            other.insert("x");
            swap(trie, other);
            ASSERT_EQ(keysIn(trie), std::vector<std::string>{"01111000"});
            trie.swap(other);
        }
    }

    void compareWithModel() {
        const std::vector<std::string> lines = modelLines(model);
        ASSERT_EQ(keysIn(trie), lines);
        ASSERT_EQ(trie.size(), model.size());
        ASSERT_EQ(trie.empty(), model.empty());
        ASSERT_EQ(stringListing(trie), stringLines(lines));
        ASSERT_EQ(vectorListing(trie), vectorLines(lines));
        ASSERT_EQ(shapesOf(trie), freshShapes(modelKeys(model)));
        ASSERT_GE(shortestRunBelow(trie.getZeroRoot()), 1);
        ASSERT_GE(shortestRunBelow(trie.getOneRoot()), 1);
        ASSERT_EQ(trie.nodeCount(), reachableNodes(trie));
    }

    KeyMaker keys{GetParam()};
    Quorvel trie;
    Model model;
};

TEST_P(ModelTest, TrieAgreesWithSetAfterEveryStep) {
    for (int n = 0; n < 3000; ++n) {
        const int operation = keys.pick(0, 8);
        // Removals and queries aim at stored keys and their neighbours.
        const std::string entry = operation < 3 ? keys.nextEntry() : entryToAim();
        SCOPED_TRACE("step " + std::to_string(n) + ", op " + std::to_string(operation) + ", key " + entry);
        ASSERT_NO_FATAL_FAILURE(step(operation, entry));
        ASSERT_NO_FATAL_FAILURE(compareWithModel());
    }
    for (const std::string& entry : model) {
        FormKey key = keys.formOf(entry);
        EXPECT_TRUE(key.apply([&](auto... args) { return trie.contains(args...); })) << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Values(1u, 2u, 3u, 20261222u));

}  // namespace
}  // namespace quorvel_test
