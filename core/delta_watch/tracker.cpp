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
#include <vector>

namespace vireo::delta_watch {

namespace {

// ---- Python operations --------------------------------------------------------------------

// Plain ints small enough that every intermediate of the overlap, and its quotient, is exact in
// 64-bit integers and doubles.
bool small_ints(const std::vector<nb::object> &v, long long out[4]) {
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

constexpr auto iou_sig = args::spec("ChangeTracker._iou", {{"self"}, {"a", Kind::ExactTuple}, {"b", Kind::ExactTuple}});

nb::object iou(nb::handle, nb::handle a, nb::handle b) {
    const std::vector<nb::object> av = unpack(a, 4), bv = unpack(b, 4);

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

constexpr auto match_track_sig = args::spec("ChangeTracker._match_track", {{"self"}, {"region"}});

nb::object match_track(nb::handle self, nb::handle region) {
    nb::object best_track = nb::none();
    nb::object best_iou = nb::float_(0.0);
    nb::object tracks = nb::getattr(self, "_tracks");
    nb::object iou_method = nb::getattr(self, "_iou");
    for (const nb::object &track : iterate(tracks)) {
        nb::object track_region = nb::getattr(track, "region");
        if (track_region.is_none()) continue;
        nb::object value = iou_method(nb::getattr(track_region, "rect"), nb::getattr(region, "rect"));
        if (compare(value, best_iou, Py_GT)) {
            best_iou = value;
            best_track = track;
        }
    }
    if (compare(best_iou, nb::float_(0.3), Py_GT)) return best_track;
    return nb::none();
}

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

constexpr auto update_sig = args::spec("ChangeTracker.update", {{"self"}, {"regions", Kind::ExactList}});

void update(nb::handle self, nb::handle regions) {
    nb::object one = nb::int_(1), zero = nb::int_(0);
    IdentitySet matched;  // the tracks matched in this update

    // Each region joins the track it overlaps most, or starts a new one.
    for (const nb::object &region : iterate(regions)) {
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
}

constexpr auto pop_changes_sig = args::spec("ChangeTracker.pop_changes", {{"self"}});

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

constexpr auto init_sig = args::spec("ChangeTracker.__init__", {{"self"},
                                                                {"track_frames", Kind::Int, 10},
                                                                {"cyclic_ratio", Kind::FloatInterpreterError, 0.7}});

void init(nb::handle self, nb::handle track_frames, nb::handle cyclic_ratio) {
    nb::setattr(self, "track_frames", track_frames);
    nb::setattr(self, "cyclic_ratio", cyclic_ratio);
    nb::setattr(self, "_tracks", nb::list());
}

}  // namespace

nb::object make_change_tracker(nb::handle module) {
    return make_class(module, "ChangeTracker", {},
                      {{"__init__", args::method(args::function<init_sig>(module, init))},
                       {"_iou", args::method(args::function<iou_sig>(module, iou))},
                       {"_match_track", args::method(args::function<match_track_sig>(module, match_track))},
                       {"update", args::method(args::function<update_sig>(module, update))},
                       {"pop_changes", args::method(args::function<pop_changes_sig>(module, pop_changes))}},
                      "变化跟踪器：区分持续的变化与循环动画，每个持续变化只报告一次。");
}

}  // namespace vireo::delta_watch
