// Input files and their lines: each file opened once, read in large blocks
// and handed out a line at a time, in time linear in its length however long
// its lines are.
#ifndef QUORVEL_PREFIX_FILTER_INPUT_H
#define QUORVEL_PREFIX_FILTER_INPUT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace netfilter {

// Reads a file from its offset in large blocks and hands out its lines
// without their line ends. A line may be of any length: the block grows to
// hold it.
class LineReader {
public:
    explicit LineReader(int fd) : fd(fd), block(256 << 10) {}

    // The first bytes, `count` of them unless the file is shorter, read
    // but not taken: the lines begin with them all the same.
    std::string_view peek(std::size_t count);
    // Everything not taken yet, to the end of the file, read straight into
    // the text returned, which has room for `expected` bytes at once: a file
    // of known size is held once, not in a block and then a copy. Fewer
    // than `expected` from a file whose size is meant is a cut (cutShort).
    std::string rest(std::size_t expected = 0);
    // The next line if the block holds all of it, without reading: the lines
    // handed out before stay where they are.
    bool nextInBlock(std::string_view& line);
    // False at the end of the file or on an error, which `failure` then names.
    bool next(std::string_view& line);
    // Moves the file's offset back to the first byte not taken, where it can
    // be moved: a reader that stops early leaves the rest to whoever reads on.
    void giveBack();
    // Lines longer than `most` bytes are handed out as their first most + 1
    // bytes, the rest read past without being held: a list's reader knows
    // such a line is refused, and holds no more of it than that.
    void limitLines(std::size_t most) { longest = most; }
    // The bytes the reader holds for its block.
    std::size_t blockBytes() const { return block.size(); }

    bool atTheEnd() const { return atEnd && start == filled; }
    // True when the end was met past the file's size: it got shorter while
    // it was read (copytruncate). Its unfinished last line is then dropped,
    // which may be the start of a line the writer was writing before the
    // cut: a fragment such as "10.20.30.4" of "10.20.30.45".
    bool cutShort() const { return shrank; }
    // Whether the file's size tells what it holds, as a regular file's
    // does unless it is 0 (as /proc's are): only then is a size below the
    // offset a cut.
    void sizeIsMeant(bool meant) { sized = meant; }
    // Called before a read that would wait: a pipe or a terminal with
    // nothing ready. What is held for the output is written there, so that
    // a quiet input never holds back a line already matched.
    void whenIdle(std::function<void()> idle) { beforeWaiting = std::move(idle); }
    std::uint64_t bytesRead() const { return totalRead; }
    int failure = 0;  // errno of a failed read

private:
    void refill();
    void cutLongLine(std::string_view& line);
    void skipCutLine();
    bool sameReading(std::size_t got) const;

    int fd;
    std::vector<char> block;
    std::size_t start = 0;
    std::size_t filled = 0;
    std::size_t searched = 0;  // bytes after `start` known to hold no line end
    std::uint64_t totalRead = 0;
    std::size_t longest = SIZE_MAX;
    bool atEnd = false;
    bool inCutLine = false;  // the line handed out last goes on
    bool shrank = false;
    bool sized = false;
    std::function<void()> beforeWaiting;
};

// An input file, or standard input for "-", opened once, read line by line
// and closed at the end. One that cannot be opened or read is reported.
class InputFile {
public:
    explicit InputFile(const char* name);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    bool opened() const { return fd >= 0; }
    bool isStandardInput() const { return fd == 0; }
    int descriptor() const { return fd; }
    // The file's status when it was opened; st_mode 0 when unknown.
    const struct stat& status() const { return fileStatus; }
    bool isRegular() const { return S_ISREG(fileStatus.st_mode); }
    LineReader& lines() { return reader; }
    const LineReader& lines() const { return reader; }
    bool next(std::string_view& line) { return fd >= 0 && reader.next(line); }
    // After the last line: true when the whole file was read.
    bool readWhole();
    const std::string name;

private:
    int fd;
    struct stat fileStatus {};
    LineReader reader;
};

// The two calls of every line, inline: a call each costs a twentieth of a
// line's filtering.
inline bool LineReader::nextInBlock(std::string_view& line) {
    const void* end = std::memchr(block.data() + start + searched, '\n', filled - start - searched);
    if (!end) return false;
    const std::size_t length = static_cast<const char*>(end) - (block.data() + start);
    line = std::string_view(block.data() + start, length);
    start += length + 1;
    searched = 0;
    return true;
}

inline bool LineReader::next(std::string_view& line) {
    if (inCutLine) skipCutLine();
    for (;;) {
        if (nextInBlock(line)) return true;
        // The bytes looked at hold no line end: the next look starts after
        // them, so that a long line costs its length and not its square.
        searched = filled - start;
        if (searched > longest) {
            cutLongLine(line);
            return true;
        }
        if (atEnd) {
            if (start == filled || shrank) {
                start = filled;
                return false;
            }
            line = std::string_view(block.data() + start, filled - start);  // no line end
            start = filled;
            searched = 0;
            return true;
        }
        refill();
    }
}

}  // namespace netfilter

#endif
