// ClickMarkerOverlay: a full-screen, transparent, input-transparent widget that shows the click
// markers of its owner (normally an ActionDriver). Created in the host's GUI thread; script threads
// only append markers to the owner's list and request repaints.
#include "internal.hpp"
#include "pyops.hpp"

namespace vireo::action_driver {

namespace {

// The class object, for `super(ClickMarkerOverlay, self)` in the constructor.
PyObject *overlay_class = nullptr;

nb::object qt_enum(const char *group, const char *name) {
    return nb::getattr(nb::getattr(globals.get("Qt"), group), name);
}

constexpr auto overlay_init_sig = args::spec("ClickMarkerOverlay.__init__", {{"self"}, {"owner"}});

void overlay_init(nb::handle self, nb::handle owner) {
    nb::object base = nb::borrow((PyObject *)&PySuper_Type)(nb::handle(overlay_class), self);
    nb::getattr(base, "__init__")(nb::none());  // a top-level window
    nb::setattr(self, "_owner", owner);

    nb::object flags = qt_enum("WindowType", "FramelessWindowHint");
    for (const char *flag : {"WindowStaysOnTopHint", "Tool", "WindowTransparentForInput"})
        flags = bit_or(flags, qt_enum("WindowType", flag));
    call_method(self, "setWindowFlags", flags);
    for (const char *attribute : {"WA_TranslucentBackground", "WA_ShowWithoutActivating", "WA_DeleteOnClose"})
        call_method(self, "setAttribute", qt_enum("WidgetAttribute", attribute));
    call_method(self, "setStyleSheet", "background: transparent;");
    call_method(self, "setGeometry", nb::getattr(call_method(self, "screen"), "geometry")());
    call_method(self, "show");
}

// The Qt names the painting uses, looked up as module globals at each paint.
struct QtNames {
    nb::object Qt = globals.get("Qt");
    nb::object QPainter = globals.get("QPainter");
    nb::object QPen = globals.get("QPen");
    nb::object QBrush = globals.get("QBrush");
    nb::object QColor = globals.get("QColor");
    nb::object QPoint = globals.get("QPoint");
};

// The sizes, shares and alphas of the markers: the class attributes read through the instance
// (so an override on the instance or in a subclass counts) and the module's pen width, read at
// each paint.
struct Look {
    nb::object dot_r, ring_max_r, solid_part, ring_alpha, pen_w;
};

Look read_look(nb::handle self) {
    return {nb::getattr(self, "_DOT_R"), nb::getattr(self, "_RING_MAX_R"), nb::getattr(self, "_SOLID_PART"),
            nb::getattr(self, "_RING_ALPHA"), globals.get("_MARKER_PEN_W")};
}

// `a != b` as the interpreter evaluates it (no identity shortcut).
bool differs(nb::handle a, nb::handle b) { return truth(compare_object(a, b, Py_NE)); }

// A copy of `color` with its alpha set to `alpha`.
nb::object with_alpha(const QtNames &qt, nb::handle color, nb::handle alpha) {
    nb::object copy = qt.QColor(color);
    call_method(copy, "setAlpha", alpha);
    return copy;
}

// One marker (x, y, born, expire) at progress `now` on a widget of `w` x `h` pixels: the dot, the
// ring and, for a marker outside the widget, the marks on the edges it lies beyond. The values
// are computed with the marker's own numbers, as Python arithmetic gives them.
void paint_marker(nb::handle painter, const QtNames &qt, const Look &look, nb::handle marker, nb::handle now,
                  nb::handle w, nb::handle h) {
    std::vector<nb::object> items = unpack(marker, 4);
    nb::handle x = items[0], y = items[1], born = items[2], expire = items[3];
    nb::object zero = nb::int_(0), one = nb::int_(1), ten = nb::int_(10);
    nb::object zero_f = nb::float_(0.0), one_f = nb::float_(1.0), tiny = nb::float_(0.001);

    nb::object life = py_max(tiny, sub(expire, born));
    // Clamped to [0, 1]; a NaN progress is 0.0.
    nb::object p = py_min(one_f, py_max(zero_f, truediv(sub(now, born), life)));

    // A marker outside the widget is drawn at the nearest point inside it.
    nb::object right = sub(w, one), bottom = sub(h, one);
    nb::object draw_x = py_max(zero, py_min(x, right));
    nb::object draw_y = py_max(zero, py_min(y, bottom));
    bool off = differs(draw_x, x) || differs(draw_y, y);
    nb::object color = off ? qt.QColor(255, 165, 0) : qt.QColor(255, 0, 0);
    nb::object center = qt.QPoint(draw_x, draw_y);

    // The dot's fill stays opaque for the solid share of the life, then fades to nothing.
    nb::object rest = py_max(tiny, sub(one_f, look.solid_part));
    nb::object left = compare(p, look.solid_part, Py_LE) ? one_f : sub(one_f, truediv(sub(p, look.solid_part), rest));
    nb::object fill = with_alpha(qt, color, int_of(mul(nb::int_(255), left)));
    call_method(painter, "setPen", qt.QPen(color, look.pen_w));
    call_method(painter, "setBrush", qt.QBrush(fill));
    call_method(painter, "drawEllipse", center, look.dot_r, look.dot_r);

    // The ring grows from the dot's radius to its largest while it fades out.
    nb::object ring = with_alpha(qt, color, int_of(mul(look.ring_alpha, sub(one_f, p))));
    nb::object radius = add(look.dot_r, int_of(mul(sub(look.ring_max_r, look.dot_r), p)));
    call_method(painter, "setPen", qt.QPen(ring, look.pen_w));
    call_method(painter, "setBrush", nb::getattr(nb::getattr(qt.Qt, "BrushStyle"), "NoBrush"));
    call_method(painter, "drawEllipse", center, radius, radius);

    if (!off) return;
    // A 20-pixel bar along each edge the marker lies beyond and a 12-pixel tick into the widget;
    // a marker beyond a corner gets the marks of both edges.
    call_method(painter, "setPen", qt.QPen(color, look.pen_w));
    nb::object tick = nb::int_(12), inner_right = sub(w, nb::int_(13)), inner_bottom = sub(h, nb::int_(13));
    if (compare(draw_x, zero, Py_LE)) {
        call_method(painter, "drawLine", zero, sub(draw_y, ten), zero, add(draw_y, ten));
        call_method(painter, "drawLine", zero, draw_y, tick, draw_y);
    } else if (compare(draw_x, right, Py_GE)) {
        call_method(painter, "drawLine", right, sub(draw_y, ten), right, add(draw_y, ten));
        call_method(painter, "drawLine", inner_right, draw_y, right, draw_y);
    }
    if (compare(draw_y, zero, Py_LE)) {
        call_method(painter, "drawLine", sub(draw_x, ten), zero, add(draw_x, ten), zero);
        call_method(painter, "drawLine", draw_x, zero, draw_x, tick);
    } else if (compare(draw_y, bottom, Py_GE)) {
        call_method(painter, "drawLine", sub(draw_x, ten), bottom, add(draw_x, ten), bottom);
        call_method(painter, "drawLine", draw_x, inner_bottom, draw_x, bottom);
    }
}

constexpr auto paint_event_sig = args::spec("ClickMarkerOverlay.paintEvent", {{"self"}, {"event"}});

void paint_event(nb::handle self, nb::handle /* event */) {
    nb::object owner = nb::getattr(self, "_owner");
    if (!truth(owner)) return;
    // A copy of the list: other threads may append to it or replace it while this paints.
    std::vector<nb::object> markers = marker_snapshot(owner);
    if (markers.empty()) return;

    nb::object w = call_method(self, "width"), h = call_method(self, "height");
    QtNames qt;
    nb::object painter = qt.QPainter();
    if (!truth(call_method(painter, "begin", self))) return;
    try {
        call_method(painter, "setRenderHint", nb::getattr(nb::getattr(qt.QPainter, "RenderHint"), "Antialiasing"));
        nb::object now = time_now();  // one moment for the whole picture
        Look look = read_look(self);
        for (const nb::object &marker : markers) paint_marker(painter, qt, look, marker, now, w, h);
    } catch (...) {
        call_method(painter, "end");
        throw;
    }
    call_method(painter, "end");
}

}  // namespace

nb::object make_click_marker_overlay(nb::handle module) {
    std::vector<Member> members = {
        {"_DOT_R", globals.get("_MARKER_DOT_R")},
        {"_RING_MAX_R", globals.get("_MARKER_RING_MAX_R")},
        {"_SOLID_PART", nb::float_(0.4)},
        {"_RING_ALPHA", nb::int_(200)},
        {"__init__", args::method(args::function<overlay_init_sig>(module, overlay_init))},
        {"paintEvent", args::method(args::function<paint_event_sig>(module, paint_event))},
    };
    nb::object cls = make_class(module, "ClickMarkerOverlay", {globals.get("QWidget")}, members,
                                "全屏透明的点击标记层：由 GUI 线程创建，脚本线程添加标记。");
    overlay_class = cls.ptr();  // the module keeps the class alive
    return cls;
}

}  // namespace vireo::action_driver
