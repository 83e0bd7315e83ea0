#include "patterns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <quorvel/parallel.h>

#include "input.h"
#include "io.h"
#include "messages.h"
#include "threads.h"

namespace netfilter {
namespace {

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

// Adds the networks of one pattern or list line, `text` as written, or says
// what is wrong with it at `where()`: "LIST:LINE", or the pattern quoted.
// A bad one is skipped, or stops the run where the options say so (false).
template <class Where>
bool addPattern(std::string_view text, Where where, const PatternOptions& options, NetworkList& list,
                Messages& messages) {
    IpNetwork plain;
    bool hostBits = false;
    if (parsePlainIPv4(text, plain, hostBits)) {
        if (!options.sloppy && hostBits)
            messages.say(where() + ": warning: host bits set, taken as " + plain.toString());
        list.add(&plain, 1, text);
        return true;
    }
    const NetworkLine line = parseNetworkLine(text);
    if (!line.error.empty()) {
        if (options.ignoreBad) return true;
        messages.say(where() + ": " + line.error);
        return !options.strict;
    }
    if (!options.sloppy && line.hostBits)
        messages.say(where() + ": warning: host bits set, taken as " + line.networks.at(0).toString());
    list.add(line.networks.data(), line.networks.size(), text);
    return true;
}

// The patterns of one text: separated by blanks or commas, each as given.
bool addPatternText(const char* text, const PatternOptions& options, NetworkList& list) {
    Messages toStandardError;
    std::string_view rest = text;
    for (;;) {
        const std::size_t start = rest.find_first_not_of(" \t,\r\n");
        if (start == std::string_view::npos) return true;
        rest.remove_prefix(start);
        const std::string_view pattern = rest.substr(0, rest.find_first_of(" \t,\r\n"));
        rest.remove_prefix(pattern.size());
        const auto where = [pattern] {
            return std::string(programName()) + ": pattern '" + std::string(pattern) + "'";
        };
        if (!addPattern(pattern, where, options, list, toStandardError)) return false;
    }
}

// The lines of text[first, end), which ends at a line end or the text's end,
// added as parseList does, numbered from `number`. False at the first line
// that stops the run.
bool addLines(std::string_view text, std::size_t first, std::size_t end, std::size_t number, const std::string& name,
              const PatternOptions& options, NetworkList& list, Messages& messages) {
    return forEachLine(text.substr(first, end - first), [&](std::string_view line) {
        const std::size_t lineNumber = number++;
        const auto where = [&name, lineNumber] { return name + ":" + std::to_string(lineNumber); };
        return addPattern(line, where, options, list, messages);
    });
}

// A large list file, parsed in ranges cut at line ends, a range a thread.
// Each range keeps its networks, its warnings and its first error apart;
// they are then taken in the file's order, up to the first error, so that
// the set, what is said and the exit status are those of one pass (a
// million networks: parsing is two fifths of the load).
bool parseListOnThreads(const std::string& name, std::string&& whole, const PatternOptions& options,
                        NetworkList& list) {
    const std::string_view text = whole;
    const std::vector<std::size_t> cuts = cutAtLineEnds(text, options.threads);
    struct Range {
        NetworkList list;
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
        const std::size_t most = (cuts[r + 1] - cuts[r]) / 11;
        ranges[r].list.reserve(most, most);
        ranges[r].stopped =
            !addLines(text, cuts[r], cuts[r + 1], ranges[r].firstLine, name, options, ranges[r].list, messages);
    };
    quorvel::onThreads(ranges.size(), options.threads, parse);
    std::string().swap(whole);  // the lines kept are in the ranges' lists by now
    std::size_t ipv4 = 0, all = 0;
    for (const Range& range : ranges) {
        ipv4 += range.list.ipv4Count();
        all += range.list.size();
    }
    list.reserve(ipv4, all - ipv4);
    for (Range& range : ranges) {
        std::fputs(range.said.c_str(), stderr);
        if (range.stopped) return false;
        list.addAll(range.list);
    }
    return true;
}

// A list cut while it was read (its last line a piece of a network, as
// "10.1.2.1" of "10.1.2.12") is an error: its networks are not the list's.
bool readUncut(const InputFile& input) {
    if (!input.lines().cutShort()) return true;
    complain(input.name + ": the file got shorter while it was read");
    return false;
}

// Parses every line of a list; false when a line or the file stops the run.
bool parseList(InputFile& input, const PatternOptions& options, NetworkList& list) {
    // A file's networks are about one for every 11 bytes or more, as
    // "10.1.2.0/24" and its line end are.
    const auto size = input.isRegular() ? static_cast<std::size_t>(input.status().st_size) : 0;
    if (size >= kParallelFrom && options.threads > 1) {
        // Read, not mapped: a list cut short while it is read is then an
        // error, not a fault.
        std::string whole = input.lines().rest(size);
        return input.readWhole() && readUncut(input) && parseListOnThreads(input.name, std::move(whole), options, list);
    }
    list.reserve(size / 11, size / 11);
    input.lines().limitLines(kLongestListLine);
    Messages toStandardError;
    std::string_view text;
    for (std::size_t number = 1; input.next(text); ++number) {
        const auto where = [&] { return input.name + ":" + std::to_string(number); };
        if (!addPattern(text, where, options, list, toStandardError)) return false;
    }
    return input.readWhole() && readUncut(input);
}

// A saved list's bytes, read whole: copied, not mapped, so that a file
// changed or cut while the run uses it cannot change the checked bytes under
// it nor fault. Large files are read in parts on the run's threads.
std::shared_ptr<const char[]> readSaved(InputFile& input, std::size_t& size, unsigned threads) {
    if (!input.isRegular() || input.status().st_size <= 0) {
        auto whole = std::make_shared<std::string>(input.lines().rest());
        if (!input.readWhole()) return nullptr;
        size = whole->size();
        return std::shared_ptr<const char[]>(whole, whole->data());
    }
    size = static_cast<std::size_t>(input.status().st_size);
    std::string error;
    std::shared_ptr<const char[]> bytes = readFirstBytes(input.descriptor(), size, threads, error);
    if (!bytes) complain(input.name + ": " + error);
    return bytes;
}

// A list line makes at most 254 networks, an IPv6 range's, in no fewer than
// 8 bytes ("::1-f::" and its line end), and a saved list keeps a range's
// line as its value: no list, read or saved, makes more than 32 networks a
// byte. A saved list merged with other patterns is made into networks, so
// one that says it makes more is refused before it is.
constexpr std::size_t kMostNetworksAListByte = 32;

// A saved list: a set where it lies, or, for a table of records or one to
// be merged, networks added to `list` (then `networks` is left empty).
bool loadSaved(InputFile& input, const PatternOptions& options, bool toMerge, NetworkSet& networks, NetworkList& list) {
    std::size_t size = 0;
    std::shared_ptr<const char[]> bytes = readSaved(input, size, options.threads);
    if (!bytes) return false;
    try {
        quorvel::IpMap table = NetworkSet::viewTable(std::string_view(bytes.get(), size));
        const bool records = table.holdsRecords();
        if ((toMerge || records) && table.size() / kMostNetworksAListByte > size)
            throw std::invalid_argument("it says it makes " + std::to_string(table.size()) +
                                        " networks, more than a list of its " + std::to_string(size) + " bytes can");
        if (options.verify) table.verify();
        if (records) {
            addRecords(table, options.labels, list);
            return true;
        }
        networks = NetworkSet::ofTable(std::move(table), bytes);
        if (toMerge) {
            list.addAll(networks);
            networks = NetworkSet();
        }
    } catch (const std::invalid_argument& error) {
        complain(input.name + ": not a usable saved list: " + error.what());
        return false;
    }
    return true;
}

}  // namespace

bool loadNetworks(const std::vector<PatternSource>& sources, const PatternOptions& options, NetworkSet& networks) {
    NetworkList list;
    const bool choosing = !options.labels.empty();
    for (const PatternSource& source : sources) {
        nowReading(source.text);
        if (!source.isFile) {
            if (!addPatternText(source.text, options, list)) return false;
            continue;
        }
        InputFile input(source.text);
        if (!input.opened()) return false;
        if (NetworkSet::looksSaved(input.lines().peek(8))) {
            if (!loadSaved(input, options, sources.size() > 1 || choosing, networks, list)) return false;
        } else if (!parseList(input, options, list)) {
            return false;
        }
    }
    if (choosing) keepChosen(options.labels, list);
    if (list.size() > 0) networks = list.finish();
    if (networks.size() == 0) {
        complain(choosing ? "no network has a label that --label takes" : "no patterns to match");
        return false;
    }
    return true;
}

}  // namespace netfilter
