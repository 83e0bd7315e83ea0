/*
 * Reads from descriptors and cuts text into pieces of whole lines. readFirstBytes and stillBefore
 * go through readAt, which uses pread and leaves the descriptor's offset alone, so threads can
 * share a descriptor; readSome moves the offset.
 */
#include "io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <quorvel/parallel.h>

#include "huge_blocks.h"

namespace netfilter {

// Short reads are carried on, so a result below `count` means the file ended. An error gives -1,
// even after some bytes were read.
long long readAt(int fd, char* into, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

// One read, repeated only when a signal interrupts it: it may return fewer bytes than asked before
// the end.
long long readSome(int fd, char* into, std::size_t count) {
    for (;;) {
        const ssize_t got = read(fd, into, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

std::shared_ptr<char[]> readFirstBytes(int fd, std::size_t size, unsigned threads, std::string& error) {
    std::shared_ptr<char[]> bytes(new char[inWholeHugePages(size)]);
    // From the page cache one thread copies a saved list of a million
    // networks (11 MB) fastest: threads pay off past a few tens of MB.
    constexpr std::size_t kPart = std::size_t{32} << 20;
    // Rounded up: 70 MiB makes parts of 32, 32 and 6 MiB.
    const std::size_t parts = (size + kPart - 1) / kPart;
    // A part's errno, or -1 where the file ended before it.
    std::vector<int> failures(parts, 0);
    quorvel::onThreads(parts, threads, [&](std::size_t part) {
        const std::size_t at = part * kPart;
        const std::size_t want = std::min(kPart, size - at);
        const long long got = readAt(fd, bytes.get() + at, want, at);
        // errno is the thread's own, so it is saved here; each part writes only its own slot and
        // needs no lock.
        failures[part] = got < 0 ? errno : static_cast<std::size_t>(got) < want ? -1 : 0;
    });
    for (const int failure : failures) {
        if (failure == 0) continue;
        error = failure < 0 ? "the file got shorter while it was read" : std::strerror(failure);
        return nullptr;
    }
    return bytes;
}

bool stillBefore(int fd, std::uint64_t offset, const char* before, std::size_t count) {
    if (count > offset) return false;
    char now[64];
    for (std::size_t done = 0; done < count;) {
        const std::size_t part = std::min(count - done, sizeof now);
        const std::uint64_t at = offset - count + done;
        // A short read or an error counts as changed bytes.
        if (readAt(fd, now, part, at) != static_cast<long long>(part) || std::memcmp(now, before + done, part) != 0)
            return false;
        done += part;
    }
    return true;
}

std::vector<std::size_t> cutAtLineEnds(std::string_view text, unsigned parts) {
    std::vector<std::size_t> cuts{0};
    for (unsigned part = 1; part < parts; ++part) {
        // Never before the last cut, so the cuts keep rising past long lines. Nine bytes with line
        // ends at 2, 5 and 8, in two parts: the search starts at 4 and the cuts are 0, 6 and 9.
        const std::size_t from = std::max(text.size() * part / parts, cuts.back());
        const void* lineEnd = std::memchr(text.data() + from, '\n', text.size() - from);
        if (!lineEnd) break;
        const std::size_t cut = static_cast<const char*>(lineEnd) - text.data() + 1;
        if (cut < text.size()) cuts.push_back(cut);
    }
    cuts.push_back(text.size());
    return cuts;
}

}  // namespace netfilter
