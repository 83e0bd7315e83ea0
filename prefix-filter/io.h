// Reading and writing whole runs of bytes, through signals that interrupt
// them, and cutting text at line ends.
#ifndef QUORVEL_PREFIX_FILTER_IO_H
#define QUORVEL_PREFIX_FILTER_IO_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace netfilter {

// Up to `count` bytes at `offset` of the file open at `fd`, fewer only where
// the file ends; how many, or -1 with errno set when a read failed.
long long readAt(int fd, char* into, std::size_t count, std::uint64_t offset);
// Some bytes from the file's offset on, as read(2) gives them: 0 at its end,
// -1 with errno set when the read failed.
long long readSome(int fd, char* into, std::size_t count);
// All of `bytes` to `fd`; false with errno set when a write failed.
bool writeFully(int fd, std::string_view bytes);

// Offsets that cut `text` into about `parts` ranges, each but the last
// ending with a line end: the first is 0 and the last the text's size.
std::vector<std::size_t> cutAtLineEnds(std::string_view text, unsigned parts);

}  // namespace netfilter

#endif
