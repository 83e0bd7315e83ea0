// The parts of prefix-filter that its tests, its fuzz target and the
// benchmark use too: addresses and networks as text, the finder, the list
// of networks as an IP table with each network's list line, saved and read back,
// and the line filter that decides which lines to print.
#ifndef QUORVEL_PREFIX_FILTER_NETWORK_FILTER_H
#define QUORVEL_PREFIX_FILTER_NETWORK_FILTER_H

#include "address_finder.h"
#include "line_filter.h"
#include "list_line.h"
#include "network_set.h"

#endif
