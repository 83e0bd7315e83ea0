// A file written whole or not at all: to a temporary file beside it, then
// renamed over it, so that readers see the old file or the new one, never
// a part. The temporary file is removed on any failure and when SIGINT,
// SIGTERM or SIGHUP ends the run.
#ifndef QUORVEL_CLI_WHOLE_FILE_H
#define QUORVEL_CLI_WHOLE_FILE_H

#include <string>
#include <string_view>

namespace quorvel_cli {

struct WriteResult {
    bool ok = false;
    bool notRegular = false;  // the name is there and is no regular file: nothing was written
    std::string error;        // what went wrong, strerror's words; empty when ok
};

// Writes `bytes` to `name`, which is a regular file or none: a device or a
// link renamed over would be lost. A file that was there keeps its mode; a
// new one gets what the umask leaves of read and write for all. The bytes
// are synced before the rename.
WriteResult writeWholeFile(const std::string& name, std::string_view bytes);

// All of `bytes` to `fd`, through short writes and EINTR; false with errno
// set when a write failed.
bool writeFully(int fd, std::string_view bytes);

}  // namespace quorvel_cli

#endif
