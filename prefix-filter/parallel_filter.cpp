#include "parallel_filter.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace netfilter {
namespace {

// A block is the lines that start in its range of the file: the first one
// is the line after the first line end at or after the range's start less
// one, and the last one may run past the range's end.
class BlockReader {
public:
    BlockReader(int fd, std::size_t size) : fd(fd), size(size) {}

    // The block's lines, without the byte before them; false on a read error.
    bool read(std::size_t begin, std::size_t end, std::string& buffer, std::size_t& first, std::size_t& last) {
        const std::size_t from = begin == 0 ? 0 : begin - 1;
        if (!readAt(from, end - from, buffer)) return false;
        first = 0;
        if (begin != 0) {
            const void* lineEnd = std::memchr(buffer.data(), '\n', buffer.size());
            first = lineEnd ? static_cast<const char*>(lineEnd) - buffer.data() + 1 : buffer.size();
        }
        last = end - from;  // lines start before here
        // The last line goes on to its end, past the range if need be.
        std::size_t at = end;
        while (at < size && (buffer.empty() || buffer.back() != '\n') && first < last) {
            std::string more;
            if (!readAt(at, std::min<std::size_t>(size - at, 64 << 10), more)) return false;
            const void* lineEnd = std::memchr(more.data(), '\n', more.size());
            const std::size_t take = lineEnd ? static_cast<const char*>(lineEnd) - more.data() + 1 : more.size();
            buffer.append(more, 0, take);
            at += take;
        }
        return true;
    }

    int failure = 0;

private:
    bool readAt(std::size_t offset, std::size_t count, std::string& out) {
        out.resize(count);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = pread(fd, &out[done], count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                failure = errno;
                return false;
            }
            if (got == 0) break;  // the file got shorter
            done += static_cast<std::size_t>(got);
        }
        out.resize(done);
        return true;
    }

    int fd;
    std::size_t size;
};

struct Slot {
    std::string text;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    std::size_t selected = 0;
    int failure = 0;
    bool done = false;
};

// The blocks handed out and written, and the slots of those in flight.
class Schedule {
public:
    Schedule(std::size_t blocks, std::size_t window) : blocks(blocks), slots(window) {}

    // The next block to filter, or `blocks` when there is none.
    std::size_t take() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stopped || next < written + slots.size(); });
        return stopped || next >= blocks ? blocks : next++;
    }
    void finish(std::size_t block, Slot&& slot) {
        {
            std::lock_guard<std::mutex> lock(mutex);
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
    const std::size_t blocks;
    std::size_t next = 0;
    std::size_t written = 0;
    bool stopped = false;
    std::vector<Slot> slots;
    std::vector<std::string> spare;
};

// Filters the lines of buffer[first, last), the last one perhaps without
// its line end.
Slot filterLines(LineFilter& filter, const std::string& buffer, std::size_t first, std::size_t last,
                 std::string&& text) {
    Slot slot;
    slot.text = std::move(text);
    const std::size_t before = filter.printed();
    // Runs of lines go to the filter together, their lookups done together.
    constexpr std::size_t kRun = 64;
    std::string_view lines[kRun];
    std::size_t count = 0;
    for (std::size_t at = first; at < last;) {
        const void* lineEnd = std::memchr(buffer.data() + at, '\n', buffer.size() - at);
        const std::size_t end = lineEnd ? static_cast<const char*>(lineEnd) - buffer.data() : buffer.size();
        lines[count++] = std::string_view(buffer.data() + at, end - at);
        ++slot.lines;
        if (count == kRun) {
            filter.filter(lines, count, slot.text);
            count = 0;
        }
        at = end + 1;
    }
    filter.filter(lines, count, slot.text);
    slot.selected = filter.printed() - before;
    slot.bytes = last - first;
    return slot;
}

}  // namespace

ParallelResult filterInParallel(int fd, std::size_t size, const LineFilter& prototype, unsigned threads,
                                const BlockSink& sink, std::size_t blockBytes) {
    const std::size_t blocks = (size + blockBytes - 1) / blockBytes;
    Schedule schedule(blocks, 2 * static_cast<std::size_t>(threads));
    const auto work = [&] {
        LineFilter filter = prototype;
        BlockReader reader(fd, size);
        std::string buffer;
        for (std::size_t block; (block = schedule.take()) < blocks;) {
            const std::size_t begin = block * blockBytes;
            std::size_t first = 0;
            std::size_t last = 0;
            Slot slot;
            if (reader.read(begin, std::min(size, begin + blockBytes), buffer, first, last)) {
                slot = filterLines(filter, buffer, first, last, schedule.spareText());
            } else {
                slot.failure = reader.failure;
            }
            schedule.finish(block, std::move(slot));
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work);
    ParallelResult result;
    for (std::size_t block = 0; block < blocks && !result.stopped && result.failure == 0; ++block) {
        Slot slot = schedule.nextDone();
        result.selected += slot.selected;
        result.failure = slot.failure;
        if (result.failure == 0 && !sink(FilteredBlock{slot.text, slot.bytes, slot.lines, slot.selected}))
            result.stopped = true;
        schedule.recycle(std::move(slot.text));
    }
    schedule.stop();
    for (std::thread& worker : workers) worker.join();
    return result;
}

}  // namespace netfilter
