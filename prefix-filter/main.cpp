// prefix-filter: prints the lines that hold an address inside one of a set
// of networks, as grepcidr does, with its command line.
//
//   prefix-filter [OPTION...] PATTERN [FILE...]
//   prefix-filter [OPTION...] -e PATTERN | -f LIST ... [FILE...]
//   prefix-filter --save INDEX [-e PATTERN | -f LIST ...] [PATTERN]
//
// A LIST holds one network a line (CIDR, a bare address or a range
// FIRST-LAST), each perhaps with a label; '#' starts a comment. Or it is a
// list saved with --save, which is mapped and checked, not parsed. The FILEs,
// or standard input when none is named (or for "-"), are read line by line.
// Exit status as grep has it: 0 when a line was selected, 1 when none was,
// 2 on an error.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "network_filter.h"
#include "parallel_filter.h"

namespace {

constexpr const char* kUsage =
    "Usage: prefix-filter [OPTION...] PATTERN [FILE...]\n"
    "       prefix-filter [OPTION...] -e PATTERN | -f LIST ... [FILE...]\n"
    "Try 'prefix-filter --help' for more information.\n";
constexpr const char* kHelp =
    "Usage: prefix-filter [OPTION...] PATTERN [FILE...]\n"
    "       prefix-filter [OPTION...] -e PATTERN | -f LIST ... [FILE...]\n"
    "Prints the lines of the FILEs (standard input for none or -) that hold an IPv4 or\n"
    "IPv6 address inside one of the networks of the patterns.\n"
    "Patterns:\n"
    "  PATTERN                 networks separated by blanks or commas\n"
    "  -e, --regexp=PATTERN    the same, as an option; may be given many times\n"
    "  -f, --file=LIST         a list of networks, one a line with a label after it, or a\n"
    "                          list saved with --save; - is standard input\n"
    "  -i, --ignore-bad        skip patterns that are not networks instead of stopping\n"
    "  -s, --sloppy            no warning for a network with host bits set\n"
    "  A network: 10.0.0.0/8, 10.0.0.5-10.0.0.9, 10.1.2.3, 2001:db8::/32, ::ffff:1.2.3.4\n"
    "Where addresses are looked for (every address in the line by default):\n"
    "  -a, --anchor            only at the start of the line, after blanks\n"
    "  -x, --strict-anchor     only at the very start of the line\n"
    "  -k, --field=N           only in field N (from 1) of the fields that blanks separate\n"
    "  -q, --quick             ignore IPv4 addresses with a dot right before or after\n"
    "  -C, --covers            the input holds networks: match when one pattern covers all of one\n"
    "  -D, --overlaps          the input holds networks: match when one pattern covers part of one\n"
    "Output:\n"
    "  -v, --invert-match      lines with addresses of which none matches\n"
    "  -c, --count             only the number of lines that would be printed\n"
    "  -o, --only-matching     the list line of each matching address instead of the line\n"
    "  -p, --show-network      append a tab and the longest network, and a tab and its label\n"
    "  -m, --max-count=N       stop reading a file after N selected lines\n"
    "  -n, --line-number       each line with its line number\n"
    "  -j, --threads=N         filter a file on N threads (default: every CPU for files of\n"
    "                          4 MB and more, one thread otherwise); the output is the same.\n"
    "                          A list of 4 MB and more is parsed, and a saved one checked,\n"
    "                          on N threads too (default: every CPU)\n"
    "  -H, --with-filename     each line with its file's name (the default for several files)\n"
    "  -h, --no-filename       no file names\n"
    "      --line-buffered     flush every line (as for a terminal)\n"
    "      --progress          bytes read, lines/s and lines selected on standard error, when\n"
    "                          it is a terminal\n"
    "      --save=INDEX        check the patterns and save them to INDEX, printing nothing\n"
    "  -V, --version           the version;  --help  this text\n"
    "Exit status: 0 when a line was selected, 1 when none was, 2 on an error.\n";
constexpr const char* kVersion = "prefix-filter " QUORVEL_VERSION "\n";
constexpr int kMatched = 0;
constexpr int kNoMatch = 1;
constexpr int kTrouble = 2;

// What is being read, for the message of an error that has no name of its
// own: running out of memory.
const char* reading = "the command line";

void complain(const std::string& what) { std::fprintf(stderr, "prefix-filter: %s\n", what.c_str()); }

// Reads a file in large blocks and hands out its lines without their line
// ends. A line may be of any length: the block grows to hold it.
class LineReader {
public:
    explicit LineReader(int fd) : fd(fd), block(256 << 10) {}

    // The first bytes, `count` of them unless the file is shorter, read
    // but not taken: the lines begin with them all the same.
    std::string_view peek(std::size_t count) {
        while (filled - start < count && !atEnd) refill();
        return std::string_view(block.data() + start, std::min(count, filled - start));
    }
    // Everything not taken yet, to the end of the file. The block, as large
    // as the file by then, is let go.
    std::string rest() {
        while (!atEnd) {
            if (filled == block.size()) block.resize(2 * block.size());
            refill();
        }
        std::string all(block.data() + start, filled - start);
        std::vector<char>(1).swap(block);
        start = filled = 0;
        return all;
    }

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
    // Every line flushed as it is made: for a terminal, or asked for.
    explicit Output(bool lineBuffered) : flushEachLine(lineBuffered) {}
    ~Output() { flush(); }

    std::string& buffer() { return text; }
    void flushIfFull() {
        if (text.size() >= (256 << 10) || (flushEachLine && !text.empty())) flush();
    }
    bool good() const { return ok; }
    bool lineBuffered() const { return flushEachLine; }
    // False once a write has failed.
    bool flush() {
        writeAll(text);
        text.clear();
        return ok;
    }
    // What is held, then `more` as it lies: a block's output is written
    // without a copy.
    bool write(std::string_view more) {
        flush();
        writeAll(more);
        return ok;
    }

private:
    void writeAll(std::string_view bytes) {
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) {
                complain(std::string("standard output: ") + std::strerror(errno));
                ok = false;
            } else {
                done += static_cast<std::size_t>(wrote);
            }
        }
    }

    bool flushEachLine;
    std::string text;
    bool ok = true;
};

// With --progress and standard error a terminal, a line there now and then
// of the bytes read, the lines a second and the lines selected, as pv shows
// them; nothing otherwise.
class Progress {
public:
    explicit Progress(bool asked) : on(asked && isatty(STDERR_FILENO)), started(Clock::now()), shown(started) {}
    // The last figures, on a line of their own.
    ~Progress() {
        if (!on) return;
        show();
        std::fputc('\n', stderr);
    }
    void add(std::size_t bytes, std::size_t lines, std::size_t selected) {
        totalBytes += bytes;
        totalLines += lines;
        totalSelected += selected;
        if (!on || Clock::now() - shown < std::chrono::milliseconds(500)) return;
        shown = Clock::now();
        show();
    }

private:
    using Clock = std::chrono::steady_clock;
    void show() const {
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::fprintf(stderr, "\rprefix-filter: %.1f MB read, %.0f lines/s, %zu lines selected ",
                     static_cast<double>(totalBytes) / 1e6,
                     seconds > 0 ? static_cast<double>(totalLines) / seconds : 0.0, totalSelected);
    }
    const bool on;
    const Clock::time_point started;
    Clock::time_point shown;
    std::size_t totalBytes = 0, totalLines = 0, totalSelected = 0;
};

// Where patterns come from, in the order given.
struct PatternSource {
    bool isFile;
    const char* text;  // the file's name, or the patterns
};

struct Arguments {
    netfilter::FilterOptions options;
    std::vector<PatternSource> patterns;
    const char* saveTo = nullptr;
    std::vector<const char*> inputs;
    bool ignoreBad = false;
    bool sloppy = false;
    int fileNames = -1;  // 1: -H, 0: -h, -1: as the number of files says
    bool lineBuffered = false;
    bool progress = false;
    std::size_t maxCount = SIZE_MAX;  // selected lines a file, at most
    unsigned threads = 0;             // 0: as the input is
    const char* say = nullptr;        // the help or the version, asked for
};

// A count: decimal digits, at least `least`.
bool countOf(const char* text, std::size_t least, std::size_t& count) {
    std::size_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9' || value > 100000000) return false;
        value = value * 10 + static_cast<std::size_t>(*c - '0');
    }
    count = value;
    return *text != '\0' && value >= least;
}

enum LongOnly { kLineBuffered = 256, kSave, kHelpOption, kProgress };

// At most this many threads, whatever -j says.
constexpr std::size_t kMaxThreads = 256;
// Inputs and lists smaller than this are read on one thread unless -j says
// otherwise.
constexpr std::size_t kParallelFrom = std::size_t{4} << 20;

// The threads of a run that -j leaves to its default: every CPU.
unsigned everyCpu() {
    return std::max(1u, std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(kMaxThreads)));
}

const option kLongOptions[] = {{"regexp", required_argument, nullptr, 'e'},
                               {"file", required_argument, nullptr, 'f'},
                               {"ignore-bad", no_argument, nullptr, 'i'},
                               {"sloppy", no_argument, nullptr, 's'},
                               {"anchor", no_argument, nullptr, 'a'},
                               {"strict-anchor", no_argument, nullptr, 'x'},
                               {"field", required_argument, nullptr, 'k'},
                               {"quick", no_argument, nullptr, 'q'},
                               {"covers", no_argument, nullptr, 'C'},
                               {"overlaps", no_argument, nullptr, 'D'},
                               {"invert-match", no_argument, nullptr, 'v'},
                               {"count", no_argument, nullptr, 'c'},
                               {"only-matching", no_argument, nullptr, 'o'},
                               {"show-network", no_argument, nullptr, 'p'},
                               {"max-count", required_argument, nullptr, 'm'},
                               {"line-number", no_argument, nullptr, 'n'},
                               {"with-filename", no_argument, nullptr, 'H'},
                               {"no-filename", no_argument, nullptr, 'h'},
                               {"line-buffered", no_argument, nullptr, kLineBuffered},
                               {"save", required_argument, nullptr, kSave},
                               {"threads", required_argument, nullptr, 'j'},
                               {"progress", no_argument, nullptr, kProgress},
                               {"version", no_argument, nullptr, 'V'},
                               {"help", no_argument, nullptr, kHelpOption},
                               {nullptr, 0, nullptr, 0}};

// One option; false when its argument is wrong.
bool takeOption(int code, Arguments& a) {
    netfilter::FilterOptions& o = a.options;
    switch (code) {
        case 'e':
            a.patterns.push_back({false, optarg});
            break;
        case 'f':
            a.patterns.push_back({true, optarg});
            break;
        case 'i':
            a.ignoreBad = true;
            break;
        case 's':
            a.sloppy = true;
            break;
        case 'a':
            o.where = netfilter::Where::kStart;
            break;
        case 'x':
            o.where = netfilter::Where::kStrictStart;
            break;
        case 'k': {
            std::size_t field = 0;
            if (!countOf(optarg, 1, field) || field > 100000) {
                complain(std::string("invalid field number '") + optarg + "': a number from 1");
                return false;
            }
            o.where = netfilter::Where::kField;
            o.field = static_cast<int>(field);
            break;
        }
        case 'q':
            o.quick = true;
            break;
        case 'C':
            o.cover = netfilter::Cover::kWhole;
            break;
        case 'D':
            o.cover = netfilter::Cover::kPart;
            break;
        case 'v':
            o.invert = true;
            break;
        case 'c':
            o.countOnly = true;
            break;
        case 'o':
            o.onlyPatterns = true;
            break;
        case 'p':
            o.showNetwork = true;
            break;
        case 'm':
            if (!countOf(optarg, 0, a.maxCount)) {
                complain(std::string("invalid max count '") + optarg + "'");
                return false;
            }
            break;
        case 'n':
            o.lineNumbers = true;
            break;
        case 'j': {
            std::size_t threads = 0;
            if (!countOf(optarg, 1, threads) || threads > kMaxThreads) {
                complain(std::string("invalid thread count '") + optarg + "': a number from 1 to 256");
                return false;
            }
            a.threads = static_cast<unsigned>(threads);
            break;
        }
        case 'H':
            a.fileNames = 1;
            break;
        case 'h':
            a.fileNames = 0;
            break;
        case kLineBuffered:
            a.lineBuffered = true;
            break;
        case kProgress:
            a.progress = true;
            break;
        case kSave:
            a.saveTo = optarg;
            break;
        case 'V':
            a.say = kVersion;
            break;
        case kHelpOption:
            a.say = kHelp;
            break;
        default:
            return false;  // getopt_long has said what is wrong
    }
    return true;
}

bool parseArguments(int argc, char** argv, Arguments& arguments) {
    // getopt_long's messages name the program as grep's do.
    static char name[] = "prefix-filter";
    argv[0] = name;
    opterr = 1;
    int code;
    while ((code = getopt_long(argc, argv, "e:f:isaxk:qCDvcopm:nHhj:V", kLongOptions, nullptr)) != -1) {
        if (!takeOption(code, arguments)) return false;
    }
    if (arguments.say) return true;
    int at = optind;
    if (arguments.patterns.empty()) {
        if (at == argc) return false;
        arguments.patterns.push_back({false, argv[at++]});
    }
    arguments.inputs.assign(argv + at, argv + argc);
    if (arguments.saveTo && !arguments.inputs.empty()) {
        complain("--save takes patterns only, not input files");
        return false;
    }
    return true;
}

// An input file, or standard input for "-", opened once, read line by line
// and closed at the end. One that cannot be opened or read is reported.
class InputFile {
public:
    explicit InputFile(const char* name)
        : name(std::strcmp(name, "-") == 0 ? "(standard input)" : name),
          fd(std::strcmp(name, "-") == 0 ? STDIN_FILENO : open(name, O_RDONLY)),
          reader(fd) {
        if (fd < 0) complain(std::string(name) + ": " + std::strerror(errno));
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (fd > STDIN_FILENO) close(fd);
    }

    bool opened() const { return fd >= 0; }
    int descriptor() const { return fd; }
    LineReader& lines() { return reader; }
    bool next(std::string_view& line) { return fd >= 0 && reader.next(line); }
    // After the last line: true when the whole file was read.
    bool readWhole() {
        if (fd >= 0 && reader.failure == 0) return true;
        if (fd >= 0) complain(name + ": " + std::strerror(reader.failure));
        return false;
    }
    const std::string name;

private:
    int fd;
    LineReader reader;
};

// Where the warnings and errors of patterns go: standard error at once, or
// a range's own text when a large list is parsed in ranges on threads.
class Messages {
public:
    Messages() = default;
    explicit Messages(std::string& kept) : kept(&kept) {}
    void say(const std::string& line) {
        if (kept) {
            *kept += line;
            *kept += '\n';
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }

private:
    std::string* kept = nullptr;
};

// Adds the networks of a pattern or list line, warning of host bits set.
template <class Where>
bool addNetworks(const netfilter::Network* networks, std::size_t count, std::string_view text, Where where,
                 const Arguments& arguments, netfilter::NetworkList& list, Messages& messages) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!arguments.sloppy && netfilter::hasHostBits(networks[i]))
            messages.say(where() + ": warning: host bits set, taken as " + netfilter::formatNetwork(networks[i]));
        list.add(networks[i], text);
    }
    return true;
}

// Adds the networks of one pattern or list line, `text` as written, or says
// what is wrong with it at `where()`: "LIST:LINE", or the pattern quoted.
// False when that stops the run.
template <class Where>
bool addPattern(std::string_view text, Where where, const Arguments& arguments, netfilter::NetworkList& list,
                Messages& messages) {
    netfilter::Network plain;
    if (netfilter::parsePlainIPv4(text, plain)) return addNetworks(&plain, 1, text, where, arguments, list, messages);
    const netfilter::NetworkLine line = netfilter::parseNetworkLine(text);
    if (!line.error.empty()) {
        if (arguments.ignoreBad) return true;
        messages.say(where() + ": " + line.error);
        return false;
    }
    return addNetworks(line.networks.data(), line.networks.size(), text, where, arguments, list, messages);
}

// The patterns of one text: separated by blanks or commas, each as given.
bool addPatternText(const char* text, const Arguments& arguments, netfilter::NetworkList& list) {
    Messages toStandardError;
    std::string_view rest = text;
    for (;;) {
        const std::size_t start = rest.find_first_not_of(" \t,\r\n");
        if (start == std::string_view::npos) return true;
        rest.remove_prefix(start);
        const std::string_view pattern = rest.substr(0, rest.find_first_of(" \t,\r\n"));
        rest.remove_prefix(pattern.size());
        const auto where = [pattern] { return "prefix-filter: pattern '" + std::string(pattern) + "'"; };
        if (!addPattern(pattern, where, arguments, list, toStandardError)) return false;
    }
}

// How many threads a run may use for its own work beside filtering (to
// check a saved list, to parse a large one): every CPU, unless -j says.
unsigned helperThreads(const Arguments& arguments) { return arguments.threads != 0 ? arguments.threads : everyCpu(); }

// The lines of text[first, end), which ends at a line end or the text's end,
// added as parseList does, numbered from `number`. False at the first line
// that stops the run.
bool addLines(std::string_view text, std::size_t first, std::size_t end, std::size_t number, const std::string& name,
              const Arguments& arguments, netfilter::NetworkList& list, Messages& messages) {
    for (std::size_t at = first; at < end; ++number) {
        const void* lineEnd = std::memchr(text.data() + at, '\n', end - at);
        const std::size_t stop = lineEnd ? static_cast<const char*>(lineEnd) - text.data() : end;
        const auto where = [&] { return name + ":" + std::to_string(number); };
        if (!addPattern(text.substr(at, stop - at), where, arguments, list, messages)) return false;
        at = stop + 1;
    }
    return true;
}

// A large list file, parsed in ranges cut at line ends, a range a thread.
// Each range keeps its networks, its warnings and its first error apart;
// they are then taken in the file's order, up to the first error, so that
// the set, what is said and the exit status are those of one pass (a
// million networks: parsing is two fifths of the load).
bool parseListOnThreads(const std::string& name, std::string&& whole, unsigned threads, const Arguments& arguments,
                        netfilter::NetworkList& list) {
    const std::string_view text = whole;
    std::vector<std::size_t> cuts{0};
    for (unsigned part = 1; part < threads; ++part) {
        const std::size_t from = std::max(text.size() * part / threads, cuts.back());
        const void* lineEnd = std::memchr(text.data() + from, '\n', text.size() - from);
        if (!lineEnd) break;
        const std::size_t cut = static_cast<const char*>(lineEnd) - text.data() + 1;
        if (cut < text.size()) cuts.push_back(cut);
    }
    cuts.push_back(text.size());
    struct Range {
        netfilter::NetworkList list;
        std::string said;
        bool stopped = false;
        std::size_t firstLine = 1;
    };
    std::vector<Range> ranges(cuts.size() - 1);
    for (std::size_t r = 1; r < ranges.size(); ++r) {
        ranges[r].firstLine = ranges[r - 1].firstLine + static_cast<std::size_t>(std::count(
                                                            text.begin() + static_cast<std::ptrdiff_t>(cuts[r - 1]),
                                                            text.begin() + static_cast<std::ptrdiff_t>(cuts[r]), '\n'));
    }
    const auto parse = [&](std::size_t r) {
        Messages messages(ranges[r].said);
        ranges[r].list.reserve((cuts[r + 1] - cuts[r]) / 11);
        ranges[r].stopped =
            !addLines(text, cuts[r], cuts[r + 1], ranges[r].firstLine, name, arguments, ranges[r].list, messages);
    };
    quorvel::detail::onThreads(ranges.size(), threads, parse);
    std::string().swap(whole);  // the lines kept are in the ranges' lists by now
    std::size_t networks = 0;
    for (const Range& range : ranges) networks += range.list.size();
    list.reserve(networks);
    for (Range& range : ranges) {
        std::fputs(range.said.c_str(), stderr);
        if (range.stopped) return false;
        list.addAll(range.list);
    }
    return true;
}

// Parses every line of a list, or names the first that is wrong.
bool parseList(InputFile& input, const Arguments& arguments, netfilter::NetworkList& list) {
    // A file's networks are about one for every 11 bytes or more, as
    // "10.1.2.0/24" and its line end are.
    struct stat status {};
    const bool regular = fstat(input.descriptor(), &status) == 0 && S_ISREG(status.st_mode);
    const auto size = regular ? static_cast<std::size_t>(status.st_size) : 0;
    const unsigned threads = helperThreads(arguments);
    if (size >= kParallelFrom && threads > 1) {
        // Read, not mapped: a list cut short while it is read is then an
        // error, not a fault.
        std::string whole = input.lines().rest();
        return input.readWhole() && parseListOnThreads(input.name, std::move(whole), threads, arguments, list);
    }
    list.reserve(size / 11);
    Messages toStandardError;
    std::string_view text;
    for (std::size_t number = 1; input.next(text); ++number) {
        const auto where = [&] { return input.name + ":" + std::to_string(number); };
        if (!addPattern(text, where, arguments, list, toStandardError)) return false;
    }
    return input.readWhole();
}

// A saved list, mapped where it lies when it is a file, else read whole,
// and checked before any input is read. The mapping is not populated here:
// the check reads every page on all its threads, which fault them in
// together (a million networks: the start 2 ms shorter than populated).
// A list that is the run's own set stays mapped until the program exits:
// the exit drops the mapping faster than munmap does (a million networks,
// 31 MB: the start 2 ms shorter). One merged with others is unmapped.
bool loadSaved(InputFile& input, bool forTheRun, unsigned threads, netfilter::NetworkSet& networks) {
    struct stat status {};
    std::shared_ptr<const void> keep;
    std::string_view bytes;
    if (fstat(input.descriptor(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<std::size_t>(status.st_size);
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, input.descriptor(), 0);
        if (mapped == MAP_FAILED) {
            complain(input.name + ": " + std::strerror(errno));
            return false;
        }
        keep = std::shared_ptr<const void>(mapped, [size, forTheRun](const void* at) {
            if (!forTheRun) munmap(const_cast<void*>(at), size);
        });
        bytes = std::string_view(static_cast<const char*>(mapped), size);
    } else {
        auto whole = std::make_shared<std::string>(input.lines().rest());
        if (!input.readWhole()) return false;
        bytes = *whole;
        keep = std::move(whole);
    }
    try {
        networks = netfilter::NetworkSet::view(bytes, keep, threads);
    } catch (const std::invalid_argument& error) {
        complain(input.name + ": not a usable saved list: " + error.what());
        return false;
    }
    return true;
}

// Every pattern of every source, as one set. A single saved list is used
// where it lies; anything else is parsed and built.
bool loadNetworks(const Arguments& arguments, netfilter::NetworkSet& networks) {
    netfilter::NetworkList list;
    for (const PatternSource& source : arguments.patterns) {
        reading = source.text;
        if (!source.isFile) {
            if (!addPatternText(source.text, arguments, list)) return false;
            continue;
        }
        InputFile input(source.text);
        if (!input.opened()) return false;
        if (netfilter::NetworkSet::looksSaved(input.lines().peek(8))) {
            netfilter::NetworkSet saved;
            if (!loadSaved(input, arguments.patterns.size() == 1, helperThreads(arguments), saved)) return false;
            if (arguments.patterns.size() == 1) {
                networks = std::move(saved);
                return true;
            }
            list.addAll(saved);
        } else if (!parseList(input, arguments, list)) {
            return false;
        }
    }
    networks = list.finish();
    return true;
}

// Writes the saved list beside INDEX, then renames it over INDEX: whole or
// not at all. INDEX must be a regular file if it exists, so that no device,
// FIFO, directory or link is replaced.
bool saveNetworks(const char* name, const netfilter::NetworkSet& networks) {
    struct stat status {};
    if (lstat(name, &status) == 0 && !S_ISREG(status.st_mode)) {
        complain(std::string(name) + ": not a regular file; a saved list is written only to one");
        return false;
    }
    const std::string bytes = networks.saved();
    std::string temporary = std::string(name) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        complain(std::string(name) + ": " + std::strerror(errno));
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        ok = wrote > 0;
        if (ok) done += static_cast<std::size_t>(wrote);
    }
    ok = ok && fsync(fd) == 0;
    const int failure = errno;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), name) == 0;
    if (!ok) {
        complain(std::string(name) + ": " + std::strerror(failure != 0 ? failure : errno));
        unlink(temporary.c_str());
    }
    return ok;
}

// How many threads filter an input of `size` bytes: one where the output
// must follow the input line by line (-m, -n, a terminal, --line-buffered).
unsigned threadsFor(const Arguments& arguments, std::size_t size, bool lineBuffered) {
    if (arguments.maxCount != SIZE_MAX || arguments.options.lineNumbers || lineBuffered) return 1;
    if (arguments.threads != 0) return arguments.threads;
    if (size < kParallelFrom) return 1;
    return everyCpu();
}

// What filtering the inputs takes: the options, the filter, where its
// output goes and the progress shown.
struct Filtering {
    const Arguments& arguments;
    netfilter::LineFilter& filter;
    Output& out;
    Progress& progress;
    bool withNames;
};

// A regular file read from its start, filtered in blocks on several
// threads; false when it cannot be read or the output cannot be written.
bool filterBlocks(InputFile& input, std::size_t size, unsigned threads, Filtering& run) {
    // Blocks of up to a megabyte, some for every thread even in a small file.
    const std::size_t blockBytes = std::clamp<std::size_t>(size / (8 * threads), 64 << 10, 1 << 20);
    const netfilter::ParallelResult result = netfilter::filterInParallel(
        input.descriptor(), size, run.filter, threads,
        [&run](const netfilter::FilteredBlock& block) {
            run.out.write(block.text);
            run.progress.add(block.bytes, block.lines, block.selected);
            return run.out.good();
        },
        blockBytes);
    run.filter.addPrinted(result.selected);
    if (result.failure != 0) complain(input.name + ": " + std::strerror(result.failure));
    return result.failure == 0 && !result.stopped;
}

// A line at a time, for -m and for output that follows the input.
bool filterLineByLine(InputFile& input, Filtering& run) {
    std::size_t selected = 0;
    std::string_view line;
    while (selected < run.arguments.maxCount && input.next(line)) {
        const bool taken = run.filter.filter(line, run.out.buffer());
        selected += taken ? 1 : 0;
        run.out.flushIfFull();
        run.progress.add(line.size() + 1, 1, taken ? 1 : 0);
    }
    return input.readWhole();
}

// Filters one input into the output; false if it cannot be read.
bool filterInput(const char* name, Filtering& run) {
    InputFile input(name);
    reading = name;
    run.filter.startInput(run.withNames ? input.name + ":" : std::string());
    struct stat status {};
    if (input.opened() && fstat(input.descriptor(), &status) == 0 && S_ISREG(status.st_mode) &&
        lseek(input.descriptor(), 0, SEEK_CUR) == 0) {
        const auto size = static_cast<std::size_t>(status.st_size);
        const unsigned threads = threadsFor(run.arguments, size, run.out.lineBuffered());
        if (threads > 1) return filterBlocks(input, size, threads, run);
    }
    if (run.arguments.maxCount != SIZE_MAX || run.out.lineBuffered()) return filterLineByLine(input, run);
    // Runs of lines that the block holds go to the filter together, so
    // that their lookups are done together.
    constexpr std::size_t kRun = 64;
    std::string_view lines[kRun];
    while (input.next(lines[0])) {
        std::size_t count = 1;
        std::size_t bytes = lines[0].size() + 1;
        while (count < kRun && input.lines().nextInBlock(lines[count])) bytes += lines[count++].size() + 1;
        const std::size_t before = run.filter.printed();
        run.filter.filter(lines, count, run.out.buffer());
        run.out.flushIfFull();
        run.progress.add(bytes, count, run.filter.printed() - before);
    }
    return input.readWhole();
}

int run(int argc, char** argv) {
    Arguments arguments;
    if (!parseArguments(argc, argv, arguments)) {
        std::fputs(kUsage, stderr);
        return kTrouble;
    }
    if (arguments.say) {
        std::fputs(arguments.say, stdout);
        return std::fflush(stdout) == 0 ? kMatched : kTrouble;
    }
    netfilter::NetworkSet networks;
    if (!loadNetworks(arguments, networks)) return kTrouble;
    if (arguments.saveTo) return saveNetworks(arguments.saveTo, networks) ? kMatched : kTrouble;
    if (arguments.inputs.empty()) arguments.inputs.push_back("-");

    const bool withNames = arguments.fileNames == 1 || (arguments.fileNames == -1 && arguments.inputs.size() > 1);
    netfilter::LineFilter filter(networks, arguments.options);
    Output out(arguments.lineBuffered || isatty(STDOUT_FILENO));
    Progress progress(arguments.progress);
    Filtering filtering{arguments, filter, out, progress, withNames};
    bool ok = true;
    for (const char* input : arguments.inputs) ok = filterInput(input, filtering) && ok;
    if (arguments.options.countOnly) out.buffer() += std::to_string(filter.printed()) + "\n";
    ok = out.flush() && ok;
    if (!ok) return kTrouble;
    return filter.printed() > 0 ? kMatched : kNoMatch;
}

}  // namespace

int main(int argc, char** argv) {
    // A write past a file-size limit fails with an error instead of a signal.
    signal(SIGXFSZ, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        complain(std::string("out of memory reading ") + reading);
    } catch (const std::length_error& error) {
        complain(std::string(reading) + ": " + error.what());
    }
    return kTrouble;
}
