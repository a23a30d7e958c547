// ChangeTracker: tells lasting changes from cyclic animation over the regions of many frames.
//
// The tracks are `_RegionTrack` records in the instance's `_tracks` list, read and written as
// the Python objects they are, so the host sees every count as it changes. `update` finds the
// track of a region through `self._match_track`, which measures overlaps through `self._iou`.
#include "internal.hpp"
#include "pyops.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace vireo::delta_watch {

namespace {

// ---- Python operations --------------------------------------------------------------------

// `x, y, w, h = rect` for a tuple, with the interpreter's wording when the count is wrong.
void unpack4(nb::handle rect, nb::handle out[4]) {
    Py_ssize_t n = PyTuple_GET_SIZE(rect.ptr());
    if (n > 4) raise(PyExc_ValueError, "too many values to unpack (expected 4)");
    if (n < 4)
        raise(PyExc_ValueError, "not enough values to unpack (expected 4, got " + std::to_string(n) + ")");
    for (int k = 0; k < 4; ++k) out[k] = PyTuple_GET_ITEM(rect.ptr(), k);
}

// Plain ints small enough that every intermediate of the overlap, and its quotient, is exact in
// 64-bit integers and doubles.
bool small_ints(const nb::handle v[4], long long out[4]) {
    constexpr long long kLimit = 1LL << 24;
    for (int k = 0; k < 4; ++k) {
        if (!PyLong_CheckExact(v[k].ptr())) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v[k].ptr(), &overflow);
        if (overflow || x <= -kLimit || x >= kLimit) return false;
        out[k] = x;
    }
    return true;
}

nb::object iou(nb::handle a, nb::handle b) {
    nb::handle av[4], bv[4];
    unpack4(a, av);
    unpack4(b, bv);

    long long ai[4], bi[4];
    if (small_ints(av, ai) && small_ints(bv, bi)) {
        const long long ix = std::max(ai[0], bi[0]), iy = std::max(ai[1], bi[1]);
        const long long ix2 = std::min(ai[0] + ai[2], bi[0] + bi[2]), iy2 = std::min(ai[1] + ai[3], bi[1] + bi[3]);
        const long long inter = std::max(0LL, ix2 - ix) * std::max(0LL, iy2 - iy);
        const long long uni = ai[2] * ai[3] + bi[2] * bi[3] - inter;
        return nb::float_(uni > 0 ? double(inter) / double(uni) : 0.0);
    }

    // Any other numbers: the same steps with the numbers' own arithmetic.
    nb::object zero = nb::int_(0);
    nb::object ix = py_max(av[0], bv[0]), iy = py_max(av[1], bv[1]);
    nb::object ax2 = add(av[0], av[2]), bx2 = add(bv[0], bv[2]);
    nb::object ay2 = add(av[1], av[3]), by2 = add(bv[1], bv[3]);
    nb::object ix2 = py_min(ax2, bx2), iy2 = py_min(ay2, by2);
    nb::object dx = sub(ix2, ix), dy = sub(iy2, iy);
    nb::object inter = mul(py_max(zero, dx), py_max(zero, dy));
    nb::object uni = sub(add(mul(av[2], av[3]), mul(bv[2], bv[3])), inter);
    if (compare(uni, zero, Py_GT)) return truediv(inter, uni);
    return nb::float_(0.0);
}

nb::object match_track(nb::handle self, nb::handle region) {
    nb::object best_track = nb::none();
    nb::object best_iou = nb::float_(0.0);
    nb::object tracks = nb::getattr(self, "_tracks");
    nb::object it = steal_or_throw(PyObject_GetIter(tracks.ptr()));
    nb::object iou_method = nb::getattr(self, "_iou");
    while (PyObject *next = PyIter_Next(it.ptr())) {
        nb::object track = nb::steal(next);
        nb::object track_region = nb::getattr(track, "region");
        if (track_region.is_none()) continue;
        nb::object value = iou_method(nb::getattr(track_region, "rect"), nb::getattr(region, "rect"));
        if (compare(value, best_iou, Py_GT)) {
            best_iou = value;
            best_track = track;
        }
    }
    if (PyErr_Occurred()) throw_error_already_set();
    if (compare(best_iou, nb::float_(0.3), Py_GT)) return best_track;
    return nb::none();
}

// The tracks matched in one update, by identity (held, so that no identity is reused meanwhile).
class Matched {
  public:
    void add(nb::handle track) {
        if (ids_.insert(track.ptr()).second) held_.push_back(nb::borrow(track));
    }
    bool contains(nb::handle track) const { return ids_.count(track.ptr()) != 0; }

  private:
    std::unordered_set<PyObject *> ids_;
    std::vector<nb::object> held_;
};

// A snapshot of a list's items (the list may be changed by the code that runs per item).
std::vector<nb::object> items_of(nb::handle list) {
    nb::object seq = steal_or_throw(PySequence_List(list.ptr()));
    std::vector<nb::object> items;
    items.reserve(size_t(PyList_GET_SIZE(seq.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) items.push_back(nb::borrow(PyList_GET_ITEM(seq.ptr(), i)));
    return items;
}

void increment(nb::handle obj, const char *name, nb::handle one) {
    nb::setattr(obj, name, add(nb::getattr(obj, name), one));
}

nb::object update(nb::handle self, nb::handle regions) {
    nb::object one = nb::int_(1), zero = nb::int_(0);
    Matched matched;

    // Each region joins the track it overlaps most, or starts a new one.
    nb::object it = steal_or_throw(PyObject_GetIter(regions.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
        nb::object region = nb::steal(next);
        nb::object track = nb::getattr(self, "_match_track")(region);
        if (!track.is_none()) {
            nb::setattr(track, "region", region);
            increment(track, "frame_count", one);
            increment(track, "change_count", one);
            nb::setattr(track, "stable_count", zero);
            matched.add(track);
        } else {
            nb::object new_track = record_type("_RegionTrack")(nb::arg("region") = region, nb::arg("frame_count") = 1,
                                                               nb::arg("change_count") = 1);
            nb::getattr(nb::getattr(self, "_tracks"), "append")(new_track);
            matched.add(new_track);
        }
    }
    if (PyErr_Occurred()) throw_error_already_set();

    // Every track ages by one frame; a track old enough is cyclic while it changed in more
    // than `cyclic_ratio` of its frames.
    {
        nb::object track_frames = nb::getattr(self, "track_frames");
        nb::object cyclic_ratio = nb::getattr(self, "cyclic_ratio");
        for (const nb::object &track : items_of(nb::getattr(self, "_tracks"))) {
            if (!matched.contains(track)) {
                increment(track, "frame_count", one);
                increment(track, "stable_count", one);
            }
            nb::object frame_count = nb::getattr(track, "frame_count");
            if (compare(frame_count, track_frames, Py_GE)) {
                nb::object ratio = truediv(nb::getattr(track, "change_count"), frame_count);
                if (compare(ratio, cyclic_ratio, Py_GT))
                    nb::setattr(track, "is_cyclic", nb::bool_(true));
                else if (truth(nb::getattr(track, "is_cyclic")))
                    nb::setattr(track, "is_cyclic", nb::bool_(false));
            }
        }
    }

    // Reported tracks that went quiet long enough are dropped.
    {
        nb::object track_frames = nb::getattr(self, "track_frames");
        nb::object old_age = mul(track_frames, nb::int_(3)), still_enough = mul(track_frames, nb::int_(2));
        nb::object tracks = nb::getattr(self, "_tracks");
        std::vector<nb::object> stale;
        for (const nb::object &track : items_of(tracks)) {
            if (matched.contains(track)) continue;
            if (!compare(nb::getattr(track, "frame_count"), old_age, Py_GT)) continue;
            if (!truth(nb::getattr(track, "reported"))) continue;
            if (truth(nb::getattr(track, "is_cyclic")) &&
                !compare(nb::getattr(track, "stable_count"), still_enough, Py_GT))
                continue;
            stale.push_back(track);
        }
        for (const nb::object &track : stale) {
            // Removed by identity: two tracks with equal fields are still two tracks.
            Py_ssize_t n = PySequence_Size(tracks.ptr());
            if (n < 0) throw_error_already_set();
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object item = steal_or_throw(PySequence_GetItem(tracks.ptr(), i));
                if (item.ptr() == track.ptr()) {
                    if (PySequence_DelItem(tracks.ptr(), i) != 0) throw_error_already_set();
                    break;
                }
            }
        }
    }
    return nb::none();
}

nb::object pop_changes(nb::handle self) {
    nb::list results;
    nb::object track_frames = nb::getattr(self, "track_frames");
    nb::object half_window = floordiv(track_frames, nb::int_(2));
    nb::object two = nb::int_(2);
    for (const nb::object &track : items_of(nb::getattr(self, "_tracks"))) {
        if (!compare(nb::getattr(track, "frame_count"), track_frames, Py_GE)) continue;
        if (!compare(nb::getattr(track, "change_count"), two, Py_GE)) continue;
        if (truth(nb::getattr(track, "reported"))) continue;
        // A cyclic track waits until it has been still for half a window.
        if (truth(nb::getattr(track, "is_cyclic")) && compare(nb::getattr(track, "stable_count"), half_window, Py_LT))
            continue;
        nb::object region = nb::getattr(track, "region");
        if (!region.is_none()) results.append(region);
        nb::setattr(track, "reported", nb::bool_(true));
    }
    return results;
}

// ---- the class ------------------------------------------------------------------------------

nb::object make_init(nb::handle module) {
    static const Signature sig{"ChangeTracker.__init__",
                               {{"self"}, {"track_frames", Kind::Int, 10}, {"cyclic_ratio", Kind::Real, 0.7}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::handle self = a[0];
        nb::setattr(self, "track_frames", a[1]);
        nb::setattr(self, "cyclic_ratio", a[2]);
        nb::setattr(self, "_tracks", nb::list());
        return nb::none();
    });
}

}  // namespace

nb::object make_change_tracker(nb::handle module) {
    static const Signature iou_sig{"ChangeTracker._iou", {{"self"}, {"a", Kind::Tuple}, {"b", Kind::Tuple}}};
    static const Signature match_sig{"ChangeTracker._match_track", {{"self"}, {"region"}}};
    static const Signature update_sig{"ChangeTracker.update", {{"self"}, {"regions", Kind::List}}};
    static const Signature pop_sig{"ChangeTracker.pop_changes", {{"self"}}};
    nb::object iou_fn = args::function(module, &iou_sig, [](const args::Bound &a) { return iou(a[1], a[2]); });
    nb::object match_fn =
        args::function(module, &match_sig, [](const args::Bound &a) { return match_track(a[0], a[1]); });
    nb::object update_fn = args::function(module, &update_sig, [](const args::Bound &a) { return update(a[0], a[1]); });
    nb::object pop_fn = args::function(module, &pop_sig, [](const args::Bound &a) { return pop_changes(a[0]); });
    return make_class(module, "ChangeTracker", {},
                      {{"__init__", args::method(make_init(module))},
                       {"_iou", args::method(iou_fn)},
                       {"_match_track", args::method(match_fn)},
                       {"update", args::method(update_fn)},
                       {"pop_changes", args::method(pop_fn)}},
                      "变化跟踪器：区分持续的变化与循环动画，每个持续变化只报告一次。");
}

}  // namespace vireo::delta_watch
