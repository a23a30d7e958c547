// The selection of multi_match_kernel.hpp.
//
// Candidates are taken best first in rounds: each round gathers, over the worker threads, the
// next best candidates after the last one taken (per-thread buffers cut back to the round's
// size), and the distance test runs on them in order.
#include "multi_match_kernel.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define VIREO_SELECTION_SSE2 1
#endif

namespace vireo::pattern_finder::multi_match {

namespace {

// A candidate position: `key` orders by score, best first (smaller is better), `index` is the
// row-major position, which breaks ties in favour of the earlier position.
struct Candidate {
    uint64_t key;
    uint64_t index;
};
inline bool before(const Candidate &a, const Candidate &b) { return a.key < b.key || (a.key == b.key && a.index < b.index); }

inline uint64_t score_key(float v) {
    if (v == 0.0f) v = 0.0f;  // -0.0 ties with 0.0
    uint32_t u = std::bit_cast<uint32_t>(v);
    u = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    return ~uint64_t(u);
}
inline uint64_t score_key(double v) {
    if (v == 0.0) v = 0.0;
    uint64_t u = std::bit_cast<uint64_t>(v);
    u = (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
    return ~u;
}

// The best `k` candidates that come after `floor` in candidate order (all when `floor` is null),
// keeping a buffer that is cut back to the best k whenever it doubles. Once cut back, `bar` is
// the score that a candidate must reach to have a chance (a score equal to it is decided by
// position).
template <typename T> class TopK {
  public:
    TopK(size_t k, const Candidate *floor) : k_(k), floor_(floor) {}
    void add(T score, uint64_t index) {
        const Candidate c{score_key(score), index};
        if (floor_ && !before(*floor_, c)) return;
        if (full_ && !before(c, cut_)) return;
        buf_.push_back(c);
        if (buf_.size() >= 2 * k_ && buf_.size() >= 4096) shrink();
    }
    void shrink() {
        if (buf_.size() <= k_) return;
        std::nth_element(buf_.begin(), buf_.begin() + ptrdiff_t(k_ - 1), buf_.end(), before);
        buf_.resize(k_);
        cut_ = buf_[k_ - 1];
        full_ = true;
        bar_ = score_of_key(cut_.key);
    }
    bool full() const { return full_; }
    T bar() const { return bar_; }
    std::vector<Candidate> &items() { return buf_; }

    static T score_of_key(uint64_t key) {
        if constexpr (sizeof(T) == 4) {
            uint32_t u = uint32_t(~key);
            u = (u & 0x80000000u) ? (u & 0x7FFFFFFFu) : ~u;
            return std::bit_cast<float>(u);
        } else {
            uint64_t u = ~key;
            u = (u & 0x8000000000000000ull) ? (u & 0x7FFFFFFFFFFFFFFFull) : ~u;
            return std::bit_cast<double>(u);
        }
    }

  private:
    size_t k_;
    const Candidate *floor_;
    bool full_ = false;
    Candidate cut_{};
    T bar_ = 0;
    std::vector<Candidate> buf_;
};

// Whether one of the 16 scores from p on reaches `bar` (NaN never does).
inline bool any_reaches(const float *p, float bar) {
#ifdef VIREO_SELECTION_SSE2
    const __m128 b = _mm_set1_ps(bar);
    const __m128 m = _mm_or_ps(_mm_or_ps(_mm_cmpge_ps(_mm_loadu_ps(p), b), _mm_cmpge_ps(_mm_loadu_ps(p + 4), b)),
                               _mm_or_ps(_mm_cmpge_ps(_mm_loadu_ps(p + 8), b), _mm_cmpge_ps(_mm_loadu_ps(p + 12), b)));
    return _mm_movemask_ps(m) != 0;
#else
    unsigned any = 0;
    for (int k = 0; k < 16; ++k) any |= unsigned(p[k] >= bar);
    return any != 0;
#endif
}
inline bool any_reaches(const double *p, double bar) {
    unsigned any = 0;
    for (int k = 0; k < 16; ++k) any |= unsigned(p[k] >= bar);
    return any != 0;
}

// The next `k` candidates (score >= threshold) after `floor`, sorted best first.
template <typename T>
std::vector<Candidate> next_candidates(const PlainView<const T> &map, T threshold, size_t k, const Candidate *floor) {
    const ptrdiff_t w = map.cols, cs = map.col_stride;
    // Candidates scoring above the floor's score were taken in an earlier round.
    const T ceiling = floor ? TopK<T>::score_of_key(floor->key) : std::numeric_limits<T>::infinity();
    std::vector<Candidate> all;
    std::mutex lock;
    parallel_for(map.rows, rows_per_worker(w), [&](ptrdiff_t r0, ptrdiff_t r1) {
        TopK<T> top(k, floor);
        T bar = threshold;
        auto consider = [&](T x, ptrdiff_t index) {
            top.add(x, uint64_t(index));
            if (top.full() && top.bar() > bar) bar = top.bar();
        };
        for (ptrdiff_t r = r0; r < r1; ++r) {
            if (cs == ptrdiff_t(sizeof(T))) {
                const T *p = map.row(r);
                ptrdiff_t c = 0;
                // Sixteen scores at a time: a group none of whose scores reaches the bar holds
                // no candidate, since the bar only rises.
                for (; c + 16 <= w; c += 16) {
                    if (!any_reaches(p + c, bar)) continue;
                    for (int k = 0; k < 16; ++k)
                        if (p[c + k] >= bar && p[c + k] <= ceiling) consider(p[c + k], r * w + c + k);
                }
                for (; c < w; ++c)
                    if (p[c] >= bar && p[c] <= ceiling) consider(p[c], r * w + c);
            } else {
                const char *p = reinterpret_cast<const char *>(map.row(r));
                for (ptrdiff_t c = 0; c < w; ++c, p += cs) {
                    const T x = *reinterpret_cast<const T *>(p);
                    if (x >= bar && x <= ceiling) consider(x, r * w + c);
                }
            }
        }
        top.shrink();
        std::lock_guard<std::mutex> g(lock);
        all.insert(all.end(), top.items().begin(), top.items().end());
    });
    if (all.size() > k) {
        std::nth_element(all.begin(), all.begin() + ptrdiff_t(k), all.end(), before);
        all.resize(k);
    }
    std::sort(all.begin(), all.end(), before);
    return all;
}

// The accepted positions that lie closer than `d` along both axes to a candidate.
class Accepted {
  public:
    explicit Accepted(long long d) : d_(d) {}
    bool too_close(long long r, long long c) const {
        if (d_ <= 1) return false;  // only the same position would be, and positions are distinct
        if (list_.size() <= 64 && cells_.empty()) {
            for (const Position &a : list_)
                if (std::llabs(r - a.row) < d_ && std::llabs(c - a.col) < d_) return true;
            return false;
        }
        const long long cr = r / d_, cc = c / d_;
        for (long long dr = -1; dr <= 1; ++dr)
            for (long long dc = -1; dc <= 1; ++dc) {
                auto it = cells_.find(cell(cr + dr, cc + dc));
                if (it == cells_.end()) continue;
                for (size_t i : it->second) {
                    const Position &a = list_[i];
                    if (std::llabs(r - a.row) < d_ && std::llabs(c - a.col) < d_) return true;
                }
            }
        return false;
    }
    void add(long long r, long long c) {
        list_.push_back({r, c});
        if (d_ <= 1) return;
        if (list_.size() == 65 && cells_.empty()) {  // from here on, a grid of d x d cells
            for (size_t i = 0; i < list_.size(); ++i) cells_[cell(list_[i].row / d_, list_[i].col / d_)].push_back(i);
        } else if (!cells_.empty()) {
            cells_[cell(r / d_, c / d_)].push_back(list_.size() - 1);
        }
    }
    size_t size() const { return list_.size(); }
    const std::vector<Position> &positions() const { return list_; }

  private:
    static uint64_t cell(long long cr, long long cc) { return uint64_t(cr) << 32 ^ uint64_t(uint32_t(cc)); }
    long long d_;
    std::vector<Position> list_;
    std::unordered_map<uint64_t, std::vector<size_t>> cells_;
};

// Candidates best first, each dropped when it lies closer than `min_distance` along both axes to
// one accepted before it, until `max_results` (at least one) are accepted. Every candidate that
// is looked at is either accepted or lies in the (2d - 1)^2 window of an accepted one, so at most
// max_results * (2d - 1)^2 candidates are ever needed; they are taken in rounds of growing size.
template <typename T>
std::vector<Position> select_from(const PlainView<const T> &map, T threshold, long long max_results,
                                  long long min_distance) {
    const long long n = (long long)map.rows * map.cols;
    const long long m = std::max(1LL, std::min(max_results, n));
    const long long d = min_distance;
    long long bound = m;
    if (d >= 2) {
        const double window = double(2 * d - 1) * double(2 * d - 1);
        bound = double(m) * window >= double(n) ? n : m * (2 * d - 1) * (2 * d - 1);
    }
    bound = std::min(bound, n);

    Accepted accepted(d);
    Candidate last{};
    bool have_last = false;
    long long taken = 0;
    size_t round = size_t(std::min<long long>(bound, std::max<long long>(4096, 16 * m)));
    while (taken < bound) {
        round = size_t(std::min<long long>(round, bound - taken));
        std::vector<Candidate> batch = next_candidates<T>(map, threshold, round, have_last ? &last : nullptr);
        for (const Candidate &c : batch) {
            const long long r = (long long)(c.index / uint64_t(map.cols)), col = (long long)(c.index % uint64_t(map.cols));
            if (accepted.too_close(r, col)) continue;
            accepted.add(r, col);
            if ((long long)accepted.size() >= m) return accepted.positions();
        }
        if (batch.size() < round) break;  // no candidates left
        taken += (long long)batch.size();
        last = batch.back();
        have_last = true;
        round *= 4;
    }
    return accepted.positions();
}

}  // namespace

std::vector<Position> select(const FloatMap &map, float threshold, long long max_results, long long min_distance) {
    return select_from(map, threshold, max_results, min_distance);
}

std::vector<Position> select(const DoubleMap &map, double threshold, long long max_results, long long min_distance) {
    return select_from(map, threshold, max_results, min_distance);
}

}  // namespace vireo::pattern_finder::multi_match
