// prefix-filter: prints the lines that hold an address inside one of a set
// of networks, as grepcidr does, with its command line.
//
//   prefix-filter [OPTION...] PATTERN [FILE...]
//   prefix-filter [OPTION...] -e PATTERN | -f LIST ... [FILE...]
//   prefix-filter --save INDEX [-e PATTERN | -f LIST ...] [PATTERN]
//
// A LIST holds one network a line (CIDR, a bare address or a range
// FIRST-LAST), each perhaps with a label; '#' starts a comment. Or it is a
// list saved with --save, which is read and checked, not parsed. The FILEs,
// or standard input when none is named (or for "-"), are read line by line.
// Exit status as grep has it: 0 when a line was selected, 1 when none was,
// 2 on an error.
//
// The parts: arguments (the front end), patterns and save (the set),
// network_filter (addresses, the finder and the line filter, which decides),
// search and parallel_filter (reading inputs), output (the one writer of
// standard output), messages (the one channel of standard error).

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "arguments.h"
#include "messages.h"
#include "output.h"
#include "patterns.h"
#include "progress.h"
#include "search.h"
#include "threads.h"

namespace {

constexpr int kMatched = 0;
constexpr int kNoMatch = 1;
constexpr int kTrouble = 2;

using namespace netfilter;

// The help or the version on standard output; a failed write is an error.
int say(const char* text) {
    Output out(false);
    out.buffer() = text;
    return out.flush() ? kMatched : kTrouble;
}

PatternOptions patternOptionsOf(const Arguments& arguments) {
    PatternOptions options;
    options.ignoreBad = arguments.ignoreBad;
    options.sloppy = arguments.sloppy;
    options.strict = arguments.saveTo != nullptr;  // a saved list holds every line or none
    options.threads = arguments.threads != 0 ? arguments.threads : everyCpu();
    options.verify = arguments.verify;
    for (const char* label : arguments.labels) options.labels.emplace_back(label);
    return options;
}

int filterInputs(Arguments& arguments, const NetworkSet& networks) {
    if (arguments.inputs.empty()) arguments.inputs.push_back("-");
    LineFilter filter(networks, arguments.options);
    Output out(arguments.lineBuffered);
    Progress progress(arguments.progress);
    Search search{filter, out, progress};
    search.maxCount = arguments.maxCount;
    search.threads = arguments.threads;
    search.inOrder = arguments.options.lineNumbers;
    // -o prints patterns, not lines of a file: names only when -H asks.
    search.withNames = arguments.fileNames == 1 ||
                       (arguments.fileNames == -1 && arguments.inputs.size() > 1 && !arguments.options.onlyPatterns);
    search.outputGrows = !arguments.options.countOnly;
    bool ok = true;
    for (const char* input : arguments.inputs) {
        ok = searchInput(input, search) && ok;
        if (!out.good()) return kTrouble;  // nobody reads on: stop at once, as grep does
    }
    if (arguments.options.countOnly) out.buffer() += std::to_string(filter.printed()) + "\n";
    ok = out.flush() && ok;
    if (!ok) return kTrouble;
    return filter.printed() > 0 ? kMatched : kNoMatch;
}

int run(int argc, char** argv) {
    Arguments arguments;
    if (!parseArguments(argc, argv, arguments)) {
        std::fputs(usageText().c_str(), stderr);
        return kTrouble;
    }
    if (arguments.say) return say(arguments.say);
    NetworkSet networks;
    if (!loadNetworks(arguments.patterns, patternOptionsOf(arguments), networks)) return kTrouble;
    if (arguments.saveTo) return saveNetworks(arguments.saveTo, networks) ? kMatched : kTrouble;
    return filterInputs(arguments, networks);
}

}  // namespace

int main(int argc, char** argv) {
    setProgramName(argc > 0 ? argv[0] : nullptr);
    // A write past a file-size limit fails with an error instead of a signal.
    signal(SIGXFSZ, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        complain("out of memory reading " + whatIsRead());
    } catch (const std::length_error& error) {
        complain(whatIsRead() + ": " + error.what());
    } catch (const std::system_error& error) {
        complain(whatIsRead() + ": " + error.what());
    }
    return kTrouble;
}
