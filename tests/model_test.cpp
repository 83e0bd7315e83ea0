// The fuzz body on bytes from a seeded generator: random operations on the
// trie and on the model side by side, each key in one of its three forms,
// with every answer, listing, iteration and tree compared after every step.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "trie_fuzz_body.h"

namespace {

class ModelTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ModelTest, TrieAgreesWithTheModelAfterEveryStep) {
    std::mt19937 random(GetParam());
    for (int script = 0; script < 25; ++script) {
        std::vector<std::uint8_t> bytes(4000 + random() % 4000);
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
        try {
            quorvel_fuzz::runTrieScript(bytes.data(), bytes.size());
        } catch (const quorvel_fuzz::Failure& failure) {
            FAIL() << "seed " << GetParam() << ", script " << script << ": " << failure.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Values(1u, 2u, 3u, 20261222u));

}  // namespace
