// The front end's reading of the command line: options as grep takes them
// (getopt_long, long names, -- and POSIXLY_CORRECT), the help and the
// version.
#ifndef QUORVEL_PREFIX_FILTER_ARGUMENTS_H
#define QUORVEL_PREFIX_FILTER_ARGUMENTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "network_filter.h"
#include "patterns.h"

namespace netfilter {

struct Arguments {
    FilterOptions options;
    std::vector<PatternSource> patterns;
    const char* saveTo = nullptr;
    std::vector<const char*> inputs;
    std::vector<const char*> labels;  // --label, each as given
    bool ignoreBad = false;
    bool sloppy = false;
    int fileNames = -1;  // 1: -H, 0: -h, -1: as the number of files says
    bool lineBuffered = false;
    bool progress = false;
    bool verify = false;              // check saved lists in full
    std::size_t maxCount = SIZE_MAX;  // selected lines a file, at most
    unsigned threads = 0;             // 0: as the input is
    const char* say = nullptr;        // the help or the version, asked for
};

// False when the command line is wrong, which was then said, but for the
// usage, which is the caller's to print (usageText()).
bool parseArguments(int argc, char** argv, Arguments& arguments);
// The two lines of usage and where to find more, for the name called by.
std::string usageText();

}  // namespace netfilter

#endif
