// Arbitrary bytes handed to FrozenQuorvel::view. Refused bytes must throw
// std::invalid_argument; accepted ones must answer every query without a
// read outside them, a crash or a hang, be what the Builder writes for
// their keys and values, and answer as a set built afresh from those.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <quorvel/frozen.h>

// A reader of saved sets needs neither the mutable trie nor the streams.
#if defined(QUORVEL_TRIE_H) || defined(_GLIBCXX_IOSTREAM)
#error "frozen.h pulls in the trie or <iostream>"
#endif

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "frozen view fuzz: %s\n", what);
        std::abort();
    }
}

// The view's keys and values, built afresh under its index's shape or
// another: the bytes a Builder writes.
FrozenQuorvel rebuilt(const FrozenQuorvel& set, FrozenQuorvel::Builder::IndexShape shape) {
    FrozenQuorvel::Builder again(shape);
    std::size_t n = 0;
    for (const FrozenQuorvel::Key& key : set) {
        require(set.find(key.data(), key.size()) == n || key.size() == 0, "a stored key is not found at its ordinal");
        if (key.size() == 0 && key.tree() == 1) {
            const int one[] = {1};
            again.add(one, 0, set.value(n));
        } else {
            again.add(key.data(), key.size(), set.value(n));
        }
        ++n;
    }
    require(n == set.size(), "iteration and size() disagree");
    return again.finish();
}

// The view must answer every query as the set built afresh does, and find
// keys as the same set without a hash table does.
void query(const FrozenQuorvel& set, const std::uint8_t* data, std::size_t size) {
    const FrozenQuorvel fresh = rebuilt(set, set.indexShape());
    require(fresh.bytes() == set.bytes(), "accepted bytes that are not canonical");
    FrozenQuorvel::Builder::IndexShape unhashed = set.indexShape();
    unhashed.hashed = false;
    const FrozenQuorvel walked = rebuilt(set, unhashed);
    // The input's own bytes as queries of every length up to 64 bits.
    for (std::size_t bits = 0; bits <= 64 && bits <= size * 8; bits += 3) {
        require(set.find(data, bits) == fresh.find(data, bits), "find differs from a fresh set's");
        require(set.find(data, bits) == walked.find(data, bits), "find by the hash table differs from the walk's");
        require(set.longestMatch(data, bits) == fresh.longestMatch(data, bits),
                "longestMatch differs from a fresh set's");
        require(set.lowerBound(data, bits) == fresh.lowerBound(data, bits), "lowerBound differs from a fresh set's");
        require(set.withPrefix(data, bits).size() == fresh.withPrefix(data, bits).size(),
                "withPrefix differs from a fresh set's");
        for (const FrozenQuorvel::Key& key : set.withPrefix(data, bits)) static_cast<void>(key.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact copy, so that AddressSanitizer sees a read past the end.
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    // Half the inputs get a matching checksum, as a hostile writer would
    // give them, so that the checks behind the checksum are fuzzed too.
    using Header = quorvel::detail::FrozenHeader;
    if (size >= Header::kBytes && (data[size - 1] & 1) != 0) {
        quorvel::detail::store32(exact.get() + Header::kChecksumAt, quorvel::detail::frozenChecksum(exact.get(), size));
    }
    try {
        const FrozenQuorvel set = FrozenQuorvel::view(exact.get(), size);
        query(set, exact.get(), size);
    } catch (const std::invalid_argument&) {
        // Refused, with a message: the expected answer to most inputs.
    }
    return 0;
}
