// --save: the set written whole through a rename (quorvel_cli's
// writeWholeFile), so that the target is whole or untouched.
#include <string>

#include "messages.h"
#include "patterns.h"
#include "whole_file.h"

namespace netfilter {

bool saveNetworks(const char* name, const NetworkSet& networks) {
    const quorvel_cli::WriteResult written = quorvel_cli::writeWholeFile(name, networks.saved());
    if (written.ok) return true;
    complain(std::string(name) + ": " + written.error +
             (written.notRegular ? "; a saved list is written only to one" : ""));
    return false;
}

}  // namespace netfilter
