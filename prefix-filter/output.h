// Standard output, written by nothing else: in large blocks, one write a
// quarter megabyte rather than one a line, or a line at a time where the
// lines must come out as they are made.
#ifndef QUORVEL_PREFIX_FILTER_OUTPUT_H
#define QUORVEL_PREFIX_FILTER_OUTPUT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace netfilter {

class Output {
public:
    // Line by line when asked for, when standard output is a terminal, or
    // when stdbuf asks for it (-oL, -o0); stdbuf's -oSIZE sets the block.
    explicit Output(bool lineBuffered);
    ~Output() { flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::string& buffer() { return text; }
    void flushIfFull() {
        if (text.size() >= blockBytes || (flushEachLine && !text.empty())) flush();
    }
    // False once a write has failed, which was then reported: the run stops.
    bool good() const { return ok; }
    bool lineBuffered() const { return flushEachLine; }
    bool flush();
    // What is held, then `more` as it lies: a block's output is written
    // without a copy.
    bool write(std::string_view more);

private:
    void writeAll(std::string_view bytes);

    bool flushEachLine;
    std::size_t blockBytes = 256 << 10;
    std::string text;
    bool ok = true;
};

}  // namespace netfilter

#endif
