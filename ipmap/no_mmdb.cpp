// ipmap import where the build found no libmaxminddb.
#include "commands.h"

namespace ipmap {

int import(const Arguments&) {
    complain("import: this ipmap was built without libmaxminddb (Debian: libmaxminddb-dev)");
    return kTrouble;
}

}  // namespace ipmap
