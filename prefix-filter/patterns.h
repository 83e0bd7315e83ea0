// The patterns of a run: read from the command line and from lists, text or
// saved, into one set; and the set saved for later runs.
#ifndef QUORVEL_PREFIX_FILTER_PATTERNS_H
#define QUORVEL_PREFIX_FILTER_PATTERNS_H

#include <vector>

#include "label_choice.h"
#include "network_filter.h"

namespace netfilter {

// Where patterns come from, in the order given.
struct PatternSource {
    bool isFile;
    const char* text;  // the file's name, or the patterns
};

struct PatternOptions {
    bool ignoreBad = false;  // skip a pattern that is no network without a word
    bool sloppy = false;     // no warning for host bits set
    bool strict = false;     // a pattern that is no network stops the run (--save)
    unsigned threads = 1;    // to parse a large list and to read a saved one
    bool verify = false;     // check a saved list in full, not by its checksum alone
    LabelChoices labels;     // --label: the networks taken, all of them for none
};

// Every pattern of every source, as one set. A single saved list is used
// where it lies; anything else is parsed and built. A table of records
// gives its networks, labelled by the field a --label names; with labels
// chosen, only the networks they take are kept. A pattern that is no
// network is named and skipped; a run with no pattern left is an error.
// False, with the reason said, when the run cannot go on.
bool loadNetworks(const std::vector<PatternSource>& sources, const PatternOptions& options, NetworkSet& networks);

// Writes the saved list beside `name`, then renames it over `name`: whole
// or not at all, and no temporary file left when the run is interrupted.
bool saveNetworks(const char* name, const NetworkSet& networks);

}  // namespace netfilter

#endif
