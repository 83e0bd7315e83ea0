// The line filter: which lines are selected and what of them is printed,
// into a buffer that the caller writes.
#ifndef QUORVEL_PREFIX_FILTER_LINE_FILTER_H
#define QUORVEL_PREFIX_FILTER_LINE_FILTER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network_set.h"
#include "printer.h"

namespace netfilter {

// Where in a line addresses are looked for.
enum class Where {
    kAnywhere,     // every address in the line
    kStart,        // one at the start of the line, after blanks
    kStrictStart,  // one at the very start of the line
    kField,        // every address in field N
};

// Which lines to print and how.
struct FilterOptions {
    bool invert = false;        // the lines with addresses of which none matches
    bool showNetwork = false;   // append a tab, the longest network and its label to a printed matching line
    bool countOnly = false;     // print nothing but the number of lines that would be printed
    bool onlyPatterns = false;  // print the list line of each matching address instead of the line
    bool lineNumbers = false;   // each printed line starts with its line number and a colon
    Where where = Where::kAnywhere;
    int field = 0;  // for Where::kField, from 1
    Cover cover = Cover::kAddress;
    bool quick = false;  // ignore IPv4 addresses with a dot right before or after
};

// The first field of a line: up to the first blank, tab or carriage return.
std::string_view firstField(std::string_view line);
// Field n, from 1, of the fields that runs of blanks, tabs and carriage
// returns separate; empty when there are fewer.
std::string_view nthField(std::string_view line, int n);

// Decides for each line whether it is selected and what of it is printed,
// which the printer appends to `out`.
class LineFilter {
public:
    LineFilter(const NetworkSet& networks, FilterOptions options)
        : networks(networks), options(options), printer(options.lineNumbers) {}

    // What starts each printed line of the input that follows: its name and
    // a colon, or nothing. Line numbers start again from 1.
    void startInput(std::string prefix) {
        printer.startInput(std::move(prefix));
        lineNumber = 0;
    }
    // `line` comes without its line end; a carriage return before it is
    // part of the line. True when the line is selected.
    bool filter(std::string_view line, std::string& out);
    // The same for `count` lines in a row, their lookups done together.
    void filter(const std::string_view* lines, std::size_t count, std::string& out);
    std::size_t printed() const { return count; }
    // Lines selected elsewhere, by copies of this filter on other threads.
    void addPrinted(std::size_t lines) { count += lines; }

private:
    // The addresses of a line that the lookups have found or not, in order:
    // those found first, [first, end), then, where they do not decide the
    // line, the rest of the line's, [moreFirst, moreEnd).
    struct Span {
        std::size_t first, end, moreFirst, moreEnd;
        std::size_t resume;     // where the rest of the line's search goes on
        std::string_view text;  // the part of the line looked at
    };
    // The part of a line where the options look for addresses: asked of
    // every line, so inline.
    std::string_view lookedAt(std::string_view line) const {
        if (options.where == Where::kField) return nthField(line, options.field);
        if (options.where == Where::kStart) {
            std::size_t at = 0;
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            return line.substr(at);
        }
        return line;
    }
    std::size_t collect(std::string_view text, std::size_t from, bool stopAfterFirst);
    bool needsTheRest(const Span& span, std::size_t textSize) const;
    void lookUp(std::size_t from);
    bool anchoredQuads() const;
    bool quadAtStart(std::string_view text, std::uint32_t& address) const;
    void filterAnchored(const std::string_view* lines, std::size_t lineCount, std::string& out);
    void decide(std::string_view line, const Span& span, std::string& out);
    bool selectedWithNetwork(std::string_view line, bool matched, std::string& out);
    void decideQuad(std::string_view line, std::uint32_t address, bool matched, std::string& out);
    void decideSix(std::string_view line, const quorvel::IpAddress& address, bool matched, std::string& out);
    void emitWithNetworkOf(std::string_view line, const quorvel::IpAddress& address, std::string& out);
    // Whether asked[i] was matched, and what was found for it: for
    // addresses a byte each, the Found the empty one.
    bool matched(std::size_t i) const { return addressesOnly() ? held[i] != 0 : found[i].has_value(); }
    NetworkSet::Found foundFor(std::size_t i) const { return addressesOnly() ? NetworkSet::Found{} : *found[i]; }
    bool addressesOnly() const { return options.cover == Cover::kAddress; }
    void emit(std::string_view line, const IpNetwork* asked, const NetworkSet::Found* match, std::string& out);
    std::size_t printPatterns(const Span& span, std::string& out);
    std::optional<NetworkSet::Match> narrowestPattern(std::size_t i) const;

    const NetworkSet& networks;
    FilterOptions options;
    std::size_t count = 0;
    LinePrinter printer;
    std::size_t lineNumber = 0;
    // The addresses of a run of lines, what was found for each, and where
    // each line's lie.
    std::vector<IpNetwork> asked;
    std::vector<char> sameAsBefore;                       // asked[i] is asked[i - 1] in its other form
    std::vector<std::uint8_t> held;                       // for addresses
    std::vector<std::optional<NetworkSet::Found>> found;  // for networks (-C, -D)
    std::vector<Span> spans;
    // For the anchored modes, where each line's answer is: with the lines
    // that start with a quad, with those that start with IPv6 of hex groups,
    // or with the spans of the others.
    struct AnswerAt {
        enum Kind : std::uint8_t { kQuad, kSix, kOther };
        Kind kind;
        std::uint32_t index;  // a batch is far fewer lines
    };
    std::vector<AnswerAt> answersAt;
    // Those lines' addresses and whether a network holds each.
    std::vector<std::uint32_t> quads;
    std::vector<std::uint8_t> quadsHeld;
    std::vector<quorvel::IpAddress> sixes;
    std::vector<std::uint8_t> sixesHeld;
};

}  // namespace netfilter

#endif
