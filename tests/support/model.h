// The model that the trie is checked against: a std::set of entries. An
// entry is a key's tree ('0' or '1') followed by its bits, so that the two
// empty keys of the int form stay apart, and the set's order is the trie's
// key order. Shared by the tests, the fuzz bodies and the frozen form's
// checks.
#ifndef QUORVEL_TESTS_SUPPORT_MODEL_H
#define QUORVEL_TESTS_SUPPORT_MODEL_H

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel_test {

class Model {
public:
    using Entries = std::set<std::string>;

    bool insert(const std::string& entry) { return entries_.insert(entry).second; }
    bool erase(const std::string& entry) { return entries_.erase(entry) == 1; }
    bool contains(const std::string& entry) const { return entries_.count(entry) == 1; }
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Entries& entries() const { return entries_; }

    // The bit count of the longest stored prefix of the entry, itself
    // included. With `oneEmptyKey`, as in the byte forms, the zero tree's
    // empty key is a prefix of the keys of both trees.
    std::optional<std::size_t> longestPrefix(const std::string& entry, bool oneEmptyKey) const {
        for (std::size_t bits = entry.size() - 1; bits > 0; --bits) {
            if (contains(entry.substr(0, bits + 1))) return bits;
        }
        if (contains(entry.substr(0, 1)) || (oneEmptyKey && contains("0"))) return 0;
        return std::nullopt;
    }

    // The bits of every stored key that begins with the prefix's bits, in
    // key order; a prefix of no bits is a prefix of every key of both trees.
    std::vector<std::string> withPrefix(const std::string& prefix) const {
        std::vector<std::string> keys;
        for (const std::string& entry : entries_) {
            if (begins(entry, prefix)) keys.push_back(entry.substr(1));
        }
        return keys;
    }

    // The first stored entry that does not come before the entry.
    std::optional<std::string> lowerBound(const std::string& entry) const {
        const auto at = entries_.lower_bound(entry);
        if (at == entries_.end()) return std::nullopt;
        return *at;
    }

    // Takes out what withPrefix gives and says how many went.
    std::size_t erasePrefix(const std::string& prefix) {
        std::size_t removed = 0;
        for (auto at = entries_.begin(); at != entries_.end();) {
            if (begins(*at, prefix)) {
                at = entries_.erase(at);
                ++removed;
            } else {
                ++at;
            }
        }
        return removed;
    }

    // Every stored key's bits, in key order: the lines of a listing.
    std::vector<std::string> lines() const { return withPrefix("0"); }

    // The stored keys as keyOf() reads them: "[0]" and "[1]" for the empty keys.
    std::vector<std::string> keyTexts() const {
        std::vector<std::string> keys;
        for (const std::string& entry : entries_)
            keys.push_back(entry.size() == 1 ? "[" + entry + "]" : entry.substr(1));
        return keys;
    }

private:
    static bool begins(const std::string& entry, const std::string& prefix) {
        return prefix.size() == 1 || entry.compare(0, prefix.size(), prefix) == 0;
    }

    Entries entries_;
};

}  // namespace quorvel_test

#endif
