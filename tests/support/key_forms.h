// One key handed to the trie in each of the forms it takes, the same way in
// every test and fuzz body.
#ifndef QUORVEL_TESTS_SUPPORT_KEY_FORMS_H
#define QUORVEL_TESTS_SUPPORT_KEY_FORMS_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_test {

enum class Form { kInts, kBytes, kText };

// A key as the int form takes it: the elements and the count of bits. The
// first element picks the tree, also for a count of 0 or below.
struct IntKey {
    std::vector<int> values;
    int count;
};

// "101" as the byte form takes it: bits packed most significant first, in
// exactly as many bytes as they need, the bits after the last one zero.
inline std::vector<unsigned char> packedBits(const std::string& bits) {
    std::vector<unsigned char> bytes((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') bytes[i / 8] = static_cast<unsigned char>(bytes[i / 8] | 0x80u >> (i % 8));
    }
    return bytes;
}

// Whether a form can hold the entry (a tree and bits, as the model keeps
// them): the one tree's empty key lives only in the int form, and text holds
// whole bytes only.
inline bool holds(Form form, const std::string& entry) {
    if (form == Form::kInts) return true;
    if (entry == "1") return false;
    return form == Form::kBytes || (entry.size() - 1) % 8 == 0;
}

// Calls `call` with the entry's bits in the form: `ints` for the int form,
// the packed bits in a buffer of exactly their size (null for no bits), so
// that a read past them is caught under AddressSanitizer, or text.
template <class Call>
decltype(auto) withKeyIn(Form form, const std::string& entry, const IntKey& ints, Call call) {
    if (form == Form::kInts) return call(static_cast<const int*>(ints.values.data()), ints.count);
    const std::vector<unsigned char> packed = packedBits(entry.substr(1));
    if (form == Form::kText) return call(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
    const std::unique_ptr<unsigned char[]> exact(packed.empty() ? nullptr : new unsigned char[packed.size()]);
    std::copy(packed.begin(), packed.end(), exact.get());
    return call(static_cast<const unsigned char*>(exact.get()), entry.size() - 1);
}

// The entry's int form with 1 for bit 1 and a count of 0 for an empty key.
inline IntKey plainInts(const std::string& entry) {
    IntKey key{{entry[0] - '0'}, static_cast<int>(entry.size()) - 1};
    for (std::size_t i = 2; i < entry.size(); ++i) key.values.push_back(entry[i] - '0');
    return key;
}

}  // namespace quorvel_test

#endif
