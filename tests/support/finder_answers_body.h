// The body of answersWithVectors and answersWithByteLoops: compiled twice,
// once in each build of the finder, with QUORVEL_FINDER_ANSWERS naming the
// function.
#include "address_finder.h"
#include "finder_answers.h"

quorvel_test::FinderAnswers quorvel_test::QUORVEL_FINDER_ANSWERS(std::string_view text, std::size_t from,
                                                                 FinderCall call, bool quick, bool networks) {
    FinderAnswers answers;
    const netfilter::FinderOptions options{quick, networks};
    const auto visit = [&answers](const quorvel::IpNetwork& network, bool sameAddress) {
        answers.found.emplace_back(network, sameAddress);
    };
    if (call == FinderCall::kAtStart) {
        netfilter::addressAt(text, from, options, visit);
    } else {
        answers.stop = netfilter::addressesFrom(text, from, call == FinderCall::kFirstRun, options, visit);
    }
    return answers;
}
