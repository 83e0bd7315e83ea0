/*
 * Turns the command line into an Arguments value. parseArguments runs getopt_long and hands each
 * option code to takeOption, which stores it or ends the parse; countOf checks the numbers. What
 * is left after the options is the pattern, if no option gave one, and then the input names.
 * getopt_long keeps its place in process-wide variables (optind, optarg), so the parse has to run
 * once, on one thread. Input names, labels and the --save name are kept as pointers into argv,
 * which has to outlive the result.
 */
#include "arguments.h"

#include <getopt.h>

#include <string>

#include "label_choice.h"
#include "messages.h"
#include "threads.h"

namespace netfilter {
namespace {

// An option is spelled in several places that have to agree: this text, kLongOptions, the short
// option string in parseArguments and the switch in takeOption. The adjacent literals join into
// one constant that lives as long as the program, so Arguments::say can point at it.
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
    "  -i, --ignore-bad        skip patterns that are not networks without a word\n"
    "  -s, --sloppy            no warning for a network with host bits set\n"
    "      --label=VALUE,...   only the networks of those labels (a table of strings: values);\n"
    "                          of a table of records, --label=PATH=VALUE,... by a field\n"
    "                          (country.iso_code), which -p prints as the label\n"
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
    "                          A list of 4 MB and more is parsed, and a saved one read,\n"
    "                          on N threads too (default: every CPU)\n"
    "  -H, --with-filename     each line with its file's name (the default for several files)\n"
    "  -h, --no-filename       no file names\n"
    "      --line-buffered     flush every line (as for a terminal)\n"
    "      --progress          bytes read, lines/s and lines selected on standard error, when\n"
    "                          it is a terminal\n"
    "      --save=INDEX        check the patterns and save them to INDEX, printing nothing\n"
    "      --verify            check each saved list in full before it is used, not by its\n"
    "                          checksum alone: its table is made again from its networks\n"
    "  -V, --version           the version;  --help  this text\n"
    "Exit status: 0 when a line was selected, 1 when none was, 2 on an error.\n";
// QUORVEL_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
constexpr const char* kVersion = "prefix-filter " QUORVEL_VERSION "\n";
// A count: decimal digits, at least `least`.
bool countOf(const char* text, std::size_t least, std::size_t& count) {
    // `count` is written only once the whole text has proved to be digits, but also when the
    // number is below `least`, so the return value has to be looked at first. For "12x" it keeps
    // its old value.
    std::size_t value = 0;
    for (const char* c = text; *c; ++c) {
        // The bound is tested before the multiplication, so the value cannot overflow even a
        // 32-bit size_t: the largest number that passes is 1000000009, made from 100000000 and a
        // last digit 9. Signs and blanks are refused as well.
        if (*c < '0' || *c > '9' || value > 100000000) return false;
        value = value * 10 + static_cast<std::size_t>(*c - '0');
    }
    count = value;
    // An empty argument, as in --max-count=, skips the loop with value 0; the first test refuses
    // it even where `least` is 0.
    return *text != '\0' && value >= least;
}

// Codes for the options without a short letter. They start at 256, above the option letters, so
// that none collides with a case such as 'c' in takeOption.
enum LongOnly { kLineBuffered = 256, kSave, kHelpOption, kProgress, kVerify, kLabel };

// As the third member is null, getopt_long returns the fourth, so a long option reaches takeOption
// under the code of its short letter: --count and -c both arrive as 'c'. The row of zeros ends the
// table and has to stay last.
const option kLongOptions[] = {{"regexp", required_argument, nullptr, 'e'},
                               {"file", required_argument, nullptr, 'f'},
                               {"ignore-bad", no_argument, nullptr, 'i'},
                               {"sloppy", no_argument, nullptr, 's'},
                               {"label", required_argument, nullptr, kLabel},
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
                               {"verify", no_argument, nullptr, kVerify},
                               {"threads", required_argument, nullptr, 'j'},
                               {"progress", no_argument, nullptr, kProgress},
                               {"version", no_argument, nullptr, 'V'},
                               {"help", no_argument, nullptr, kHelpOption},
                               {nullptr, 0, nullptr, 0}};

// One option; false when its argument is wrong.
bool takeOption(int code, Arguments& a) {
    // Options are applied in the order given, so the last one wins where several set the same
    // member: -a, -x and -k share `where`, -C and -D share `cover`, -H and -h share `fileNames`.
    FilterOptions& o = a.options;
    switch (code) {
        case 'e':
            // The flag tells a list's name (true) from a pattern (false). Both go into one vector,
            // which keeps their order on the command line.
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
            o.where = Where::kStart;
            break;
        case 'x':
            o.where = Where::kStrictStart;
            break;
        case 'k': {
            std::size_t field = 0;
            // The upper limit keeps the cast to int below in range. Nothing in the options changes
            // until the number has passed.
            if (!countOf(optarg, 1, field) || field > 100000) {
                complain(std::string("invalid field number '") + optarg + "': a number from 1");
                return false;
            }
            o.where = Where::kField;
            o.field = static_cast<int>(field);
            break;
        }
        case 'q':
            o.quick = true;
            break;
        case 'C':
            o.cover = Cover::kWhole;
            break;
        case 'D':
            o.cover = Cover::kPart;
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
            // 0 is accepted here, unlike for -k and -j. Without the option maxCount stays
            // SIZE_MAX.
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
            // 0 is refused because Arguments::threads uses it for "not given". The message spells
            // the limit out, so it has to change along with kMaxThreads.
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
        case kVerify:
            a.verify = true;
            break;
        case kLabel: {
            // An empty string means that nothing is wrong; otherwise the text is itself the
            // message, and the parse ends before the label is stored.
            const std::string problem = LabelChoice::problemOf(optarg);
            if (!problem.empty()) {
                complain(problem);
                return false;
            }
            a.labels.push_back(optarg);
            break;
        }
        case 'V':
            // Only noted, and the parse goes on: a wrong option after it still fails, and of
            // --version and --help the later one is kept.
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

}  // namespace

bool parseArguments(int argc, char** argv, Arguments& arguments) {
    // getopt_long's messages name the program as the user called it, as
    // grep's do.
    argv[0] = const_cast<char*>(programName());
    opterr = 1;
    int code;
    // A colon marks an option that takes an argument. With GNU getopt_long operands are moved
    // behind the options during the scan, unless POSIXLY_CORRECT is set, so that PATTERN FILE -c
    // reads as -c PATTERN FILE. At -1, optind is the index of the first operand.
    while ((code = getopt_long(argc, argv, "e:f:isaxk:qCDvcopm:nHhj:V", kLongOptions, nullptr)) != -1) {
        if (!takeOption(code, arguments)) return false;
    }
    // Tested before a pattern is asked for, so that --help alone is a complete command line.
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

std::string usageText() {
    // The seven blanks below are as wide as "Usage: " and line up the two forms, which also open
    // kHelp and have to change with it.
    const std::string name = programName();
    return "Usage: " + name + " [OPTION...] PATTERN [FILE...]\n       " + name +
           " [OPTION...] -e PATTERN | -f LIST ... [FILE...]\nTry '" + name + " --help' for more information.\n";
}

}  // namespace netfilter
