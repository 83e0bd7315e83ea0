// The trie's fuzz body: one script of operations read from bytes. libFuzzer
// runs it on its inputs, the corpus replay on the committed corpus, and the
// model test on bytes from a seeded generator.
#ifndef QUORVEL_FUZZ_TRIE_FUZZ_BODY_H
#define QUORVEL_FUZZ_TRIE_FUZZ_BODY_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace quorvel_fuzz {

// The first disagreement with the model, or a broken invariant.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the script that the bytes spell out; throws Failure.
void runTrieScript(const std::uint8_t* data, std::size_t size);

}  // namespace quorvel_fuzz

#endif
