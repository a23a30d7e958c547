// The scans behind the statistics of a response map (`_max_outside`, `_response_diagnostics`):
// maxima of bands of the map, and one pass over a whole map that gives its peak, the maximum of
// each row and NumPy's sums of its values and their squares. Plain C++ over plain views; the
// callers release the GIL around them. Every loop is bounded by the map's shape alone, so a map
// that another thread writes meanwhile gives some result, never a read outside it.
#pragma once

#include "plain_view.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vireo::pattern_finder::response_statistics {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Rows [r0, r1) x columns [c0, c1) of a map.
struct Band {
    ptrdiff_t r0, r1, c0, c1;
};

// The maximum of a band as np.max gives it: not a number as soon as one element is (`nan`).
struct BandMax {
    double max = kNegInf;
    bool nan = false;
    void merge(const BandMax &o) {
        nan = nan || o.nan;
        if (o.max > max) max = o.max;
    }
};

// The bands that lie outside rows y0..y1-1 x columns x0..x1-1 of a rows x cols map, in the
// order top, bottom, left, right, as the slices map[:y0], map[y1:], map[y0:y1, :x0] and
// map[y0:y1, x1:] cut them, each only where its condition holds (y0 > 0, y1 < rows, and
// y0 < y1 with x0 > 0 or x1 < cols). False when one of those slices is empty (np.max would
// refuse it).
bool outside_bands(ptrdiff_t rows, ptrdiff_t cols, long long y0, long long y1, long long x0, long long x1,
                   std::vector<Band> &bands);

// The maximum of each band, the rows of all bands shared out over the worker threads.
std::vector<BandMax> band_maxima(const FloatMap &map, const std::vector<Band> &bands);
std::vector<BandMax> band_maxima(const DoubleMap &map, const std::vector<Band> &bands);

// The largest maximum among bands whose maximum is a number; minus infinity when none is.
double largest(const std::vector<BandMax> &maxima);

// The position of the peak as np.argmax finds it: the first position of the maximum, or of the
// first NaN.
struct Peak {
    ptrdiff_t index = -1;
    double value = kNegInf;
    bool nan = false;
    // `o` covers later positions than this.
    void merge_later(const Peak &o) {
        if (o.index < 0 || nan) return;
        if (o.nan || index < 0 || o.value > value) *this = o;
    }
};

// What one pass over a map gives: the peak, the maximum and NaN flag of each row, and NumPy's
// sums of the values (`total`) and of their float64 squares (`total_sq`).
struct MapPass {
    Peak peak;
    std::vector<double> row_max;
    std::vector<uint8_t> row_nan;
    double total = 0.0, total_sq = 0.0;
};

// One pass over a C-contiguous, non-empty map. NumPy sums a float32 map cast to float64 in runs
// of its buffer size (`chunk`, 8192 by default) and a float64 map in one run.
MapPass scan_map(const FloatMap &map, ptrdiff_t chunk);
MapPass scan_map(const DoubleMap &map);

// The rows y0..y1-1 x columns x0..x1-1 around the peak at (py, px) that a template of th x tw
// covers, cut at the map's edges.
struct Lobe {
    long long y0, y1, x0, x1;
    bool inside(long long rows, long long cols) const {
        return 0 <= y0 && y0 <= rows && 0 <= y1 && y1 <= rows && 0 <= x0 && x0 <= cols && 0 <= x1 && x1 <= cols;
    }
};
Lobe lobe_around(long long py, long long px, long long rows, long long cols, long long th, long long tw);

// The largest value outside a lobe that lies inside the map: whole rows from the row maxima of
// the pass, the rows of the lobe scanned left and right of it; bands with a NaN count for
// nothing; minus infinity when nothing counts.
double second_peak(const FloatMap &map, const MapPass &pass, const Lobe &lobe);
double second_peak(const DoubleMap &map, const MapPass &pass, const Lobe &lobe);

}  // namespace vireo::pattern_finder::response_statistics
