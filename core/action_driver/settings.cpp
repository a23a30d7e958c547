// ActionDriver settings: the background mode, the input pauses, the marker switch, the default
// marker life and the overlay on which markers are shown.
#include "internal.hpp"

namespace vireo::action_driver {

namespace {

// `max(floor, value)`: `value` itself when `value > floor`, otherwise the float floor.
nb::object floored(nb::handle value, double floor) {
    nb::object f = nb::float_(floor);
    return compare(value, f, Py_GT) ? nb::borrow(value) : f;
}

// ---- settings -------------------------------------------------------------------------------

constexpr auto set_background_mode_sig = args::spec("ActionDriver.set_background_mode", {{"self"}, {"enabled"}});

void set_background_mode(nb::handle self, nb::handle enabled) {
    nb::setattr(self, "_background_mode", enabled);  // stored as given
}

constexpr auto is_background_mode_sig = args::spec("ActionDriver.is_background_mode", {{"self"}});

nb::object is_background_mode(nb::handle self) { return nb::getattr(self, "_background_mode"); }

constexpr auto set_click_interval_sig = args::spec("ActionDriver.set_click_interval", {{"self"}, {"interval"}});

void set_click_interval(nb::handle self, nb::handle interval) {
    nb::setattr(self, "_click_interval", floored(interval, 0.01));
}

constexpr auto set_type_interval_sig = args::spec("ActionDriver.set_type_interval", {{"self"}, {"interval"}});

void set_type_interval(nb::handle self, nb::handle interval) {
    nb::setattr(self, "_type_interval", floored(interval, 0.001));
}

constexpr auto set_marker_overlay_sig = args::spec("ActionDriver.set_marker_overlay", {{"self"}, {"overlay"}});

void set_marker_overlay(nb::handle self, nb::handle overlay) {
    // The current overlay is closed whenever one is set, also when it is passed again.
    nb::object current = nb::getattr(self, "_marker_overlay");
    if (truth(current)) nb::getattr(current, "close")();
    nb::setattr(self, "_marker_overlay", overlay);
}

constexpr auto get_marker_overlay_sig = args::spec("ActionDriver.get_marker_overlay", {{"self"}});

nb::object get_marker_overlay(nb::handle self) { return nb::getattr(self, "_marker_overlay"); }

constexpr auto set_marker_enabled_sig =
    args::spec("ActionDriver.set_marker_enabled", {{"self"}, {"enabled", Kind::Truth}});

void set_marker_enabled(nb::handle self, bool enabled) {
    nb::setattr(self, "_marker_enabled", nb::borrow(enabled ? Py_True : Py_False));
}

constexpr auto set_marker_duration_sig =
    args::spec("ActionDriver.set_marker_duration", {{"self"}, {"seconds", Kind::Float}});

// `seconds` is the converted float, kept as that object when it is above the floor.
void set_marker_duration(nb::handle self, nb::handle seconds) {
    nb::setattr(self, "_marker_duration", as_double(seconds) > 0.1 ? nb::borrow(seconds) : nb::float_(0.1));
}

}  // namespace

nb::object make_set_background_mode(nb::handle module) {
    return args::function<set_background_mode_sig>(module, set_background_mode);
}
nb::object make_is_background_mode(nb::handle module) {
    return args::function<is_background_mode_sig>(module, is_background_mode);
}
nb::object make_set_click_interval(nb::handle module) {
    return args::function<set_click_interval_sig>(module, set_click_interval);
}
nb::object make_set_type_interval(nb::handle module) {
    return args::function<set_type_interval_sig>(module, set_type_interval);
}
nb::object make_set_marker_overlay(nb::handle module) {
    return args::function<set_marker_overlay_sig>(module, set_marker_overlay);
}
nb::object make_get_marker_overlay(nb::handle module) {
    return args::function<get_marker_overlay_sig>(module, get_marker_overlay);
}
nb::object make_set_marker_enabled(nb::handle module) {
    return args::function<set_marker_enabled_sig>(module, set_marker_enabled);
}
nb::object make_set_marker_duration(nb::handle module) {
    return args::function<set_marker_duration_sig>(module, set_marker_duration);
}

}  // namespace vireo::action_driver
