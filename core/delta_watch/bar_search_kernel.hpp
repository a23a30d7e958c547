// The native scans of the bar search: the candidates of a response map, the order in which they
// are decided (best first, each decision suppressing the positions its box overlaps), the three
// tests of every decided candidate, and the template statistics the tests and the log lines use.
//
// Plain views in, plain values out, no Python: the caller holds the arrays, releases the GIL
// around the calls, and words and logs the decisions itself. Every loop is bounded by the sizes
// of the views it is given, never by values read from them.
//
// The test values follow NumPy's float64 evaluation of the means: integer sums divided by the
// count, the pixel brightness (b + g + r) / 3 summed pairwise along a row the way NumPy's
// reduction sums a contiguous axis, and Euclidean lengths of 3-vectors summed in order.
#pragma once

#include "plain_view.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vireo::delta_watch::bar_search {

// The rise of column gray means from which a slice has an edge.
constexpr double kMinEdgeRise = 15.0;
// Verification limits; each test fails only beyond its limit.
constexpr double kMaxColorDist = 100.0;
constexpr double kMaxVerticalRange = 150.0;
constexpr double kMinEdgeJump = 30.0;

enum class Verdict : uint8_t {
    Color,     // colour distance above kMaxColorDist
    Vertical,  // range of the row brightness above kMaxVerticalRange
    Edge,      // largest jump in the edge window below kMinEdgeJump
    Accepted,
};

// One decided candidate. The values are those the tests computed up to the verdict: `ptp` from
// the vertical test on, `max_jump` from the edge test on (0.0 before).
struct Decision {
    Verdict verdict = Verdict::Accepted;
    long long x = 0, y = 0;  // top-left corner in the frame
    float score = 0.0f;      // the response at (x, y)
    double color_dist = 0.0;
    double ptp = 0.0;
    double max_jump = 0.0;
};

// ---- candidates and their order --------------------------------------------------------------------

// The positions of a response map whose score reaches a threshold: how many, the best score,
// and the bits of their sort keys that all of them share (and_bits == or_bits: one score for all).
struct Candidates {
    size_t count = 0;
    float best = 0.0f;
    uint32_t and_bits = 0xFFFFFFFFu, or_bits = 0;
};
Candidates find_candidates(const FloatMap &map, float threshold);

// The candidates decided in order, best first (equal scores: the later row-major position
// first): a candidate is decided unless the box of an earlier decision holds it, where the box
// of a decision at (x, y) covers the positions less than `box_w` columns and `box_h` rows away.
// Each decision carries its position and score; `found` is find_candidates of the same map and
// threshold.
std::vector<Decision> order_decisions(const FloatMap &map, float threshold, const Candidates &found,
                                      ptrdiff_t box_w, ptrdiff_t box_h);

// ---- the tests of the decided candidates ---------------------------------------------------------

// The window of a decision at (x, y) is `height` rows from y and min(match_w, frame width - x)
// columns from x; its left-edge window lies around `expected_edge` (when above 0).
struct Window {
    long long height = 0, match_w = 0, expected_edge = 0;
    std::array<double, 3> tpl_mean{};  // the slice's mean blue, green and red
};

// The verdict and values of every decision from its window of `frame` (a BGR image of any
// strides), on the worker threads. Throws std::invalid_argument, before any test, when a
// decision's window does not start inside the frame or its rows run past the frame's.
void test_decisions(const Pixels &frame, const Window &window, std::vector<Decision> &decisions);

// ---- template statistics -------------------------------------------------------------------------

// The mean blue, green and red of a BGR image (integer sums divided by the pixel count).
std::array<double, 3> channel_means(const Pixels &image);

// Population deviation of the pixel brightness (b + g + r) / 3 of a BGR image, as NumPy's std
// evaluates it.
double brightness_std(const Pixels &image);

}  // namespace vireo::delta_watch::bar_search
