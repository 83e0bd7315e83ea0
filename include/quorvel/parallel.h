// A job cut into parts and run on a few threads: what the frozen form's
// check and a program's own large passes share.
//
// Safe to call from several threads at once; `job` must be, for different
// parts.
#ifndef QUORVEL_PARALLEL_H
#define QUORVEL_PARALLEL_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "quorvel/parallel.h needs C++17 or later: compile with -std=c++17 or newer"
#else

#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace quorvel {

// Runs job(part) for each part in [0, parts), on up to `threads` threads, the
// caller's among them. Where no more threads can be started, those running
// do the rest. The exception of the first part that failed is thrown, whatever
// thread met it, so that the message is the one that a single pass gives.
template <class Job>
void onThreads(std::size_t parts, unsigned threads, Job job) {
    if (threads <= 1 || parts <= 1) {
        for (std::size_t part = 0; part < parts; ++part) job(part);
        return;
    }
    std::vector<std::exception_ptr> failures(parts);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t part; (part = next++) < parts;) {
            try {
                job(part);
            } catch (...) {
                failures[part] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < threads && i < parts; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // no more threads: the ones there do the rest
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace quorvel

#endif  // C++17 or later
#endif
