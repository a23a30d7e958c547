// ActionDriver core: construction and the user32 binding, posting and sending messages, the
// calling thread's remembered target window, window liveness, the Chromium window test, the
// error log and the conversion of logical into physical screen pixels.
#include "internal.hpp"
#include "pyops.hpp"

#include <cmath>

namespace vireo::action_driver {

// ---- helpers shared by the driver's sources ---------------------------------------------------

bool truthy(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw_error_already_set();
    return t != 0;
}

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
    return truthy(nb::getattr(name, "startswith")(nb::str(prefix)));
}

constexpr int GA_ROOT = 2;

}  // namespace

// ---- construction ---------------------------------------------------------------------------

namespace {

// This driver's binding of user32: the system library on Windows, elsewhere the simulated desktop
// of the test stand-ins (bound to the desktop current at this moment). The only place where the
// platform is chosen.
nb::object bind_user32() {
#ifdef _WIN32
    return ctypes_attr("WinDLL")("user32", nb::arg("use_last_error") = true);
#else
    return nb::module_::import_("desktop_sim").attr("WinDLL")("user32", nb::arg("use_last_error") = true);
#endif
}

}  // namespace

nb::object make_init(nb::handle module) {
    // The initial log callback: takes the message and does nothing.
    static const Signature noop_sig{"ActionDriver.__init__.<locals>.<lambda>", {{"msg"}}};
    nb::object noop = args::function(module, &noop_sig, [](const args::Bound &) -> nb::object { return nb::none(); });

    static const Signature sig{"ActionDriver.__init__", {{"self"}}};
    return args::function(module, &sig, [noop](const args::Bound &a) -> nb::object {
        nb::handle self = a[0];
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
        return nb::none();
    });
}

// ---- messages -------------------------------------------------------------------------------

nb::object make_post_message(nb::handle module) {
    static const Signature sig{"ActionDriver.post_message", {{"self"}, {"hwnd"}, {"msg"}, {"wparam"}, {"lparam"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        return user32_call(a[0], "PostMessageW", a[1], a[2], a[3], a[4]);
    });
}

nb::object make_send_message(nb::handle module) {
    static const Signature sig{"ActionDriver.send_message", {{"self"}, {"hwnd"}, {"msg"}, {"wparam"}, {"lparam"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        return user32_call(a[0], "SendMessageW", a[1], a[2], a[3], a[4]);
    });
}

// ---- the calling thread's target window -----------------------------------------------------

nb::object make_get_thread_target_hwnd(nb::handle module) {
    static const Signature sig{"ActionDriver._get_thread_target_hwnd", {{"self"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::handle self = a[0];
        nb::object hwnd = getattr_or(nb::getattr(self, "_tls"), "last_hwnd", nb::none());
        if (truthy(hwnd) && truthy(call_method(self, "_is_window_alive", hwnd))) return hwnd;
        return nb::none();
    });
}

nb::object make_set_thread_target_hwnd(nb::handle module) {
    static const Signature sig{"ActionDriver._set_thread_target_hwnd", {{"self"}, {"hwnd"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        // 0 and None never replace a remembered window.
        if (truthy(a[1])) nb::setattr(nb::getattr(a[0], "_tls"), "last_hwnd", a[1]);
        return nb::none();
    });
}

// ---- window tests ---------------------------------------------------------------------------

nb::object make_is_window_alive(nb::handle module) {
    static const Signature sig{"ActionDriver._is_window_alive", {{"self"}, {"hwnd"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        try {
            return py_bool(truthy(user32_call(a[0], "IsWindow", a[1])));
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            return py_bool(false);
        }
    });
}

nb::object make_is_chromium_window(nb::handle module) {
    static const Signature sig{"ActionDriver._is_chromium_window", {{"self"}, {"hwnd"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::handle self = a[0], hwnd = a[1];
        if (!truthy(hwnd)) return py_bool(false);

        auto name_of = [&](nb::handle h) -> nb::object {
            try {
                return class_name(self, h, 256);
            } catch (nb::python_error &e) {
                if (!is_ordinary(e)) throw;
                return nb::str("");
            }
        };

        nb::object name = name_of(hwnd);
        if (equals(name, "Chrome_RenderWidgetHostHWND") || str_startswith(name, "Chrome_WidgetWin"))
            return py_bool(true);

        // A child of a Chromium top-level window (the legacy class name counts only there).
        nb::object root = user32_call(self, "GetAncestor", hwnd, GA_ROOT);
        if (truthy(root) && truthy(steal_or_throw(PyObject_RichCompare(root.ptr(), hwnd.ptr(), Py_NE)))) {
            nb::object root_name = name_of(root);
            if (str_startswith(root_name, "Chrome_WidgetWin") || equals(root_name, "Chrome Legacy Window"))
                return py_bool(true);
        }
        return py_bool(false);
    });
}

// ---- log ------------------------------------------------------------------------------------

nb::object make_log_error(nb::handle module) {
    static const Signature sig{"ActionDriver._log_error", {{"self"}, {"msg", Kind::Str}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::object log = nb::getattr(a[0], "_log");
        if (truthy(log)) {
            nb::object line = steal_or_throw(PyUnicode_Concat(nb::str("[Error] ").ptr(), a[1].ptr()));
            log(line);
        }
        return nb::none();
    });
}

nb::object make_set_log_callback(nb::handle module) {
    static const Signature sig{"ActionDriver.set_log_callback", {{"self"}, {"callback"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::setattr(a[0], "_log", a[1]);
        return nb::none();
    });
}

// ---- coordinates ----------------------------------------------------------------------------

nb::object make_logical_to_physical(nb::handle module) {
    static const Signature sig{"ActionDriver._logical_to_physical", {{"self"}, {"x"}, {"y"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        // The scale is the host's current one, fetched at every call: clicks use the scale of the
        // captures they were computed from, also right after the DPI setting changed.
        nb::object get_dpi_scale = import_from(globals, ".frame_grab", "get_dpi_scale");
        nb::object scale = get_dpi_scale();
        nb::object one = nb::float_(1.0);
        if (truthy(steal_or_throw(PyObject_RichCompare(scale.ptr(), one.ptr(), Py_NE)))) {
            nb::object px = steal_or_throw(PyNumber_Multiply(a[1].ptr(), scale.ptr()));
            nb::object rx = round_half_even(px);
            nb::object py = steal_or_throw(PyNumber_Multiply(a[2].ptr(), scale.ptr()));
            nb::object ry = round_half_even(py);
            return nb::make_tuple(rx, ry);
        }
        return nb::make_tuple(a[1], a[2]);
    });
}

}  // namespace vireo::action_driver
