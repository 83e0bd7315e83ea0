// prefix-filter: prints the lines whose first field is an address inside one
// of a list of networks.
//
//   prefix-filter [-v] [-p] [-c] PREFIXES [INPUT...]
//
// PREFIXES holds one IPv4 or IPv6 network a line in CIDR form; a bare
// address is a /32 or /128, and '#' starts a comment. The INPUT files, or
// standard input when none is named (or for "-"), are read line by line.
// Exit status as grep has it: 0 when a line was printed or counted, 1 when
// none was, 2 on an error.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "network_filter.h"

namespace {

constexpr const char* kUsage = "usage: prefix-filter [-v] [-p] [-c] PREFIXES [INPUT...]\n";
constexpr int kMatched = 0;
constexpr int kNoMatch = 1;
constexpr int kTrouble = 2;

void complain(const std::string& what) { std::fprintf(stderr, "prefix-filter: %s\n", what.c_str()); }

// Reads a file in large blocks and hands out its lines without their line
// ends. A line may be of any length: the block grows to hold it.
class LineReader {
public:
    explicit LineReader(int fd) : fd(fd), block(1 << 20) {}

    // False at the end of the file or on an error, which `failure` then names.
    bool next(std::string_view& line) {
        for (;;) {
            if (const void* end = std::memchr(block.data() + start, '\n', filled - start)) {
                const std::size_t length = static_cast<const char*>(end) - (block.data() + start);
                line = std::string_view(block.data() + start, length);
                start += length + 1;
                return true;
            }
            if (atEnd) {
                if (start == filled) return false;
                line = std::string_view(block.data() + start, filled - start);  // no line end
                start = filled;
                return true;
            }
            refill();
        }
    }

    int failure = 0;  // errno of a failed read

private:
    void refill() {
        if (start > 0) {
            std::memmove(block.data(), block.data() + start, filled - start);
            filled -= start;
            start = 0;
        }
        if (filled == block.size()) block.resize(2 * block.size());
        ssize_t got;
        do {
            got = read(fd, block.data() + filled, block.size() - filled);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            failure = got < 0 ? errno : 0;
            atEnd = true;
            return;
        }
        filled += static_cast<std::size_t>(got);
    }

    int fd;
    std::vector<char> block;
    std::size_t start = 0;
    std::size_t filled = 0;
    bool atEnd = false;
};

// Standard output in large blocks: one write a megabyte, not one a line.
class Output {
public:
    ~Output() { flush(); }

    std::string& buffer() { return text; }
    void flushIfFull() {
        if (text.size() >= (1 << 20)) flush();
    }
    // False once a write has failed.
    bool flush() {
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t wrote = write(STDOUT_FILENO, text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) {
                complain(std::string("standard output: ") + std::strerror(errno));
                ok = false;
            } else {
                done += static_cast<std::size_t>(wrote);
            }
        }
        text.clear();
        return ok;
    }

private:
    std::string text;
    bool ok = true;
};

struct Arguments {
    netfilter::FilterOptions options;
    const char* prefixes = nullptr;
    std::vector<const char*> inputs;
};

// Options come first and may be grouped, as in -vp; "--" ends them.
bool parseArguments(int argc, char** argv, Arguments& arguments) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        for (const char* flag = argv[i] + 1; *flag; ++flag) {
            if (*flag == 'v') {
                arguments.options.invert = true;
            } else if (*flag == 'p') {
                arguments.options.showNetwork = true;
            } else if (*flag == 'c') {
                arguments.options.countOnly = true;
            } else {
                complain(std::string("unknown option -") + *flag);
                return false;
            }
        }
    }
    if (i == argc) return false;
    arguments.prefixes = argv[i++];
    arguments.inputs.assign(argv + i, argv + argc);
    return true;
}

// An input file, or standard input for "-", read line by line and closed
// at the end. One that cannot be opened or read is reported by name.
class InputFile {
public:
    explicit InputFile(const char* name)
        : name(name), fd(std::strcmp(name, "-") == 0 ? STDIN_FILENO : open(name, O_RDONLY)), reader(fd) {
        if (fd < 0) complain(std::string(name) + ": " + std::strerror(errno));
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (fd > STDIN_FILENO) close(fd);
    }

    bool next(std::string_view& line) { return fd >= 0 && reader.next(line); }
    // After the last line: true when the whole file was read.
    bool readWhole() {
        if (fd >= 0 && reader.failure == 0) return true;
        if (fd >= 0) complain(std::string(name) + ": " + std::strerror(reader.failure));
        return false;
    }

private:
    const char* name;
    int fd;
    LineReader reader;
};

// Loads every network of the list, or names the first line that is not one.
bool loadNetworks(const char* name, netfilter::NetworkSet& networks) {
    InputFile input(name);
    std::string_view text;
    std::vector<netfilter::Network> list;
    for (std::size_t number = 1; input.next(text); ++number) {
        const netfilter::NetworkLine line = netfilter::parseNetworkLine(text);
        if (!line.error.empty()) {
            std::fprintf(stderr, "%s:%zu: %s\n", name, number, line.error.c_str());
            return false;
        }
        if (!line.skip) list.push_back(line.network);
    }
    if (!input.readWhole()) return false;
    networks.addAll(list);
    return true;
}

// Filters one input into the output; false if it cannot be read.
bool filterInput(const char* name, netfilter::LineFilter& filter, Output& out) {
    InputFile input(name);
    std::string_view line;
    while (input.next(line)) {
        filter.filter(line, out.buffer());
        out.flushIfFull();
    }
    return input.readWhole();
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (!parseArguments(argc, argv, arguments)) {
        std::fputs(kUsage, stderr);
        return kTrouble;
    }
    netfilter::NetworkSet networks;
    if (!loadNetworks(arguments.prefixes, networks)) return kTrouble;
    if (arguments.inputs.empty()) arguments.inputs.push_back("-");

    netfilter::LineFilter filter(networks, arguments.options);
    Output out;
    bool ok = true;
    for (const char* input : arguments.inputs) ok = filterInput(input, filter, out) && ok;
    if (arguments.options.countOnly) out.buffer() += std::to_string(filter.printed()) + "\n";
    ok = out.flush() && ok;
    if (!ok) return kTrouble;
    return filter.printed() > 0 ? kMatched : kNoMatch;
}
