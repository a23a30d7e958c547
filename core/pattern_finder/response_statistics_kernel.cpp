// The scans of response_statistics_kernel.hpp.
#include "response_statistics_kernel.hpp"

#include "npsum.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vireo::pattern_finder::response_statistics {

namespace {

template <typename T>
BandMax scan_band(const PlainView<const T> &map, ptrdiff_t r0, ptrdiff_t r1, ptrdiff_t c0, ptrdiff_t c1) {
    BandMax out;
    const ptrdiff_t cs = map.col_stride;
    for (ptrdiff_t r = r0; r < r1; ++r) {
        const char *p = reinterpret_cast<const char *>(map.row(r)) + c0 * cs;
        T m = -std::numeric_limits<T>::infinity();
        bool nan = false;
        for (ptrdiff_t c = c0; c < c1; ++c, p += cs) {
            const T x = *reinterpret_cast<const T *>(p);
            nan |= x != x;
            m = x > m ? x : m;
        }
        out.nan = out.nan || nan;
        if (double(m) > out.max) out.max = m;
    }
    return out;
}

template <typename T> std::vector<BandMax> maxima_of(const PlainView<const T> &map, const std::vector<Band> &bands) {
    std::vector<ptrdiff_t> first_row{0};  // rows of the bands, end to end
    ptrdiff_t elements = 0;
    for (const Band &b : bands) {
        first_row.push_back(first_row.back() + (b.r1 - b.r0));
        elements += (b.r1 - b.r0) * (b.c1 - b.c0);
    }
    const ptrdiff_t rows = first_row.back();
    std::vector<BandMax> out(bands.size());
    std::mutex lock;
    parallel_for(rows, std::max<ptrdiff_t>(1, kMinElementsPerWorker * rows / std::max<ptrdiff_t>(1, elements)),
                 [&](ptrdiff_t a, ptrdiff_t b) {
                     std::vector<BandMax> part(bands.size());
                     for (size_t k = 0; k < bands.size(); ++k) {
                         const ptrdiff_t lo = std::max(a, first_row[k]), hi = std::min(b, first_row[k + 1]);
                         if (lo >= hi) continue;
                         const Band &band = bands[k];
                         const ptrdiff_t r0 = band.r0 + (lo - first_row[k]), r1 = band.r0 + (hi - first_row[k]);
                         part[k] = scan_band(map, r0, r1, band.c0, band.c1);
                     }
                     std::lock_guard<std::mutex> g(lock);
                     for (size_t k = 0; k < bands.size(); ++k) out[k].merge(part[k]);
                 });
    return out;
}

// [start, stop) of the slice start:stop over a length, as Python normalises it (step 1).
struct Range {
    ptrdiff_t begin, end;
    ptrdiff_t size() const { return end > begin ? end - begin : 0; }
};
Range slice_range(long long start, long long stop, ptrdiff_t len) {
    auto fix = [len](long long i) -> ptrdiff_t {
        if (i < 0) return ptrdiff_t(std::max<long long>(i + len, 0));
        return ptrdiff_t(std::min<long long>(i, len));
    };
    return {fix(start), fix(stop)};
}

using Leaves = std::vector<std::pair<ptrdiff_t, ptrdiff_t>>;

// The maximum of a row, NaN set aside (flagged in `nan`), over four independent lanes.
template <typename T> T row_max(const T *p, ptrdiff_t w, bool &nan) {
    T m0 = -std::numeric_limits<T>::infinity(), m1 = m0, m2 = m0, m3 = m0;
    bool n0 = false, n1 = false, n2 = false, n3 = false;
    ptrdiff_t c = 0;
    for (; c + 4 <= w; c += 4) {
        const T a = p[c], b = p[c + 1], d = p[c + 2], e = p[c + 3];
        m0 = a > m0 ? a : m0;
        m1 = b > m1 ? b : m1;
        m2 = d > m2 ? d : m2;
        m3 = e > m3 ? e : m3;
        n0 |= a != a;
        n1 |= b != b;
        n2 |= d != d;
        n3 |= e != e;
    }
    for (; c < w; ++c) {
        const T a = p[c];
        m0 = a > m0 ? a : m0;
        n0 |= a != a;
    }
    nan = n0 || n1 || n2 || n3;
    m0 = m1 > m0 ? m1 : m0;
    m2 = m3 > m2 ? m3 : m2;
    return m2 > m0 ? m2 : m0;
}

// The first position of a row's peak: its first NaN when `nan` says it holds one, otherwise the
// first element equal to its maximum `m`. Both searches stop at the row's end: when another
// thread has overwritten the NaN or the maximum since, the row is taken as it reads now.
template <typename T> Peak row_peak(const T *p, ptrdiff_t w, T m, bool nan, ptrdiff_t row_start) {
    Peak peak;
    ptrdiff_t c = 0;
    if (nan) {
        while (c < w && p[c] == p[c]) ++c;
        if (c < w) {
            peak.nan = true;
            peak.value = std::numeric_limits<double>::quiet_NaN();
            peak.index = row_start + c;
            return peak;
        }
        c = 0;
    }
    while (c + 1 < w && p[c] != m) ++c;  // a row of minus infinities stops at 0
    peak.value = p[c];
    peak.index = row_start + c;
    return peak;
}

// `chunk` is the length of the runs in which NumPy sums the values: the cast buffer for a
// float32 map, the whole map for a float64 one.
template <typename T> MapPass pass_over(const PlainView<const T> &map, ptrdiff_t chunk) {
    const ptrdiff_t h = map.rows, w = map.cols, n = h * w;
    const T *data = map.data;
    MapPass out;
    out.row_max.assign(h, kNegInf);
    out.row_nan.assign(h, 0);

    Leaves sq_leaves, sum_leaves;
    npsum::leaves(n, sq_leaves);
    for (ptrdiff_t s = 0; s < n; s += chunk) npsum::leaves(std::min(chunk, n - s), sum_leaves, s);
    std::vector<double> sq_sums(sq_leaves.size()), sums(sum_leaves.size());

    std::mutex lock;
    parallel_for(h, rows_per_worker(w), [&](ptrdiff_t r0, ptrdiff_t r1) {
        Peak peak;
        // Each leaf run belongs to the thread whose rows hold its first element.
        auto first_leaf = [](const Leaves &l, ptrdiff_t e) {
            return size_t(std::lower_bound(l.begin(), l.end(), std::make_pair(e, ptrdiff_t(0))) - l.begin());
        };
        size_t sq_i = first_leaf(sq_leaves, r0 * w), sum_i = first_leaf(sum_leaves, r0 * w);
        // Windows of a few rows, so that the leaf sums read elements that are still in cache.
        const ptrdiff_t window = std::max<ptrdiff_t>(1, 8192 / std::max<ptrdiff_t>(1, w));
        for (ptrdiff_t wr = r0; wr < r1; wr += window) {
            const ptrdiff_t wend = std::min(r1, wr + window);
            for (ptrdiff_t r = wr; r < wend; ++r) {
                const T *p = data + r * w;
                bool nan = false;
                const T m = row_max(p, w, nan);
                out.row_max[r] = m;
                out.row_nan[r] = nan;
                // The position is looked for only in a row that can hold the peak.
                if (peak.nan || (!nan && peak.index >= 0 && !(double(m) > peak.value))) continue;
                peak.merge_later(row_peak(p, w, m, nan, r * w));
            }
            const ptrdiff_t e_end = wend * w;
            for (; sq_i < sq_leaves.size() && sq_leaves[sq_i].first < e_end; ++sq_i) {
                const T *p = data + sq_leaves[sq_i].first;
                sq_sums[sq_i] = npsum::leaf<true>(p, sq_leaves[sq_i].second);
            }
            for (; sum_i < sum_leaves.size() && sum_leaves[sum_i].first < e_end; ++sum_i) {
                const T *p = data + sum_leaves[sum_i].first;
                sums[sum_i] = npsum::leaf<false>(p, sum_leaves[sum_i].second);
            }
        }
        std::lock_guard<std::mutex> g(lock);
        // Threads cover row ranges in any order: keep the earliest position on equal values.
        if (peak.index < 0) return;
        Peak &best = out.peak;
        if (best.index < 0) best = peak;
        else if (best.nan || peak.nan) {
            if (peak.nan && (!best.nan || peak.index < best.index)) best = peak;
        } else if (peak.value > best.value || (peak.value == best.value && peak.index < best.index)) best = peak;
    });

    const double *next = sq_sums.data();
    out.total_sq = 0.0;
    out.total_sq += npsum::combine(n, next);
    next = sums.data();
    double acc = 0.0;
    for (ptrdiff_t s = 0; s < n; s += chunk) acc += npsum::combine(std::min(chunk, n - s), next);
    out.total = acc;
    return out;
}

template <typename T> double second_peak_of(const PlainView<const T> &map, const MapPass &pass, const Lobe &l) {
    const long long h = map.rows, w = map.cols;
    double best = kNegInf;
    auto rows_band = [&](long long r0, long long r1) {
        BandMax m;
        for (long long r = r0; r < r1; ++r) {
            m.nan = m.nan || pass.row_nan[r];
            if (pass.row_max[r] > m.max) m.max = pass.row_max[r];
        }
        if (!m.nan && m.max > best) best = m.max;
    };
    if (l.y0 > 0) rows_band(0, l.y0);
    if (l.y1 < h) rows_band(l.y1, h);
    if (l.y0 < l.y1) {
        std::vector<Band> sides;
        if (l.x0 > 0) sides.push_back({ptrdiff_t(l.y0), ptrdiff_t(l.y1), 0, ptrdiff_t(l.x0)});
        if (l.x1 < w) sides.push_back({ptrdiff_t(l.y0), ptrdiff_t(l.y1), ptrdiff_t(l.x1), ptrdiff_t(w)});
        for (const BandMax &m : maxima_of(map, sides))
            if (!m.nan && m.max > best) best = m.max;
    }
    return best;
}

}  // namespace

bool outside_bands(ptrdiff_t rows, ptrdiff_t cols, long long y0, long long y1, long long x0, long long x1,
                   std::vector<Band> &bands) {
    std::vector<std::pair<Range, Range>> slices;
    if (y0 > 0) slices.push_back({slice_range(0, y0, rows), {0, cols}});
    if (y1 < rows) slices.push_back({slice_range(y1, rows, rows), {0, cols}});
    if (y0 < y1) {
        if (x0 > 0) slices.push_back({slice_range(y0, y1, rows), slice_range(0, x0, cols)});
        if (x1 < cols) slices.push_back({slice_range(y0, y1, rows), slice_range(x1, cols, cols)});
    }
    bands.clear();
    for (const auto &[r, c] : slices) {
        if (r.size() == 0 || c.size() == 0) return false;
        bands.push_back({r.begin, r.end, c.begin, c.end});
    }
    return true;
}

std::vector<BandMax> band_maxima(const FloatMap &map, const std::vector<Band> &bands) { return maxima_of(map, bands); }
std::vector<BandMax> band_maxima(const DoubleMap &map, const std::vector<Band> &bands) { return maxima_of(map, bands); }

double largest(const std::vector<BandMax> &maxima) {
    double best = kNegInf;
    for (const BandMax &m : maxima)
        if (!m.nan && m.max > best) best = m.max;
    return best;
}

MapPass scan_map(const FloatMap &map, ptrdiff_t chunk) { return pass_over(map, chunk); }
MapPass scan_map(const DoubleMap &map) { return pass_over(map, map.rows * map.cols); }

Lobe lobe_around(long long py, long long px, long long rows, long long cols, long long th, long long tw) {
    return {std::max(0LL, py - th + 1), std::min(rows, py + th), std::max(0LL, px - tw + 1), std::min(cols, px + tw)};
}

double second_peak(const FloatMap &map, const MapPass &pass, const Lobe &lobe) { return second_peak_of(map, pass, lobe); }
double second_peak(const DoubleMap &map, const MapPass &pass, const Lobe &lobe) { return second_peak_of(map, pass, lobe); }

}  // namespace vireo::pattern_finder::response_statistics
