// The printer: what a selected line, or a matching pattern with -o, looks
// like in the output (the file's name and the line number before it, with
// -p the network and its label after it), appended to the buffer that the
// output writes. The line filter decides what is printed; only this says how.
#ifndef QUORVEL_PREFIX_FILTER_PRINTER_H
#define QUORVEL_PREFIX_FILTER_PRINTER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "list_line.h"
#include "network_set.h"

namespace netfilter {

class LinePrinter {
public:
    explicit LinePrinter(bool lineNumbers) : lineNumbers(lineNumbers) {}

    // What starts each printed line of the input that follows: its name and
    // a colon, or nothing.
    void startInput(std::string prefix) { inputPrefix = std::move(prefix); }

    // Line `number` as it came, without its line end.
    void line(std::string_view text, std::size_t number, std::string& out) const {
        start(number, out);
        out.append(text.data(), text.size());
        out += '\n';
    }
    // The same with a tab, the network and a tab and its label after it,
    // before a carriage return that ends the line.
    void lineWithNetwork(std::string_view text, std::size_t number, const NetworkSet::Match& shown,
                         std::string& out) const {
        start(number, out);
        const bool endsInCr = !text.empty() && text.back() == '\r';
        out.append(text.data(), text.size() - (endsInCr ? 1 : 0));
        out += '\t';
        out += shown.network.toString();
        if (!shown.label.empty()) {
            out += '\t';
            out.append(shown.label.data(), shown.label.size());
        }
        if (endsInCr) out += '\r';
        out += '\n';
    }
    // The pattern of a match as its list wrote it, for -o, found on line
    // `number`.
    void pattern(const NetworkSet::Match& match, std::size_t number, std::string& out) const {
        start(number, out);
        if (match.line.empty()) {
            char text[kNetworkTextMax];
            out.append(text, patternTextInto(match.network, text));
            out.append(match.rest.data(), match.rest.size());
        } else {
            out.append(match.line.data(), match.line.size());
        }
        out += '\n';
    }

private:
    void start(std::size_t number, std::string& out) const {
        // Most runs print neither: a call to append nothing costs a fifth of
        // a printed line.
        if (!inputPrefix.empty()) out += inputPrefix;
        if (lineNumbers) out += std::to_string(number) + ":";
    }

    bool lineNumbers;
    std::string inputPrefix;
};

}  // namespace netfilter

#endif
