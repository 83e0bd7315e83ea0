// The finder's answers for a text, from the build on x86's vectors and from
// the byte loops that other machines run, so that tests can hold the two to
// each other on the same bytes.
#ifndef QUORVEL_TEST_FINDER_ANSWERS_H
#define QUORVEL_TEST_FINDER_ANSWERS_H

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "list_line.h"

namespace quorvel_test {

enum class FinderCall {
    kEveryAddress,  // addressesFrom, every address from `from` on
    kFirstRun,      // addressesFrom, the first run that holds one
    kAtStart,       // addressAt, the address at `from`
};

struct FinderAnswers {
    std::vector<std::pair<quorvel::IpNetwork, bool>> found;  // each network and its sameAddress
    std::size_t stop = 0;                                    // where addressesFrom stopped
};

FinderAnswers answersWithVectors(std::string_view text, std::size_t from, FinderCall call, bool quick, bool networks);
FinderAnswers answersWithByteLoops(std::string_view text, std::size_t from, FinderCall call, bool quick, bool networks);

inline bool operator==(const FinderAnswers& a, const FinderAnswers& b) {
    if (a.stop != b.stop || a.found.size() != b.found.size()) return false;
    for (std::size_t i = 0; i < a.found.size(); ++i) {
        if (a.found[i].first != b.found[i].first || a.found[i].second != b.found[i].second) return false;
    }
    return true;
}

}  // namespace quorvel_test

#endif
