// The searcher: each input read once, its lines handed to the line filter
// on one thread or in blocks on several, what it selects given to the
// output in the input's order.
#ifndef QUORVEL_PREFIX_FILTER_SEARCH_H
#define QUORVEL_PREFIX_FILTER_SEARCH_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "network_filter.h"
#include "output.h"
#include "progress.h"

namespace netfilter {

struct Search {
    Search(LineFilter& filter, Output& out, Progress& progress) : filter(filter), out(out), progress(progress) {}

    LineFilter& filter;
    Output& out;
    Progress& progress;
    std::size_t maxCount = SIZE_MAX;  // selected lines a file, at most
    unsigned threads = 0;             // -j's count, 0 for the default
    bool inOrder = false;             // lines numbered: one thread
    bool withNames = false;
    bool outputGrows = true;  // selected lines are written while the input is read
    // For the tests: blocks of this size (0: as the file's size says), and a
    // call before each is read, where the file can be changed.
    std::size_t blockBytes = 0;
    std::function<void(std::size_t block)> beforeRead;
};

// Filters one input, a file or "-", into the output; false when it cannot
// be read, when it is the output itself, or when the output failed.
bool searchInput(const char* name, Search& search);

}  // namespace netfilter

#endif
