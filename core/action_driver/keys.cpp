// Key codes, key classes, single keys and text input.
//
// Key names become virtual-key codes through the key-name table (or, for one character, the code
// point of its upper-case form); keys and combinations fall into three classes: "os_blocked" (kept
// by the operating system), "system" (through the real keyboard) and "window" (posted to a
// window). A single key or a text goes to the input window of a modal dialog, else to the thread's
// target window, as posted key and character messages; without either, the real keyboard takes it
// through pyautogui in the foreground, and in the background it is refused with a logged message.
#include "internal.hpp"

namespace vireo::action_driver {

namespace {

// The key-name table, matched against the lower-cased name.
struct KeyName {
    const char *name;
    long code;
};

constexpr KeyName kKeyNames[] = {
    {"backspace", 8}, {"tab", 9},        {"enter", 13},     {"return", 13},   {"shift", 16},  {"ctrl", 17},
    {"control", 17},  {"alt", 18},       {"win", 91},       {"lwin", 91},     {"rwin", 92},   {"pause", 19},
    {"caps_lock", 20}, {"esc", 27},      {"escape", 27},    {"space", 32},    {"pageup", 33}, {"pagedown", 34},
    {"end", 35},      {"home", 36},      {"left", 37},      {"up", 38},       {"right", 39},  {"down", 40},
    {"delete", 46},   {"insert", 45},    {"f1", 112},       {"f2", 113},      {"f3", 114},    {"f4", 115},
    {"f5", 116},      {"f6", 117},       {"f7", 118},       {"f8", 119},      {"f9", 120},    {"f10", 121},
    {"f11", 122},     {"f12", 123},
};

// The table as a dict, made at first use, so that any lower-cased name is looked up as Python
// looks up a dict key.
nb::handle key_table() {
    static PyObject *table = nullptr;  // under the GIL; kept for the life of the process
    if (!table) {
        nb::dict made;
        for (const KeyName &k : kKeyNames) made[nb::str(k.name)] = pyint(k.code);
        table = made.release().ptr();
    }
    return table;
}

nb::object builtin(const char *name) {
    PyObject *f = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed
    if (!f) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return nb::borrow(f);
}

// `ctypes.c_int((scan << 16) | low)`: the low 32 bits read as a signed value.
nb::object key_lparam(nb::handle scan, uint32_t low) {
    nb::object value;
    if (PyLong_Check(scan.ptr())) {
        value = pyint((int32_t)((uint32_t)(low_bits(scan) << 16) | low));
    } else {
        value = bit_or(lshift(scan, pyint(16)), pyint(low));  // the interpreter's errors
    }
    return ctypes_attr("c_int")(value);
}

// ---- key codes and classes ------------------------------------------------------------------

constexpr auto key_to_vk_sig = args::spec("ActionDriver._key_to_vk", {{"key"}});

nb::object key_to_vk(nb::handle key) {
    nb::object lowered = nb::getattr(key, "lower")();
    PyObject *code = PyDict_GetItemWithError(key_table().ptr(), lowered.ptr());  // borrowed
    if (code) return nb::borrow(code);
    if (PyErr_Occurred()) throw_error_already_set();
    // One character: the code point of its upper-case form (a letter whose upper-case form is
    // longer than one character makes ord() raise TypeError).
    Py_ssize_t n = PyObject_Length(key.ptr());
    if (n < 0) throw_error_already_set();
    if (n == 1) return builtin("ord")(nb::getattr(key, "upper")());
    return pyint(0);
}

constexpr auto classify_hotkey_sig = args::spec("ActionDriver._classify_hotkey", {{"keys"}});

nb::object classify_hotkey(nb::handle keys) {
    nb::object keyset = steal_or_throw(PySet_New(nullptr));
    for (const nb::object &key : iterate(keys))
        if (PySet_Add(keyset.ptr(), nb::getattr(key, "lower")().ptr()) != 0) throw_error_already_set();

    // The tables of ActionDriver itself, read now (also for an instance of a subclass).
    nb::object driver = globals.get("ActionDriver");
    auto listed_in = [&](const char *table) {
        int r = PySequence_Contains(nb::getattr(driver, table).ptr(), keyset.ptr());
        if (r < 0) throw_error_already_set();
        return r != 0;
    };
    if (listed_in("_OS_BLOCKED_HOTKEYS")) return nb::str("os_blocked");
    if (truth(bit_and(keyset, nb::getattr(driver, "_WIN_KEYS")))) return nb::str("system");
    if (listed_in("_SYSTEM_HOTKEYS")) return nb::str("system");
    return nb::str("window");
}

// ---- posted keys and text -------------------------------------------------------------------

constexpr auto press_key_to_hwnd_sig = args::spec("ActionDriver._press_key_to_hwnd", {{"self"}, {"hwnd"}, {"key"}});

void press_key_to_hwnd(nb::handle self, nb::handle hwnd, nb::handle key) {
    nb::object vk = key_code(self, key);
    if (no_key(vk)) return;
    nb::object scan = scan_code(self, vk);
    post(self, hwnd, WM_KEYDOWN, vk, key_down_lparam(scan));
    sleep(0.05);
    post(self, hwnd, WM_KEYUP, vk, key_up_lparam(scan));
}

constexpr auto type_text_to_hwnd_sig =
    args::spec("ActionDriver._type_text_to_hwnd", {{"self"}, {"hwnd"}, {"text"}, {"interval"}});

void post_char(nb::handle self, nb::handle hwnd, long unit) { post(self, hwnd, WM_CHAR, unit, pyint(0)); }

// Each character in order, each followed by one pause of `interval`: a line feed as the Enter key
// (0.02 s between its key-down and key-up), any other character as WM_CHAR. A window's WM_CHAR
// carries one UTF-16 unit, so a character beyond U+FFFF goes as its two surrogates, high first.
// A carriage return directly followed by a line feed sends nothing of its own: the line feed's
// Enter is the one line break.
void type_text_to_hwnd(nb::handle self, nb::handle hwnd, nb::handle text, nb::handle interval) {
    Iteration chars = iterate(text);
    auto it = chars.begin();
    while (it != chars.end()) {
        nb::object ch = *it;
        ++it;
        if (equals(ch, "\n")) {
            nb::object scan = scan_code(self, pyint(VK_RETURN));
            post(self, hwnd, WM_KEYDOWN, VK_RETURN, key_down_lparam(scan));
            sleep(0.02);
            post(self, hwnd, WM_KEYUP, VK_RETURN, key_up_lparam(scan));
        } else if (equals(ch, "\r") && it != chars.end() && equals(*it, "\n")) {
            continue;
        } else {
            long long code = index_value(builtin("ord")(ch));
            if (code > 0xFFFF) {
                post_char(self, hwnd, (long)(0xD800 + ((code - 0x10000) >> 10)));
                post_char(self, hwnd, (long)(0xDC00 + ((code - 0x10000) & 0x3FF)));
            } else {
                post_char(self, hwnd, (long)code);
            }
        }
        sleep(interval);
    }
}

// The start of a text for the log, masked (scripts type passwords): each of the first 20
// characters shown as "*", a line feed as backslash and "n". A text that is not a str has its
// line feeds replaced as a str would, so that it fails where the plain preview fails, and is
// masked all the same.
nb::object masked_preview(nb::handle text) {
    nb::object preview = item(text, slice(nb::none(), pyint(20)));
    if (!PyUnicode_Check(preview.ptr())) nb::getattr(preview, "replace")("\n", "\\n");
    std::string shown;
    for (const nb::object &ch : iterate(preview)) shown += equals(ch, "\n") ? "\\n" : "*";
    return nb::str(shown.c_str());
}

constexpr auto type_text_sig = args::spec("ActionDriver.type_text", {{"self"}, {"text"}, {"interval", Kind::Object, args::none()}});

void type_text(nb::handle self, nb::handle text, nb::handle interval) {
    nb::object pause = interval.is_none() ? nb::getattr(self, "_type_interval") : nb::borrow(interval);
    nb::object dialog = call_method(self, "_get_dialog_input_hwnd");
    if (found(dialog)) {
        call_method(self, "_type_text_to_hwnd", dialog, text, pause);
        return;
    }
    nb::object hwnd = call_method(self, "_get_target_for_input");
    if (found(hwnd)) {
        call_method(self, "_type_text_to_hwnd", hwnd, text, pause);
        return;
    }
    if (background_mode(self)) {
        nb::object preview = masked_preview(text);
        log_error(self, translated("输入文本 '{text}' 前未执行过点击操作或目标窗口已关闭，跳过本次输入", {{"text", preview}}));
        return;
    }
    nb::getattr(pyautogui(), "typewrite")(text, nb::arg("interval") = pause);
}

constexpr auto press_key_sig = args::spec("ActionDriver.press_key", {{"self"}, {"key"}});

void press_key(nb::handle self, nb::handle key) {
    // System keys and the modifier names always use the real keyboard.
    if (!system_key(self, key) && !is_modifier(key)) {
        nb::object dialog = call_method(self, "_get_dialog_input_hwnd");
        if (found(dialog)) {
            call_method(self, "_press_key_to_hwnd", dialog, key);
            return;
        }
        nb::object hwnd = call_method(self, "_get_target_for_input");
        if (found(hwnd)) {
            call_method(self, "_press_key_to_hwnd", hwnd, key);
            return;
        }
        if (background_mode(self)) {
            log_error(self, translated(kNoKeyTarget, {{"key", key}}));
            return;
        }
    }
    nb::getattr(pyautogui(), "press")(key);
}

}  // namespace

nb::object key_down_lparam(nb::handle scan) { return key_lparam(scan, 1u); }
nb::object key_up_lparam(nb::handle scan) { return key_lparam(scan, 0xC0000001u); }

nb::object scan_code(nb::handle self, nb::handle vk) { return user32_call(self, "MapVirtualKeyW", vk, 0); }

nb::object key_code(nb::handle self, nb::handle key) { return call_method(self, "_key_to_vk", key); }

bool is_modifier(nb::handle key) {
    nb::object lowered = nb::getattr(key, "lower")();
    for (const char *name : {"ctrl", "alt", "shift", "win"})
        if (equals(lowered, name)) return true;
    return false;
}

bool system_key(nb::handle self, nb::handle key) {
    nb::list one;
    one.append(key);
    return compare(call_method(self, "_classify_hotkey", one), nb::str("window"), Py_NE);
}

nb::object make_key_to_vk(nb::handle module) { return args::function<key_to_vk_sig>(module, key_to_vk); }
nb::object make_classify_hotkey(nb::handle module) {
    return args::function<classify_hotkey_sig>(module, classify_hotkey);
}
nb::object make_press_key_to_hwnd(nb::handle module) {
    return args::function<press_key_to_hwnd_sig>(module, press_key_to_hwnd);
}
nb::object make_type_text_to_hwnd(nb::handle module) {
    return args::function<type_text_to_hwnd_sig>(module, type_text_to_hwnd);
}
nb::object make_type_text(nb::handle module) { return args::function<type_text_sig>(module, type_text); }
nb::object make_press_key(nb::handle module) { return args::function<press_key_sig>(module, press_key); }

}  // namespace vireo::action_driver
