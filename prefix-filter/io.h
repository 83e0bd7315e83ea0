// Reading and writing whole runs of bytes, through signals that interrupt
// them, and cutting text at line ends.
#ifndef QUORVEL_PREFIX_FILTER_IO_H
#define QUORVEL_PREFIX_FILTER_IO_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "whole_file.h"

namespace netfilter {

// Up to `count` bytes at `offset` of the file open at `fd`, fewer only where
// the file ends; how many, or -1 with errno set when a read failed.
long long readAt(int fd, char* into, std::size_t count, std::uint64_t offset);
// Some bytes from the file's offset on, as read(2) gives them: 0 at its end,
// -1 with errno set when the read failed.
long long readSome(int fd, char* into, std::size_t count);
// The first `size` bytes of the file open at `fd`, as fstat gave its size,
// read in parts on up to `threads` threads; null, with `error` saying why,
// when the file has fewer now or a read fails.
std::shared_ptr<char[]> readFirstBytes(int fd, std::size_t size, unsigned threads, std::string& error);

// True when the file open at `fd` holds `before`, `count` bytes, just before
// `offset`: what was read up to there and what is read from there on are of
// one reading of the file, not of one before it was cut and written anew.
bool stillBefore(int fd, std::uint64_t offset, const char* before, std::size_t count);

using quorvel_cli::writeFully;  // all of `bytes` to `fd`

// Calls line(text) for each line of `text`, without its line end, the last
// one perhaps without one; stops at the first call that returns false, and
// returns whether none did.
template <class Line>
bool forEachLine(std::string_view text, Line line) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (!line(text.substr(at, end - at))) return false;
        at = end + 1;
    }
    return true;
}

// Offsets that cut `text` into about `parts` ranges, each but the last
// ending with a line end: the first is 0 and the last the text's size.
std::vector<std::size_t> cutAtLineEnds(std::string_view text, unsigned parts);

}  // namespace netfilter

#endif
