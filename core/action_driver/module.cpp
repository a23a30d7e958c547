// vireo.core.action_driver: the module frame (imports, Win32 constants, keyboard-input
// structures, message encoders, marker constants) and the shape of ClickMarkerOverlay and
// ActionDriver. The module body binds its namespace in this order and does nothing else: no
// thread, no window, no user32 binding (each driver binds its own).
#include "internal.hpp"
#include "module.hpp"

namespace vireo::action_driver {

// Names are read through this when a function runs, so a name must be bound in the module before
// the first call that needs it. `classify_hotkey`, for example, fetches `ActionDriver` from here
// on each call rather than keeping a reference to the class.
Globals globals;
// Empty until the module body stores three Qt classes in it; `request_repaint` reads them to tell
// a Qt object from any other overlay and to compare threads.
QtCore qtcore;

// Goes through the module's own `ctypes` name, so it works once the module body has bound that
// name; the structures built there depend on this order.
nb::object ctypes_attr(const char *name) { return nb::getattr(globals.get("ctypes"), name); }

// Packs two coordinates into one signed 32-bit value, y in the upper half and x in the lower. The
// result is a `c_int` object, not a Python int.
nb::object make_lparam(nb::handle x, nb::handle y) {
    PyObject *xo = x.ptr(), *yo = y.ptr();
    nb::object packed;
    // Exact ints and bools take the arithmetic path. An int subclass may define its own operators,
    // so it goes through the interpreter below.
    if ((PyLong_CheckExact(xo) || PyBool_Check(xo)) && (PyLong_CheckExact(yo) || PyBool_Check(yo))) {
        // Only the low 16 bits of x and of y survive the 32-bit result: the mask keeps x's two's
        // complement low bits, the shift moves y's low 16 bits to the top (bit 31 included).
        uint64_t xl = low_bits(x), yl = low_bits(y);
        // For x = -5 and y = 10 the halves are 0xFFFB and 0x000A, giving 0x000AFFFB (720891).
        // Without the mask on x, the sign bits of a negative x would overwrite y's half.
        uint32_t bits = (uint32_t)((yl & 0xFFFFu) << 16) | (uint32_t)(xl & 0xFFFFu);
        // The step through `int32_t` makes bit 31 the sign whatever the width of `long`: x = 0, y
        // = -1 gives 0xFFFF0000, which becomes -65536 and not 4294901760.
        packed = steal_or_throw(PyLong_FromLong((long)(int32_t)bits));
    } else {
        // Other operands take the interpreter's operators, with their errors (a float cannot be
        // masked or shifted).
        nb::object low = bit_and(x, pyint(0xFFFF));
        // y is not masked here, so the shifted value may be wider than 32 bits; `c_int` drops the
        // excess without an overflow error. y = 65537 shifts to 0x100010000 and ends as
        // 0x00010000, the same as y = 1.
        nb::object high = lshift(y, pyint(16));
        packed = bit_or(high, low);
    }
    return ctypes_attr("c_int")(packed);
}

namespace {

// ---- Win32 constants ------------------------------------------------------------------------

struct Constant {
    const char *name;
    long value;
};

const Constant kWin32Constants[] = {
    {"WM_MOUSEMOVE", 0x200},     {"WM_LBUTTONDOWN", 0x201},   {"WM_LBUTTONUP", 0x202},
    {"WM_LBUTTONDBLCLK", 0x203}, {"WM_RBUTTONDOWN", 0x204},   {"WM_RBUTTONUP", 0x205},
    {"WM_RBUTTONDBLCLK", 0x206}, {"WM_MBUTTONDOWN", 0x207},   {"WM_MBUTTONUP", 0x208},
    {"WM_MBUTTONDBLCLK", 0x209}, {"WM_MOUSEWHEEL", 0x20A},    {"WM_KEYDOWN", 0x100},
    {"WM_KEYUP", 0x101},         {"WM_CHAR", 0x102},          {"MK_LBUTTON", 1},
    {"MK_RBUTTON", 2},           {"MK_MBUTTON", 0x10},        {"MK_SHIFT", 4},
    {"MK_CONTROL", 8},           {"INPUT_KEYBOARD", 1},       {"KEYEVENTF_KEYUP", 2},
    {"KEYEVENTF_EXTENDEDKEY", 1}, {"KEYEVENTF_SCANCODE", 8},
};

// ---- keyboard-input structures --------------------------------------------------------------
// Fixed-width field types, so that the layout is that of 64-bit Windows on every platform
// (WORD 16 bits, DWORD 32 bits, ULONG_PTR pointer-sized).

nb::object fields(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    // The handles own nothing: the types passed in are temporaries that live until the caller's
    // full expression ends. Each tuple takes its own reference, so the list may outlive them. List
    // order is memory order for a Structure.
    nb::list out;
    for (const auto &[name, type] : items) out.append(nb::make_tuple(nb::str(name), type));
    return out;
}

// ctypes computes size and offsets from `_fields_`, so each field type must be complete
// beforehand: `KEYBDINPUT` comes before `_INPUT_UNION`, and that before `INPUT`.
nb::object make_structure(nb::handle module, const char *name, const char *base, nb::object field_list) {
    return make_class(module, name, {ctypes_attr(base)}, {{"_fields_", field_list}});
}

// The Win32 input union is as large as its largest record, the mouse input (dx, dy, mouseData,
// dwFlags, time, dwExtraInfo): 32 bytes on 64-bit. SendInput refuses an INPUT of another size.
struct MouseInputLayout {
    // Used for its `sizeof` alone; no object of this type is made. The five 4-byte fields end at
    // byte 20, and the 8-byte alignment of the pointer moves it to 24, which gives the total of
    // 32.
    int32_t dx, dy;
    uint32_t mouse_data, flags, time;
    void *extra_info;
};

// ---- encoders -------------------------------------------------------------------------------

constexpr auto make_lparam_sig = args::spec("_make_lparam", {{"x"}, {"y"}});

constexpr auto make_wparam_sig = args::spec("_make_wparam", {{"keys"}});

// `c_int` keeps the low 32 bits and does no range check, so a mask with bit 31 set reads as
// negative: 0xFF880000 becomes -7864320. A value that is not an integer raises TypeError.
nb::object make_wparam(nb::handle keys) { return ctypes_attr("c_int")(keys); }

// ---- ActionDriver class attributes ----------------------------------------------------------

nb::object str_set(std::initializer_list<const char *> names, bool frozen) {
    // Sets that become members of another set must be frozen, because a plain set cannot be
    // hashed. `_WIN_KEYS` is not nested, so it can stay a plain set.
    nb::list items;
    for (const char *n : names) items.append(nb::str(n));
    return steal_or_throw(frozen ? PyFrozenSet_New(items.ptr()) : PySet_New(items.ptr()));
}

// Builds a set of key combinations. `classify_hotkey` looks up a plain set in it, which works
// because Python's set membership test retries an unhashable set as a frozenset.
nb::object set_of(std::initializer_list<nb::object> members) {
    nb::object s = steal_or_throw(PySet_New(nullptr));
    // Adding hashes the member, so an unhashable one raises TypeError here, while the module is
    // being imported.
    for (const nb::object &m : members)
        if (PySet_Add(s.ptr(), m.ptr()) != 0) throw_error_already_set();
    return s;
}

// A combination matches a table entry when the whole key sets are equal, so order and repeats
// don't matter but an extra key does: alt+tab is listed, while alt+shift+tab is not and is classed
// as "window". For the same reason ctrl+shift+esc has an entry beside ctrl+esc, and a lone
// print-screen name is a set of one. `_classify_hotkey` and `_key_to_vk` take no `self`, hence
// `static_method`; with `method` the instance would arrive as an extra argument.
nb::object make_action_driver(nb::handle module) {
    // Declaration order of the class body.
    std::vector<Member> members = {
        {"_WIN_KEYS", str_set({"win", "lwin", "rwin"}, false)},
        {"_OS_BLOCKED_HOTKEYS", set_of({str_set({"ctrl", "alt", "delete"}, true), str_set({"ctrl", "alt", "del"}, true)})},
        {"_SYSTEM_HOTKEYS", set_of({str_set({"alt", "tab"}, true), str_set({"alt", "f4"}, true),
                                    str_set({"alt", "esc"}, true), str_set({"alt", "space"}, true),
                                    str_set({"ctrl", "esc"}, true), str_set({"ctrl", "shift", "esc"}, true),
                                    str_set({"printscreen"}, true), str_set({"prtsc"}, true),
                                    str_set({"prtscr"}, true)})},
        {"__init__", args::method(make_init(module))},
        {"post_message", args::method(make_post_message(module))},
        {"send_message", args::method(make_send_message(module))},
        {"_get_thread_target_hwnd", args::method(make_get_thread_target_hwnd(module))},
        {"_set_thread_target_hwnd", args::method(make_set_thread_target_hwnd(module))},
        {"_is_window_alive", args::method(make_is_window_alive(module))},
        {"_is_chromium_window", args::method(make_is_chromium_window(module))},
        {"_log_error", args::method(make_log_error(module))},
        {"_classify_hotkey", args::static_method(make_classify_hotkey(module))},
        {"_find_input_target", args::method(make_find_input_target(module))},
        {"_get_target_for_input", args::method(make_get_target_for_input(module))},
        {"move_to", args::method(make_move_to(module))},
        {"_logical_to_physical", args::method(make_logical_to_physical(module))},
        {"set_log_callback", args::method(make_set_log_callback(module))},
        {"click", args::method(make_click(module))},
        {"left_click", args::method(make_left_click(module))},
        {"right_click", args::method(make_right_click(module))},
        {"double_click", args::method(make_double_click(module))},
        {"scroll", args::method(make_scroll(module))},
        {"_DRAG_MOVE_STEP", drag_move_step()},
        {"drag", args::method(make_drag(module))},
        {"_find_edit_deep", args::method(make_find_edit_deep(module))},
        {"_find_modal_dialog", args::method(make_find_modal_dialog(module))},
        {"_has_modal_dialog", args::method(make_has_modal_dialog(module))},
        {"_get_dialog_input_hwnd", args::method(make_get_dialog_input_hwnd(module))},
        {"_type_text_to_hwnd", args::method(make_type_text_to_hwnd(module))},
        {"send_raw_key", args::method(make_send_raw_key(module))},
        {"send_raw_key_down_up", args::method(make_send_raw_key_down_up(module))},
        {"_bring_target_to_foreground", args::method(make_bring_target_to_foreground(module))},
        {"type_text", args::method(make_type_text(module))},
        {"_press_key_to_hwnd", args::method(make_press_key_to_hwnd(module))},
        {"press_key", args::method(make_press_key(module))},
        {"key_down", args::method(make_key_down(module))},
        {"key_up", args::method(make_key_up(module))},
        {"hotkey", args::method(make_hotkey(module))},
        {"shortcut", args::method(make_shortcut(module))},
        {"_key_to_vk", args::static_method(make_key_to_vk(module))},
        {"set_background_mode", args::method(make_set_background_mode(module))},
        {"is_background_mode", args::method(make_is_background_mode(module))},
        {"set_click_interval", args::method(make_set_click_interval(module))},
        {"set_type_interval", args::method(make_set_type_interval(module))},
        {"set_marker_overlay", args::method(make_set_marker_overlay(module))},
        {"get_marker_overlay", args::method(make_get_marker_overlay(module))},
        {"set_marker_enabled", args::method(make_set_marker_enabled(module))},
        {"add_marker", args::method(make_add_marker(module))},
        {"clear_expired", args::method(make_clear_expired(module))},
        {"set_marker_duration", args::method(make_set_marker_duration(module))},
    };
    // The member names matter to the C++ code too: `press_key` and `type_text` reach their helpers
    // by attribute name on `self`, so a subclass can override a helper, and renaming an entry here
    // breaks those calls at run time.
    return make_class(module, "ActionDriver", {}, members,
                      "鼠标与键盘自动化：后台向窗口投递消息，前台驱动真实鼠标键盘；"
                      "每个脚本线程记住自己的目标窗口。");
}

}  // namespace
}  // namespace vireo::action_driver

VIREO_MODULE(action_driver, m) {
    using namespace vireo;
    using namespace vireo::action_driver;
    // Comes first because `ctypes_attr`, `import_from` and each `globals.get` below work through
    // this binding.
    globals.bind(m);
    m.doc() = "鼠标与键盘自动化：前台与后台输入、线程目标窗口、Chromium 窗口识别与点击标记。";

    // The standard modules.
    m.attr("time") = nb::module_::import_("time");
    m.attr("threading") = nb::module_::import_("threading");
    // Needed before the first `ctypes_attr` call, which is made for the `KEYBDINPUT` fields.
    m.attr("ctypes") = nb::module_::import_("ctypes");
    // A submodule that `import ctypes` does not load by itself, so it has its own import.
    m.attr("wintypes") = nb::module_::import_("ctypes.wintypes");

    // The host's Qt binding, and the QtCore names the repaint requests need.
    nb::object qt_core = nb::module_::import_("PySide6.QtCore");
    m.attr("Qt") = qt_core.attr("Qt");
    m.attr("QPoint") = qt_core.attr("QPoint");
    nb::object qt_widgets = nb::module_::import_("PySide6.QtWidgets");
    m.attr("QWidget") = qt_widgets.attr("QWidget");
    nb::object qt_gui = nb::module_::import_("PySide6.QtGui");
    m.attr("QPainter") = qt_gui.attr("QPainter");
    m.attr("QPen") = qt_gui.attr("QPen");
    m.attr("QBrush") = qt_gui.attr("QBrush");
    m.attr("QColor") = qt_gui.attr("QColor");
    // `release()` hands over the reference without dropping it, so these three classes stay alive
    // for the rest of the process and no destructor touches them after the interpreter has shut
    // down.
    qtcore.QObject = nb::object(qt_core.attr("QObject")).release();
    qtcore.QThread = nb::object(qt_core.attr("QThread")).release();
    qtcore.QTimer = nb::object(qt_core.attr("QTimer")).release();

    // The host's translation function.
    m.attr("_") = import_from(globals, "..utils.lingo", "_");

    // Win32 constants.
    for (const Constant &c : kWin32Constants) m.attr(c.name) = nb::int_(c.value);

    // Keyboard-input structures.
    m.attr("KEYBDINPUT") = make_structure(m, "KEYBDINPUT", "Structure",
                                          fields({{"wVk", ctypes_attr("c_uint16")},
                                                  {"wScan", ctypes_attr("c_uint16")},
                                                  {"dwFlags", ctypes_attr("c_uint32")},
                                                  {"time", ctypes_attr("c_uint32")},
                                                  {"dwExtraInfo", ctypes_attr("c_void_p")}}));
    // Multiplying a ctypes type by a number gives an array type, here 32 bytes on 64-bit.
    // `KEYBDINPUT` takes 24 there, so without this member the union would be 8 bytes short.
    nb::object padding = mul(ctypes_attr("c_ubyte"), nb::int_(sizeof(MouseInputLayout)));
    m.attr("_INPUT_UNION") = make_structure(m, "_INPUT_UNION", "Union",
                                            fields({{"ki", globals.get("KEYBDINPUT")}, {"_padding", padding}}));
    // On 64-bit the union is aligned to 8 because of the pointer in `ki`, so 4 bytes of padding
    // follow `type` and the whole record takes 4 + 4 + 32 = 40 bytes.
    m.attr("INPUT") = make_structure(m, "INPUT", "Structure",
                                     fields({{"type", ctypes_attr("c_uint32")}, {"union", globals.get("_INPUT_UNION")}}));

    // Message-parameter encoders.
    m.attr("_make_lparam") = args::function<make_lparam_sig>(
        m, make_lparam, "把坐标打包成鼠标消息的 lParam（低 16 位为 x，高 16 位为 y）。");
    m.attr("_make_wparam") = args::function<make_wparam_sig>(m, make_wparam, "按键状态掩码（MK_ 值）作为 32 位有符号 wParam。");

    // Click-marker constants; the mask radius is computed from the two globals.
    m.attr("_MARKER_DOT_R") = nb::int_(5);
    m.attr("_MARKER_RING_MAX_R") = nb::int_(20);
    m.attr("_MARKER_PEN_W") = nb::int_(2);
    // 20 + 2 = 22, computed once at import: rebinding either operand later leaves the radius as it
    // is, and both must be bound before this line.
    m.attr("MARKER_MASK_RADIUS") = add(globals.get("_MARKER_RING_MAX_R"), globals.get("_MARKER_PEN_W"));

    // The classes.
    m.attr("ClickMarkerOverlay") = make_click_marker_overlay(m);
    // Functions look the class up by this name when called, so it can be bound last, after its
    // methods have been made.
    m.attr("ActionDriver") = make_action_driver(m);
}
