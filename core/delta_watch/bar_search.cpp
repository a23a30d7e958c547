// Bar search: the expected left edge of a template slice, one verified search pass with one
// slice width (`_run_single_strategy`), and the search over the three slice widths with its
// preview (`find_similar_bars`).
//
// The response map comes from OpenCV; everything after it is native (bar_search_kernel.hpp)
// and runs without the GIL.
#include "bar_search.hpp"
#include "arrays.hpp"
#include "bar_profile_kernel.hpp"
#include "kernel.hpp"
#include "pyops.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <charconv>
#include <climits>
#include <cmath>
#include <optional>

namespace vireo::delta_watch {

namespace bar_search {

namespace {

// All rows and columns 0 to match_w - 1 (none for a match_w below 1), as a view.
nb::object column_slice(nb::handle tpl, long long match_w) {
    // The clamp matters because a negative slice stop counts from the right in Python: -1 would
    // keep all but the last column instead of none.
    return item(tpl, nb::make_tuple(slice(nb::none(), nb::none()), slice(nb::none(), pyint(std::max(match_w, 0LL)))));
}

// Both images must pass this before their plain views reach the native colour and edge tests.
bool is_bgr8(const ImageView &v) { return v.ok() && v.ndim() == 3 && v.channels() == 3; }

}  // namespace

std::string fixed(double value, int decimals) {
    // Infinity and NaN go through Python's own formatting, because the C++ library may spell them
    // differently. The spec has room for one digit, so decimals must lie between 0 and 9.
    if (!std::isfinite(value)) {
        const char spec[] = {'.', char('0' + decimals), 'f', 0};
        return format(nb::float_(value), spec).c_str();
    }
    // The largest double has 309 digits before the point; with a sign, the point and up to nine
    // decimals it still fits, so the result's error code needs no test.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

// Turns the slice gray, averages its columns and looks for the steepest brightening from one
// column to the next. The result 0 stands for "no usable edge", so callers need no separate flag.
long long detect_expected_edge(nb::handle match_tpl, long long match_w) {
    nb::object cv2 = globals.get("cv2");
    nb::object gray = nb::getattr(cv2, "cvtColor")(for_opencv(match_tpl), nb::getattr(cv2, "COLOR_BGR2GRAY"));
    bar_profile::Rise rise;
    ImageView g = ImageView::of(gray);
    if (g.ok() && g.ndim() == 2) {
        const std::optional<bar_profile::Rise> found = bar_profile::largest_rise(bar_profile::column_means(g.plain()));
        if (!found) return 0;
        rise = *found;
    } else {
        // Not an 8-bit image: the same steps in NumPy.
        nb::object np = globals.get("np");
        // The mean is taken in float64 like the native one, and argmax also returns the first of
        // equal maxima, so both branches follow the same tie rule.
        nb::object means = nb::getattr(np, "mean")(gray, nb::arg("axis") = 0, nb::arg("dtype") = nb::getattr(np, "float64"));
        if (nb::len(means) < 2) return 0;
        nb::object rises = nb::getattr(np, "diff")(means);
        nb::object at = nb::getattr(np, "argmax")(rises);
        rise.index = ptrdiff_t(nb::cast<long long>(nb::int_(at)));
        rise.value = nb::cast<double>(nb::float_(rises[at]));
    }
    // The rise is indexed by the column before it, so a rise between columns 4 and 5 gives edge 5.
    // A match_w of 5 turns that into 0, since the compared columns end at 4. This can happen only
    // when the slice passed in is wider than match_w.
    const long long edge = rise.index + 1;
    if (edge >= match_w || rise.value < kMinEdgeRise) return 0;
    return edge;
}

size_t Search::accepted() const {
    // Verdicts are counted afresh on each call, so the number is meaningful only once the
    // decisions have been tested.
    return size_t(std::count_if(decisions.begin(), decisions.end(),
                                [](const Decision &d) { return d.verdict == Verdict::Accepted; }));
}

nb::list Search::matches() const {
    nb::list out;
    for (const Decision &d : decisions)
        if (d.verdict == Verdict::Accepted) out.append(nb::make_tuple(d.x, d.y, full_w, full_h));
    return out;
}

// Works in two stages: OpenCV scores every position of the slice, then the native kernel picks,
// orders and tests the candidates. Each early return leaves the later fields at their defaults, so
// callers must look at searched and then at candidates before they use the rest.
Search search(nb::handle tpl, nb::handle frame, long long match_w, double threshold, bool with_tpl_std) {
    Search s;
    const auto [full_h, full_w] = shape2_values(tpl);
    const auto [fh, fw] = shape2_values(frame);
    s.full_w = full_w;
    s.full_h = full_h;
    // The whole template must fit even when a narrow slice is searched, because every match is
    // reported at the full size.
    if (fh < full_h || fw < full_w) return s;
    s.searched = true;

    nb::object match_tpl = column_slice(tpl, match_w);
    s.expected_edge = detect_expected_edge(match_tpl, match_w);
    nb::object cv2 = globals.get("cv2");
    nb::object response = nb::getattr(cv2, "matchTemplate")(for_opencv(frame), for_opencv(match_tpl),
                                                            nb::getattr(cv2, "TM_CCOEFF_NORMED"));
    const FloatView map = FloatView::of(response);
    // The scan below reads the map as plain 32-bit floats, so another element type must be stopped
    // here.
    if (!map.ok() || map.type() != FloatView::Type::F32)
        raise(PyExc_RuntimeError, "the response map is not a 2-D float32 array");
    // The product is formed in double so that it cannot overflow before the comparison.
    if (double(map.rows()) * double(map.cols()) >= double(UINT32_MAX))
        raise(PyExc_ValueError, "the frame is too large for the bar search");
    const FloatMap scores = map.plain<float>();
    // The scores are 32-bit floats, so the threshold is rounded the same way. Otherwise a score
    // stored as 0.9f, which is slightly below the double 0.9, would miss a threshold of 0.9.
    const float thr = to_float32(threshold);

    // (One thread for the candidates: the scan is short, and OpenCV's own workers are still
    // spinning right after the map.)
    Candidates found;
    {
        // No Python object may be touched in this block. The local response keeps its reference to
        // the map throughout.
        nb::gil_scoped_release release;
        found = find_candidates(scores, thr);
    }
    s.candidates = found.count;
    s.best = found.best;
    // Leaves before the image format check, so an unsupported format raises an error only when
    // there is something to test.
    if (found.count == 0) return s;

    ImageView fv = ImageView::of(frame), tv = ImageView::of(match_tpl);
    if (!is_bgr8(fv) || !is_bgr8(tv))
        raise(PyExc_ValueError, "the bar search needs a template and a frame that are 8-bit images with three channels");
    // The windows of the decisions lie in the frame the response map was made from. Its sizes
    // are read again here from the frame itself: another thread may have changed its shape in
    // place while OpenCV ran without the GIL.
    if (fv.rows() - tv.rows() + 1 != map.rows() || fv.cols() - tv.cols() + 1 != map.cols() || tv.rows() != full_h)
        raise(PyExc_RuntimeError, "the frame or the template changed its shape during the bar search");
    const Pixels frame_pixels = fv.plain(), slice_pixels = tv.plain();
    Window window{full_h, match_w, s.expected_edge, {}};
    {
        nb::gil_scoped_release release;
        // The order of these steps matters: the tests need the template mean in the window and the
        // ordered decisions, and accepted() needs the verdicts the tests leave behind.
        window.tpl_mean = channel_means(slice_pixels);
        s.decisions = order_decisions(scores, thr, found, ptrdiff_t(full_w), ptrdiff_t(full_h));
        test_decisions(frame_pixels, window, s.decisions);
        if (with_tpl_std && s.accepted() > 0) s.tpl_row_std = brightness_std(slice_pixels);
    }
    return s;
}

}  // namespace bar_search

namespace {

using bar_search::Decision;
using bar_search::Verdict;

// One finished line to the logger at debug level, then to the list when there is one.
void emit(nb::handle lines, nb::handle text) {
    log("debug", text);
    // A failed append leaves a Python exception set, which is passed on here. With None the line
    // goes to the logger only.
    if (!lines.is_none() && PyList_Append(lines.ptr(), text.ptr()) != 0) throw_error_already_set();
}

// Python's formatter has no conversion for floating-point numbers, so callers turn them into text
// with fixed first. A null result is thrown only after va_end has run.
nb::object text(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *s = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    return steal_or_throw(s);
}

constexpr auto detect_expected_edge_sig = args::spec("_detect_expected_edge", {{"match_tpl"}, {"match_w", Kind::Int}});

// match_w of any size: values beyond a long long all mean "past the edge".
long long detect_expected_edge(nb::handle match_tpl, nb::handle match_w) {
    return bar_search::detect_expected_edge(match_tpl, clamped_int(match_w));
}

// The exact str and list kinds matter below: the name is formatted with %U and the lines are added
// with PyList_Append, and both need real objects of those types.
constexpr auto run_single_strategy_sig = args::spec("_run_single_strategy",
                                                    {{"template"},
                                                     {"frame"},
                                                     {"match_w", Kind::Int},
                                                     {"strategy_name", Kind::ExactStr},
                                                     {"threshold", Kind::FloatInterpreterError, 0.85},
                                                     {"debug_messages", Kind::ExactListOrNone, args::none()}});

// Runs one search and words its decisions as debug lines. The deviation of the template is
// requested because the line for an accepted match prints it.
nb::object run_single_strategy(nb::handle tpl, nb::handle frame, nb::handle match_w, nb::handle name,
                               double threshold, nb::handle lines) {
    bar_search::Search s = bar_search::search(tpl, frame, clamped_int(match_w), threshold, true);
    // A template that does not fit returns an empty list without a line, unlike a search that ran
    // and found no candidate.
    if (!s.searched) return nb::list();
    if (s.candidates == 0) {
        emit(lines, text("%U: no candidates reached threshold %s", name.ptr(), bar_search::fixed(threshold, 2).c_str()));
        return nb::list();
    }
    // Suppressed candidates get no line, so the summary below may count 40 candidates after only
    // three decision lines.
    for (const Decision &d : s.decisions) {
        const std::string score = bar_search::fixed(d.score, 3);
        switch (d.verdict) {
            case Verdict::Color:
                // The limits 100 here and 150 below are plain text; the tests themselves run in
                // the kernel, so a limit changed there must be changed here too.
                emit(lines, text("reject [color dist=%s > 100] (%lld,%lld) strategy=%U score=%s",
                                 bar_search::fixed(d.color_dist, 1).c_str(), d.x, d.y, name.ptr(), score.c_str()));
                break;
            case Verdict::Vertical:
                emit(lines, text("reject [vert ptp=%s > 150] (%lld,%lld) strategy=%U score=%s",
                                 bar_search::fixed(d.ptp, 1).c_str(), d.x, d.y, name.ptr(), score.c_str()));
                break;
            case Verdict::Edge:
                emit(lines, text("reject [no left edge] (%lld,%lld) strategy=%U max_jump=%s edge=%lld score=%s", d.x, d.y,
                                 name.ptr(), bar_search::fixed(d.max_jump, 1).c_str(), s.expected_edge, score.c_str()));
                break;
            case Verdict::Accepted:
                emit(lines, text("match OK (%lld,%lld) strategy=%U score=%s color_dist=%s tpl_std=%s", d.x, d.y, name.ptr(),
                                 score.c_str(), bar_search::fixed(d.color_dist, 1).c_str(),
                                 bar_search::fixed(s.tpl_row_std, 1).c_str()));
                break;
        }
    }
    emit(lines, text("%U: candidates=%zu, passed=%zu, best=%s", name.ptr(), s.candidates, s.accepted(),
                     bar_search::fixed(s.best, 3).c_str()));
    return s.matches();
}

// The first four items of a match (m[0] ... m[3]) as integers.
std::array<long long, 4> first_four(nb::handle m) {
    std::array<long long, 4> v{};
    // Each item arrives as a new reference that is released after conversion; a match with fewer
    // than four items raises Python's error.
    for (int i = 0; i < 4; ++i) v[size_t(i)] = index_value(steal_or_throw(PySequence_GetItem(m.ptr(), i)));
    return v;
}

constexpr auto find_similar_bars_sig = args::spec("find_similar_bars",
                                                  {{"template"},
                                                   {"frame"},
                                                   {"threshold", Kind::FloatInterpreterError, 0.85},
                                                   {"debug_messages", Kind::ExactListOrNone, args::none()}});

// Runs the strategies from the widest slice to the narrowest, merges their matches without
// overlaps and draws the result on a copy of the frame. The threshold stays a Python object and is
// handed on as given.
nb::object find_similar_bars(nb::handle tpl, nb::handle frame, nb::handle thresh, nb::handle lines) {
    const auto [full_h, full_w] = shape2_values(tpl);
    const auto [fh, fw] = shape2_values(frame);
    // Checking the size here gives one line for the whole call instead of three passes that return
    // nothing silently.
    if (fh < full_h || fw < full_w) {
        emit(lines, text("frame (%lld x %lld) < template (%lld x %lld), skip", fw, fh, full_w, full_h));
        return nb::make_tuple(nb::list(), nb::getattr(frame, "copy")());
    }

    // The order is a priority: where matches overlap, the earlier strategy's stays. A template 200
    // wide is searched with widths 200, 40 and 25; one 24 wide uses 24, then the minimums 8 and 4.
    const std::pair<long long, const char *> strategies[] = {
        {full_w, "full"}, {std::max(full_w / 5, 8LL), "1_5"}, {std::max(full_w / 8, 4LL), "1_8"}};
    nb::list all_matches;
    std::vector<std::array<long long, 4>> kept;
    for (const auto &[match_w, name] : strategies) {
        // The pass is looked up in the module globals on each round, so a replacement set there
        // takes effect, and its result is read as a general iterable of matches.
        nb::object run = globals.get("_run_single_strategy");
        nb::object cur = run(tpl, frame, match_w, nb::str(name), thresh, lines);
        if (!truth(cur)) continue;
        for (const nb::object &m : iterate(cur)) {
            const auto r = first_four(m);
            bool overlaps = false;
            for (const auto &e : kept) {
                // Boxes at x 10 and 105, both 100 wide, share min(110, 205) - max(10, 105) = 5
                // columns and overlap if they also share rows. A second box at x 110 merely
                // touches the first, gives 0 and is kept.
                const long long ox = std::max(0LL, std::min(r[0] + r[2], e[0] + e[2]) - std::max(r[0], e[0]));
                const long long oy = std::max(0LL, std::min(r[1] + r[3], e[1] + e[3]) - std::max(r[1], e[1]));
                if (ox > 0 && oy > 0) {
                    overlaps = true;
                    break;
                }
            }
            if (!overlaps) {
                // The integer copy serves later overlap tests, including those against matches of
                // the same pass, while the original object goes into the returned list.
                kept.push_back(r);
                all_matches.append(m);
            }
        }
    }

    if (nb::len(all_matches) == 0) {
        emit(lines, nb::str("all strategies failed, no matches"));
        return nb::make_tuple(nb::list(), nb::getattr(frame, "copy")());
    }

    // Drawing happens on a copy, so the caller's frame keeps its pixels.
    nb::object debug = nb::getattr(frame, "copy")();
    nb::object cv2 = globals.get("cv2");
    const nb::object colors[] = {nb::make_tuple(0, 255, 0), nb::make_tuple(255, 0, 0), nb::make_tuple(0, 0, 255),
                                 nb::make_tuple(255, 255, 0)};
    const size_t count = nb::len(all_matches);
    for (size_t i = 0; i < count; ++i) {
        const std::vector<nb::object> xywh = unpack(all_matches[i], 4);  // x, y, w, h
        const nb::object &x = xywh[0], &y = xywh[1], &w = xywh[2], &h = xywh[3];
        // The colours repeat after four matches, so the fifth is drawn like the first.
        const nb::object &color = colors[i % 4];
        nb::getattr(cv2, "rectangle")(debug, nb::make_tuple(x, y), nb::make_tuple(add(x, w), add(y, h)), color, 3);
        // The label's baseline sits four pixels above the box, at 46 for a box starting at row 50.
        // Its number is the list index plus one.
        nb::object origin = nb::make_tuple(x, sub(y, nb::int_(4)));
        nb::getattr(cv2, "putText")(debug, nb::str(std::to_string(i + 1).c_str()), origin,
                                    nb::getattr(cv2, "FONT_HERSHEY_SIMPLEX"), 0.6, color, 2);
    }
    return nb::make_tuple(all_matches, debug);
}

}  // namespace

nb::object make_detect_expected_edge(nb::handle module) {
    return args::function<detect_expected_edge_sig>(module, detect_expected_edge);
}

nb::object make_run_single_strategy(nb::handle module) {
    return args::function<run_single_strategy_sig>(module, run_single_strategy);
}

nb::object make_find_similar_bars(nb::handle module) {
    return args::function<find_similar_bars_sig>(
        module, find_similar_bars, "在帧中查找与条形模板相似的所有条形，返回匹配矩形列表和标注了编号的预览图。");
}

}  // namespace vireo::delta_watch
