// prefix-filter when things go wrong around it: inputs that shrink, grow or
// are cut while several threads read them, a saved list changed under a run,
// the input that is the output, threads and memory that run out, long lines
// through pipes, a reader that goes away, and a --save interrupted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "input.h"
#include "io.h"
#include "network_filter.h"
#include "output.h"
#include "progress.h"
#include "search.h"
#include "support/run_program.h"
#include "support/sanitizer.h"

namespace {

using quorvel_test::contentsOf;
using quorvel_test::Outcome;

// A command run by the shell in `dir`, with the program as $0.
Outcome runShell(const std::string& dir, const std::string& command) {
    return quorvel_test::runIn("/bin/sh", dir, {"-c", command, QUORVEL_PREFIX_FILTER_PROGRAM}, "");
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A log of lines with addresses inside 10.1.0.0/16 and outside, some longer
// than a block, ending without a line end.
std::string generatedLog(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string log;
    for (std::size_t line = 0; log.size() < bytes; ++line) {
        const std::string address = "10." + std::to_string(random() % 3) + "." + std::to_string(random() % 256) + "." +
                                    std::to_string(random() % 256);
        if (random() % 40 == 0) {
            log += "long " + address + " " + std::string(9000 + random() % 9000, 'x') + "\n";
        } else {
            log += "line " + std::to_string(line) + " from " + address + " ok\n";
        }
    }
    return log + "partial 10.1.2.3";
}

// Standard output sent to a file while `run` runs; what was written there.
std::string capturedOutput(const std::string& path, const std::function<void()>& run) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    run();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return contentsOf(path);
}

// The searcher over a file that `change` alters before block `at` is read.
class ChangingFile : public ::testing::Test {
protected:
    static constexpr std::size_t kBlock = 4096;

    ChangingFile() : networks(std::vector<quorvel::IpNetwork>{network("10.1.0.0/16"), network("10.1.2.3/32")}) {}

    static quorvel::IpNetwork network(const char* text) { return netfilter::parseNetworkLine(text).networks.at(0); }

    // What the searcher prints of `name` on `threads` threads.
    std::string search(const std::string& name, unsigned threads, std::function<void(std::size_t)> beforeRead = {}) {
        netfilter::LineFilter filter(networks, netfilter::FilterOptions{});
        return capturedOutput(dir + "/out", [&] {
            netfilter::Output out(false);
            netfilter::Progress progress(false);
            netfilter::Search search{filter, out, progress};
            search.threads = threads;
            search.blockBytes = kBlock;
            search.beforeRead = std::move(beforeRead);
            EXPECT_TRUE(netfilter::searchInput(name.c_str(), search));
            EXPECT_TRUE(out.flush());
        });
    }

    // What one thread prints of these bytes, read as they lie.
    std::string oneThreadOf(const std::string& bytes) {
        writeFile(dir + "/final", bytes);
        return search(dir + "/final", 1);
    }

    quorvel_test::TemporaryFolder folder;
    const std::string& dir = folder.path;
    netfilter::NetworkSet networks;
};

TEST_F(ChangingFile, SeveralThreadsPrintWhatOneThreadPrintsOfTheBytesThatWereThere) {
    // Large enough for three threads: a small file takes one.
    const std::string log = generatedLog(200 * kBlock, 7);
    // A cut must lie in the block whose reading it comes before: the blocks
    // after it may have been read already, whole, and are not written. So
    // the cuts are made a few bytes after a line end inside that block,
    // which also leaves the last line of the block before whole.
    const auto lineEndFrom = [&](std::size_t block) {
        for (;; --block) {
            const std::size_t end = log.find('\n', block * kBlock) + 1;
            if (end != 0 && end + 3 < (block + 1) * kBlock) return std::make_pair(block, end);
        }
    };
    const auto [lastBlock, lastEnd] = lineEndFrom(log.size() / kBlock);
    const auto [middleBlock, middleEnd] = lineEndFrom(90);
    const struct {
        const char* name;
        std::size_t block;  // the change comes before this block is read
        std::function<std::string(const std::string&)> change;
    } cases[] = {
        {"cut at a line end inside the last block", lastBlock,
         [&](const std::string& s) { return s.substr(0, lastEnd); }},
        {"cut inside a line", middleBlock, [&](const std::string& s) { return s.substr(0, middleEnd + 3); }},
        {"cut at a line end", middleBlock, [&](const std::string& s) { return s.substr(0, middleEnd); }},
        {"cut to nothing", 0, [](const std::string&) { return std::string(); }},
        {"the last line completed and more lines written", log.size() / kBlock,
         [](const std::string& s) { return s + "4 completed\ngrown 10.1.2.3\nand its partial 10.1.2"; }},
        {"grown by many blocks", 5, [](const std::string& s) { return s + "\n" + generatedLog(20 * kBlock, 8); }},
    };
    for (const auto& c : cases) {
        for (const unsigned threads : {2u, 3u}) {
            const std::string name = dir + "/log";
            writeFile(name, log);
            std::string final;
            const std::string printed = search(name, threads, [&](std::size_t block) {
                if (block != c.block) return;
                final = c.change(log);
                writeFile(name, final);  // truncates, then writes: a copytruncate
            });
            ASSERT_FALSE(final.empty() && c.block != 0) << c.name << ": the change was never made";
            const std::string expected = oneThreadOf(final);
            const auto differ = std::mismatch(printed.begin(), printed.end(), expected.begin(), expected.end());
            EXPECT_TRUE(printed == expected)
                << c.name << ", " << threads << " threads: " << printed.size() << " bytes printed, " << expected.size()
                << " expected, apart from " << differ.first - printed.begin();
        }
    }
    // And unchanged, the same as one thread.
    writeFile(dir + "/log", log);
    EXPECT_TRUE(search(dir + "/log", 3) == oneThreadOf(log));
    EXPECT_NE(oneThreadOf(log).find("partial 10.1.2.3\n"), std::string::npos);
}

// Cut to nothing and written anew past where the blocks had got to, before
// a block is read: every line printed is a whole line of the one reading or
// of the other, none a piece of a line cut where the old lines ended.
TEST_F(ChangingFile, AfterACutNoLineIsMadeOfTwoReadings) {
    const std::string log = generatedLog(200 * kBlock, 7);
    std::string anew;
    while (anew.size() < 400 * kBlock) anew += "after the cut 10.1.2.3 " + std::to_string(anew.size()) + "\n";
    std::set<std::string> wholeLines;
    for (const std::string* text : {&log, static_cast<const std::string*>(&anew)}) {
        netfilter::forEachLine(*text, [&](std::string_view line) {
            wholeLines.emplace(line);
            return true;
        });
    }
    for (const std::size_t block : {std::size_t{1}, std::size_t{90}, std::size_t{150}}) {
        const std::string name = dir + "/log";
        writeFile(name, log);
        const std::string printed = search(name, 3, [&](std::size_t at) {
            if (at == block) writeFile(name, anew);
        });
        netfilter::forEachLine(printed, [&](std::string_view line) {
            EXPECT_EQ(wholeLines.count(std::string(line)), 1u) << "cut before block " << block << ": " << line;
            return true;
        });
    }
}

// copytruncate while a file is read as a stream, the writer going on: the
// reader's offset lies past the new end, and the line it holds unfinished
// is the start of one the writer was writing before the cut ("10.20.30.4"
// of "10.20.30.45"). It is dropped, not taken as a last line; a file that
// was not cut keeps its last line without a line end.
TEST(Inputs, AnUnfinishedLineIsDroppedWhenTheFileWasCutUnderTheStream) {
    quorvel_test::TemporaryFolder folder;
    const std::string path = folder.path + "/log";
    std::string whole;
    while (whole.size() < (600 << 10)) whole += "line 10.20.30.45 ok\n";
    const std::string unfinished = "torn 10.20.30.4";
    for (const bool cut : {false, true}) {
        writeFile(path, whole + unfinished);
        netfilter::InputFile input(path.c_str());
        std::string_view line;
        // On until every byte is in the reader's block, its end not yet met.
        while (input.lines().bytesRead() < whole.size() + unfinished.size() && input.next(line)) {
        }
        if (cut) writeFile(path, "new 10.20.30.45\n");
        std::string last;
        while (input.next(line)) last = std::string(line);
        EXPECT_EQ(last, cut ? "line 10.20.30.45 ok" : unfinished);
        EXPECT_EQ(input.lines().cutShort(), cut);
    }
}

// A large list is read whole into its text: one cut before the read ends
// gives fewer bytes than its size said, which the reader tells (and the
// list's load refuses, its last line perhaps a piece of a network).
TEST(Inputs, AListReadWholeKnowsItWasCut) {
    quorvel_test::TemporaryFolder folder;
    const std::string path = folder.path + "/list.txt";
    std::string list;
    while (list.size() < (1 << 20)) list += "10." + std::to_string(list.size() % 200) + ".1.12\n";
    for (const bool cut : {false, true}) {
        writeFile(path, list);
        netfilter::InputFile input(path.c_str());
        if (cut) writeFile(path, list.substr(0, list.size() / 2 + 3));
        const std::string whole = input.lines().rest(static_cast<std::size_t>(input.status().st_size));
        EXPECT_EQ(whole.size(), cut ? list.size() / 2 + 3 : list.size());
        EXPECT_EQ(input.lines().cutShort(), cut);
    }
}

// A regular file's size may say nothing of what it holds (/proc's say 0):
// it is then read as a stream, on any thread count.
TEST(Inputs, AFileOfSizeZeroIsReadAsAStream) {
    quorvel_test::TemporaryFolder folder;
    // Its own command line: one line (the arguments apart by NULs) that holds 10.0.0.0.
    const Outcome result = runShell(folder.path, "exec \"$0\" -j4 -c 10.0.0.0/8 /proc/self/cmdline");
    EXPECT_EQ(result.out, "1\n");
    EXPECT_EQ(result.status, 0);
}

// Standard input is read once however often it is named, and a run leaves
// its offset where a reading of the lines it took would.
TEST(Inputs, StandardInputIsReadOnceAndLeftWhereTheRunStopped) {
    quorvel_test::TemporaryFolder folder;
    std::string big;
    for (int i = 0; big.size() < (2u << 20); ++i) big += "host 10.0." + std::to_string(i % 200) + ".1 up\n";
    writeFile(folder.path + "/big.txt", big);
    writeFile(folder.path + "/small.txt", "a 8.8.8.8\nb 10.0.0.1\nc 10.0.0.2\nd 8.8.4.4\n");
    const std::string lines = std::to_string(std::count(big.begin(), big.end(), '\n'));
    for (const char* threads : {"-j1", "-j4"}) {
        EXPECT_EQ(runShell(folder.path, std::string("\"$0\" ") + threads + " -c 10.0.0.0/8 - - < big.txt").out,
                  lines + "\n")
            << threads;
        EXPECT_EQ(runShell(folder.path, std::string("{ \"$0\" ") + threads + " -c 10.0.0.0/8; cat; } < big.txt").out,
                  lines + "\n")
            << threads;
    }
    EXPECT_EQ(runShell(folder.path, "{ \"$0\" -m1 10.0.0.0/8; cat; } < small.txt").out,
              "b 10.0.0.1\nc 10.0.0.2\nd 8.8.4.4\n");
}

// A saved list is read whole, in parts on threads, by the size fstat gave
// when it was opened: a file that has fewer bytes by the time they are read
// (cut while it is read) is an error, not a read of what lies past its end.
TEST(SavedListRead, AFileShorterThanItsSizeSaidIsAnError) {
    quorvel_test::TemporaryFolder folder;
    std::string bytes;
    for (int i = 0; bytes.size() < (9u << 20); ++i) bytes += std::to_string(i) + ",";
    writeFile(folder.path + "/saved", bytes);
    const int fd = open((folder.path + "/saved").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const unsigned threads : {1u, 3u}) {
        std::string error;
        const std::shared_ptr<char[]> whole = netfilter::readFirstBytes(fd, bytes.size(), threads, error);
        ASSERT_TRUE(whole) << error;
        EXPECT_TRUE(std::string_view(whole.get(), bytes.size()) == bytes) << threads;
        // As if the file had been cut after fstat: in its last part, and by
        // whole parts.
        for (const std::size_t said : {bytes.size() + 1, bytes.size() + (8u << 20)}) {
            error.clear();
            EXPECT_FALSE(netfilter::readFirstBytes(fd, said, threads, error)) << said;
            EXPECT_EQ(error, "the file got shorter while it was read") << said;
        }
    }
    close(fd);
}

// A saved list is the run's own copy: the file cut or overwritten while the
// run filters changes nothing and kills nothing. The run's input is a FIFO
// that it opens only once the list is loaded, so the change comes after.
TEST(SavedListUnderARun, ChangingTheFileChangesNothing) {
    quorvel_test::TemporaryFolder folder;
    const std::string& dir = folder.path;
    std::string list;
    for (int i = 0; i < 20000; ++i) list += "10." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ".0/24\n";
    writeFile(dir + "/list.txt", list);
    ASSERT_EQ(runShell(dir, "exec \"$0\" --save list.idx -f list.txt").status, 0);
    for (const char* change : {": > list.idx", "head -c 100000 /dev/zero > list.idx", "echo x > list.idx"}) {
        ASSERT_EQ(runShell(dir, "rm -f fifo; \"$0\" --save list.idx -f list.txt && mkfifo fifo").status, 0);
        const Outcome result = runShell(dir, std::string("\"$0\" -f list.idx fifo > out 2> err & exec 3> fifo; ") +
                                                 change + "; echo 'hit 10.3.7.9' >&3; echo 'miss 11.0.0.1' >&3; " +
                                                 "exec 3>&-; wait $!; echo $?; cat out err");
        EXPECT_EQ(result.out, "0\nhit 10.3.7.9\n") << change;
    }
}

TEST(Inputs, TheInputThatIsTheOutputIsRefusedUnlessItCannotGrow) {
    quorvel_test::TemporaryFolder folder;
    writeFile(folder.path + "/self.log", "a 10.1.1.1\nb 8.8.8.8\n");
    const Outcome refused = runShell(folder.path, "\"$0\" 10.0.0.0/8 self.log other.log >> self.log");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "prefix-filter: self.log: input file is also the output\n"
              "prefix-filter: other.log: No such file or directory\n");
    EXPECT_EQ(contentsOf(folder.path + "/self.log"), "a 10.1.1.1\nb 8.8.8.8\n");
    // A count is written at the end, once the input was read.
    EXPECT_EQ(runShell(folder.path, "\"$0\" -c 10.0.0.0/8 self.log >> self.log").status, 0);
    EXPECT_EQ(contentsOf(folder.path + "/self.log"), "a 10.1.1.1\nb 8.8.8.8\n1\n");
}

// Out of threads, the run goes on with those it has; out of memory on any
// thread, it says so and exits 2, its output whole lines, never an abort.
TEST(Resources, RunningOutOfThreadsOrMemoryIsNoAbort) {
    if (quorvel_test::kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer needs more address space than the limits leave";
    quorvel_test::TemporaryFolder folder;
    std::string log;
    for (int i = 0; log.size() < (8u << 20); ++i) log += "host 10.0." + std::to_string(i % 200) + ".1 up\n";
    // A web log large enough for blocks of hundreds of kilobytes a thread.
    std::string web;
    for (int i = 0; web.size() < (64u << 20); ++i)
        web += std::to_string(10 + i % 3) + "." + std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) +
               ".1 - - [04/Jan/2026:02:19:27] \"GET /index.html HTTP/1.1\" 200 " + std::to_string(i) + "\n";
    writeFile(folder.path + "/log.txt", web);
    // 8 MiB of stack and an allocator's arena of 64 MiB of address space a
    // thread: of the 32 threads asked for, or of the default, the limits let
    // a few start or none, and those started may run out of memory. Where
    // one thread does the work, so do they, without them where they must.
    int ran = 0;
    for (const char* limit : {"30000", "60000", "120000", "200000", "1000000", "2000000"}) {
        const std::string limited = std::string("ulimit -v ") + limit + "; exec \"$0\" ";
        const Outcome one = runShell(folder.path, limited + "-j1 -c 10.0.0.0/8 log.txt");
        if (one.status != 0) continue;  // too little even for one
        ++ran;
        for (const char* threads : {"-j32 ", ""}) {
            const Outcome many = runShell(folder.path, limited + threads + "-c 10.0.0.0/8 log.txt");
            EXPECT_EQ(many.status, 0) << limit << " " << threads << many.err;
            EXPECT_EQ(many.out, one.out) << limit << " " << threads;
        }
    }
    EXPECT_GE(ran, 4);

    std::ofstream(folder.path + "/long.txt") << log << "10.0.0.1 " << std::string(150 << 20, 'x') << "\n" << log;
    for (const char* threads : {"-j1", "-j4"}) {
        const Outcome out = runShell(folder.path, std::string("ulimit -v 200000; \"$0\" ") + threads +
                                                      " 10.0.0.0/8 long.txt > out; echo $? >&2");
        const std::string printed = contentsOf(folder.path + "/out");
        EXPECT_EQ(out.err, "prefix-filter: out of memory reading long.txt\n2\n") << threads;
        EXPECT_TRUE(printed.empty() || (printed.back() == '\n' && log.find(printed) == 0)) << threads;
    }
}

// How long a shell command takes.
double secondsOf(const std::string& dir, const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    runShell(dir, command);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A line costs time in its length, through a pipe and as a list line: a
// line four times as long takes about four times as long, not sixteen (a
// scan of the whole line after each read made it quadratic: 256 MiB took
// 19 s).
TEST(LongLines, ALineThroughAPipeCostsItsLength) {
    quorvel_test::TemporaryFolder folder;
    const auto line = [](std::size_t mebibytes) {
        return "head -c " + std::to_string(mebibytes << 20) + " /dev/zero | tr '\\0' x";
    };
    // The fastest of five runs each, the short and the long taking turns,
    // so that a loaded machine's pauses fall on both and do not pass for a
    // cost that grows with the square of the length (three were too few
    // beside a parallel run of every other test).
    const auto fastest = [&](const std::string& shorter, const std::string& longer) {
        std::pair<double, double> best{1e9, 1e9};
        for (int round = 0; round < 5; ++round) {
            best.first = std::min(best.first, secondsOf(folder.path, shorter));
            best.second = std::min(best.second, secondsOf(folder.path, longer));
        }
        return best;
    };
    const auto [short64, long256] =
        fastest(line(64) + " | \"$0\" -c 10.0.0.0/8", line(256) + " | \"$0\" -c 10.0.0.0/8");
    EXPECT_LT(long256, 8 * short64 + 0.5) << "64 MiB took " << short64 << " s";
    const auto [list32, list128] =
        fastest(line(32) + " | \"$0\" -c -f - /dev/null", line(128) + " | \"$0\" -c -f - /dev/null");
    EXPECT_LT(list128, 8 * list32 + 0.5) << "a 32 MiB list line took " << list32 << " s";
}

// A list's line past the limit is cut when the limit is passed: the reader
// holds about the limit, not the line (a 200 MB line took 469 MB before it
// was refused). The lines after it are read as ever, from a pipe too.
TEST(LongLines, AListLinePastTheLimitIsCutWithoutBeingHeld) {
    constexpr std::size_t kLimit = 1 << 20;
    for (const std::size_t longLine : {kLimit + 1, 64 * kLimit}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::thread writer([fd = ends[1], longLine] {
            const std::string chunk(1 << 16, 'x');
            for (std::size_t sent = 0; sent < longLine; sent += chunk.size())
                netfilter::writeFully(fd, std::string_view(chunk).substr(0, longLine - sent));
            const std::string after = "\n10.0.0.0/8\nlast";
            netfilter::writeFully(fd, after);
            close(fd);
        });
        netfilter::LineReader reader(ends[0]);
        reader.limitLines(kLimit);
        std::string_view line;
        ASSERT_TRUE(reader.next(line));
        EXPECT_EQ(line.size(), kLimit + 1);
        ASSERT_TRUE(reader.next(line));
        EXPECT_EQ(line, "10.0.0.0/8");
        ASSERT_TRUE(reader.next(line));
        EXPECT_EQ(line, "last");
        EXPECT_FALSE(reader.next(line));
        EXPECT_LE(reader.blockBytes(), 4 * kLimit) << longLine;
        writer.join();
        close(ends[0]);
    }
}

// `tail -F log | prefix-filter NET | while read ...`: a line matched is
// written when the input goes quiet, not held until a block fills (the
// alert of a quiet log would never come), and the run ends when its input
// does.
TEST(Output, AMatchedLineIsWrittenWhenTheInputGoesQuiet) {
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        for (const int fd : {input[0], input[1], output[0], output[1]}) close(fd);
        execl(QUORVEL_PREFIX_FILTER_PROGRAM, "prefix-filter", "10.0.0.0/8", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    const std::string lines = "10.1.2.3 alert\n192.0.2.1 other\n";
    ASSERT_TRUE(netfilter::writeFully(input[1], lines));
    pollfd ready{output[0], POLLIN, 0};
    const bool written = poll(&ready, 1, 3000) == 1;
    EXPECT_TRUE(written) << "nothing written while the input was quiet";
    close(input[1]);  // a run that held its line writes it now, and ends
    char got[64] = {};
    const ssize_t size = read(output[0], got, sizeof got);
    EXPECT_EQ(std::string(got, size > 0 ? static_cast<std::size_t>(size) : 0), "10.1.2.3 alert\n");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(output[0]);
}

// With SIGPIPE ignored (as supervisors and Python's subprocess leave it), a
// reader that goes away ends the run at once with exit 2, as grep does.
TEST(Output, AReaderThatGoesAwayEndsTheRun) {
    quorvel_test::TemporaryFolder folder;
    const Outcome result = runShell(folder.path,
                                    "trap '' PIPE; { timeout 20 sh -c 'yes 10.1.1.1 2>/dev/null' | \"$0\" 10.0.0.0/8; "
                                    "echo \"status $?\" >&2; } | head -1");
    EXPECT_EQ(result.out, "10.1.1.1\n");
    EXPECT_EQ(result.err, "prefix-filter: write error: Broken pipe\nstatus 2\n");
}

// Each input gets threads by its own size: a run over many small files
// costs no more with -j 16 than with -j 1, give or take.
TEST(Threads, SmallFilesTakeNoThreads) {
    quorvel_test::TemporaryFolder folder;
    ASSERT_EQ(runShell(folder.path,
                       "mkdir f && cd f && i=0; while [ $i -lt 2000 ]; do "
                       "echo \"h 10.0.0.$((i % 250))\" > $i; i=$((i + 1)); done")
                  .status,
              0);
    const double one = secondsOf(folder.path, "\"$0\" -j1 -c 10.0.0.0/8 f/* > /dev/null");
    const double sixteen = secondsOf(folder.path, "\"$0\" -j16 -c 10.0.0.0/8 f/* > /dev/null");
    EXPECT_LT(sixteen, 3 * one + 0.5) << "-j1 took " << one;
}

// Every message and output that cannot be written is an error said.
TEST(Output, AFailedWriteOfTheHelpOrTheVersionIsReported) {
    quorvel_test::TemporaryFolder folder;
    for (const char* option : {"-V", "--help"}) {
        const Outcome result = runShell(folder.path, std::string("exec \"$0\" ") + option + " > /dev/full");
        EXPECT_EQ(result.status, 2) << option;
        EXPECT_EQ(result.err, "prefix-filter: write error: No space left on device\n") << option;
    }
}

// The program as the user called it: its messages give that name.
TEST(Messages, NameTheProgramAsItWasCalled) {
    quorvel_test::TemporaryFolder folder;
    const Outcome result =
        runShell(folder.path, "ln -s \"$0\" grepcidr && ./grepcidr -f missing.txt; exec ./grepcidr --frobnicate");
    EXPECT_EQ(result.err.rfind("grepcidr: missing.txt: No such file or directory\n"
                               "grepcidr: unrecognized option '--frobnicate'\nUsage: grepcidr [OPTION...]",
                               0),
              0u)
        << result.err;
}

// Whether a temporary file of list.idx lies in `dir`.
bool hasTemporaryFile(const std::string& dir) {
    DIR* folder = opendir(dir.c_str());
    if (!folder) return false;
    bool found = false;
    while (const dirent* entry = readdir(folder))
        found = found || std::string(entry->d_name).rfind("list.idx.", 0) == 0;
    closedir(folder);
    return found;
}

class Save : public ::testing::Test {
protected:
    Save() {
        std::string list;
        for (int i = 0; i < 400000; ++i)
            list += "10." + std::to_string(i / 4000) + "." + std::to_string(i / 16 % 250) + "." +
                    std::to_string(i % 16 * 16) + "/28 label " + std::to_string(i) + "\n";
        writeFile(dir + "/list.txt", list);
    }
    quorvel_test::TemporaryFolder folder;
    const std::string& dir = folder.path;
};

// The saved file takes the old file's mode, or the umask's for a new one.
TEST_F(Save, TheModeIsTheOldFilesOrTheUmasks) {
    EXPECT_EQ(runShell(dir, "umask 027; \"$0\" --save new.idx 10.0.0.0/8 && stat -c %a new.idx").out, "640\n");
    EXPECT_EQ(
        runShell(dir, "touch old.idx; chmod 604 old.idx; \"$0\" --save old.idx 10.0.0.0/8 && stat -c %a old.idx").out,
        "604\n");
}

// `--save list.idx -f list.txt` in `dir`, sent `signal` as soon as its
// temporary file is there (stopped first, so that it cannot run on in
// between), with `ignored` ignored from its start; its wait status. A save
// that ends before its file is seen is not signalled.
int saveSignalled(const std::string& dir, int signal, int ignored = 0) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (ignored != 0) std::signal(ignored, SIG_IGN);
        execl(QUORVEL_PREFIX_FILTER_PROGRAM, QUORVEL_PREFIX_FILTER_PROGRAM, "--save", "list.idx", "-f", "list.txt",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    bool ended = false;
    while (!(ended = waitpid(child, &status, WNOHANG) == child) && !hasTemporaryFile(dir)) usleep(100);
    if (!ended) {
        kill(child, SIGSTOP);
        kill(child, signal);
        kill(child, SIGCONT);
        waitpid(child, &status, 0);
    }
    return status;
}

// Whether list.idx in `dir` is what a save that nothing interrupts writes.
bool savedWhole(const std::string& dir) {
    return runShell(dir, "\"$0\" --save whole.idx -f list.txt && cmp list.idx whole.idx && rm whole.idx").status == 0;
}

// A signal during --save leaves neither the target nor the temporary file.
TEST_F(Save, AnInterruptedSaveLeavesNothing) {
    int interrupted = 0;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        runShell(dir, "rm -f list.idx");
        const int status = saveSignalled(dir, signal);
        // No temporary file is ever left. The signal may have come after the
        // rename (the run is stopped a moment after its file was seen): the
        // saved list is then whole; before it, there is none.
        EXPECT_EQ(runShell(dir, "ls list.idx.* 2>/dev/null").out, "") << signal;
        if (!contentsOf(dir + "/list.idx").empty()) {
            EXPECT_TRUE(savedWhole(dir)) << signal;
            continue;
        }
        ++interrupted;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal;
        EXPECT_EQ(runShell(dir, "ls").out, "list.txt\nstderr\nstdin\nstdout\n") << signal;
    }
    EXPECT_GT(interrupted, 0) << "every save ended before its signal";
}

// A signal the run was started with ignored (nohup) does not end a save.
TEST_F(Save, AnIgnoredSignalLeavesTheSaveToFinish) {
    const int status = saveSignalled(dir, SIGHUP, SIGHUP);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(savedWhole(dir));
    EXPECT_EQ(runShell(dir, "ls list.idx.* 2>/dev/null").out, "");
}

}  // namespace
