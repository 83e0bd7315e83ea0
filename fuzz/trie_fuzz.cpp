// libFuzzer's entry for the trie: a failure aborts, so that it counts as a crash.
#include <cstdio>
#include <cstdlib>

#include "trie_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        quorvel_fuzz::runTrieScript(data, size);
    } catch (const quorvel_fuzz::Failure& failure) {
        std::fprintf(stderr, "trie fuzz: %s\n", failure.what());
        std::abort();
    }
    return 0;
}
