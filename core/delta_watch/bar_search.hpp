// The bar search shared by the module functions and the bar detector: the expected left edge of
// a template slice, and one search pass (candidates, verification, suppression) over a frame.
//
// The pass itself makes no log line and keeps no list: it returns every decision it took with
// the values each one was taken on, in decision order (bar_search_kernel.hpp), and each caller
// words and logs them in its own way.
#pragma once

#include "internal.hpp"
#include "bar_search_kernel.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vireo::delta_watch {

// ---- the module functions of the bar templates and the bar search, made in module order ------
nb::object make_imread_unicode(nb::handle module);       // bar_templates.cpp
nb::object make_save_bar_template(nb::handle module);    // bar_templates.cpp
nb::object make_detect_expected_edge(nb::handle module); // bar_search.cpp
nb::object make_run_single_strategy(nb::handle module);  // bar_search.cpp
nb::object make_find_similar_bars(nb::handle module);    // bar_search.cpp

namespace bar_search {

// The column of `match_tpl` (a BGR slice) just right of its largest rise of column gray means
// (the first of equal rises), or 0 when that rise is below kMinEdgeRise, when the column is
// `match_w` or beyond, or when the slice has fewer than two columns. The gray image is made by
// the module global `cv2`, whose errors reach the caller.
long long detect_expected_edge(nb::handle match_tpl, long long match_w);

struct Search {
    // False when the frame is lower or narrower than the whole template: nothing was done.
    bool searched = false;
    long long full_w = 0, full_h = 0;  // the whole template's size: the size of every match
    long long expected_edge = 0;
    size_t candidates = 0;  // positions whose score reaches the threshold
    float best = 0.0f;      // highest score among them (when there is one)
    std::vector<Decision> decisions;
    // Population deviation of the slice's pixel brightness; computed only when asked for and a
    // candidate was accepted.
    double tpl_row_std = 0.0;

    size_t accepted() const;
    // A new list of (x, y, full_w, full_h) tuples of the accepted candidates, in order.
    nb::list matches() const;
};

// One pass over `frame` with the left `match_w` columns of `tpl`: the slice and its expected
// edge, the response map of the module global `cv2` (TM_CCOEFF_NORMED), the candidates at or
// above `threshold` (compared in 32-bit precision) best first (equal scores: later position
// first), and for every candidate not yet suppressed the colour, vertical and left-edge tests,
// after which every candidate whose whole-template box overlaps the decided one's is
// suppressed. Errors of OpenCV reach the caller; images that are not 8-bit with three channels
// are refused once there is a candidate to test. Call with the GIL held; the native scans run
// without it.
Search search(nb::handle tpl, nb::handle frame, long long match_w, double threshold, bool with_tpl_std);

// `value` formatted as Python's format(value, ".<decimals>f") does.
std::string fixed(double value, int decimals);

}  // namespace bar_search
}  // namespace vireo::delta_watch
