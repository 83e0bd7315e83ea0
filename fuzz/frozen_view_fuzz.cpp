// Arbitrary bytes handed to FrozenQuorvel::view. Refused bytes must throw
// std::invalid_argument; accepted ones must answer every query without a
// read outside them, a crash or a hang, and be what the Builder writes for
// their keys.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <quorvel/frozen.h>

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "frozen view fuzz: %s\n", what);
        std::abort();
    }
}

void query(const FrozenQuorvel& set, const std::uint8_t* data, std::size_t size) {
    FrozenQuorvel::Builder again;
    std::size_t n = 0;
    for (const Quorvel::Key& key : set) {
        require(set.find(key.data(), key.size()) == n || key.size() == 0, "a stored key is not found at its ordinal");
        if (key.size() != 0 || key.tree() == 0) again.add(key.data(), key.size());
        ++n;
    }
    require(n == set.size(), "iteration and size() disagree");
    if (again.size() == set.size())
        require(again.finish().bytes() == set.bytes(), "accepted bytes that are not canonical");
    // The input's own bytes as queries of every length up to 64 bits.
    for (std::size_t bits = 0; bits <= 64 && bits <= size * 8; bits += 3) {
        static_cast<void>(set.contains(data, bits));
        static_cast<void>(set.longestMatch(data, bits));
        static_cast<void>(set.lowerBound(data, bits));
        for (const Quorvel::Key& key : set.withPrefix(data, bits)) static_cast<void>(key.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact copy, so that AddressSanitizer sees a read past the end.
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    // Half the inputs get a matching checksum, as a hostile writer would
    // give them, so that the checks behind the checksum are fuzzed too.
    if (size >= 48 && (data[size - 1] & 1) != 0) {
        quorvel::detail::store32(exact.get() + 40, quorvel::detail::frozenChecksum(exact.get(), size));
    }
    try {
        const FrozenQuorvel set = FrozenQuorvel::view(exact.get(), size);
        query(set, exact.get(), size);
    } catch (const std::invalid_argument&) {
        // Refused, with a message: the expected answer to most inputs.
    }
    return 0;
}
