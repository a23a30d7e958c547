// ClickMarkerOverlay: a full-screen, transparent, input-transparent widget that shows the click
// markers of its owner (normally an ActionDriver). Created in the host's GUI thread; script threads
// only append markers to the owner's list and request repaints.
#include "internal.hpp"

namespace vireo::action_driver {

namespace {

// The class object, for `super(ClickMarkerOverlay, self)` in the constructor.
PyObject *overlay_class = nullptr;

nb::object qt_enum(const char *group, const char *name) {
    return nb::getattr(nb::getattr(globals.get("Qt"), group), name);
}

nb::object make_overlay_init(nb::handle module) {
    static const Signature sig{"ClickMarkerOverlay.__init__", {{"self"}, {"owner"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::handle self = a[0];
        nb::object base = nb::borrow((PyObject *)&PySuper_Type)(nb::handle(overlay_class), self);
        nb::getattr(base, "__init__")(nb::none());  // a top-level window
        nb::setattr(self, "_owner", a[1]);

        nb::object flags = qt_enum("WindowType", "FramelessWindowHint");
        for (const char *flag : {"WindowStaysOnTopHint", "Tool", "WindowTransparentForInput"})
            flags = steal_or_throw(PyNumber_Or(flags.ptr(), qt_enum("WindowType", flag).ptr()));
        call_method(self, "setWindowFlags", flags);
        for (const char *attribute : {"WA_TranslucentBackground", "WA_ShowWithoutActivating", "WA_DeleteOnClose"})
            call_method(self, "setAttribute", qt_enum("WidgetAttribute", attribute));
        call_method(self, "setStyleSheet", "background: transparent;");
        call_method(self, "setGeometry", nb::getattr(call_method(self, "screen"), "geometry")());
        call_method(self, "show");
        return nb::none();
    });
}

nb::object make_paint_event(nb::handle module) {
    static const Signature sig{"ClickMarkerOverlay.paintEvent", {{"self"}, {"event"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::object owner = nb::getattr(a[0], "_owner");
        if (!truthy(owner)) return nb::none();
        // A copy of the list: other threads may append to it or replace it while this paints.
        std::vector<nb::object> markers = marker_snapshot(owner);
        if (markers.empty()) return nb::none();

        // MINIMAL PAINT: the markers are unpacked but not drawn yet; the dot, the ring and the
        // edge marks are painted here once the overlay's drawing is in place.
        for (const nb::object &marker : markers) unpack(marker, 4);  // x, y, born, expire
        return nb::none();
    });
}

}  // namespace

nb::object make_click_marker_overlay(nb::handle module) {
    std::vector<Member> members = {
        {"_DOT_R", globals.get("_MARKER_DOT_R")},
        {"_RING_MAX_R", globals.get("_MARKER_RING_MAX_R")},
        {"_SOLID_PART", nb::float_(0.4)},
        {"_RING_ALPHA", nb::int_(200)},
        {"__init__", args::method(make_overlay_init(module))},
        {"paintEvent", args::method(make_paint_event(module))},
    };
    nb::object cls = make_class(module, "ClickMarkerOverlay", {globals.get("QWidget")}, members,
                                "全屏透明的点击标记层：由 GUI 线程创建，脚本线程添加标记。");
    overlay_class = cls.ptr();  // the module keeps the class alive
    return cls;
}

}  // namespace vireo::action_driver
