// Splitting a row range over a few threads for loops that run without the GIL.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vireo {

// The cores this process may run on (its affinity mask where the platform has one), at most 8.
inline unsigned worker_count() {
    static const unsigned count = [] {
        unsigned n = std::thread::hardware_concurrency();
#if defined(__linux__)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0) n = (unsigned)CPU_COUNT(&set);
#endif
        return std::clamp(n, 1u, 8u);
    }();
    return count;
}

// Runs fn(begin, end) over [0, n) in up to worker_count() contiguous chunks, the calling thread
// taking the first one. Work below `min_per_thread` items per chunk stays on one thread.
template <typename Fn> void parallel_for(ptrdiff_t n, ptrdiff_t min_per_thread, Fn &&fn) {
    if (n <= 0) return;
    ptrdiff_t chunks = std::min<ptrdiff_t>(worker_count(), std::max<ptrdiff_t>(1, n / std::max<ptrdiff_t>(1, min_per_thread)));
    if (chunks <= 1) {
        fn(ptrdiff_t(0), n);
        return;
    }
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> errors(chunks);
    threads.reserve(chunks - 1);
    auto bounds = [&](ptrdiff_t k) { return n * k / chunks; };
    for (ptrdiff_t k = 1; k < chunks; ++k)
        threads.emplace_back([&, k] {
            try {
                fn(bounds(k), bounds(k + 1));
            } catch (...) {
                errors[k] = std::current_exception();
            }
        });
    try {
        fn(bounds(0), bounds(1));
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (auto &t : threads) t.join();
    for (auto &e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace vireo
