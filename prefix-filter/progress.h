// With --progress and standard error a terminal, a line there now and then
// of the bytes read, the lines a second and the lines selected, as pv shows
// them; nothing otherwise.
#ifndef QUORVEL_PREFIX_FILTER_PROGRESS_H
#define QUORVEL_PREFIX_FILTER_PROGRESS_H

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>

#include "messages.h"

namespace netfilter {

class Progress {
public:
    explicit Progress(bool asked) : on(asked && isatty(STDERR_FILENO)), started(Clock::now()), shown(started) {}
    // The last figures, on a line of their own.
    ~Progress() {
        if (!on) return;
        show();
        std::fputc('\n', stderr);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void add(std::size_t bytes, std::size_t lines, std::size_t selected) {
        totalBytes += bytes;
        totalLines += lines;
        totalSelected += selected;
        if (!on || Clock::now() - shown < std::chrono::milliseconds(500)) return;
        shown = Clock::now();
        show();
    }

private:
    using Clock = std::chrono::steady_clock;
    void show() const {
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::fprintf(stderr, "\r%s: %.1f MB read, %.0f lines/s, %zu lines selected ", programName(),
                     static_cast<double>(totalBytes) / 1e6,
                     seconds > 0 ? static_cast<double>(totalLines) / seconds : 0.0, totalSelected);
    }
    const bool on;
    const Clock::time_point started;
    Clock::time_point shown;
    std::size_t totalBytes = 0, totalLines = 0, totalSelected = 0;
};

}  // namespace netfilter

#endif
