// Raw key events: recorded key transitions (virtual-key code and hardware scan code) replayed as
// global keyboard input with `keybd_event`, so that they pass through the input method of the
// window that has the focus. In background mode the thread's target window is brought to the
// front first.
#include "internal.hpp"

namespace vireo::action_driver {

namespace {

// The codes and flags of one raw key event: only the low 8 bits of each code are sent; a scan
// code with 0xE0 in bits 8 to 15 (the prefix byte of an extended key) is sent as an extended key.
struct RawKey {
    long vk, scan, flags;
};

RawKey raw_key(nb::handle vk, nb::handle scan) {
    uint64_t s = low_bits(scan);
    long flags = ((s >> 8) & 0xFF) == 0xE0 ? KEYEVENTF_EXTENDEDKEY : 0;
    return {(long)(low_bits(vk) & 0xFF), (long)(s & 0xFF), flags};
}

void send(nb::handle self, const RawKey &key, long flags) {
    user32_call(self, "keybd_event", key.vk, key.scan, flags, 0);
}

constexpr auto send_raw_key_sig = args::spec(
    "ActionDriver.send_raw_key", {{"self"}, {"vk", Kind::Int}, {"scan", Kind::Int}, {"is_down", Kind::Truth}});

// `vk` and `scan` arrive as ints (any size).
void send_raw_key(nb::handle self, nb::handle vk, nb::handle scan, bool is_down) {
    if (background_mode(self)) call_method(self, "_bring_target_to_foreground");
    RawKey key = raw_key(vk, scan);
    send(self, key, key.flags | (is_down ? 0 : KEYEVENTF_KEYUP));
}

constexpr auto send_raw_key_down_up_sig =
    args::spec("ActionDriver.send_raw_key_down_up", {{"self"}, {"vk", Kind::Int}, {"scan", Kind::Int}});

void send_raw_key_down_up(nb::handle self, nb::handle vk, nb::handle scan) {
    if (background_mode(self)) call_method(self, "_bring_target_to_foreground");  // once, before the press
    RawKey key = raw_key(vk, scan);
    send(self, key, key.flags);
    sleep(0.01);
    send(self, key, key.flags | KEYEVENTF_KEYUP);
}

constexpr auto bring_target_to_foreground_sig = args::spec("ActionDriver._bring_target_to_foreground", {{"self"}});

// Global input reaches the foreground window only. The target's top-level window is what is in
// front when the target has the focus (the target itself is usually a control inside it, and a
// control is never the foreground window), so that is what is compared and brought forward: no
// Alt tap goes into an application that already has the focus. The Alt tap lets the switch be
// granted to a process that is not in the foreground.
void bring_target_to_foreground(nb::handle self) {
    nb::object hwnd = call_method(self, "_get_target_for_input");
    if (!found(hwnd)) return;
    try {
        nb::object fg = user32_call(self, "GetForegroundWindow");
        nb::object root = top_level(self, hwnd);
        if (compare(fg, root, Py_EQ) || compare(fg, hwnd, Py_EQ)) return;
        user32_call(self, "keybd_event", 18, 56, 0, 0);
        user32_call(self, "keybd_event", 18, 56, KEYEVENTF_KEYUP, 0);
        user32_call(self, "SetForegroundWindow", root);
        sleep(0.03);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    }
}

}  // namespace

nb::object make_send_raw_key(nb::handle module) { return args::function<send_raw_key_sig>(module, send_raw_key); }
nb::object make_send_raw_key_down_up(nb::handle module) {
    return args::function<send_raw_key_down_up_sig>(module, send_raw_key_down_up);
}
nb::object make_bring_target_to_foreground(nb::handle module) {
    return args::function<bring_target_to_foreground_sig>(module, bring_target_to_foreground);
}

}  // namespace vireo::action_driver
