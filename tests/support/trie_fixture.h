// The fixture of the tables of cases: a trie after the case's steps.
#ifndef QUORVEL_TESTS_SUPPORT_TRIE_FIXTURE_H
#define QUORVEL_TESTS_SUPPORT_TRIE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include <quorvel/trie.h>

#include "trie_text.h"

namespace quorvel_test {

// A case has `steps`, as applyStep() reads them; the trie has taken them all.
template <class Case>
class TrieAfterSteps : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        for (const std::string& step : this->GetParam().steps) applyStep(trie, step);
    }
    Quorvel trie;
};

}  // namespace quorvel_test

#endif
