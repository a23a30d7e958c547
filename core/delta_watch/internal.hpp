// Shared declarations of the delta-watch module's sources.
#pragma once

#include "args.hpp"
#include "image.hpp"
#include "opencv.hpp"
#include "pyclass.hpp"

#include <utility>

namespace vireo::delta_watch {

using args::Kind;

// The module's globals (`logging`, `os`, `dataclass`, `cv2`, `np`, `_logger`, the record types
// and classes, the module functions), looked up at each use as the module's own code sees them:
// globals.get("cv2"), globals.get("BarChange"), ...
extern Globals globals;

// A record type or class of the module, looked up among the module globals at call time
// ("ChangedRegion", "_RegionTrack", "BarTemplateConfig", "BarChange", "_BarTrack").
inline nb::object record_type(const char *name) { return globals.get(name); }

// The module global `_logger`, looked up at call time.
inline nb::object logger() { return globals.get("_logger"); }

// `_logger.<level>(*values)`: `level` is "debug", "info", ...; the values are one finished text,
// or a %-style format string followed by its arguments.
template <typename... Values> void log(const char *level, Values &&...values) {
    nb::getattr(logger(), level)(std::forward<Values>(values)...);
}

// ---- the classes of the module, each made once at import --------------------------------------
nb::object make_delta_watch(nb::handle module);     // grid.cpp
nb::object make_change_tracker(nb::handle module);  // tracker.cpp

// ---- bar value tracking ---------------------------------------------------------------------
// The makers of the bar functions and of the bar detector are declared with their own sources
// (bar_search.hpp, ...) and called from the marked places of the module init in module.cpp.

}  // namespace vireo::delta_watch
