// The bar detector's fill measurement (`_measure_value`) and its tracker pass (`_track_matches`).
//
// The measurement scans the column profile of a strip natively (bar_profile_kernel.hpp): the
// column means of the gray strip are integer sums divided by the row count, exactly NumPy's
// float64 means. The tracker
// works on the `_BarTrack` records in `_tracks` as the Python objects they are (every field read
// and written through the record, the rectangle values with the interpreter's arithmetic), so
// the host sees each track as it changes; the strip is measured through `self._measure_value`.
#include "bar_detector.hpp"
#include "bar_profile_kernel.hpp"
#include "bar_search.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace vireo::delta_watch::bar_detector {

// ---- the frame being detected ------------------------------------------------------------------

namespace {
std::vector<FrameScope *> &scopes() {
    static thread_local std::vector<FrameScope *> stack;
    return stack;
}
}  // namespace

FrameScope::FrameScope(nb::handle detector) : detector_(detector.ptr()) { scopes().push_back(this); }

FrameScope::~FrameScope() {
    auto &stack = scopes();
    stack.erase(std::find(stack.begin(), stack.end(), this));
}

FrameScope *FrameScope::of(nb::handle detector) {
    auto &stack = scopes();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if ((*it)->detector_ == detector.ptr()) return *it;
    return nullptr;
}

namespace {

// ---- fill measurement ----------------------------------------------------------------------------

// The column means of a gray image, as np.mean(gray, axis=0) gives them in float64.
std::vector<double> column_means(nb::handle gray) {
    ImageView g = ImageView::of(gray);
    if (g.ok() && g.ndim() == 2) return bar_profile::column_means(g.plain());
    // Another element type: NumPy's own mean, converted to float.
    std::vector<double> col;
    nb::object np = globals.get("np");
    nb::object means = nb::getattr(np, "mean")(gray, nb::arg("axis") = 0);
    means = nb::getattr(means, "astype")(nb::handle(reinterpret_cast<PyObject *>(&PyFloat_Type)));
    nb::object values = nb::getattr(means, "tolist")();
    for (const nb::object &v : iterate(values)) col.push_back(nb::cast<double>(v));
    return col;
}

constexpr auto measure_value_sig = args::spec("BarDeltaWatch._measure_value",
                                              {{"scan_roi"},
                                               {"full_w", Kind::Int},
                                               {"_dbg", Kind::ExactDictOrNone, args::none()},
                                               {"tpl_bg", Kind::FloatInterpreterError, 128.0}});

nb::object measure_value(nb::handle scan_roi, nb::handle full_w, nb::handle dbg, double tpl_bg) {

    // A strip too small to measure is taken as half full.
    const auto [rows, cols] = shape2_values(scan_roi);
    if (cols < 4 || rows < 2) return nb::float_(0.5);

    // The column profile; a dark strip holds no bar.
    nb::object cv2 = globals.get("cv2");
    nb::object gray = nb::getattr(cv2, "cvtColor")(for_opencv(scan_roi), nb::getattr(cv2, "COLOR_BGR2GRAY"));
    const std::vector<double> col = column_means(gray);
    if (col.empty() || *std::max_element(col.begin(), col.end()) < 50.0) return nb::float_(0.0);

    // The fill spans the columns close to the background brightness.
    const std::optional<bar_profile::Fill> fill = bar_profile::fill_span(col, tpl_bg);
    if (!fill) return nb::float_(0.0);

    // The span's share of the scan width, at most 1.0.
    const long long bar_width = fill->right - fill->left + 1;
    nb::object width = nb::int_(bar_width);
    if (!dbg.is_none()) {
        nb::object value = nb::float_(tpl_bg);
        nb::dict update;
        update["bar_width"] = width;
        update["full_w"] = full_w;
        update["left"] = nb::int_(fill->left);
        update["right"] = nb::int_(fill->right);
        update["tpl_bg"] = round_digits(value, 1);
        update["lo"] = round_digits(nb::float_(fill->lo), 1);
        update["hi"] = round_digits(nb::float_(fill->hi), 1);
        update["valid_count"] = nb::int_(fill->in_band);
        if (PyDict_Update(dbg.ptr(), update.ptr()) != 0) throw_error_already_set();
    }
    nb::object ratio = truediv(width, full_w);
    const double r = nb::cast<double>(ratio);
    return r > 1.0 ? nb::float_(1.0) : nb::float_(r);
}

// ---- the tracker pass ----------------------------------------------------------------------------

// `frame[y:y + h, x:x + w]`.
nb::object cut(nb::handle frame, nb::handle x, nb::handle y, nb::handle w, nb::handle h) {
    nb::object rows = slice(y, add(y, h));
    nb::object cols = slice(x, add(x, w));
    return item(frame, nb::make_tuple(rows, cols));
}

bool is_empty_strip(nb::handle strip) {
    const auto [rows, cols] = shape2_values(strip);
    return rows <= 0 || cols <= 0;
}

// The peak and 5th percentile of the strip's column profile, for the profile lines.
std::pair<nb::object, nb::object> profile_values(nb::handle strip) {
    nb::object cv2 = globals.get("cv2"), np = globals.get("np");
    nb::object gray = nb::getattr(cv2, "cvtColor")(for_opencv(strip), nb::getattr(cv2, "COLOR_BGR2GRAY"));
    nb::object profile = nb::getattr(np, "mean")(gray, nb::arg("axis") = 0);
    return {nb::getattr(np, "max")(profile), nb::getattr(np, "percentile")(profile, 5)};
}

nb::object centre(nb::handle a, nb::handle b) { return add(a, floordiv(b, nb::int_(2))); }

// A `BarChange` of the track's current rectangle.
nb::object bar_change(nb::handle rect, nb::handle label, nb::handle delta, nb::handle reference, nb::handle current,
                      nb::handle orientation, const char *state) {
    const std::vector<nb::object> r = unpack(rect, 4);
    return record_type("BarChange")(nb::arg("rect") = rect, nb::arg("template_label") = label, nb::arg("delta") = delta,
                                    nb::arg("reference_value") = reference, nb::arg("curr_value") = current,
                                    nb::arg("orientation") = orientation, nb::arg("state") = state,
                                    nb::arg("center_x") = centre(r[0], r[2]), nb::arg("center_y") = centre(r[1], r[3]));
}

struct Measure {
    nb::handle self, tpl_info;
    nb::object full_w;

    // self._measure_value(strip, full_w, _dbg=dbg, tpl_bg=tpl_info.get("tpl_bg", 128.0))
    nb::object operator()(nb::handle strip, nb::handle dbg) const {
        nb::object tpl_bg = dict_get(tpl_info, "tpl_bg", nb::float_(128.0));
        return nb::getattr(self, "_measure_value")(strip, full_w, nb::arg("_dbg") = dbg, nb::arg("tpl_bg") = tpl_bg);
    }
};

// A matched track: the strip at its rectangle measured, re-aligned to the bar's left edge, the
// baseline taken or the change accumulated, and a "changed" event when one is due.
void matched_track(nb::handle self, nb::handle frame, nb::handle track, const Measure &measure, nb::object strip,
                   const std::vector<nb::object> &m, nb::handle label, nb::handle orientation, nb::list &changes) {
    nb::object mx = m[0];
    nb::handle my = m[1], mw = m[2], mh = m[3];
    const nb::object &full_w = measure.full_w;

    nb::object dbg = nb::dict();
    nb::object curr_value = measure(strip, dbg);

    // Re-alignment, once: a bar whose left edge lies well inside the strip moves the strip there.
    nb::object le = dict_get(dbg, "left", nb::int_(0));
    if (compare(le, nb::int_(5), Py_GT)) {
        nb::object shift = sub(le, nb::int_(2));
        nb::object fw = item(nb::getattr(frame, "shape"), nb::int_(1));
        nb::object new_mx = py_max(nb::int_(0), py_min(add(mx, shift), sub(fw, full_w)));
        if (compare(new_mx, mx, Py_NE)) {
            mx = new_mx;
            nb::setattr(track, "rect", nb::make_tuple(mx, my, mw, mh));
            strip = cut(frame, mx, my, full_w, mh);
            dbg = nb::dict();
            curr_value = measure(strip, dbg);
        }
    }
    log("info", "[TRACK] %s at (%d,%d) value=%.3f", label, mx, my, curr_value);

    // The first measurement is the baseline.
    if (nb::getattr(track, "last_value").is_none()) {
        nb::setattr(track, "last_value", curr_value);
        nb::setattr(track, "_prev_value", curr_value);
        nb::setattr(track, "_base_left", dict_get(dbg, "left", nb::int_(0)));
        nb::setattr(track, "_base_right", dict_get(dbg, "right", nb::int_(0)));
        auto [peak, bg5] = profile_values(strip);
        log("debug", "[PROFILE] %s pos=(%d,%d) FIRST value=%.3f peak=%.0f bg5=%.0f", label, mx, my, curr_value, peak,
            bg5);
        return;
    }

    if (compare(curr_value, nb::float_(0.5), Py_LT) && !truth(nb::getattr(track, "_low_logged"))) {
        nb::setattr(track, "_low_logged", nb::bool_(true));
        auto [peak, bg5] = profile_values(strip);
        log("debug", "[PROFILE] %s pos=(%d,%d) AT_%.3f peak=%.0f bg5=%.0f", label, mx, my, curr_value, peak, bg5);
    }

    nb::setattr(track, "_acc",
                add(nb::getattr(track, "_acc"), absolute(sub(curr_value, nb::getattr(track, "_prev_value")))));
    nb::setattr(track, "_prev_value", curr_value);
    if (!compare(nb::getattr(track, "_acc"), nb::getattr(self, "min_change"), Py_GE)) return;

    // Enough change: unless both edges are back at the baseline's (an occlusion came and went).
    nb::object vdbg = nb::dict();
    measure(strip, vdbg);
    nb::object v_left = dict_get(vdbg, "left", nb::int_(-1)), v_right = dict_get(vdbg, "right", nb::int_(-1));
    nb::object zero = nb::int_(0), one = nb::int_(1);
    const bool occluded = compare(nb::getattr(track, "_base_left"), zero, Py_GE) &&
                          compare(nb::getattr(track, "_base_right"), zero, Py_GE) &&
                          compare(absolute(sub(v_left, nb::getattr(track, "_base_left"))), one, Py_LE) &&
                          compare(absolute(sub(v_right, nb::getattr(track, "_base_right"))), one, Py_LE);
    nb::setattr(track, "_acc", nb::float_(0.0));
    if (occluded) {
        log("debug", "[TRACK] %s at (%d,%d) occlusion suppressed left=%d right=%d", label, mx, my, v_left, v_right);
        return;
    }
    nb::object value = float_of(curr_value);
    nb::object shown = round_digits(value, 2);
    changes.append(bar_change(nb::getattr(track, "rect"), label, round_digits(value, 4), shown, shown, orientation,
                              "changed"));
}

constexpr auto track_matches_sig = args::spec("BarDeltaWatch._track_matches",
                                              {{"self"},
                                               {"frame"},
                                               {"tpl_info", Kind::ExactDict},
                                               {"matches", Kind::ExactList},
                                               {"orientation", Kind::ExactStr}});

nb::object track_matches(nb::handle self, nb::handle frame, nb::handle tpl_info, nb::handle matches,
                         nb::handle orientation) {
    nb::list changes;
    nb::object label = item(tpl_info, "label");
    nb::object matched_rects = steal_or_throw(PySet_New(nullptr));
    FrameScope *scope = FrameScope::of(self);

    // The rectangles handed in, each as the tuple of its four values.
    auto rect_of = [](nb::handle m) {
        std::vector<nb::object> v = unpack(m, 4);
        nb::object key = nb::make_tuple(v[0], v[1], v[2], v[3]);
        return std::make_pair(std::move(v), std::move(key));
    };
    auto taken = [&](nb::handle key) {
        const int r = PySet_Contains(matched_rects.ptr(), key.ptr());
        if (r < 0) throw_error_already_set();
        return r != 0;
    };

    // Each track of this label takes the nearest rectangle not yet taken, if it is near enough.
    for (const nb::object &track : iterate(nb::getattr(self, "_tracks"))) {
        if (compare(nb::getattr(track, "template_label"), label, Py_NE)) continue;
        if (truth(nb::getattr(track, "out_of_view"))) continue;
        const std::vector<nb::object> t = unpack(nb::getattr(track, "rect"), 4);

        nb::object best_rect = nb::none();
        std::vector<nb::object> best;
        nb::object best_dist = nb::int_(999999);
        for (const nb::object &m : iterate(matches)) {
            auto [v, key] = rect_of(m);
            if (taken(key)) continue;
            nb::object dist = add(absolute(sub(v[0], t[0])), absolute(sub(v[1], t[1])));
            if (compare(dist, best_dist, Py_LT)) {
                best_dist = dist;
                best_rect = key;
                best = std::move(v);
            }
        }

        bool is_matched =
            !best_rect.is_none() && compare(best_dist, mul(nb::int_(2), py_max(t[2], t[3])), Py_LT);
        nb::object strip;
        Measure measure{self, tpl_info, nb::object()};
        if (is_matched) {
            // A rectangle outside the frame (a frame smaller than the one it was found in) has no
            // strip to measure: the track goes without a rectangle in this pass.
            measure.full_w = int_of(nb::getattr(self, "_max_width"));
            strip = cut(frame, best[0], best[1], measure.full_w, best[3]);
            if (is_empty_strip(strip)) is_matched = false;
        }

        if (is_matched) {
            if (PySet_Add(matched_rects.ptr(), best_rect.ptr()) != 0) throw_error_already_set();
            nb::setattr(track, "miss_count", nb::int_(0));
            nb::setattr(track, "rect", best_rect);
            if (scope) scope->mark(track);
            matched_track(self, frame, track, measure, strip, best, label, orientation, changes);
            continue;
        }

        // Unmatched. A track that an earlier pass of this frame handed a rectangle is not missing.
        if (scope && scope->marked(track)) continue;
        nb::object dist_text =
            best_rect.is_none() ? nb::str("") : add(nb::str(" dist="), format(best_dist, ".1f"));
        log("debug", "[TRACK] unmatched: %s at (%d,%d)%s matches=%d", label, t[0], t[1], dist_text,
            nb::int_(PyList_GET_SIZE(matches.ptr())));
        nb::setattr(track, "miss_count", add(nb::getattr(track, "miss_count"), nb::int_(1)));
        if (compare(nb::getattr(track, "miss_count"), nb::int_(10), Py_GT) &&
            !truth(nb::getattr(track, "out_of_view"))) {
            nb::object last = nb::getattr(track, "last_value");
            nb::object reference = last.is_none() ? nb::float_(0.0) : round_digits(float_of(last), 2);
            changes.append(bar_change(nb::getattr(track, "rect"), label, nb::float_(0.0), reference, nb::int_(0),
                                      orientation, "disappeared"));
            nb::setattr(track, "out_of_view", nb::bool_(true));
        }
    }

    // Rectangles no track took: a nearby track of another label takes it over, else a new track.
    for (const nb::object &m : iterate(matches)) {
        auto [v, key] = rect_of(m);
        if (taken(key)) continue;
        nb::object existing;
        nb::object five = nb::int_(5);
        for (const nb::object &track : iterate(nb::getattr(self, "_tracks"))) {
            if (truth(nb::getattr(track, "out_of_view"))) continue;
            nb::object rect = nb::getattr(track, "rect");
            if (compare(absolute(sub(item(rect, nb::int_(0)), v[0])), five, Py_LT) &&
                compare(absolute(sub(item(rect, nb::int_(1)), v[1])), five, Py_LT)) {
                existing = track;
                break;
            }
        }
        if (existing.is_valid()) {
            if (compare(nb::getattr(existing, "template_label"), label, Py_NE)) {
                nb::setattr(existing, "template_label", label);
                nb::setattr(existing, "rect", key);
                nb::setattr(existing, "miss_count", nb::int_(0));
                nb::setattr(existing, "last_value", nb::none());
                if (scope) scope->mark(existing);
            }
            continue;
        }
        nb::object uid = nb::make_tuple(label, centre(v[0], v[2]), centre(v[1], v[3]));
        nb::object track = record_type("_BarTrack")(nb::arg("uid") = uid, nb::arg("template_label") = label,
                                                    nb::arg("rect") = key);
        nb::getattr(nb::getattr(self, "_tracks"), "append")(track);
        if (scope) scope->mark(track);
    }
    return changes;
}

}  // namespace

nb::object make_measure_value(nb::handle module) {
    return args::function<measure_value_sig>(module, measure_value, "测量一条扫描带中条形的填充比例（0.0 到 1.0）。");
}

nb::object make_track_matches(nb::handle module) { return args::function<track_matches_sig>(module, track_matches); }

}  // namespace vireo::delta_watch::bar_detector
