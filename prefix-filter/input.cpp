#include "input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io.h"
#include "messages.h"

namespace netfilter {

std::string_view LineReader::peek(std::size_t count) {
    while (filled - start < count && !atEnd) refill();
    return std::string_view(block.data() + start, std::min(count, filled - start));
}

std::string LineReader::rest(std::size_t expected) {
    std::string all(block.data() + start, filled - start);
    std::vector<char>(1).swap(block);
    start = filled = searched = 0;
    std::size_t have = all.size();
    // One byte more than expected, so that the end is seen without growing.
    all.resize(have + std::max<std::size_t>(expected + 1, 256 << 10));
    while (!atEnd) {
        if (have == all.size()) all.resize(2 * all.size());
        const long long got = readSome(fd, &all[have], all.size() - have);
        if (got <= 0) {
            failure = got < 0 ? errno : 0;
            atEnd = true;
            break;
        }
        have += static_cast<std::size_t>(got);
        totalRead += static_cast<std::uint64_t>(got);
    }
    all.resize(have);
    if (sized && have < expected) shrank = true;  // cut while it was read
    return all;
}

void LineReader::giveBack() {
    if (filled > start && lseek(fd, -static_cast<off_t>(filled - start), SEEK_CUR) >= 0) filled = start;
}

namespace {

// True when a read of `fd` would not wait: it has bytes, or its end.
bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    for (;;) {
        const int found = poll(&ready, 1, 0);
        if (found >= 0 || errno != EINTR) return found != 0;
    }
}

// True when `fd` is a regular file whose size is now below its offset.
bool endsBefore(int fd) {
    struct stat now {};
    if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) return false;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at > now.st_size;
}

}  // namespace

// True when the bytes held before the last read, `got` bytes, are still
// where they were read: the file was not cut and written anew between.
bool LineReader::sameReading(std::size_t got) const {
    const off_t after = lseek(fd, 0, SEEK_CUR);
    if (after < 0) return true;  // no offset to tell by
    const std::size_t seam = std::min<std::size_t>(filled, 64);
    return stillBefore(fd, static_cast<std::uint64_t>(after) - got, block.data() + filled - seam, seam);
}

void LineReader::cutLongLine(std::string_view& line) {
    line = std::string_view(block.data() + start, longest + 1);
    start += longest + 1;
    searched = 0;
    inCutLine = true;
}

// Past the rest of a cut line and its line end, a block at a time.
void LineReader::skipCutLine() {
    inCutLine = false;
    for (;;) {
        const void* end = std::memchr(block.data() + start, '\n', filled - start);
        if (end) {
            start = static_cast<std::size_t>(static_cast<const char*>(end) - block.data()) + 1;
            return;
        }
        start = filled;
        if (atEnd) return;
        refill();
    }
}

void LineReader::refill() {
    if (start > 0) {
        std::memmove(block.data(), block.data() + start, filled - start);
        filled -= start;
        start = 0;
    }
    if (filled == block.size()) block.resize(2 * block.size());
    if (beforeWaiting && !readable(fd)) beforeWaiting();
    const long long got = readSome(fd, block.data() + filled, block.size() - filled);
    if (got <= 0) {
        failure = got < 0 ? errno : 0;
        atEnd = true;
        shrank = got == 0 && sized && endsBefore(fd);
        return;
    }
    if (sized && filled > 0 && !sameReading(static_cast<std::size_t>(got))) {
        // Cut and written anew between the reads: the unfinished line held
        // is of the reading before, what was read now of another.
        atEnd = true;
        shrank = true;
        return;
    }
    filled += static_cast<std::size_t>(got);
    totalRead += static_cast<std::uint64_t>(got);
}

namespace {

bool isStandardInputName(const char* name) { return std::strcmp(name, "-") == 0; }

}  // namespace

InputFile::InputFile(const char* name)
    : name(isStandardInputName(name) ? "(standard input)" : name),
      fd(isStandardInputName(name) ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC)),
      reader(fd) {
    if (fd < 0) {
        complain(std::string(name) + ": " + std::strerror(errno));
    } else if (fstat(fd, &fileStatus) != 0) {
        fileStatus = {};
    }
    reader.sizeIsMeant(isRegular() && fileStatus.st_size > 0);
}

InputFile::~InputFile() {
    if (fd > STDIN_FILENO) close(fd);
}

bool InputFile::readWhole() {
    // A file that did not open was reported by the constructor, so it gets no second message.
    if (fd >= 0 && reader.failure == 0) return true;
    if (fd >= 0) complain(name + ": " + std::strerror(reader.failure));
    return false;
}

}  // namespace netfilter
