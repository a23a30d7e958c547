// Splitting a range over a few threads for loops that run without the GIL.
//
// The worker threads are started once, on first use, and live as long as the process; a call
// of parallel_for hands them one job and waits for it. Jobs from two threads at once, or from
// inside a job, run on the calling thread alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

namespace detail {

class Pool {
  public:
    static Pool &instance() {
        static Pool *pool = new Pool();  // never destroyed: its threads end with the process
        return *pool;
    }

    // Runs task(k) for every k in [0, count), the calling thread taking part; rethrows the
    // first exception a task raised once all have finished.
    void run(ptrdiff_t count, const std::function<void(ptrdiff_t)> &task) {
        // A job asked for from inside a job (on a pool thread, or on the thread that handed the
        // job out and holds job_mutex_ meanwhile) runs on the calling thread alone, without
        // trying job_mutex_ again.
        std::unique_lock<std::mutex> busy;
        if (!in_worker()) busy = std::unique_lock<std::mutex>(job_mutex_, std::try_to_lock);
        if (!busy.owns_lock()) {
            for (ptrdiff_t k = 0; k < count; ++k) task(k);
            return;
        }
        start_threads();
        auto job = std::make_shared<Job>(task, count);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = job;
            ++generation_;
        }
        wake_.notify_all();
        {
            in_worker() = true;
            struct Restore {
                ~Restore() { in_worker() = false; }
            } restore;
            job->work();
        }
        {
            std::unique_lock<std::mutex> lock(job->mutex);
            job->finished.wait(lock, [&] { return job->done == job->count; });
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_.reset();
        }
        if (job->error) std::rethrow_exception(job->error);
    }

  private:
    struct Job {
        Job(const std::function<void(ptrdiff_t)> &t, ptrdiff_t n) : task(t), count(n) {}
        const std::function<void(ptrdiff_t)> &task;
        const ptrdiff_t count;
        std::atomic<ptrdiff_t> next{0};
        std::mutex mutex;
        std::condition_variable finished;
        ptrdiff_t done = 0;
        std::exception_ptr error;

        void work() {
            for (;;) {
                const ptrdiff_t k = next.fetch_add(1);
                if (k >= count) return;
                std::exception_ptr failure;
                try {
                    task(k);
                } catch (...) {
                    failure = std::current_exception();
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (failure && !error) error = failure;
                if (++done == count) finished.notify_all();
            }
        }
    };

    // Whether this thread is running tasks of a job: always on the pool's threads, and on the
    // thread that handed a job out while it takes part in it.
    static bool &in_worker() {
        static thread_local bool flag = false;
        return flag;
    }

    void start_threads() {
        if (!threads_.empty()) return;
        for (unsigned i = 1; i < worker_count(); ++i) threads_.emplace_back([this] { loop(); });
        for (auto &t : threads_) t.detach();
    }

    void loop() {
        in_worker() = true;
        unsigned long long seen = 0;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                job = job_;
            }
            if (job) job->work();
        }
    }

    std::mutex job_mutex_;  // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Job> job_;
    unsigned long long generation_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace detail

// Scans of fewer elements than this per thread stay on one thread.
constexpr ptrdiff_t kMinElementsPerWorker = 1 << 16;

// The rows of `cols` elements each that make `min_elements` of work for one thread (at least
// one row): the `min_per_thread` of a parallel_for over rows.
inline ptrdiff_t rows_per_worker(ptrdiff_t cols, ptrdiff_t min_elements = kMinElementsPerWorker) {
    return std::max<ptrdiff_t>(1, min_elements / std::max<ptrdiff_t>(1, cols));
}

// Runs fn(begin, end) over [0, n) in up to worker_count() contiguous chunks. Work below
// `min_per_thread` items per chunk stays on one thread.
template <typename Fn> void parallel_for(ptrdiff_t n, ptrdiff_t min_per_thread, Fn &&fn) {
    if (n <= 0) return;
    const ptrdiff_t chunks =
        std::min<ptrdiff_t>(worker_count(), std::max<ptrdiff_t>(1, n / std::max<ptrdiff_t>(1, min_per_thread)));
    if (chunks <= 1) {
        fn(ptrdiff_t(0), n);
        return;
    }
    const std::function<void(ptrdiff_t)> task = [&](ptrdiff_t k) { fn(n * k / chunks, n * (k + 1) / chunks); };
    detail::Pool::instance().run(chunks, task);
}

}  // namespace vireo
