#include "search.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "input.h"
#include "io.h"
#include "messages.h"
#include "parallel_filter.h"
#include "threads.h"

namespace netfilter {
namespace {

// Whether printing the input's lines into standard output would feed them
// back in: the same regular file, where the output can grow.
bool isTheOutput(const InputFile& input, const Search& search) {
    struct stat output {};
    if (!search.outputGrows || search.maxCount <= 1 || !input.isRegular()) return false;
    if (fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode)) return false;
    return output.st_dev == input.status().st_dev && output.st_ino == input.status().st_ino;
}

// The file's lines from `from` on in blocks on several threads; false when
// it cannot be read or the output cannot be written. `resumeAt` is where
// the lines that the blocks did not take start.
bool filterBlocks(InputFile& input, std::uint64_t from, std::size_t bytes, unsigned threads, Search& search,
                  std::uint64_t& resumeAt, bool& changed) {
    ParallelOptions options;
    options.threads = threads;
    // Blocks of up to a megabyte, some for every thread even in a small file.
    options.blockBytes = std::clamp<std::size_t>(bytes / (8 * threads), 64 << 10, 1 << 20);
    if (search.blockBytes != 0) options.blockBytes = search.blockBytes;
    options.beforeRead = search.beforeRead;
    const ParallelResult result =
        filterInParallel(input.descriptor(), from, search.filter, options, [&search](const FilteredBlock& block) {
            search.out.write(block.text);
            search.progress.add(block.bytes, block.lines, block.selected);
            return search.out.good();
        });
    search.filter.addPrinted(result.selected);
    // Out of memory on threads, the rest is read by this one alone.
    resumeAt = result.resumeAt;
    // Whatever the blocks saw (a cut can leave zeros in a page being read),
    // the stream goes on only where their last line is still in its place.
    const std::string& last = result.lastLine;
    changed = !stillBefore(input.descriptor(), resumeAt, last.data(), last.size());
    if (result.failure != 0) complain(input.name + ": " + std::strerror(result.failure));
    return result.failure == 0 && !result.stopped;
}

// A line at a time, for -m and for output that follows the input.
bool filterLineByLine(InputFile& input, Search& search) {
    std::size_t selected = 0;
    std::string_view line;
    while (selected < search.maxCount && search.out.good() && input.next(line)) {
        const bool taken = search.filter.filter(line, search.out.buffer());
        selected += taken ? 1 : 0;
        search.out.flushIfFull();
        search.progress.add(line.size() + 1, 1, taken ? 1 : 0);
    }
    // What is left of standard input is for whoever reads it next.
    if (input.isStandardInput()) input.lines().giveBack();
    return input.readWhole() && search.out.good();
}

// Runs of lines that the block holds go to the filter together, so that
// their lookups are done together.
bool filterStream(InputFile& input, Search& search) {
    constexpr std::size_t kRun = 64;
    std::string_view lines[kRun];
    while (search.out.good() && input.next(lines[0])) {
        std::size_t count = 1;
        std::size_t bytes = lines[0].size() + 1;
        while (count < kRun && input.lines().nextInBlock(lines[count])) bytes += lines[count++].size() + 1;
        const std::size_t before = search.filter.printed();
        search.filter.filter(lines, count, search.out.buffer());
        search.out.flushIfFull();
        search.progress.add(bytes, count, search.filter.printed() - before);
    }
    return input.readWhole() && search.out.good();
}

bool lineByLine(const Search& search) { return search.maxCount != SIZE_MAX || search.out.lineBuffered(); }

// The threads for the rest of a regular file from `from`: one where the
// output must follow the input line by line.
unsigned threadsFor(const Search& search, std::size_t bytes) {
    if (search.inOrder || lineByLine(search)) return 1;
    return threadsForBytes(bytes, search.threads);
}

// A regular file's lines from `streamFrom` on, in blocks on several threads
// where it is large enough to gain from them; `streamFrom` then moves to
// where the stream goes on, and the file's offset with it. False when the
// file cannot be read or the output cannot be written.
bool filterLeadingBlocks(InputFile& input, Search& search, std::uint64_t& streamFrom, bool& changed) {
    const auto size = static_cast<std::uint64_t>(input.status().st_size);
    if (size <= streamFrom) return true;
    const auto bytes = static_cast<std::size_t>(size - streamFrom);
    const unsigned threads = threadsFor(search, bytes);
    if (threads <= 1) return true;
    if (!filterBlocks(input, streamFrom, bytes, threads, search, streamFrom, changed)) return false;
    if (changed) return true;
    if (lseek(input.descriptor(), static_cast<off_t>(streamFrom), SEEK_SET) >= 0) return true;
    complain(input.name + ": " + std::strerror(errno));
    return false;
}

bool shorterNow(const InputFile& input) {
    struct stat now {};
    return fstat(input.descriptor(), &now) == 0 && now.st_size < input.status().st_size;
}

}  // namespace

bool searchInput(const char* name, Search& search) {
    InputFile input(name);
    nowReading(name);
    if (!input.opened()) return false;
    if (isTheOutput(input, search)) {
        complain(input.name + ": input file is also the output");
        return false;
    }
    search.filter.startInput(search.withNames ? input.name + ":" : std::string());
    if (!input.isRegular()) input.lines().whenIdle([&search] { search.out.flush(); });
    // A regular file's size says how much there is to share out; one of size
    // 0 (as in /proc) says nothing and is read as a stream.
    const off_t offset = input.isRegular() ? lseek(input.descriptor(), 0, SEEK_CUR) : -1;
    std::uint64_t streamFrom = offset >= 0 ? static_cast<std::uint64_t>(offset) : 0;
    bool blocksSawAChange = false;
    if (offset >= 0 && !filterLeadingBlocks(input, search, streamFrom, blocksSawAChange)) return false;
    if (blocksSawAChange) {
        // The bytes past the blocks' lines are of another reading: left.
        complain(input.name + ": warning: the file " + (shorterNow(input) ? "got shorter" : "changed") +
                 " while it was read");
        return true;
    }
    const bool ok = lineByLine(search) ? filterLineByLine(input, search) : filterStream(input, search);
    const auto size = static_cast<std::uint64_t>(input.status().st_size);
    const bool shorter = input.lines().cutShort() || streamFrom + input.lines().bytesRead() < size;
    if (ok && offset >= 0 && input.lines().atTheEnd() && shorter)
        complain(input.name + ": warning: the file got shorter while it was read");
    return ok;
}

}  // namespace netfilter
