// FrozenQuorvel: an immutable set of bit strings, for tables built once and
// queried many times. It holds the same keys as a Quorvel and answers the
// same queries with the same results, in a fraction of the memory, and it is
// one contiguous byte sequence that can be written to a file and read back
// where it lies, without parsing.
//
// Keys take the three forms of Quorvel (see trie.h), with the same meaning:
// the int form has an empty key in each tree, the byte forms one empty key,
// the zero tree's, which is a prefix of every key.
//
// Ordinals and values. The keys are numbered in key order, from 0 to
// size() - 1. find() and longestMatch() give a key's ordinal, and value()
// the value the key was added with: a set built with values is a map from
// bit strings to byte strings, whose values lie in its bytes too.
//
// Untrusted bytes. view() and fromBytes() check everything a query follows
// before they return: the header, the checksum, every count, that the keys
// are in order, and that the records, links and both indexes are exactly
// those that the keys imply, so that an accepted view is what the Builder
// writes. Bytes that fail throw quorvel::FormatError (a
// std::invalid_argument), saying what is wrong and where, its kind() which
// check failed. Once accepted, no query reads outside the bytes or loops.
// lengthOf() reads the length from a header alone, so that a set can be
// viewed from the start of a larger file.
//
// Costs. A lookup (contains, find, longestMatch, longestPrefix) is a few
// reads of the match index, or of the hash table in a set built hashed;
// longestMatches walks up to 16 keys side by side. lowerBound and withPrefix
// are a look at a bucket and a search by halving; iteration is O(1) a key;
// building is linear in the keys' bytes; view is linear in the bytes. How
// the bytes are laid out, and why each of these holds, is told in
// detail/frozen_format.h, detail/frozen_index.h and detail/frozen_hash.h.

#ifndef QUORVEL_FROZEN_H
#define QUORVEL_FROZEN_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quorvel/frozen.h needs C++17 or later: compile with -std=c++17 or newer"
#else

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/frozen_layout.h"
#include "detail/key_bits.h"
#include "format_error.h"

namespace quorvel {

class Quorvel;

class FrozenQuorvel {
    using Layout = quorvel::detail::FrozenLayout;
    using Probe = quorvel::detail::FrozenProbe;

public:
    // The same type as Quorvel::Key.
    using Key = quorvel::detail::OwnedKey;

    // The longest stored prefix of a key: its bit count and its ordinal.
    using Match = quorvel::detail::FrozenMatch;

    // Visits keys in key order, yielding each by value; ordinal() says where
    // it stands.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Key;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Key;

        const_iterator() = default;
        Key operator*() const { return set->keyAt(at); }
        const_iterator& operator++() {
            ++at;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at;
            return before;
        }
        std::size_t ordinal() const { return at; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at == b.at; }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.at != b.at; }

    private:
        friend class FrozenQuorvel;
        const_iterator(const FrozenQuorvel* set, std::size_t at) : set(set), at(at) {}
        const FrozenQuorvel* set = nullptr;
        std::size_t at = 0;
    };
    using iterator = const_iterator;

    // The keys of ordinals first to last - 1.
    class KeyRange {
    public:
        const_iterator begin() const { return first; }
        const_iterator end() const { return last; }
        std::size_t size() const { return last.ordinal() - first.ordinal(); }
        bool empty() const { return first == last; }

    private:
        friend class FrozenQuorvel;
        KeyRange(const_iterator first, const_iterator last) : first(first), last(last) {}
        const_iterator first;
        const_iterator last;
    };

    // Takes keys in key order, each once and perhaps with a value, and makes
    // the set of them: a map when some key has a value. A key out of order or
    // repeated throws std::invalid_argument, naming the add by its number
    // (from 1) and the key before it, and is not taken; the builder goes on
    // as before. Keys or values past what the offsets hold (4 GiB of tails or
    // of values) throw std::length_error.
    class Builder {
    public:
        // How the match index is made. Where at most `handOverKeys` keys go
        // on below one of its chunks, the search goes on in the records: the
        // default keeps text and long keys small. Fewer (down to 1) makes
        // the index larger and spares keys of more than 32 bits the reads of
        // their tails: prefix-filter's networks, a family bit and an
        // address, take 2. `directBits` sizes the direct table that lookups
        // start from: a multiple of 6 up to 24, or kByKeyCount for at most
        // an entry a key and 12 bits. A larger one spares small sets a step
        // or two a lookup for its 4 bytes an entry. `hashed` adds the hash
        // table, for contains and find; keys made to crowd its slots (more
        // than 4096 in a run, which keys not chosen for it never make) are
        // written without it, and indexShape() then says so.
        using IndexShape = quorvel::detail::FrozenIndexShape;

        Builder() = default;
        explicit Builder(IndexShape shape) : writer(checkedShape(shape)) {}

        void add(const unsigned char* bytes, std::size_t bitCount, std::string_view value = {}) {
            if (!bytes && bitCount != 0) throw std::invalid_argument("FrozenQuorvel::Builder: a null key with bits");
            writer.add(bytes, bitCount, bitCount != 0 ? quorvel::detail::packedBit(bytes, 0) : 0, value);
        }
        void add(std::string_view bytes, std::string_view value = {}) {
            add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() * 8, value);
        }
        void add(const int* values, int count, std::string_view value = {}) {
            if (!values) throw std::invalid_argument("FrozenQuorvel::Builder: a null array");
            const Key key(values, count);
            writer.add(key.data(), key.size(), key.tree(), value);
        }
        // Makes room for `keys` more keys with `bytes` bytes in all, so that a
        // builder that knows its keys holds no more memory than they need.
        void reserve(std::size_t keys, std::size_t bytes) {
            writer.reserve(keys, bytes > 4 * keys ? bytes - 4 * keys : 0);
        }
        // Says that the values are text: the set keeps it (valuesAreText()),
        // for callers whose values were strings and want strings back.
        void markValuesText() { writer.markValuesText(); }
        // How many keys it holds so far.
        std::size_t size() const { return writer.size(); }
        // The set of the keys added; the builder is then empty.
        FrozenQuorvel finish() { return FrozenQuorvel(writer.finish()); }

    private:
        friend class FrozenQuorvel;
        static IndexShape checkedShape(IndexShape shape) {
            if (shape.handOverKeys == 0 || shape.handOverKeys > quorvel::detail::kMaxHandOverKeys)
                throw std::invalid_argument("FrozenQuorvel::Builder: a hand-over count of " +
                                            std::to_string(shape.handOverKeys) + ", not 1 to " +
                                            std::to_string(quorvel::detail::kMaxHandOverKeys));
            if (shape.directBits != IndexShape::kByKeyCount && !quorvel::detail::isDirectBitCount(shape.directBits))
                throw std::invalid_argument("FrozenQuorvel::Builder: a direct table of " +
                                            std::to_string(shape.directBits) + " bits, not a multiple of " +
                                            std::to_string(quorvel::detail::kStride) + " from 0 to " +
                                            std::to_string(quorvel::detail::kMaxChosenDirectBits));
            return shape;
        }
        quorvel::detail::FrozenWriter writer;
    };

    // The empty set.
    FrozenQuorvel() noexcept : layout(emptyLayout()) {}

    // The keys that the trie stores now. Time in the trie's nodes. A
    // template, so that a program that only reads saved sets needs no trie:
    // it is made where trie.h is included.
    template <class Trie, class = std::enable_if_t<std::is_same<Trie, Quorvel>::value> >
    explicit FrozenQuorvel(const Trie& trie) {
        Builder builder;
        for (const Key& key : trie) builder.writer.add(key.data(), key.size(), key.tree());
        *this = builder.finish();
    }

    FrozenQuorvel(const FrozenQuorvel& other) : owned(other.owned), layout(other.layout) { rebase(other); }
    // A moved-from set is the empty set.
    FrozenQuorvel(FrozenQuorvel&& other) noexcept
        : owned(std::move(other.owned)), layout(std::exchange(other.layout, emptyLayout())) {}
    FrozenQuorvel& operator=(FrozenQuorvel other) noexcept {
        std::swap(owned, other.owned);
        std::swap(layout, other.layout);
        return *this;
    }

    // True when bytes begin as a frozen set's do (its first 8 bytes, the
    // magic): a quick look to tell a saved set from text, no check.
    static bool looksFrozen(const void* data, std::size_t size) {
        return size >= 8 && std::memcmp(data, quorvel::detail::FrozenHeader::kMagic, 8) == 0;
    }

    // Reads bytes where they lie, after checking them all; the bytes must
    // stay as they are while the set or a copy of it is used. Throws
    // std::invalid_argument, saying what is wrong, for bytes that fail.
    // `threads` threads share the check of a large set: the same check, the
    // same answer and message, in a fraction of the time.
    static FrozenQuorvel view(const void* data, std::size_t size, unsigned threads = 1) {
        return FrozenQuorvel(detail::FrozenCheck::checked(static_cast<const unsigned char*>(data), size, threads));
    }

    // As view, but on a copy of the bytes that the set owns. The copy is
    // what is checked, so that bytes changed while it runs cannot pass.
    static FrozenQuorvel fromBytes(const void* data, std::size_t size) {
        if (!data && size != 0) return view(data, size);  // refused with the view's message
        Owned copy(static_cast<const unsigned char*>(data), size);
        static_cast<void>(detail::FrozenCheck::checked(copy.data(), copy.size()));
        return FrozenQuorvel(std::move(copy));
    }

    // The length of the set that starts at `data`, as its header says, after
    // checking the header alone: so that a set followed by other bytes (in a
    // larger file or buffer) can be viewed. Throws std::invalid_argument when
    // there is no header or it says more than `available` bytes.
    static std::size_t lengthOf(const void* data, std::size_t available) {
        return detail::FrozenCheck::declaredLength(static_cast<const unsigned char*>(data), available);
    }

    // The whole form, as bytes() describes at the top of this header.
    [[nodiscard]] std::string_view bytes() const {
        return std::string_view(reinterpret_cast<const char*>(layout.data()), layout.byteSize());
    }
    // True when the set holds its bytes itself, false for a view.
    [[nodiscard]] bool ownsBytes() const noexcept { return !owned.empty(); }

    [[nodiscard]] std::size_t size() const noexcept { return layout.keyCount(); }
    [[nodiscard]] bool empty() const noexcept { return layout.keyCount() == 0; }
    [[nodiscard]] const_iterator begin() const { return {this, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, size()}; }

    // The bit count of the key of an ordinal, without making the key;
    // std::out_of_range for an ordinal not below size().
    [[nodiscard]] std::size_t bitCount(std::size_t ordinal) const {
        checkOrdinal(ordinal, "bitCount");
        return layout.bitCount(ordinal);
    }

    // The key of an ordinal; std::out_of_range for one not below size().
    [[nodiscard]] Key keyAt(std::size_t ordinal) const {
        checkOrdinal(ordinal, "keyAt");
        unsigned char packed[Layout::kHeadBytes];
        const unsigned char* tail = layout.tail(ordinal);
        const std::size_t bits = layout.bitCount(ordinal);
        const std::size_t bytes = (bits + 7) / 8;
        if (bytes <= Layout::kHeadBytes) {
            layout.headBytes(ordinal, packed);
            return Key(packed, bits, layout.tree(ordinal));
        }
        std::vector<unsigned char> whole(bytes);
        layout.headBytes(ordinal, whole.data());
        std::memcpy(whole.data() + Layout::kHeadBytes, tail, bytes - Layout::kHeadBytes);
        return Key(whole.data(), bits, layout.tree(ordinal));
    }

    // The value added with the key of an ordinal, empty when it had none;
    // std::out_of_range for an ordinal not below size(). It lies in the
    // set's bytes: no copy is made, and it lives as long as they do.
    [[nodiscard]] std::string_view value(std::size_t ordinal) const {
        checkOrdinal(ordinal, "value");
        return layout.value(ordinal);
    }
    // True when some key has a value: the set is a map.
    [[nodiscard]] bool hasValues() const noexcept { return layout.hasValues(); }
    // True when the builder was told that the values are text.
    [[nodiscard]] bool valuesAreText() const noexcept { return layout.valuesAreText(); }
    // The shape its index was made with: a Builder given it makes the same
    // bytes from the same keys and values.
    [[nodiscard]] Builder::IndexShape indexShape() const noexcept { return layout.indexShape(); }

    // Every call that takes a key takes it in any of its three forms, as
    // Quorvel's calls do: (ints, count), (bytes, bitCount) or text.

    // True exactly when the key is stored.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] bool contains(const Key&... key) const {
        return find(key...).has_value();
    }

    // The key's ordinal, or nullopt when it is not stored.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] std::optional<std::size_t> find(const Key&... key) const {
        return search().find(key...);
    }

    // The ordinal of the first stored key not before the key; size() for none.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] std::size_t lowerBound(const Key&... key) const {
        return search().lowerBound(Probe::of(key...));
    }

    // The longest stored prefix of the key, the key itself included: its
    // bit count and ordinal, or nullopt.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] std::optional<Match> longestMatch(const Key&... key) const {
        return search().longestMatch(key...);
    }

    // longestMatch of `count` keys in the byte form, key i being keys[i] with
    // bitCounts[i] bits, into out[i]. The lookups walk the index side by
    // side, so that in a set larger than the caches a batch takes a fraction
    // of the time of as many single calls.
    void longestMatches(const unsigned char* const* keys, const std::size_t* bitCounts, std::size_t count,
                        std::optional<Match>* out) const {
        search().longestMatches(keys, bitCounts, count, out);
    }

    // The same for `count` keys of `bitCount` bits each, lying `stride`
    // bytes apart from `keys` on: an array of addresses, say.
    void longestMatches(const unsigned char* keys, std::size_t stride, std::size_t bitCount, std::size_t count,
                        std::optional<Match>* out) const {
        search().longestMatches(keys, stride, bitCount, count, out);
    }

    // The same for `count` keys of `bitCount` bits each, at most 64, held in
    // words: key i is the first bitCount bits of keys[i], from its most
    // significant bit on, and the bits after them are not looked at. IPv4
    // addresses as numbers, say, without a copy into bytes.
    void longestMatches(const std::uint64_t* keys, std::size_t bitCount, std::size_t count,
                        std::optional<Match>* out) const {
        if (bitCount > 64) throw std::invalid_argument("FrozenQuorvel::longestMatches: a word holds at most 64 bits");
        search().longestMatches(keys, bitCount, count, out);
    }

    // As Quorvel::longestPrefix: the bit count of the longest stored prefix.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] std::optional<std::size_t> longestPrefix(const Key&... key) const {
        return bitsOf(longestMatch(key...));
    }

    // The stored keys that begin with the prefix, the prefix itself included,
    // in key order; a prefix of 0 bits gives every key.
    template <class... Key, quorvel::detail::IfKeyForm<Key...> = 0>
    [[nodiscard]] KeyRange withPrefix(const Key&... key) const {
        return rangeOf(Probe::of(key...));
    }

private:
    using Owned = quorvel::detail::OwnedBytes;

    explicit FrozenQuorvel(Owned&& bytes)
        : owned(std::move(bytes)), layout(Layout::trusted(owned.data(), owned.size())) {}
    explicit FrozenQuorvel(const Layout& viewed) : layout(viewed) {}

    static Layout emptyLayout() noexcept {
        static const Owned bytes = quorvel::detail::FrozenWriter().finish();
        return Layout::trusted(bytes.data(), bytes.size());
    }

    void checkOrdinal(std::size_t ordinal, const char* call) const {
        if (ordinal >= size()) {
            throw std::out_of_range(std::string("FrozenQuorvel::") + call + ": ordinal " + std::to_string(ordinal) +
                                    " of a set of " + std::to_string(size()));
        }
    }

    // A copy of an owning set reads its own copy of the bytes.
    void rebase(const FrozenQuorvel& other) {
        if (other.ownsBytes()) layout = Layout::trusted(owned.data(), owned.size());
    }

    static std::optional<std::size_t> bitsOf(const std::optional<Match>& match) {
        if (!match) return std::nullopt;
        return match->bits;
    }

    quorvel::detail::FrozenSearch search() const noexcept { return quorvel::detail::FrozenSearch(layout); }

    KeyRange rangeOf(const Probe& prefix) const {
        if (!prefix.valid()) return {end(), end()};
        if (prefix.bits() == 0) return {begin(), end()};
        const std::size_t first = layout.lowerBound(prefix);
        return {const_iterator(this, first), const_iterator(this, layout.endOfPrefix(first, prefix))};
    }

    Owned owned;
    Layout layout;
};

}  // namespace quorvel

// The name every caller knows.
using FrozenQuorvel = quorvel::FrozenQuorvel;

#endif  // C++17 or later
#endif
