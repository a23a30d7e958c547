// ActionDriver settings: the background mode, the input pauses, the marker switch, the default
// marker life and the overlay on which markers are shown.
#include "internal.hpp"

namespace vireo::action_driver {

namespace {

// `max(floor, value)`: `value` itself when `value > floor`, otherwise the float floor.
nb::object floored(nb::handle value, double floor) {
    nb::object f = nb::float_(floor);
    return truthy(steal_or_throw(PyObject_RichCompare(value.ptr(), f.ptr(), Py_GT))) ? nb::borrow(value) : f;
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------

nb::object make_set_background_mode(nb::handle module) {
    static const Signature sig{"ActionDriver.set_background_mode", {{"self"}, {"enabled"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::setattr(a[0], "_background_mode", a[1]);  // stored as given
        return nb::none();
    });
}

nb::object make_is_background_mode(nb::handle module) {
    static const Signature sig{"ActionDriver.is_background_mode", {{"self"}}};
    return args::function(module, &sig,
                          [](const args::Bound &a) -> nb::object { return nb::getattr(a[0], "_background_mode"); });
}

nb::object make_set_click_interval(nb::handle module) {
    static const Signature sig{"ActionDriver.set_click_interval", {{"self"}, {"interval"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::setattr(a[0], "_click_interval", floored(a[1], 0.01));
        return nb::none();
    });
}

nb::object make_set_type_interval(nb::handle module) {
    static const Signature sig{"ActionDriver.set_type_interval", {{"self"}, {"interval"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::setattr(a[0], "_type_interval", floored(a[1], 0.001));
        return nb::none();
    });
}

nb::object make_set_marker_overlay(nb::handle module) {
    static const Signature sig{"ActionDriver.set_marker_overlay", {{"self"}, {"overlay"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        // The current overlay is closed whenever one is set, also when it is passed again.
        nb::object current = nb::getattr(a[0], "_marker_overlay");
        if (truthy(current)) nb::getattr(current, "close")();
        nb::setattr(a[0], "_marker_overlay", a[1]);
        return nb::none();
    });
}

nb::object make_get_marker_overlay(nb::handle module) {
    static const Signature sig{"ActionDriver.get_marker_overlay", {{"self"}}};
    return args::function(module, &sig,
                          [](const args::Bound &a) -> nb::object { return nb::getattr(a[0], "_marker_overlay"); });
}

nb::object make_set_marker_enabled(nb::handle module) {
    static const Signature sig{"ActionDriver.set_marker_enabled", {{"self"}, {"enabled", Kind::Bool}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::setattr(a[0], "_marker_enabled", a[1]);
        return nb::none();
    });
}

nb::object make_set_marker_duration(nb::handle module) {
    static const Signature sig{"ActionDriver.set_marker_duration", {{"self"}, {"seconds", Kind::Float}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        double seconds = a.f64(1);
        nb::setattr(a[0], "_marker_duration", seconds > 0.1 ? nb::borrow(a[1]) : nb::float_(0.1));
        return nb::none();
    });
}

}  // namespace vireo::action_driver
