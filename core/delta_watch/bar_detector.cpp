// BarDeltaWatch: finds the configured bars in every frame, measures how full each is and reports
// changes and disappearances.
//
// Set-up decodes and profiles each template once. A frame runs three passes per template (slice
// widths "full", "1_5", "1_8" outside, templates widest first inside), each a search followed by
// one tracker pass; the passes of a frame share the areas claimed so far. The searches depend
// only on the frame and the templates, so when the class's own search and tracker are in place
// they all run first, side by side on worker threads (each takes the GIL only for its Python
// steps; OpenCV's template matching and the native scans run without it), and their log
// lines are given out pass by pass afterwards: a frame's events and lines are those of the
// passes run one after another. With an override of the search, the tracker or the measurement
// on the instance or its class, every pass goes through Python in turn.
#include "bar_detector.hpp"
#include "bar_search.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace vireo::delta_watch {

using namespace bar_detector;

namespace {

const char *const kStrategies[] = {"full", "1_5", "1_8"};

// The module's callables of the three methods whose overrides the detector honours.
PyObject *own_find_matches = nullptr;
PyObject *own_track_matches = nullptr;
PyObject *own_measure_value = nullptr;

// ---- set-up ----------------------------------------------------------------------------------------

// The template-info dictionary of one decoded template.
nb::dict template_info(nb::handle cfg, nb::handle tpl) {
    nb::object np = globals.get("np"), cv2 = globals.get("cv2");
    nb::object avg = nb::getattr(np, "mean")(nb::getattr(tpl, "reshape")(-1, 3), nb::arg("axis") = 0);
    nb::object gray = nb::getattr(cv2, "cvtColor")(for_opencv(tpl), nb::getattr(cv2, "COLOR_BGR2GRAY"));
    nb::object profile = nb::getattr(np, "mean")(gray, nb::arg("axis") = 0);
    nb::object tail = item(profile, slice(nb::int_(-5), nb::none()));
    nb::object tpl_bg = float_of(nb::getattr(np, "mean")(tail));

    const auto [tpl_h, tpl_w] = shape2_values(tpl);
    nb::object rises = nb::getattr(np, "diff")(profile);
    long long edge = nb::cast<long long>(int_of(nb::getattr(np, "argmax")(rises))) + 1;
    if (edge <= 0 || edge >= tpl_w || compare(item(rises, nb::int_(edge - 1)), nb::int_(15), Py_LT)) edge = 0;

    nb::dict info;
    info["label"] = nb::getattr(cfg, "label");
    info["template"] = tpl;
    info["tpl_h"] = nb::int_(tpl_h);
    info["tpl_w"] = nb::int_(tpl_w);
    info["avg_bgr"] = nb::make_tuple(int_of(item(avg, nb::int_(0))), int_of(item(avg, nb::int_(1))),
                                     int_of(item(avg, nb::int_(2))));
    info["ref_brightness"] = float_of(nb::getattr(np, "sum")(avg));
    info["color_swatch"] = nb::getattr(cfg, "color_swatch");
    info["tpl_bg"] = tpl_bg;
    info["bar_left_edge"] = nb::int_(edge);

    log("debug", "[TPL] %s w=%d h=%d peak=%.0f bg5=%.0f", nb::getattr(cfg, "label"), tpl_w, tpl_h,
        nb::getattr(np, "max")(profile), nb::getattr(np, "percentile")(profile, 5));
    return info;
}

constexpr auto init_sig = args::spec("BarDeltaWatch.__init__",
                                     {{"self"},
                                      {"color_configs", Kind::ExactList},
                                      {"orientation", Kind::ExactStr, "auto"},
                                      {"min_change", Kind::FloatInterpreterError, 0.1},
                                      {"match_threshold", Kind::FloatInterpreterError, 0.85},
                                      {"task_dir", Kind::ExactStr, ""}});

void init(nb::handle self, nb::handle configs, nb::handle orientation, nb::handle min_change,
          nb::handle match_threshold, nb::handle task_dir) {
    if (PyList_GET_SIZE(configs.ptr()) == 0)
        raise(PyExc_ValueError, translated(globals, "至少需要配置一个模版"));

    nb::setattr(self, "orientation", orientation);
    nb::setattr(self, "min_change", min_change);
    nb::setattr(self, "MATCH_THRESHOLD", match_threshold);
    nb::setattr(self, "_templates", nb::list());

    for (const nb::object &cfg : iterate(configs)) {
        nb::object path = nb::getattr(cfg, "template_path");
        if (!truth(path)) continue;
        nb::object os_path = nb::getattr(globals.get("os"), "path");
        if (!truth(nb::getattr(os_path, "isabs")(path))) path = nb::getattr(os_path, "join")(task_dir, path);
        nb::object tpl = globals.get("_imread_unicode")(path);
        if (tpl.is_none())
            raise(PyExc_FileNotFoundError, translated(globals, "找不到模版图片: {path}", {{"path", path}}));
        nb::getattr(nb::getattr(self, "_templates"), "append")(template_info(cfg, tpl));
    }

    // Widest first; templates of equal width keep their order.
    nb::object templates = nb::getattr(self, "_templates");
    std::vector<std::pair<long long, nb::object>> order;
    for (const nb::object &info : iterate(templates))
        order.emplace_back(nb::cast<long long>(item(info, "tpl_w")), info);
    std::stable_sort(order.begin(), order.end(), [](const auto &x, const auto &y) { return x.first > y.first; });
    nb::list sorted;
    for (auto &entry : order) sorted.append(entry.second);
    if (PySequence_SetSlice(templates.ptr(), 0, PY_SSIZE_T_MAX, sorted.ptr()) != 0) throw_error_already_set();

    nb::setattr(self, "_max_width",
                order.empty() ? nb::float_(1.0) : float_of(item(item(templates, nb::int_(0)), "tpl_w")));
    nb::setattr(self, "_tracks", nb::list());
}

constexpr auto resolve_orientation_sig = args::spec("BarDeltaWatch._resolve_orientation", {{"self"}});

nb::object resolve_orientation(nb::handle self) {
    nb::object orientation = nb::getattr(self, "orientation");
    if (equals(orientation, "auto")) return nb::str("horizontal");
    if (!orientation.is_none() && !PyUnicode_Check(orientation.ptr()))
        raise(PyExc_TypeError, "BarDeltaWatch._resolve_orientation: the orientation must be a str, not " +
                                   type_name_of(orientation));
    return orientation;
}

// ---- the search pass -------------------------------------------------------------------------------

// One search pass of one template and strategy: planned with the GIL (the template, the sizes,
// the slice width), run (`bar_search::search`, from any thread that holds the GIL), then reported (its
// log lines and its rectangles).
struct StrategySearch {
    nb::object tpl;
    long long match_w = 0;
    double threshold = 0.0;
    bool run = false;  // the frame holds the template and the strategy is known
    bar_search::Search result;
};

StrategySearch plan_search(nb::handle frame, nb::handle tpl_info, nb::handle strategy, double threshold) {
    StrategySearch s;
    s.tpl = item(tpl_info, "template");
    const auto [full_h, full_w] = shape2_values(s.tpl);
    const auto [fh, fw] = shape2_values(frame);
    if (fh < full_h || fw < full_w) return s;
    if (PyUnicode_CompareWithASCIIString(strategy.ptr(), "full") == 0)
        s.match_w = full_w;
    else if (PyUnicode_CompareWithASCIIString(strategy.ptr(), "1_5") == 0)
        s.match_w = std::max(full_w / 5, 8LL);
    else if (PyUnicode_CompareWithASCIIString(strategy.ptr(), "1_8") == 0)
        s.match_w = std::max(full_w / 8, 4LL);
    else
        return s;
    s.threshold = threshold;
    s.run = true;
    return s;
}

void run_search(StrategySearch &s, nb::handle frame) {
    if (s.run) s.result = bar_search::search(s.tpl, frame, s.match_w, s.threshold, false);
}

nb::object report_search(const StrategySearch &s, nb::handle tpl_info, nb::handle strategy) {
    const bar_search::Search &r = s.result;
    if (!s.run || r.candidates == 0) return nb::list();
    for (const bar_search::Decision &d : r.decisions) {
        switch (d.verdict) {
            case bar_search::Verdict::Color:
                log("debug", "reject [color dist=%.1f > 100] (%d,%d) strategy=%s", d.color_dist, d.x, d.y, strategy);
                break;
            case bar_search::Verdict::Vertical:
                log("debug", "reject [vert ptp=%.1f > 150] (%d,%d) strategy=%s", d.ptp, d.x, d.y, strategy);
                break;
            case bar_search::Verdict::Edge:
                log("debug", "reject [no left edge] (%d,%d) strategy=%s max_jump=%.1f edge=%d", d.x, d.y, strategy,
                    d.max_jump, r.expected_edge);
                break;
            case bar_search::Verdict::Accepted:
                break;
        }
    }
    nb::object label = item(tpl_info, "label");
    const size_t passed = r.accepted();
    if (passed > 0)
        log("debug", "_find_matches: %s strategy=%s, candidates=%d, passed=%d, best=%.3f", label, strategy,
            r.candidates, passed, double(r.best));
    else
        log("debug", "_find_matches: %s strategy=%s, candidates=%d, all rejected, best=%.3f", label, strategy,
            r.candidates, double(r.best));
    return r.matches();
}

constexpr auto find_matches_sig = args::spec("BarDeltaWatch._find_matches_with_strategy",
                                             {{"self"},
                                              {"frame"},
                                              {"tpl_info", Kind::ExactDict},
                                              {"strategy_name", Kind::ExactStr},
                                              {"threshold", Kind::FloatInterpreterError}});

nb::object find_matches_with_strategy(nb::handle, nb::handle frame, nb::handle tpl_info, nb::handle strategy,
                                      double threshold) {
    StrategySearch s = plan_search(frame, tpl_info, strategy, threshold);
    run_search(s, frame);
    return report_search(s, tpl_info, strategy);
}

// ---- claims and overlaps ---------------------------------------------------------------------------

// A rectangle (x, y, w, h): its four values, and as plain integers when all four are small ints.
struct Box {
    nb::object v[4];
    long long n[4] = {0, 0, 0, 0};
    bool small = false;

    static Box of(nb::handle rect) {
        std::vector<nb::object> items = unpack(rect, 4);
        return from(items[0], items[1], items[2], items[3]);
    }
    static Box from(nb::handle x, nb::handle y, nb::handle w, nb::handle h) {
        Box b;
        b.v[0] = nb::borrow(x), b.v[1] = nb::borrow(y), b.v[2] = nb::borrow(w), b.v[3] = nb::borrow(h);
        b.small = true;
        for (int k = 0; k < 4 && b.small; ++k) {
            int overflow = 0;
            b.small = PyLong_CheckExact(b.v[k].ptr());
            if (b.small) b.n[k] = PyLong_AsLongLongAndOverflow(b.v[k].ptr(), &overflow);
            b.small = b.small && !overflow && b.n[k] > -(1LL << 60) && b.n[k] < (1LL << 60);
        }
        return b;
    }
    // The claimed area of this rectangle: its x, y and height with the width `w`.
    Box widened(nb::handle w) const { return from(v[0], v[1], w, v[3]); }
};

// Whether two rectangles intersect with positive width and positive height.
bool overlaps(const Box &a, const Box &b) {
    if (a.small && b.small) {
        const long long ox = std::max(0LL, std::min(a.n[0] + a.n[2], b.n[0] + b.n[2]) - std::max(a.n[0], b.n[0]));
        const long long oy = std::max(0LL, std::min(a.n[1] + a.n[3], b.n[1] + b.n[3]) - std::max(a.n[1], b.n[1]));
        return ox > 0 && oy > 0;
    }
    nb::object zero = nb::int_(0);
    nb::object ox = py_max(zero, sub(py_min(add(a.v[0], a.v[2]), add(b.v[0], b.v[2])), py_max(a.v[0], b.v[0])));
    nb::object oy = py_max(zero, sub(py_min(add(a.v[1], a.v[3]), add(b.v[1], b.v[3])), py_max(a.v[1], b.v[1])));
    return compare(ox, zero, Py_GT) && compare(oy, zero, Py_GT);
}

const char *const kClaimedName = "BarDeltaWatch.detect.<locals>._is_claimed";

// The areas claimed in one frame, each (x, y, max_w, h) of a rectangle handed to a pass.
struct Claims {
    nb::object max_w;
    std::vector<Box> areas;

    bool claimed(nb::handle m) const {
        args::convert(Kind::ExactTuple, m, kClaimedName, "m");
        if (areas.empty()) return false;
        const Box box = Box::of(m);
        for (const Box &area : areas)
            if (overlaps(box, area)) return true;
        return false;
    }
};

// ---- detection per frame ---------------------------------------------------------------------------

// Whether `self.<name>` is the module's own method bound to `self`.
bool own_method(nb::handle self, const char *name, PyObject *fn) {
    PyObject *attr = PyObject_GetAttrString(self.ptr(), name);
    if (!attr) {
        PyErr_Clear();  // the pass itself raises it again, in its place
        return false;
    }
    const bool own = PyMethod_Check(attr) && PyMethod_GET_FUNCTION(attr) == fn && PyMethod_GET_SELF(attr) == self.ptr();
    Py_DECREF(attr);
    return own;
}

bool own_static(nb::handle self, const char *name, PyObject *fn) {
    PyObject *attr = PyObject_GetAttrString(self.ptr(), name);
    if (!attr) {
        PyErr_Clear();
        return false;
    }
    const bool own = attr == fn;
    Py_DECREF(attr);
    return own;
}

// One pass after its search: the claimed filter, the (y, x) order, the thinning with the widest
// template's width, the fallback to the label's own track rectangles, the tracker, the claims.
void run_pass(nb::handle self, nb::handle frame, nb::handle tpl_info, nb::handle label, nb::handle found,
              Claims &claims, nb::handle orientation, nb::list &changes) {
    nb::list kept;
    for (const nb::object &m : iterate(found))
        if (!claims.claimed(m)) kept.append(m);

    static PyObject *by_position = [] {
        return nb::getattr(nb::module_::import_("operator"), "itemgetter")(1, 0).release().ptr();
    }();
    nb::object ordered = globals.get("sorted")(kept, nb::arg("key") = nb::handle(by_position));

    nb::list matches;
    std::vector<Box> widened;
    for (const nb::object &m : iterate(ordered)) {
        const Box box = Box::of(m);
        bool free = true;
        for (const Box &k : widened)
            if (overlaps(box, k)) {
                free = false;
                break;
            }
        if (!free) continue;
        matches.append(m);
        widened.push_back(box.widened(claims.max_w));
    }

    nb::object handed = matches;
    if (PyList_GET_SIZE(matches.ptr()) == 0) {
        nb::list fallback;
        for (const nb::object &track : iterate(nb::getattr(self, "_tracks"))) {
            if (!compare(nb::getattr(track, "template_label"), label, Py_EQ)) continue;
            if (truth(nb::getattr(track, "out_of_view"))) continue;
            nb::object rect = nb::getattr(track, "rect");
            if (!claims.claimed(rect)) fallback.append(rect);
        }
        if (PyList_GET_SIZE(fallback.ptr()) > 0) handed = fallback;
    }

    nb::object events = nb::getattr(self, "_track_matches")(frame, tpl_info, handed, orientation);
    for (const nb::object &event : iterate(events)) changes.append(event);

    for (const nb::object &r : iterate(handed)) claims.areas.push_back(Box::of(r).widened(claims.max_w));
}

// A pass of the frame prepared ahead: its template info, label, strategy and search, or the
// error that the pass raises in its turn.
struct PlannedPass {
    nb::object tpl_info, label, strategy;
    StrategySearch search;
    std::exception_ptr error;
};

// The passes of the frame in their order, up to and with the first that fails before its search.
std::vector<PlannedPass> plan_passes(nb::handle self, nb::handle frame) {
    std::vector<PlannedPass> plan;
    try {
        for (const char *name : kStrategies) {
            for (const nb::object &tpl_info : iterate(nb::getattr(self, "_templates"))) {
                PlannedPass p;
                p.tpl_info = tpl_info;
                p.strategy = nb::str(name);
                p.label = nb::getattr(tpl_info, "get")("label", "");
                // The argument rules of the search method, in their order.
                nb::object threshold = args::convert(Kind::FloatInterpreterError, nb::getattr(self, "MATCH_THRESHOLD"),
                                                     find_matches_sig.qualname, "threshold");
                args::convert(Kind::ExactDict, tpl_info, find_matches_sig.qualname, "tpl_info");
                p.search = plan_search(frame, tpl_info, p.strategy, PyFloat_AS_DOUBLE(threshold.ptr()));
                plan.push_back(std::move(p));
            }
        }
    } catch (...) {
        PlannedPass failed;
        failed.error = std::current_exception();
        plan.push_back(std::move(failed));
    }
    return plan;
}

// The searches of the planned passes on the worker threads, each taking the next search not
// yet taken; an error stays with its pass.
void run_searches(std::vector<PlannedPass> &plan, nb::handle frame) {
    std::vector<PlannedPass *> todo;
    for (PlannedPass &p : plan)
        if (!p.error && p.search.run) todo.push_back(&p);
    if (todo.empty()) return;

    auto run_one = [&](PlannedPass *p) {
        try {
            run_search(p->search, frame);
        } catch (...) {
            p->error = std::current_exception();
        }
    };
    const ptrdiff_t workers = std::min<ptrdiff_t>(worker_count(), ptrdiff_t(todo.size()));
    if (workers <= 1) {
        for (PlannedPass *p : todo) run_one(p);
        return;
    }
    std::atomic<size_t> next{0};
    nb::gil_scoped_release release;
    parallel_for(workers, 1, [&](ptrdiff_t, ptrdiff_t) {
        for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
            nb::gil_scoped_acquire gil;
            run_one(todo[k]);
        }
    });
}

constexpr auto detect_sig = args::spec("BarDeltaWatch.detect", {{"self"}, {"frame"}});

nb::object detect(nb::handle self, nb::handle frame) {
    nb::list changes;

    nb::list visible;
    for (const nb::object &track : iterate(nb::getattr(self, "_tracks")))
        if (!truth(nb::getattr(track, "out_of_view"))) visible.append(track);
    nb::setattr(self, "_tracks", visible);

    nb::object orientation = nb::getattr(self, "_resolve_orientation")();
    Claims claims{int_of(nb::getattr(self, "_max_width")), {}};
    FrameScope scope(self);

    const bool own = own_method(self, "_find_matches_with_strategy", own_find_matches) &&
                     own_method(self, "_track_matches", own_track_matches) &&
                     own_static(self, "_measure_value", own_measure_value);
    if (own) {
        std::vector<PlannedPass> plan = plan_passes(self, frame);
        run_searches(plan, frame);
        for (PlannedPass &p : plan) {
            if (p.error) std::rethrow_exception(p.error);
            nb::object found = report_search(p.search, p.tpl_info, p.strategy);
            run_pass(self, frame, p.tpl_info, p.label, found, claims, orientation, changes);
        }
        return changes;
    }

    for (const char *name : kStrategies) {
        nb::object strategy = nb::str(name);
        for (const nb::object &tpl_info : iterate(nb::getattr(self, "_templates"))) {
            nb::object label = nb::getattr(tpl_info, "get")("label", "");
            nb::object find = nb::getattr(self, "_find_matches_with_strategy");
            nb::object found = find(frame, tpl_info, strategy, nb::getattr(self, "MATCH_THRESHOLD"));
            run_pass(self, frame, tpl_info, label, found, claims, orientation, changes);
        }
    }
    return changes;
}

constexpr auto reset_sig = args::spec("BarDeltaWatch.reset", {{"self"}});

void reset(nb::handle self) { nb::getattr(nb::getattr(self, "_tracks"), "clear")(); }

}  // namespace

nb::object make_bar_delta_watch(nb::handle module) {
    nb::object init_fn = args::function<init_sig>(module, init);
    nb::object detect_fn = args::function<detect_sig>(
        module, detect, "在一帧中查找并测量所有配置的条形，返回本帧的条形事件（BarChange 列表）。");
    nb::object reset_fn =
        args::function<reset_sig>(module, reset, "清空所有条形跟踪；下一帧重新发现每个条形并重新取基线。");
    nb::object find_fn = args::function<find_matches_sig>(module, find_matches_with_strategy);
    nb::object orientation_fn = args::function<resolve_orientation_sig>(module, resolve_orientation);
    nb::object measure_fn = make_measure_value(module);
    nb::object track_fn = make_track_matches(module);

    // Held for the life of the process, like the class that holds them too.
    own_find_matches = nb::object(find_fn).release().ptr();
    own_track_matches = nb::object(track_fn).release().ptr();
    own_measure_value = nb::object(measure_fn).release().ptr();

    return make_class(module, "BarDeltaWatch", {},
                      {{"__init__", args::method(init_fn)},
                       {"detect", args::method(detect_fn)},
                       {"reset", args::method(reset_fn)},
                       {"_find_matches_with_strategy", args::method(find_fn)},
                       {"_resolve_orientation", args::method(orientation_fn)},
                       {"_measure_value", args::static_method(measure_fn)},
                       {"_track_matches", args::method(track_fn)}},
                      "条形检测器：在每一帧中定位配置的条形，测量其填充比例，并报告变化与消失。");
}

}  // namespace vireo::delta_watch
