#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io.h"
#include "messages.h"

namespace netfilter {

Output::Output(bool lineBuffered) : flushEachLine(lineBuffered || isatty(STDOUT_FILENO)) {
    // stdbuf sets this for the program it runs; stdio honours it through
    // its preloaded library, which this buffer does not go through.
    const char* asked = std::getenv("_STDBUF_O");
    if (asked == nullptr || *asked == '\0') return;
    if (std::strcmp(asked, "L") == 0 || std::strcmp(asked, "0") == 0) {
        flushEachLine = true;
        return;
    }
    char* end = nullptr;
    const unsigned long long size = std::strtoull(asked, &end, 10);
    if (end != asked && *end == '\0' && size > 0) blockBytes = static_cast<std::size_t>(size);
}

bool Output::flush() {
    writeAll(text);
    text.clear();
    return ok;
}

bool Output::write(std::string_view more) {
    flush();
    writeAll(more);
    return ok;
}

void Output::writeAll(std::string_view bytes) {
    if (!ok || bytes.empty() || writeFully(STDOUT_FILENO, bytes)) return;
    complain(std::string("write error: ") + std::strerror(errno));
    ok = false;
}

}  // namespace netfilter
