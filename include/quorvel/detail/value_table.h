// The values met so far, each once, numbered in the order they came, found
// again by a hash of their bytes: an open table of their numbers beside one
// text, so that a million keys of few values keep those few, and a million
// distinct ones cost their bytes and 12 more each. What the frozen form's
// and the IP table's builders keep their values in.
#ifndef QUORVEL_DETAIL_VALUE_TABLE_H
#define QUORVEL_DETAIL_VALUE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::detail {

class ValueTable {
public:
    // The value's number, the next one when it is new.
    std::uint32_t numberOf(std::string_view value) {
        if (2 * (starts.size() + 1) > slots.size()) grow();
        std::size_t at = hashOf(value) & (slots.size() - 1);
        for (; slots[at] != 0; at = (at + 1) & (slots.size() - 1)) {
            if (text(slots[at] - 1) == value) return slots[at] - 1;
        }
        const std::uint32_t number = static_cast<std::uint32_t>(count());
        bytes.append(value.data(), value.size());
        starts.push_back(static_cast<std::uint32_t>(bytes.size()));
        slots[at] = number + 1;
        return number;
    }

    std::size_t count() const { return starts.size() - 1; }
    std::size_t textBytes() const { return bytes.size(); }
    std::string_view text(std::size_t number) const {
        return std::string_view(bytes).substr(starts[number], starts[number + 1] - starts[number]);
    }

private:
    static std::uint64_t hashOf(std::string_view value) {
        std::uint64_t hash = 0xCBF29CE484222325ull ^ value.size();
        for (unsigned char c : value) hash = (hash ^ c) * 0x100000001B3ull;
        return hash ^ hash >> 31;
    }
    void grow() {
        std::vector<std::uint32_t> bigger(slots.empty() ? 16 : 2 * slots.size(), 0);
        for (std::uint32_t n = 0; n < count(); ++n) {
            std::size_t at = hashOf(text(n)) & (bigger.size() - 1);
            while (bigger[at] != 0) at = (at + 1) & (bigger.size() - 1);
            bigger[at] = n + 1;
        }
        slots = std::move(bigger);
    }

    std::string bytes;                     // the values, each once, in the order they came
    std::vector<std::uint32_t> starts{0};  // where each begins, and the end
    std::vector<std::uint32_t> slots;      // a value's number + 1, or 0
};

}  // namespace quorvel::detail

#endif
