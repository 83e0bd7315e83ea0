#include "parallel_filter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "io.h"

namespace netfilter {
namespace {

// What a worker found in a block's range of the file: the lines that start
// there, each to its line end, which may lie past the range.
struct BlockRead {
    bool hasStart = false;  // a line starts in the range
    bool complete = false;  // the range and its last line were read to a line end
    std::size_t first = 0;  // where the first line starts, in the buffer
    std::size_t stop = 0;   // after the last line end, in the buffer
};

class BlockReader {
public:
    BlockReader(int fd, std::uint64_t origin) : fd(fd), origin(origin) {}

    // The lines that start in [begin, end), read into `buffer` from `from`;
    // false on a read error, which `failure` then names.
    bool read(std::uint64_t begin, std::uint64_t end, std::string& buffer, std::uint64_t& from, BlockRead& block) {
        // The byte before the range tells whether a line starts at its first.
        from = begin == origin ? begin : begin - 1;
        const std::size_t limit = static_cast<std::size_t>(end - from);
        if (!readAt(from, limit, buffer, 0)) return false;
        block = BlockRead();
        if (begin == origin) {
            block.hasStart = true;
        } else if (const void* lineEnd = std::memchr(buffer.data(), '\n', std::min(buffer.size(), limit - 1))) {
            block.hasStart = true;
            block.first = static_cast<const char*>(lineEnd) - buffer.data() + 1;
        }
        block.complete = buffer.size() == limit;
        if (!block.hasStart) return true;
        if (block.complete && buffer.back() != '\n' && !readToLineEnd(from, buffer)) return false;
        block.complete = block.complete && buffer.back() == '\n';
        // Only whole lines: one the file's end cut is the caller's to read.
        block.stop = block.first;
        if (const void* lastEnd = memrchr(buffer.data() + block.first, '\n', buffer.size() - block.first))
            block.stop = static_cast<const char*>(lastEnd) - buffer.data() + 1;
        return true;
    }

    int failure = 0;

private:
    // The block's last line on to its line end, or to the file's end; where
    // the bytes before a read are no longer in the file (cut and written
    // anew), the line is left unfinished at what was read before.
    bool readToLineEnd(std::uint64_t from, std::string& buffer) {
        for (std::size_t chunk = 64 << 10;; chunk = std::min<std::size_t>(2 * chunk, 16 << 20)) {
            const std::size_t had = buffer.size();
            if (!readAt(from + had, chunk, buffer, had)) return false;
            if (buffer.size() == had) return true;  // the file ends in the line
            const std::size_t seam = std::min<std::size_t>(had, 64);
            if (!stillBefore(fd, from + had, buffer.data() + had - seam, seam)) {
                buffer.resize(had);
                return true;
            }
            if (const void* lineEnd = std::memchr(buffer.data() + had, '\n', buffer.size() - had)) {
                buffer.resize(static_cast<const char*>(lineEnd) - buffer.data() + 1);
                return true;
            }
        }
    }

    // `count` bytes at `offset` into out[at...], fewer where the file ends.
    bool readAt(std::uint64_t offset, std::size_t count, std::string& out, std::size_t at) {
        out.resize(at + count);
        const long long got = netfilter::readAt(fd, &out[at], count, offset);
        if (got < 0) {
            failure = errno;
            return false;
        }
        out.resize(at + static_cast<std::size_t>(got));
        return true;
    }

    int fd;
    std::uint64_t origin;
};

// The bytes before `resumeAt` that tell the same reading from another.
constexpr std::size_t kLastLineBytes = 64;

struct Slot {
    std::string text;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    std::size_t selected = 0;
    BlockRead read;
    std::uint64_t from = 0;  // the file offset of the buffer's first byte
    std::string lastLine;    // the end of its last line
    int failure = 0;
    std::exception_ptr error;
    bool done = false;
};

// The blocks handed out and written, and the slots of those in flight.
class Schedule {
public:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    explicit Schedule(std::size_t window) : slots(window) {}

    // The next block to filter, or kNone when there is none.
    std::size_t take() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stopped || next < written + slots.size(); });
        return stopped || next > lastBlock ? kNone : next++;
    }
    // `last`: no block after this one is needed.
    void finish(std::size_t block, Slot&& slot, bool last) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (last) lastBlock = std::min(lastBlock, block);
            slot.done = true;
            slots[block % slots.size()] = std::move(slot);
        }
        changed.notify_all();
    }
    // The next block's result, in order, once it is done.
    Slot nextDone() {
        std::unique_lock<std::mutex> lock(mutex);
        Slot& slot = slots[written % slots.size()];
        changed.wait(lock, [&] { return slot.done; });
        Slot result = std::move(slot);
        slot = Slot();
        ++written;
        changed.notify_all();
        return result;
    }
    // Output buffers come back once written and go out again, so that the
    // threads fill memory already mapped: fresh pages for every block cost
    // more than the filtering.
    std::string spareText() {
        std::lock_guard<std::mutex> lock(mutex);
        if (spare.empty()) return std::string();
        std::string text = std::move(spare.back());
        spare.pop_back();
        return text;
    }
    void recycle(std::string&& text) {
        text.clear();
        std::lock_guard<std::mutex> lock(mutex);
        spare.push_back(std::move(text));
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopped = true;
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t written = 0;
    std::size_t lastBlock = kNone;
    bool stopped = false;
    std::vector<Slot> slots;
    std::vector<std::string> spare;
};

// Filters the lines of buffer[first, stop), each with its line end.
void filterLines(LineFilter& filter, const std::string& buffer, std::size_t first, std::size_t stop, Slot& slot) {
    const std::size_t before = filter.printed();
    // Runs of lines go to the filter together, their lookups done together.
    constexpr std::size_t kRun = 64;
    std::string_view lines[kRun];
    std::size_t count = 0;
    forEachLine(std::string_view(buffer).substr(first, stop - first), [&](std::string_view line) {
        lines[count++] = line;
        ++slot.lines;
        if (count == kRun) {
            filter.filter(lines, count, slot.text);
            count = 0;
        }
        return true;
    });
    filter.filter(lines, count, slot.text);
    slot.selected = filter.printed() - before;
    slot.bytes = stop - first;
}

// What the writer makes of a block, in order: whether its lines are
// written, and whether the blocks after it may follow. A block follows on
// when its first line starts where the lines before it ended and it was read
// to a line end; a block with no line start is a line that runs over it, or
// bytes that changed.
struct Verdict {
    bool write;
    bool goesOn;
};

Verdict judge(const Slot& slot, std::uint64_t blockEnd, std::uint64_t resumeAt) {
    const BlockRead& read = slot.read;
    if (!read.hasStart) return {false, read.complete && resumeAt >= blockEnd};
    const bool inPlace = slot.from + read.first == resumeAt;
    return {inPlace && read.stop > read.first, inPlace && read.complete};
}

bool isOutOfMemory(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

ParallelResult filterInParallel(int fd, std::uint64_t from, const LineFilter& prototype, const ParallelOptions& options,
                                const BlockSink& sink) {
    const std::uint64_t blockBytes = std::max<std::size_t>(options.blockBytes, 1);
    Schedule schedule(2 * static_cast<std::size_t>(std::max(options.threads, 1u)));
    const auto work = [&] {
        std::optional<LineFilter> filter;
        BlockReader reader(fd, from);
        std::string buffer;
        for (std::size_t block; (block = schedule.take()) != Schedule::kNone;) {
            Slot slot;
            try {
                if (options.beforeRead) options.beforeRead(block);
                if (!filter) filter.emplace(prototype);
                const std::uint64_t begin = from + block * blockBytes;
                if (!reader.read(begin, begin + blockBytes, buffer, slot.from, slot.read)) {
                    slot.failure = reader.failure;
                } else if (slot.read.stop > slot.read.first) {
                    slot.text = schedule.spareText();
                    filterLines(*filter, buffer, slot.read.first, slot.read.stop, slot);
                    const std::size_t tail = std::min<std::size_t>(slot.read.stop - slot.read.first, kLastLineBytes);
                    slot.lastLine.assign(buffer, slot.read.stop - tail, tail);
                }
            } catch (...) {
                slot = Slot();
                slot.error = std::current_exception();
            }
            const bool last = !slot.read.complete;
            schedule.finish(block, std::move(slot), last);
        }
    };
    ParallelResult result;
    result.resumeAt = from;
    std::vector<std::thread> workers;
    try {
        workers.reserve(options.threads);
        for (unsigned i = 0; i < options.threads; ++i) workers.emplace_back(work);
    } catch (...) {
        // Out of threads: those started do the work; with none, the caller
        // reads the file as a stream.
    }
    if (workers.empty()) return result;
    std::exception_ptr error;
    try {
        for (std::size_t block = 0;; ++block) {
            Slot slot = schedule.nextDone();
            if (isOutOfMemory(slot.error)) {
                result.outOfMemory = true;
                break;
            }
            if (slot.error || slot.failure != 0) {
                error = slot.error;
                result.failure = slot.failure;
                break;
            }
            const Verdict verdict = judge(slot, from + (block + 1) * blockBytes, result.resumeAt);
            if (verdict.write) {
                if (!sink(FilteredBlock{slot.text, slot.bytes, slot.lines, slot.selected})) {
                    result.stopped = true;
                    break;
                }
                result.selected += slot.selected;
                result.resumeAt = slot.from + slot.read.stop;
                result.lastLine = std::move(slot.lastLine);
                schedule.recycle(std::move(slot.text));
            }
            if (!verdict.goesOn) break;
        }
    } catch (...) {
        error = std::current_exception();
    }
    schedule.stop();
    for (std::thread& worker : workers) worker.join();
    if (error) std::rethrow_exception(error);
    return result;
}

}  // namespace netfilter
