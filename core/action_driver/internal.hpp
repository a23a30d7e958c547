// Shared declarations of the action-driver module's sources.
//
// Every platform effect of the driver is a call through a Python object: the driver's own user32
// binding (`self._user32`, each function looked up by name at each call), pyautogui imported at
// each use, the host's DPI scale imported at each conversion, `_` and `time` looked up as module
// globals at each use, and the driver's methods called through the instance so that an override
// on the instance or in a subclass takes effect. The helpers below make those calls; the C++ does
// the encoding, the tables, the state and the guard of the marker list itself.
#pragma once

#include "args.hpp"
#include "pyclass.hpp"
#include "pyops.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace vireo::action_driver {

using args::Kind;

// The module's globals (`time`, `threading`, `ctypes`, `_`, the Qt names, the constants, ...),
// looked up at call time.
extern Globals globals;

// ---- Python semantics -----------------------------------------------------------------------

// `getattr(obj, name, default)`: only an AttributeError gives `def`.
nb::object getattr_or(nb::handle obj, const char *name, nb::handle def);

// Whether a Python error is of the ordinary kind (`Exception` and its subclasses), which the
// driver's inspection methods catch; interruptions and exit requests are not.
inline bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// `self.<name>(*args)`: looked up through the instance at each call.
template <typename... Args> nb::object call_method(nb::handle self, const char *name, Args &&...args) {
    return nb::getattr(self, name)(std::forward<Args>(args)...);
}

// `text` translated by the module global `_` (looked up now) and, when it has fields, filled by
// `str.format(**fields)`.
inline nb::object translated(const char *text,
                             std::initializer_list<std::pair<const char *, nb::handle>> fields = {}) {
    return vireo::translated(globals, text, fields);
}

// `bool(self._background_mode)`, read at each use.
inline bool background_mode(nb::handle self) { return truth(nb::getattr(self, "_background_mode")); }

// Whether a window handle counts as found: neither None nor equal to 0.
inline bool found(nb::handle hwnd) {
    if (hwnd.is_none()) return false;
    if (PyLong_CheckExact(hwnd.ptr())) return truth(hwnd);
    return !compare(hwnd, pyint(0), Py_EQ);
}

// `self.post_message(hwnd, msg, wparam, lparam)`, through the instance.
inline nb::object post(nb::handle self, nb::handle hwnd, long msg, nb::handle wparam, nb::handle lparam) {
    return call_method(self, "post_message", hwnd, pyint(msg), wparam, lparam);
}
inline nb::object post(nb::handle self, nb::handle hwnd, long msg, long wparam, nb::handle lparam) {
    return post(self, hwnd, msg, pyint(wparam), lparam);
}

// `self._log_error(message)`, through the instance.
void log_error(nb::handle self, nb::handle message);

// `time.time()` and `time.sleep(seconds)` through the module global `time`; the sleep releases
// the GIL as the interpreter's does.
nb::object time_now();
void sleep(nb::handle seconds);
void sleep(double seconds);

// `import pyautogui`, made at each call that uses the foreground input library.
nb::object pyautogui();

// The low 64 bits of an int's two's-complement form (any size and sign): enough for the shifts
// and masks into 32 bits that the driver makes of codes and coordinates, which then act as
// Python's operators do on ints.
inline uint64_t low_bits(nb::handle value) {
    unsigned long long bits = PyLong_AsUnsignedLongLongMask(value.ptr());
    if (bits == (unsigned long long)-1 && PyErr_Occurred()) throw_error_already_set();
    return bits;
}

// ---- user32 and ctypes -----------------------------------------------------------------------

// `self._user32.<name>`, looked up through the instance and the binding at each call.
nb::object user32(nb::handle self, const char *name);
template <typename... Args> nb::object user32_call(nb::handle self, const char *name, Args &&...args) {
    return user32(self, name)(std::forward<Args>(args)...);
}

// `ctypes.<name>` of the module global `ctypes`.
nb::object ctypes_attr(const char *name);

// The POINT structure of the mouse operations: two 32-bit signed fields `x`, `y` (so it has the
// layout of the Win32 POINT on every platform). `make_point(x, y)` fills it; a value that is not
// an integer raises ctypes' TypeError. `make_point()` is (0, 0).
nb::object point_type();
nb::object make_point(nb::handle x, nb::handle y);
nb::object make_point();
// `ctypes.byref(obj)`.
nb::object byref(nb::handle obj);

// `_make_lparam(x, y)`: `ctypes.c_int((y << 16) | (x & 0xFFFF))`, the packed point of the mouse
// messages (low 16 bits of x, low 16 bits of y above them, read as a signed 32-bit number).
nb::object make_lparam(nb::handle x, nb::handle y);

// The class name of window `hwnd` read with `GetClassNameW` into a buffer of `size` characters
// (the text up to the first NUL, whatever the call returned). Errors are raised; the callers
// decide what they catch.
nb::object class_name(nb::handle self, nb::handle hwnd, int size);

// `GetAncestor(hwnd, GA_ROOT)`: the top-level window that contains `hwnd`; `top_level` gives
// `hwnd` itself when the call gives 0.
constexpr int GA_ROOT = 2;
nb::object top_level(nb::handle self, nb::handle hwnd);

// Whether a class name looks like an edit control's: not empty, and its lower-case form holds
// "edit" or "rich".
bool edit_like(nb::handle name);

// ---- keys -----------------------------------------------------------------------------------

constexpr long WM_KEYDOWN = 0x100, WM_KEYUP = 0x101, WM_CHAR = 0x102;
constexpr long KEYEVENTF_EXTENDEDKEY = 1, KEYEVENTF_KEYUP = 2;
constexpr long VK_RETURN = 13;

// The lParam of a posted key-down, `ctypes.c_int((scan << 16) | 1)`, and of a key-up,
// `ctypes.c_int((scan << 16) | 0xC0000001)` (read as signed 32 bits: negative): repeat count 1,
// the scan code from bit 16, for the key-up the previous-state and transition bits.
nb::object key_down_lparam(nb::handle scan);
nb::object key_up_lparam(nb::handle scan);

// `self._user32.MapVirtualKeyW(vk, 0)`: the scan code of a virtual-key code.
nb::object scan_code(nb::handle self, nb::handle vk);

// `self._key_to_vk(key)`, through the instance; and whether the code is 0 (the key is skipped).
nb::object key_code(nb::handle self, nb::handle key);
inline bool no_key(nb::handle vk) { return compare(vk, pyint(0), Py_EQ); }

// Whether `key.lower()` is one of the modifier names "ctrl", "alt", "shift" and "win".
bool is_modifier(nb::handle key);

// Whether `self._classify_hotkey([key])` puts the single key in a class other than "window"
// (such a key goes through the real keyboard).
bool system_key(nb::handle self, nb::handle key);

// The log text of a single or held key that has no window to go to.
constexpr const char *kNoKeyTarget = "按键 '{key}' 前未执行过点击操作或目标窗口已关闭，跳过本次操作";

// ---- markers --------------------------------------------------------------------------------

// `self.add_marker(x, y)`, through the instance.
void add_marker(nb::handle self, nb::handle x, nb::handle y);

// The markers of `owner._markers` at this moment: a copy taken under the guard of the marker
// lists, which the caller can iterate while other threads append to or replace the list.
std::vector<nb::object> marker_snapshot(nb::handle owner);

// ---- module parts -----------------------------------------------------------------------------

// PySide6.QtCore names the driver needs beyond the module namespace (captured at import and kept
// for the life of the process).
struct QtCore {
    nb::handle QObject, QThread, QTimer;
};
extern QtCore qtcore;

// The methods of ActionDriver, one factory per method (`make_<name>`), each returning the
// function to wrap with args::method.
nb::object make_init(nb::handle module);
nb::object make_post_message(nb::handle module);
nb::object make_send_message(nb::handle module);
nb::object make_get_thread_target_hwnd(nb::handle module);
nb::object make_set_thread_target_hwnd(nb::handle module);
nb::object make_is_window_alive(nb::handle module);
nb::object make_is_chromium_window(nb::handle module);
nb::object make_log_error(nb::handle module);
nb::object make_logical_to_physical(nb::handle module);
nb::object make_set_log_callback(nb::handle module);

// Mouse operations (mouse.cpp), and the class attribute _DRAG_MOVE_STEP.
nb::object make_move_to(nb::handle module);
nb::object make_click(nb::handle module);
nb::object make_left_click(nb::handle module);
nb::object make_right_click(nb::handle module);
nb::object make_double_click(nb::handle module);
nb::object make_scroll(nb::handle module);
nb::object drag_move_step();
nb::object make_drag(nb::handle module);

// Keyboard target resolution (keyboard_target.cpp).
nb::object make_find_input_target(nb::handle module);
nb::object make_get_target_for_input(nb::handle module);
nb::object make_find_edit_deep(nb::handle module);
nb::object make_find_modal_dialog(nb::handle module);
nb::object make_has_modal_dialog(nb::handle module);
nb::object make_get_dialog_input_hwnd(nb::handle module);

// Key codes, key classes, single keys and text (keys.cpp); the two static ones are wrapped with
// args::static_method.
nb::object make_classify_hotkey(nb::handle module);
nb::object make_key_to_vk(nb::handle module);
nb::object make_press_key_to_hwnd(nb::handle module);
nb::object make_type_text_to_hwnd(nb::handle module);
nb::object make_type_text(nb::handle module);
nb::object make_press_key(nb::handle module);

// Raw key events (raw_keys.cpp).
nb::object make_send_raw_key(nb::handle module);
nb::object make_send_raw_key_down_up(nb::handle module);
nb::object make_bring_target_to_foreground(nb::handle module);

// Held keys and key combinations (key_combinations.cpp).
nb::object make_key_down(nb::handle module);
nb::object make_key_up(nb::handle module);
nb::object make_hotkey(nb::handle module);
nb::object make_shortcut(nb::handle module);

// Settings (settings.cpp).
nb::object make_set_background_mode(nb::handle module);
nb::object make_is_background_mode(nb::handle module);
nb::object make_set_click_interval(nb::handle module);
nb::object make_set_type_interval(nb::handle module);
nb::object make_set_marker_overlay(nb::handle module);
nb::object make_get_marker_overlay(nb::handle module);
nb::object make_set_marker_enabled(nb::handle module);
nb::object make_set_marker_duration(nb::handle module);

// The click-marker queue (marker_queue.cpp).
nb::object make_add_marker(nb::handle module);
nb::object make_clear_expired(nb::handle module);

// ClickMarkerOverlay, built from the module global `QWidget` and the marker constants.
nb::object make_click_marker_overlay(nb::handle module);

}  // namespace vireo::action_driver
