// ActionDriver mouse operations: clicks, move, wheel and drag.
//
// In background mode each operation finds the window under its point (or the cursor), remembers
// it as the calling thread's target and posts button, move or wheel messages to it; in foreground
// mode it drives the real mouse through pyautogui, imported at each call that uses it. Only the
// click and the background drag turn logical into physical pixels; the move, the wheel and the
// foreground drag take the caller's coordinates as they are. Every pause is a `time.sleep` of the
// module's `time` in the calling thread.
#include "internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

namespace vireo::action_driver {

namespace {

constexpr long WM_MOUSEMOVE = 0x200;
constexpr long WM_MOUSEWHEEL = 0x20A;
constexpr long MK_LBUTTON = 1, MK_RBUTTON = 2, MK_MBUTTON = 0x10;

// The largest wheel turn one message carries: the delta travels as a signed 16-bit value, so
// 273 clicks of 120 units each are the most that fit.
constexpr long long kWheelDelta = 120;
constexpr long long kMaxWheelClicks = 273;

struct Buttons {
    long down, up, dbl, key_flag;
};

// Click buttons: "left", "right", and the middle button for every other value.
Buttons click_buttons(nb::handle button) {
    if (equals(button, "left")) return {0x201, 0x202, 0x203, MK_LBUTTON};
    if (equals(button, "right")) return {0x204, 0x205, 0x206, MK_RBUTTON};
    return {0x207, 0x208, 0x209, MK_MBUTTON};
}

// Drag buttons: "left", and the right button for every other value.
Buttons drag_buttons(nb::handle button) {
    if (equals(button, "left")) return {0x201, 0x202, 0, MK_LBUTTON};
    return {0x204, 0x205, 0, MK_RBUTTON};
}

// Both coordinates given: a point; with either one None the operation works at the cursor.
bool point_given(nb::handle x, nb::handle y) { return !x.is_none() && !y.is_none(); }

nb::object window_from_point(nb::handle self, nb::handle x, nb::handle y) {
    return user32_call(self, "WindowFromPoint", make_point(x, y));  // the POINT by value
}

struct ClientPoint {
    nb::object x, y;
    bool converted;
};

// The screen point (x, y) in client coordinates of `hwnd`, as ScreenToClient leaves the
// structure; `converted` is the call's result.
ClientPoint to_client(nb::handle self, nb::handle hwnd, nb::handle x, nb::handle y) {
    nb::object pt = make_point(x, y);
    nb::object result = user32_call(self, "ScreenToClient", hwnd, byref(pt));
    return {nb::getattr(pt, "x"), nb::getattr(pt, "y"), truth(result)};
}

// The cursor position read with GetCursorPos; `ok` false when the call failed (the structure then
// holds nothing that was read).
struct Cursor {
    nb::object point, x, y;
    bool ok;
};

Cursor cursor_pos(nb::handle self) {
    nb::object pt = make_point();
    nb::object result = user32_call(self, "GetCursorPos", byref(pt));
    return {pt, nb::getattr(pt, "x"), nb::getattr(pt, "y"), truth(result)};
}

// `round(c0 + (c1 - c0) * i / steps)` for the integer fields of two POINTs: the difference
// times `i`, then the true division, then the addition, then round. In doubles where every
// operand is exact (the common case), else through the interpreter's arithmetic.
nb::object lerp_round(nb::handle c0, nb::handle c1, long long i, long long steps) {
    constexpr long long exact = 1LL << 53;
    long long a = PyLong_AsLongLong(c0.ptr()), b = PyLong_AsLongLong(c1.ptr());
    if (PyErr_Occurred()) throw_error_already_set();
    long long diff = b - a;  // 32-bit fields: no overflow
    if (std::llabs(diff) < exact / (i > 0 ? i : 1) && steps < exact) {
        double q = (double)(diff * i) / (double)steps;
        return steal_or_throw(PyLong_FromDouble(std::nearbyint((double)a + q)));
    }
    return round_half_even(add(c0, truediv(mul(sub(c1, c0), pyint(i)), pyint(steps))));
}

// `self._logical_to_physical(x, y)` unpacked into exactly two values.
std::pair<nb::object, nb::object> to_physical(nb::handle self, nb::handle x, nb::handle y) {
    std::vector<nb::object> v = unpack(call_method(self, "_logical_to_physical", x, y), 2);
    return {v[0], v[1]};
}

}  // namespace

nb::object drag_move_step() { return nb::float_(0.016); }

// ---- move -----------------------------------------------------------------------------------

namespace {

constexpr auto move_to_sig = args::spec("ActionDriver.move_to", {{"self"}, {"x"}, {"y"}, {"duration", Kind::Object, 0.1}});

void move_to(nb::handle self, nb::handle x, nb::handle y, nb::handle duration) {
    if (background_mode(self)) {
        nb::object hwnd = window_from_point(self, x, y);
        if (truth(hwnd)) {
            ClientPoint c = to_client(self, hwnd, x, y);
            nb::object lparam = c.converted ? make_lparam(c.x, c.y) : make_lparam(x, y);
            post(self, hwnd, WM_MOUSEMOVE, 0, lparam);
            call_method(self, "_set_thread_target_hwnd", hwnd);
            return;
        }
        // No window there: the real pointer moves instead.
    }
    nb::getattr(pyautogui(), "moveTo")(x, y, nb::arg("duration") = duration);
}

}  // namespace

nb::object make_move_to(nb::handle module) { return args::function<move_to_sig>(module, move_to); }

// ---- clicks ---------------------------------------------------------------------------------

namespace {

// The posted click of the background: press (or, for the second click of several, the
// double-click message), release, with the click interval inside each click (left out for a
// Chromium window) and between clicks.
void post_clicks(nb::handle self, nb::handle hwnd, nb::handle button, nb::handle clicks, nb::handle lparam,
                 bool chromium) {
    Buttons b = click_buttons(button);
    // `range(clicks)`: an integer or an object with __index__, else the interpreter's TypeError.
    long long count = index_value(clicks);
    nb::object key_flag = nb::int_(b.key_flag), zero = nb::int_(0);
    for (long long i = 0; i < count; ++i) {
        post(self, hwnd, (count > 1 && i == 1) ? b.dbl : b.down, key_flag, lparam);
        if (!chromium) sleep(nb::getattr(self, "_click_interval"));
        post(self, hwnd, b.up, zero, lparam);
        if (count > 1 && i < count - 1) sleep(nb::getattr(self, "_click_interval"));
    }
}

constexpr auto click_sig = args::spec("ActionDriver.click", {{"self"},
                                                            {"x", Kind::Object, args::none()},
                                                            {"y", Kind::Object, args::none()},
                                                            {"button", Kind::Object, "left"},
                                                            {"clicks", Kind::Object, 1}});

void click(nb::handle self, nb::handle x, nb::handle y, nb::handle button, nb::handle clicks) {
    nb::object hwnd = nb::none();
    nb::object cx, cy;

    if (point_given(x, y)) {
        auto [x_phys, y_phys] = to_physical(self, x, y);
        // The marker shows at the logical point, also when no window is found below.
        if (truth(nb::getattr(self, "_marker_enabled"))) add_marker(self, x, y);
        if (background_mode(self)) {
            hwnd = window_from_point(self, x_phys, y_phys);
            if (!truth(hwnd)) {
                log_error(self, translated("后台模式：坐标 ({x}, {y}) 处未找到目标窗口，跳过点击", {{"x", x}, {"y", y}}));
                return;
            }
            ClientPoint c = to_client(self, hwnd, x_phys, y_phys);
            // A failed conversion posts the screen point.
            cx = c.converted ? c.x : x_phys;
            cy = c.converted ? c.y : y_phys;
            call_method(self, "_set_thread_target_hwnd", hwnd);
        } else {
            nb::getattr(pyautogui(), "moveTo")(x_phys, y_phys, nb::arg("duration") = 0.05);
        }
    } else if (background_mode(self)) {
        Cursor cur = cursor_pos(self);
        // Without the cursor position there is no point to click at: skipped like a click that
        // finds no window, rather than sent to whatever lies at (0, 0).
        if (cur.ok) hwnd = window_from_point(self, cur.x, cur.y);
        if (!cur.ok || !truth(hwnd)) {
            log_error(self, translated("执行点击操作时未找到目标窗口，跳过本次操作"));
            return;
        }
        call_method(self, "_set_thread_target_hwnd", hwnd);
        ClientPoint c = to_client(self, hwnd, cur.x, cur.y);
        cx = c.x;
        cy = c.y;
    }

    bool chromium = truth(hwnd) && truth(call_method(self, "_is_chromium_window", hwnd));

    if (background_mode(self) && truth(hwnd)) {
        nb::object lparam = make_lparam(cx, cy);
        post_clicks(self, hwnd, button, clicks, lparam, chromium);
        return;
    }

    // The real mouse. A half-given point clicks at the cursor, as in the background.
    nb::object gui = pyautogui();
    nb::object px = nb::none(), py = nb::none();
    if (point_given(x, y)) std::tie(px, py) = to_physical(self, x, y);
    nb::getattr(gui, "click")(px, py, nb::arg("button") = button, nb::arg("clicks") = clicks,
                              nb::arg("interval") = nb::getattr(self, "_click_interval"));
    if (background_mode(self)) return;

    Cursor cur = cursor_pos(self);
    if (cur.ok) {
        nb::object under = user32_call(self, "WindowFromPoint", cur.point);
        if (truth(under)) call_method(self, "_set_thread_target_hwnd", under);
    }
}

// The fixed forms: `self.click(x, y, button, clicks)`, the arguments by position.
template <const auto &Sig> nb::object fixed_click(nb::handle module, const char *button, int clicks) {
    return args::function<Sig>(module, [button, clicks](nb::handle self, nb::handle x, nb::handle y) {
        call_method(self, "click", x, y, nb::str(button), nb::int_(clicks));
    });
}

constexpr auto left_click_sig =
    args::spec("ActionDriver.left_click", {{"self"}, {"x", Kind::Object, args::none()}, {"y", Kind::Object, args::none()}});
constexpr auto right_click_sig =
    args::spec("ActionDriver.right_click", {{"self"}, {"x", Kind::Object, args::none()}, {"y", Kind::Object, args::none()}});
constexpr auto double_click_sig = args::spec("ActionDriver.double_click",
                                             {{"self"}, {"x", Kind::Object, args::none()}, {"y", Kind::Object, args::none()}});

}  // namespace

nb::object make_click(nb::handle module) { return args::function<click_sig>(module, click); }
nb::object make_left_click(nb::handle module) { return fixed_click<left_click_sig>(module, "left", 1); }
nb::object make_right_click(nb::handle module) { return fixed_click<right_click_sig>(module, "right", 1); }
nb::object make_double_click(nb::handle module) { return fixed_click<double_click_sig>(module, "left", 2); }

// ---- wheel ----------------------------------------------------------------------------------

namespace {

// Posts the wheel turn `clicks` (120 units each, in the high word of wParam; lParam the screen
// point). A turn that does not fit the 16-bit delta goes out as several messages of at most 273
// clicks each, all in the caller's direction, so that the window scrolls as far as asked.
void post_wheel(nb::handle self, nb::handle hwnd, nb::handle clicks, nb::handle x, nb::handle y) {
    nb::object delta = mul(clicks, pyint(kWheelDelta));
    nb::object shifted = lshift(delta, pyint(16));  // no shift of a float
    nb::object lparam = make_lparam(x, y);
    nb::object c_int = ctypes_attr("c_int");

    long long total = 0;
    bool split = false;
    if (PyIndex_Check(delta.ptr())) {  // some other number: one message, as it stands
        total = index_value(delta);
        split = total > 32767 || total < -32768;
    }
    if (!split) {
        post(self, hwnd, WM_MOUSEWHEEL, c_int(shifted), lparam);
        return;
    }
    const long long most = kMaxWheelClicks * kWheelDelta;
    while (total != 0) {
        long long part = total > 0 ? std::min(total, most) : std::max(total, -most);
        post(self, hwnd, WM_MOUSEWHEEL, c_int(nb::int_(part * 65536)), lparam);
        total -= part;
    }
}

constexpr auto scroll_sig = args::spec(
    "ActionDriver.scroll", {{"self"}, {"clicks"}, {"x", Kind::Object, args::none()}, {"y", Kind::Object, args::none()}});

void scroll(nb::handle self, nb::handle clicks, nb::object x, nb::object y) {
    nb::object hwnd = nb::none();
    const char *no_window = "执行滚轮操作时未找到目标窗口，跳过本次操作";

    if (point_given(x, y)) {
        if (background_mode(self)) {
            hwnd = window_from_point(self, x, y);
            if (!truth(hwnd)) {
                log_error(self, translated(no_window));
                return;
            }
            call_method(self, "_set_thread_target_hwnd", hwnd);
        } else {
            nb::getattr(pyautogui(), "moveTo")(x, y, nb::arg("duration") = 0.05);
        }
    } else if (background_mode(self)) {
        // The cursor position replaces the arguments; a single given coordinate is ignored.
        Cursor cur = cursor_pos(self);
        if (cur.ok) hwnd = window_from_point(self, cur.x, cur.y);
        if (!cur.ok || !truth(hwnd)) {
            log_error(self, translated(no_window));
            return;
        }
        call_method(self, "_set_thread_target_hwnd", hwnd);
        x = cur.x;
        y = cur.y;
    }

    // The mode is read again here: a change made meanwhile by another thread takes effect.
    if (background_mode(self))
        post_wheel(self, hwnd, clicks, x, y);
    else
        nb::getattr(pyautogui(), "scroll")(clicks);
}

}  // namespace

nb::object make_scroll(nb::handle module) { return args::function<scroll_sig>(module, scroll); }

// ---- drag -----------------------------------------------------------------------------------

namespace {

void drag_background(nb::handle self, nb::handle start_x, nb::handle start_y, nb::handle end_x, nb::handle end_y,
                     nb::handle duration, nb::handle button) {
    auto [sx, sy] = to_physical(self, start_x, start_y);
    auto [ex, ey] = to_physical(self, end_x, end_y);

    // The whole drag goes to the window under the start point.
    nb::object hwnd = window_from_point(self, sx, sy);
    if (!truth(hwnd)) {
        log_error(self, translated("拖拽起始点未找到窗口，跳过本次操作"));
        return;
    }
    call_method(self, "_set_thread_target_hwnd", hwnd);

    // Both points relative to the start window's client area (the end may lie outside it); the
    // fields are read as the conversions leave them.
    ClientPoint s = to_client(self, hwnd, sx, sy);
    ClientPoint e = to_client(self, hwnd, ex, ey);
    Buttons b = drag_buttons(button);
    nb::object key_flag = nb::int_(b.key_flag);

    post(self, hwnd, b.down, key_flag, make_lparam(s.x, s.y));

    // From here the button is held: an error of the pauses or the moves releases it at the last
    // point sent before it reaches the caller.
    nb::object last_x = s.x, last_y = s.y;
    try {
        sleep(truediv(duration, pyint(3)));
        nb::object move_span = truediv(mul(duration, pyint(2)), pyint(3));
        nb::object rounded = round_half_even(truediv(move_span, nb::getattr(self, "_DRAG_MOVE_STEP")));
        nb::object steps_obj = py_max(pyint(1), rounded);
        long long steps = index_value(steps_obj);
        nb::object pause = truediv(move_span, steps_obj);

        for (long long i = 1; i <= steps; ++i) {
            nb::object mx = lerp_round(s.x, e.x, i, steps), my = lerp_round(s.y, e.y, i, steps);
            post(self, hwnd, WM_MOUSEMOVE, key_flag, make_lparam(mx, my));
            last_x = mx;
            last_y = my;
            sleep(pause);
        }
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;
        try {
            post(self, hwnd, b.up, 0, make_lparam(last_x, last_y));
        } catch (nb::python_error &release_err) {
            if (!release_err.matches(PyExc_Exception)) throw;
        }
        throw;
    }

    nb::object end_lparam = make_lparam(e.x, e.y);
    if (!truth(post(self, hwnd, b.up, 0, end_lparam)))
        log_error(self, translated("发送鼠标抬起消息失败，目标界面可能停留在按下状态"));
    sleep(0.02);
    post(self, hwnd, WM_MOUSEMOVE, 0, end_lparam);  // a final move without the button flag
}

void drag_foreground(nb::handle start_x, nb::handle start_y, nb::handle end_x, nb::handle end_y, nb::handle duration,
                     nb::handle button) {
    nb::object gui = pyautogui();
    nb::getattr(gui, "moveTo")(start_x, start_y, nb::arg("duration") = truediv(duration, pyint(3)));
    try {
        nb::object dx = sub(end_x, start_x);
        nb::object dy = sub(end_y, start_y);
        nb::object span = truediv(mul(duration, pyint(2)), pyint(3));
        nb::getattr(gui, "drag")(dx, dy, nb::arg("duration") = span, nb::arg("button") = button);
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;
        // The button may be down: release it before the error goes on.
        try {
            nb::getattr(gui, "mouseUp")(nb::arg("button") = button);
        } catch (nb::python_error &release_err) {
            if (!release_err.matches(PyExc_Exception)) throw;
        }
        throw;
    }
}

constexpr auto drag_sig = args::spec("ActionDriver.drag", {{"self"},
                                                          {"start_x"},
                                                          {"start_y"},
                                                          {"end_x"},
                                                          {"end_y"},
                                                          {"duration", Kind::Object, 0.3},
                                                          {"button", Kind::Object, "left"}});

void drag(nb::handle self, nb::handle start_x, nb::handle start_y, nb::handle end_x, nb::handle end_y,
          nb::handle duration, nb::handle button) {
    if (background_mode(self))
        drag_background(self, start_x, start_y, end_x, end_y, duration, button);
    else
        drag_foreground(start_x, start_y, end_x, end_y, duration, button);
}

}  // namespace

nb::object make_drag(nb::handle module) { return args::function<drag_sig>(module, drag); }

}  // namespace vireo::action_driver
