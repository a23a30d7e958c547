// ActionDriver core: construction and the user32 binding, posting and sending messages, the
// calling thread's remembered target window, window liveness, the Chromium window test, the
// error log and the conversion of logical into physical screen pixels.
#include "internal.hpp"

namespace vireo::action_driver {

// ---- helpers shared by the driver's sources ---------------------------------------------------

nb::object getattr_or(nb::handle obj, const char *name, nb::handle def) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    return nb::borrow(def);
}

void log_error(nb::handle self, nb::handle message) { call_method(self, "_log_error", message); }

nb::object time_now() { return nb::getattr(globals.get("time"), "time")(); }

void sleep(nb::handle seconds) { nb::getattr(globals.get("time"), "sleep")(seconds); }

void sleep(double seconds) { sleep(nb::float_(seconds)); }

nb::object user32(nb::handle self, const char *name) { return nb::getattr(nb::getattr(self, "_user32"), name); }

nb::object point_type() {
    // One structure class for every POINT the driver makes, created at first use (under the GIL;
    // no C++ static guard is held while Python builds the class).
    static PyObject *type = nullptr;
    if (!type) {
        nb::list field_list;
        field_list.append(nb::make_tuple("x", ctypes_attr("c_int32")));
        field_list.append(nb::make_tuple("y", ctypes_attr("c_int32")));
        nb::object made = make_class(globals.module(), "POINT", {ctypes_attr("Structure")}, {{"_fields_", field_list}});
        if (!type) type = made.release().ptr();
    }
    return nb::borrow(type);
}

nb::object make_point(nb::handle x, nb::handle y) { return point_type()(x, y); }

nb::object make_point() { return point_type()(); }

nb::object byref(nb::handle obj) { return ctypes_attr("byref")(obj); }

nb::object class_name(nb::handle self, nb::handle hwnd, int size) {
    nb::object buf = ctypes_attr("create_unicode_buffer")(size);
    user32_call(self, "GetClassNameW", hwnd, buf, size);
    return nb::getattr(buf, "value");
}

nb::object pyautogui() { return nb::module_::import_("pyautogui"); }

void add_marker(nb::handle self, nb::handle x, nb::handle y) { call_method(self, "add_marker", x, y); }

namespace {

nb::object py_bool(bool v) { return nb::borrow(v ? Py_True : Py_False); }

// `name.startswith(literal)` as Python evaluates it.
bool str_startswith(nb::handle name, const char *prefix) {
    if (PyUnicode_CheckExact(name.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), nb::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw_error_already_set();
        return r == 1;
    }
    return truth(nb::getattr(name, "startswith")(nb::str(prefix)));
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

namespace {

// This driver's binding of user32, through the module's ctypes on every platform. Where ctypes
// has no WinDLL, whoever sets up the process provides one; without it the lookup raises ctypes'
// own AttributeError.
nb::object bind_user32() { return ctypes_attr("WinDLL")("user32", nb::arg("use_last_error") = true); }

// The initial log callback: takes the message and does nothing.
constexpr auto noop_log_sig = args::spec("ActionDriver.__init__.<locals>.<lambda>", {{"msg"}});

void noop_log(nb::handle) {}

constexpr auto init_sig = args::spec("ActionDriver.__init__", {{"self"}});

}  // namespace

nb::object make_init(nb::handle module) {
    nb::object noop = args::function<noop_log_sig>(module, noop_log);
    return args::function<init_sig>(module, [noop](nb::handle self) {
        nb::setattr(self, "_click_interval", nb::float_(0.05));
        nb::setattr(self, "_type_interval", nb::float_(0.01));
        nb::setattr(self, "_background_mode", py_bool(true));
        nb::setattr(self, "_tls", nb::getattr(globals.get("threading"), "local")());
        nb::setattr(self, "_marker_overlay", nb::none());
        nb::setattr(self, "_marker_enabled", py_bool(false));
        nb::setattr(self, "_marker_duration", nb::float_(0.5));
        nb::setattr(self, "_markers", nb::list());
        nb::setattr(self, "_log", noop);
        nb::setattr(self, "_user32", bind_user32());

        // FindWindowExW alone gets a prototype: pointer-width handles, wide strings, a
        // pointer-width result (None when nothing is found).
        nb::object find = nb::getattr(nb::getattr(self, "_user32"), "FindWindowExW");
        nb::list argtypes;
        argtypes.append(ctypes_attr("c_void_p"));
        argtypes.append(ctypes_attr("c_void_p"));
        argtypes.append(ctypes_attr("c_wchar_p"));
        argtypes.append(ctypes_attr("c_wchar_p"));
        nb::setattr(find, "argtypes", argtypes);
        nb::setattr(find, "restype", ctypes_attr("c_void_p"));
    });
}

// ---- messages -------------------------------------------------------------------------------

namespace {

constexpr auto post_message_sig =
    args::spec("ActionDriver.post_message", {{"self"}, {"hwnd"}, {"msg"}, {"wparam"}, {"lparam"}});

nb::object post_message(nb::handle self, nb::handle hwnd, nb::handle msg, nb::handle wparam, nb::handle lparam) {
    return user32_call(self, "PostMessageW", hwnd, msg, wparam, lparam);
}

constexpr auto send_message_sig =
    args::spec("ActionDriver.send_message", {{"self"}, {"hwnd"}, {"msg"}, {"wparam"}, {"lparam"}});

nb::object send_message(nb::handle self, nb::handle hwnd, nb::handle msg, nb::handle wparam, nb::handle lparam) {
    return user32_call(self, "SendMessageW", hwnd, msg, wparam, lparam);
}

}  // namespace

nb::object make_post_message(nb::handle module) { return args::function<post_message_sig>(module, post_message); }
nb::object make_send_message(nb::handle module) { return args::function<send_message_sig>(module, send_message); }

// ---- the calling thread's target window -----------------------------------------------------

namespace {

constexpr auto get_thread_target_hwnd_sig = args::spec("ActionDriver._get_thread_target_hwnd", {{"self"}});

nb::object get_thread_target_hwnd(nb::handle self) {
    nb::object hwnd = getattr_or(nb::getattr(self, "_tls"), "last_hwnd", nb::none());
    if (truth(hwnd) && truth(call_method(self, "_is_window_alive", hwnd))) return hwnd;
    return nb::none();
}

constexpr auto set_thread_target_hwnd_sig = args::spec("ActionDriver._set_thread_target_hwnd", {{"self"}, {"hwnd"}});

void set_thread_target_hwnd(nb::handle self, nb::handle hwnd) {
    // 0 and None never replace a remembered window.
    if (truth(hwnd)) nb::setattr(nb::getattr(self, "_tls"), "last_hwnd", hwnd);
}

}  // namespace

nb::object make_get_thread_target_hwnd(nb::handle module) {
    return args::function<get_thread_target_hwnd_sig>(module, get_thread_target_hwnd);
}
nb::object make_set_thread_target_hwnd(nb::handle module) {
    return args::function<set_thread_target_hwnd_sig>(module, set_thread_target_hwnd);
}

// ---- window tests ---------------------------------------------------------------------------

namespace {

constexpr auto is_window_alive_sig = args::spec("ActionDriver._is_window_alive", {{"self"}, {"hwnd"}});

bool is_window_alive(nb::handle self, nb::handle hwnd) {
    try {
        return truth(user32_call(self, "IsWindow", hwnd));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

constexpr auto is_chromium_window_sig = args::spec("ActionDriver._is_chromium_window", {{"self"}, {"hwnd"}});

bool is_chromium_window(nb::handle self, nb::handle hwnd) {
    if (!truth(hwnd)) return false;

    auto name_of = [&](nb::handle h) -> nb::object {
        try {
            return class_name(self, h, 256);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            return nb::str("");
        }
    };

    nb::object name = name_of(hwnd);
    if (equals(name, "Chrome_RenderWidgetHostHWND") || str_startswith(name, "Chrome_WidgetWin")) return true;

    // A child of a Chromium top-level window (the legacy class name counts only there).
    nb::object root = user32_call(self, "GetAncestor", hwnd, GA_ROOT);
    if (truth(root) && compare(root, hwnd, Py_NE)) {
        nb::object root_name = name_of(root);
        if (str_startswith(root_name, "Chrome_WidgetWin") || equals(root_name, "Chrome Legacy Window")) return true;
    }
    return false;
}

}  // namespace

nb::object make_is_window_alive(nb::handle module) { return args::function<is_window_alive_sig>(module, is_window_alive); }
nb::object make_is_chromium_window(nb::handle module) {
    return args::function<is_chromium_window_sig>(module, is_chromium_window);
}

// ---- log ------------------------------------------------------------------------------------

namespace {

constexpr auto log_error_sig = args::spec("ActionDriver._log_error", {{"self"}, {"msg", Kind::ExactStr}});

void log_error_method(nb::handle self, nb::str msg) {
    nb::object log = nb::getattr(self, "_log");
    if (truth(log)) log(steal_or_throw(PyUnicode_Concat(nb::str("[Error] ").ptr(), msg.ptr())));
}

constexpr auto set_log_callback_sig = args::spec("ActionDriver.set_log_callback", {{"self"}, {"callback"}});

void set_log_callback(nb::handle self, nb::handle callback) { nb::setattr(self, "_log", callback); }

}  // namespace

nb::object make_log_error(nb::handle module) { return args::function<log_error_sig>(module, log_error_method); }
nb::object make_set_log_callback(nb::handle module) {
    return args::function<set_log_callback_sig>(module, set_log_callback);
}

// ---- coordinates ----------------------------------------------------------------------------

namespace {

constexpr auto logical_to_physical_sig = args::spec("ActionDriver._logical_to_physical", {{"self"}, {"x"}, {"y"}});

nb::object logical_to_physical(nb::handle, nb::handle x, nb::handle y) {
    // The scale is the host's current one, fetched at every call: clicks use the scale of the
    // captures they were computed from, also right after the DPI setting changed.
    nb::object get_dpi_scale = import_from(globals, ".frame_grab", "get_dpi_scale");
    nb::object scale = get_dpi_scale();
    if (compare(scale, nb::float_(1.0), Py_NE)) {
        nb::object px = round_half_even(mul(x, scale));
        nb::object py = round_half_even(mul(y, scale));
        return nb::make_tuple(px, py);
    }
    return nb::make_tuple(x, y);
}

}  // namespace

nb::object make_logical_to_physical(nb::handle module) {
    return args::function<logical_to_physical_sig>(module, logical_to_physical);
}

}  // namespace vireo::action_driver
