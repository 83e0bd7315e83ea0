// Whether prefix-filter should write its selected lines from the input's
// own bytes (writev of each run of contiguous selected lines) rather than
// copy them into its output buffer first: both ways side by side, on the
// race's log held in memory, in blocks of 1 MiB as the program reads them,
// a share of lines picked at random, written to a file. Prints the median
// of the rounds for each share.
//
//   g++ -O2 -o gather_output bench/gather_output.cpp
//   ./gather_output build/race/data/log.txt /tmp/out.txt
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

struct Line {
    std::size_t at, size;  // the line end included
};

std::vector<Line> linesOf(const std::string& text) {
    std::vector<Line> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size() - 1;
        lines.push_back({at, end + 1 - at});
        at = end + 1;
    }
    return lines;
}

// Seconds to write the picked lines to `path`, copied or gathered.
double writeOnce(const std::string& text, const std::vector<Line>& lines, const std::vector<char>& picked,
                 bool gathered, const char* path) {
    constexpr std::size_t kBlock = 1 << 20;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror(path);
        std::exit(2);
    }
    const auto started = std::chrono::steady_clock::now();
    std::string copied;
    std::vector<iovec> runs;
    bool failed = false;
    // A block's output is written before the next block is read.
    const auto flush = [&] {
        failed |= !copied.empty() && write(fd, copied.data(), copied.size()) < 0;
        copied.clear();
        for (std::size_t i = 0; i < runs.size(); i += IOV_MAX) {
            const auto count = static_cast<int>(std::min<std::size_t>(IOV_MAX, runs.size() - i));
            failed |= writev(fd, runs.data() + i, count) < 0;
        }
        runs.clear();
    };
    std::size_t blockStart = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].at >= blockStart + kBlock) {
            flush();
            blockStart = lines[i].at;
        }
        if (!picked[i]) continue;
        const char* line = text.data() + lines[i].at;
        if (!gathered) {
            copied.append(line, lines[i].size);
        } else if (!runs.empty() && static_cast<const char*>(runs.back().iov_base) + runs.back().iov_len == line) {
            runs.back().iov_len += lines[i].size;
        } else {
            runs.push_back(iovec{const_cast<char*>(line), lines[i].size});
        }
    }
    flush();
    failed |= close(fd) != 0;
    if (failed) {
        std::perror(path);
        std::exit(2);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gather_output LOG OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        std::fprintf(stderr, "%s: empty or unreadable\n", argv[1]);
        return 2;
    }
    const std::vector<Line> lines = linesOf(text);
    constexpr int kRounds = 7;
    std::printf("share  copied  gathered  gathered/copied\n");
    for (const double share : {0.1, 0.4, 0.9, 0.99}) {
        std::mt19937 random(1);
        std::vector<char> picked(lines.size());
        for (char& pick : picked) pick = std::uniform_real_distribution<>(0, 1)(random) < share ? 1 : 0;
        std::vector<double> copied, gathered;
        for (int round = 0; round < kRounds; ++round) {
            copied.push_back(writeOnce(text, lines, picked, false, argv[2]));
            gathered.push_back(writeOnce(text, lines, picked, true, argv[2]));
        }
        std::printf("%5.2f  %6.3f  %8.3f  %15.2f\n", share, median(copied), median(gathered),
                    median(gathered) / median(copied));
    }
    return 0;
}
