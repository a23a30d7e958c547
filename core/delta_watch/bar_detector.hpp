// The bar detector `BarDeltaWatch`, made from two sources: bar_detector.cpp (set-up, the search
// pass, detection per frame and the class) and bar_tracking.cpp (fill measurement and the
// tracker pass). What they share is declared here.
#pragma once

#include "internal.hpp"
#include "pyops.hpp"


namespace vireo::delta_watch {

// The class `BarDeltaWatch`, made once at import (bar_detector.cpp).
nb::object make_bar_delta_watch(nb::handle module);

namespace bar_detector {

using vireo::item;

// `obj[key]` for a text key.
inline nb::object item(nb::handle obj, const char *key) { return vireo::item(obj, nb::str(key)); }

// `d.get(key, fallback)` of a dict.
inline nb::object dict_get(nb::handle d, const char *key, nb::handle fallback) {
    nb::object k = nb::str(key);
    PyObject *v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw_error_already_set();
    return nb::borrow(fallback);
}

// ---- the frame being detected ------------------------------------------------------------------

// While `detect` runs its passes over one frame, the tracks that were handed a rectangle in one
// of its passes (matched, created or relabelled). A pass of the tracker that finds no rectangle
// for such a track leaves it alone: only tracks that no pass of the frame reached count a miss.
// The scopes of the running `detect` calls of a thread are kept innermost last.
class FrameScope {
  public:
    explicit FrameScope(nb::handle detector);
    ~FrameScope();
    FrameScope(const FrameScope &) = delete;
    FrameScope &operator=(const FrameScope &) = delete;

    // The innermost scope of `detector` on this thread, or null outside its `detect`.
    static FrameScope *of(nb::handle detector);

    void mark(nb::handle track) { marked_.add(track); }
    bool marked(nb::handle track) const { return marked_.contains(track); }

  private:
    PyObject *detector_;
    IdentitySet marked_;
};

// ---- the tracker's side of the class (bar_tracking.cpp) -----------------------------------------

// `_measure_value` and `_track_matches` as the Python callables of the class (made once).
nb::object make_measure_value(nb::handle module);
nb::object make_track_matches(nb::handle module);

}  // namespace bar_detector
}  // namespace vireo::delta_watch
