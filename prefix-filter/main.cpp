// prefix-filter: prints the lines whose first field, another field, or any
// address in them lies inside one of a list of networks.
//
//   prefix-filter [-v] [-p] [-c] [-a | -k N] PREFIXES [INPUT...]
//   prefix-filter --save INDEX PREFIXES
//
// PREFIXES holds one IPv4 or IPv6 network a line in CIDR form, a bare
// address or a range FIRST-LAST, each perhaps with a label; '#' starts a
// comment. Or it is a list saved with --save, which is mapped, not parsed.
// The INPUT files, or standard input when none is named (or for "-"), are
// read line by line. Exit status as grep has it: 0 when a line was printed or
// counted, 1 when none was, 2 on an error.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <variant>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "network_filter.h"

namespace {

constexpr const char* kUsage =
    "usage: prefix-filter [-v] [-p] [-c] [-a | -k N] PREFIXES [INPUT...]\n"
    "       prefix-filter --save INDEX PREFIXES\n";
constexpr const char* kHelp =
    "Prints the lines whose first field is an address inside one of the networks of PREFIXES.\n"
    "  -v        print the lines that do not match instead\n"
    "  -p        append a tab and the longest matching network, and a tab and its label if it has one\n"
    "  -c        print only the number of lines that would be printed\n"
    "  -k N      look at field N (from 1) of the fields that blanks and tabs separate\n"
    "  -a        look at every address anywhere in the line; a line matches when one does\n"
    "  --save INDEX PREFIXES  check the list and save it with its labels to INDEX, which\n"
    "            later runs take as PREFIXES and map instead of parsing\n"
    "  -h, --help  this text;  --version  the version\n"
    "A list line: a network (10.0.0.0/8), an address, or a range (10.0.0.5-10.0.0.9), then\n"
    "perhaps blanks and a label; '#' starts a comment. An address may carry a port\n"
    "(1.2.3.4:80, [2001:db8::1]:443) or a zone (fe80::1%eth0).\n"
    "Exit status: 0 when a line was printed or counted, 1 when none was, 2 on an error.\n";
constexpr const char* kVersion = "prefix-filter " QUORVEL_VERSION "\n";
constexpr int kMatched = 0;
constexpr int kNoMatch = 1;
constexpr int kTrouble = 2;

void complain(const std::string& what) { std::fprintf(stderr, "prefix-filter: %s\n", what.c_str()); }

// Reads a file in large blocks and hands out its lines without their line
// ends. A line may be of any length: the block grows to hold it.
class LineReader {
public:
    explicit LineReader(int fd) : fd(fd), block(256 << 10) {}

    // The next line if the block holds all of it, without reading: the lines
    // handed out before stay where they are.
    bool nextInBlock(std::string_view& line) {
        const void* end = std::memchr(block.data() + start, '\n', filled - start);
        if (!end) return false;
        const std::size_t length = static_cast<const char*>(end) - (block.data() + start);
        line = std::string_view(block.data() + start, length);
        start += length + 1;
        return true;
    }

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

// Standard output in large blocks: one write a quarter megabyte, not one a line.
class Output {
public:
    ~Output() { flush(); }

    std::string& buffer() { return text; }
    void flushIfFull() {
        if (text.size() >= (256 << 10)) flush();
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
    const char* saveTo = nullptr;
    std::vector<const char*> inputs;
    const char* say = nullptr;  // the help or the version, asked for
};

// A field number: decimal digits, at least 1.
bool fieldNumber(const char* text, int& field) {
    long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || value > 100000) return false;
        value = value * 10 + (*c - '0');
    }
    field = static_cast<int>(value);
    return *text != '\0' && value >= 1;
}

// One argument of single-letter options, grouped as in -vp; -k takes the
// rest of the argument or the next one. False on a bad option.
bool parseFlags(int argc, char** argv, int& i, Arguments& arguments) {
    for (const char* flag = argv[i] + 1; *flag; ++flag) {
        if (*flag == 'v') {
            arguments.options.invert = true;
        } else if (*flag == 'p') {
            arguments.options.showNetwork = true;
        } else if (*flag == 'c') {
            arguments.options.countOnly = true;
        } else if (*flag == 'a') {
            arguments.options.anywhere = true;
        } else if (*flag == 'h') {
            arguments.say = kHelp;
        } else if (*flag == 'k') {
            const char* number = flag[1] != '\0' ? flag + 1 : (i + 1 < argc ? argv[++i] : "");
            if (!fieldNumber(number, arguments.options.field)) {
                complain(std::string("-k needs a field number from 1, not '") + number + "'");
                return false;
            }
            return true;
        } else {
            complain(std::string("unknown option -") + *flag);
            return false;
        }
    }
    return true;
}

// Options come first; "--" ends them.
bool parseArguments(int argc, char** argv, Arguments& arguments) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const std::string_view option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--help") {
            arguments.say = kHelp;
        } else if (option == "--version") {
            arguments.say = kVersion;
        } else if (option == "--save" && i + 1 < argc) {
            arguments.saveTo = argv[++i];
        } else if (option.rfind("--", 0) == 0) {
            complain("unknown option " + std::string(option));
            return false;
        } else if (!parseFlags(argc, argv, i, arguments)) {
            return false;
        }
    }
    if (arguments.say) return true;
    if (arguments.options.anywhere && arguments.options.field > 0) {
        complain("-a and -k do not go together");
        return false;
    }
    if (i == argc || (arguments.saveTo && argc - i != 1)) return false;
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
    bool nextInBlock(std::string_view& line) { return fd >= 0 && reader.nextInBlock(line); }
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

// Parses every line of the list, or names the first that is wrong.
bool parseList(const char* name, InputFile& input, netfilter::NetworkList& list) {
    std::string_view text;
    for (std::size_t number = 1; input.next(text); ++number) {
        const netfilter::NetworkLine line = netfilter::parseNetworkLine(text);
        if (!line.error.empty()) {
            std::fprintf(stderr, "%s:%zu: %s\n", name, number, line.error.c_str());
            return false;
        }
        for (const netfilter::Network& network : line.networks) list.add(network, line.label, number);
    }
    return input.readWhole();
}

// A saved list, mapped where it lies and checked before any input is read.
bool mapSaved(const char* name, netfilter::NetworkSet& networks) {
    const int fd = open(name, O_RDONLY);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        complain(std::string(name) + ": " + std::strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (mapped == MAP_FAILED) {
        complain(std::string(name) + ": " + std::strerror(size > 0 ? errno : EINVAL));
        return false;
    }
    std::shared_ptr<const void> mapping(mapped, [size](const void* at) { munmap(const_cast<void*>(at), size); });
    try {
        networks = netfilter::NetworkSet::view(std::string_view(static_cast<const char*>(mapped), size), mapping);
    } catch (const std::invalid_argument& error) {
        complain(std::string(name) + ": not a usable saved list: " + error.what());
        return false;
    }
    return true;
}

// True when the file begins as a saved list does.
bool isSaved(const char* name) {
    const int fd = open(name, O_RDONLY);
    if (fd < 0) return false;
    char first[8];
    const ssize_t got = read(fd, first, sizeof first);
    close(fd);
    return got == static_cast<ssize_t>(sizeof first) && netfilter::NetworkSet::looksSaved(std::string_view(first, 8));
}

// Loads the list: a saved one mapped, a text one parsed, checked and built.
bool loadNetworks(const char* name, netfilter::NetworkSet& networks) {
    if (std::strcmp(name, "-") != 0 && isSaved(name)) return mapSaved(name, networks);
    netfilter::NetworkList list;
    {
        InputFile input(name);
        if (!parseList(name, input, list)) return false;
    }
    auto built = list.finish();
    if (const auto* conflict = std::get_if<netfilter::NetworkList::Conflict>(&built)) {
        std::fprintf(stderr, "%s:%zu: %s has another label at line %zu\n", name, conflict->secondLine,
                     netfilter::formatNetwork(conflict->network).c_str(), conflict->firstLine);
        return false;
    }
    networks = std::move(std::get<netfilter::NetworkSet>(built));
    return true;
}

// Writes the saved list to a file, whole or not at all.
bool saveNetworks(const char* name, const netfilter::NetworkSet& networks) {
    const std::string bytes = networks.saved();
    const std::string temporary = std::string(name) + ".partial";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        ok = wrote > 0;
        if (ok) done += static_cast<std::size_t>(wrote);
    }
    if (fd >= 0) ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), name) == 0;
    if (!ok) {
        complain(std::string(name) + ": " + std::strerror(errno));
        unlink(temporary.c_str());
    }
    return ok;
}

// Filters one input into the output; false if it cannot be read.
bool filterInput(const char* name, netfilter::LineFilter& filter, Output& out) {
    InputFile input(name);
    // Lines go to the filter in runs that the block holds, so that their
    // lookups are done together.
    constexpr std::size_t kRun = 64;
    std::string_view lines[kRun];
    while (input.next(lines[0])) {
        std::size_t count = 1;
        while (count < kRun && input.nextInBlock(lines[count])) ++count;
        filter.filter(lines, count, out.buffer());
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
    if (arguments.say) {
        if (arguments.say == kHelp) std::fputs(kUsage, stdout);
        std::fputs(arguments.say, stdout);
        return std::fflush(stdout) == 0 ? kMatched : kTrouble;
    }
    netfilter::NetworkSet networks;
    if (!loadNetworks(arguments.prefixes, networks)) return kTrouble;
    if (arguments.saveTo) return saveNetworks(arguments.saveTo, networks) ? kMatched : kTrouble;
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
