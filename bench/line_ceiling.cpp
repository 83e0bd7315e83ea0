// What one core can do with the race's log and nothing else: read it (the
// file named, or standard input) in large blocks, find each line, and write
// every other line out. prefix-filter
// cannot go faster than this; the race prints it beside the tools.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int fd = argc > 1 ? open(argv[1], O_RDONLY) : STDIN_FILENO;
    if (fd < 0) return 2;
    std::vector<char> block(256 << 10);
    std::string out;
    std::size_t filled = 0;
    std::size_t lines = 0;
    for (;;) {
        const ssize_t got = read(fd, block.data() + filled, block.size() - filled);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
        std::size_t start = 0;
        while (const void* end = std::memchr(block.data() + start, '\n', filled - start)) {
            const std::size_t length = static_cast<const char*>(end) - (block.data() + start) + 1;
            if (++lines % 2 == 0) out.append(block.data() + start, length);
            start += length;
        }
        std::memmove(block.data(), block.data() + start, filled - start);
        filled -= start;
        if (filled == block.size()) block.resize(2 * block.size());
        if (out.size() >= (256 << 10)) {
            if (write(STDOUT_FILENO, out.data(), out.size()) < 0) return 2;
            out.clear();
        }
    }
    if (!out.empty() && write(STDOUT_FILENO, out.data(), out.size()) < 0) return 2;
    return lines > 0 ? 0 : 1;
}
