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
    return item(tpl, nb::make_tuple(slice(nb::none(), nb::none()), slice(nb::none(), pyint(std::max(match_w, 0LL)))));
}

bool is_bgr8(const ImageView &v) { return v.ok() && v.ndim() == 3 && v.channels() == 3; }

}  // namespace

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) {
        const char spec[] = {'.', char('0' + decimals), 'f', 0};
        return format(nb::float_(value), spec).c_str();
    }
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

long long detect_expected_edge(nb::handle match_tpl, long long match_w) {
    nb::object cv2 = globals.get("cv2");
    nb::object gray = nb::getattr(cv2, "cvtColor")(match_tpl, nb::getattr(cv2, "COLOR_BGR2GRAY"));
    bar_profile::Rise rise;
    ImageView g = ImageView::of(gray);
    if (g.ok() && g.ndim() == 2) {
        const std::optional<bar_profile::Rise> found = bar_profile::largest_rise(bar_profile::column_means(g.plain()));
        if (!found) return 0;
        rise = *found;
    } else {
        // Not an 8-bit image: the same steps in NumPy.
        nb::object np = globals.get("np");
        nb::object means = nb::getattr(np, "mean")(gray, nb::arg("axis") = 0, nb::arg("dtype") = nb::getattr(np, "float64"));
        if (nb::len(means) < 2) return 0;
        nb::object rises = nb::getattr(np, "diff")(means);
        nb::object at = nb::getattr(np, "argmax")(rises);
        rise.index = ptrdiff_t(nb::cast<long long>(nb::int_(at)));
        rise.value = nb::cast<double>(nb::float_(rises[at]));
    }
    const long long edge = rise.index + 1;
    if (edge >= match_w || rise.value < kMinEdgeRise) return 0;
    return edge;
}

size_t Search::accepted() const {
    return size_t(std::count_if(decisions.begin(), decisions.end(),
                                [](const Decision &d) { return d.verdict == Verdict::Accepted; }));
}

nb::list Search::matches() const {
    nb::list out;
    for (const Decision &d : decisions)
        if (d.verdict == Verdict::Accepted) out.append(nb::make_tuple(d.x, d.y, full_w, full_h));
    return out;
}

Search search(nb::handle tpl, nb::handle frame, long long match_w, double threshold, bool with_tpl_std) {
    Search s;
    const auto [full_h, full_w] = shape2_values(tpl);
    const auto [fh, fw] = shape2_values(frame);
    s.full_w = full_w;
    s.full_h = full_h;
    if (fh < full_h || fw < full_w) return s;
    s.searched = true;

    nb::object match_tpl = column_slice(tpl, match_w);
    s.expected_edge = detect_expected_edge(match_tpl, match_w);
    nb::object cv2 = globals.get("cv2");
    nb::object response = nb::getattr(cv2, "matchTemplate")(frame, match_tpl, nb::getattr(cv2, "TM_CCOEFF_NORMED"));
    const FloatView map = FloatView::of(response);
    if (!map.ok() || map.type() != FloatView::Type::F32)
        raise(PyExc_RuntimeError, "the response map is not a 2-D float32 array");
    if (double(map.rows()) * double(map.cols()) >= double(UINT32_MAX))
        raise(PyExc_ValueError, "the frame is too large for the bar search");
    const FloatMap scores = map.plain<float>();
    const float thr = to_float32(threshold);

    // (One thread for the candidates: the scan is short, and OpenCV's own workers are still
    // spinning right after the map.)
    Candidates found;
    {
        nb::gil_scoped_release release;
        found = find_candidates(scores, thr);
    }
    s.candidates = found.count;
    s.best = found.best;
    if (found.count == 0) return s;

    ImageView fv = ImageView::of(frame), tv = ImageView::of(match_tpl);
    if (!is_bgr8(fv) || !is_bgr8(tv))
        raise(PyExc_ValueError, "the bar search needs a template and a frame that are 8-bit images with three channels");
    const Pixels frame_pixels = fv.plain(), slice_pixels = tv.plain();
    Window window{full_h, match_w, s.expected_edge, {}};
    {
        nb::gil_scoped_release release;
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

// match_w as a long long; values beyond its range are clamped (they all mean "past the edge").
long long clamped(nb::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return v;
}

// One finished line to the logger at debug level, then to the list when there is one.
void emit(nb::handle lines, nb::handle text) {
    log("debug", text);
    if (!lines.is_none() && PyList_Append(lines.ptr(), text.ptr()) != 0) throw_error_already_set();
}

nb::object text(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *s = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    return steal_or_throw(s);
}

std::string f1(double v) { return bar_search::fixed(v, 1); }
std::string f3(double v) { return bar_search::fixed(v, 3); }

nb::object run_single_strategy(const args::Bound &a) {
    nb::handle name = a[3], lines = a[5];
    const double threshold = a.f64(4);
    bar_search::Search s = bar_search::search(a[0], a[1], clamped(a[2]), threshold, true);
    if (!s.searched) return nb::list();
    if (s.candidates == 0) {
        emit(lines, text("%U: no candidates reached threshold %s", name.ptr(), bar_search::fixed(threshold, 2).c_str()));
        return nb::list();
    }
    for (const Decision &d : s.decisions) {
        const std::string score = f3(d.score);
        switch (d.verdict) {
            case Verdict::Color:
                emit(lines, text("reject [color dist=%s > 100] (%lld,%lld) strategy=%U score=%s", f1(d.color_dist).c_str(),
                                 d.x, d.y, name.ptr(), score.c_str()));
                break;
            case Verdict::Vertical:
                emit(lines, text("reject [vert ptp=%s > 150] (%lld,%lld) strategy=%U score=%s", f1(d.ptp).c_str(), d.x, d.y,
                                 name.ptr(), score.c_str()));
                break;
            case Verdict::Edge:
                emit(lines, text("reject [no left edge] (%lld,%lld) strategy=%U max_jump=%s edge=%lld score=%s", d.x, d.y,
                                 name.ptr(), f1(d.max_jump).c_str(), s.expected_edge, score.c_str()));
                break;
            case Verdict::Accepted:
                emit(lines, text("match OK (%lld,%lld) strategy=%U score=%s color_dist=%s tpl_std=%s", d.x, d.y, name.ptr(),
                                 score.c_str(), f1(d.color_dist).c_str(), f1(s.tpl_row_std).c_str()));
                break;
        }
    }
    emit(lines, text("%U: candidates=%zu, passed=%zu, best=%s", name.ptr(), s.candidates, s.accepted(), f3(s.best).c_str()));
    return s.matches();
}

// The first `n` items of `m` as integers (m[0] ... m[n-1]).
std::array<long long, 4> first_four(nb::handle m) {
    std::array<long long, 4> v{};
    for (int i = 0; i < 4; ++i) {
        nb::object item = steal_or_throw(PySequence_GetItem(m.ptr(), i));
        nb::object index = steal_or_throw(PyNumber_Index(item.ptr()));
        v[i] = PyLong_AsLongLong(index.ptr());
        if (v[i] == -1 && PyErr_Occurred()) throw_error_already_set();
    }
    return v;
}

nb::object add(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }

nb::object find_similar_bars(const args::Bound &a) {
    nb::handle tpl = a[0], frame = a[1], thresh = a[2], lines = a[3];
    const auto [full_h, full_w] = shape2_values(tpl);
    const auto [fh, fw] = shape2_values(frame);
    if (fh < full_h || fw < full_w) {
        emit(lines, text("frame (%lld x %lld) < template (%lld x %lld), skip", fw, fh, full_w, full_h));
        return nb::make_tuple(nb::list(), nb::getattr(frame, "copy")());
    }

    const std::pair<long long, const char *> strategies[] = {
        {full_w, "full"}, {std::max(full_w / 5, 8LL), "1_5"}, {std::max(full_w / 8, 4LL), "1_8"}};
    nb::list all_matches;
    std::vector<std::array<long long, 4>> kept;
    for (const auto &[match_w, name] : strategies) {
        nb::object run = globals.get("_run_single_strategy");
        nb::object cur = run(tpl, frame, match_w, nb::str(name), thresh, lines);
        int truth = PyObject_IsTrue(cur.ptr());
        if (truth < 0) throw_error_already_set();
        if (!truth) continue;
        nb::object it = steal_or_throw(PyObject_GetIter(cur.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object m = nb::steal(raw);
            const auto r = first_four(m);
            bool overlaps = false;
            for (const auto &e : kept) {
                const long long ox = std::max(0LL, std::min(r[0] + r[2], e[0] + e[2]) - std::max(r[0], e[0]));
                const long long oy = std::max(0LL, std::min(r[1] + r[3], e[1] + e[3]) - std::max(r[1], e[1]));
                if (ox > 0 && oy > 0) {
                    overlaps = true;
                    break;
                }
            }
            if (!overlaps) {
                kept.push_back(r);
                all_matches.append(m);
            }
        }
        if (PyErr_Occurred()) throw_error_already_set();
    }

    if (nb::len(all_matches) == 0) {
        emit(lines, nb::str("all strategies failed, no matches"));
        return nb::make_tuple(nb::list(), nb::getattr(frame, "copy")());
    }

    nb::object debug = nb::getattr(frame, "copy")();
    nb::object cv2 = globals.get("cv2");
    const nb::object colors[] = {nb::make_tuple(0, 255, 0), nb::make_tuple(255, 0, 0), nb::make_tuple(0, 0, 255),
                                 nb::make_tuple(255, 255, 0)};
    const size_t count = nb::len(all_matches);
    for (size_t i = 0; i < count; ++i) {
        const std::vector<nb::object> xywh = unpack(all_matches[i], 4);  // x, y, w, h
        const nb::object &x = xywh[0], &y = xywh[1], &w = xywh[2], &h = xywh[3];
        const nb::object &color = colors[i % 4];
        nb::getattr(cv2, "rectangle")(debug, nb::make_tuple(x, y), nb::make_tuple(add(x, w), add(y, h)), color, 3);
        nb::object origin = nb::make_tuple(x, steal_or_throw(PyNumber_Subtract(y.ptr(), nb::int_(4).ptr())));
        nb::getattr(cv2, "putText")(debug, nb::str(std::to_string(i + 1).c_str()), origin,
                                    nb::getattr(cv2, "FONT_HERSHEY_SIMPLEX"), 0.6, color, 2);
    }
    return nb::make_tuple(all_matches, debug);
}

}  // namespace

nb::object make_detect_expected_edge(nb::handle module) {
    static const Signature sig{"_detect_expected_edge", {{"match_tpl"}, {"match_w", Kind::Int}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        return nb::int_(bar_search::detect_expected_edge(a[0], clamped(a[1])));
    });
}

nb::object make_run_single_strategy(nb::handle module) {
    static const Signature sig{"_run_single_strategy",
                               {{"template"},
                                {"frame"},
                                {"match_w", Kind::Int},
                                {"strategy_name", Kind::Str},
                                {"threshold", Kind::Real, 0.85},
                                {"debug_messages", Kind::ListOrNone, args::none()}}};
    return args::function(module, &sig, run_single_strategy);
}

nb::object make_find_similar_bars(nb::handle module) {
    static const Signature sig{"find_similar_bars",
                               {{"template"},
                                {"frame"},
                                {"threshold", Kind::Real, 0.85},
                                {"debug_messages", Kind::ListOrNone, args::none()}}};
    return args::function(module, &sig, find_similar_bars,
                          "在帧中查找与条形模板相似的所有条形，返回匹配矩形列表和标注了编号的预览图。");
}

}  // namespace vireo::delta_watch
