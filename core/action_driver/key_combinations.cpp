// Held keys and key combinations: key_down, key_up, hotkey and shortcut.
//
// A key held for a window is posted to it, except the modifier names ("ctrl", "alt", "shift",
// "win"), which are pressed with global key events (`keybd_event` through `self._user32`). A
// combination sent to a window presses its modifiers globally around its other keys, which are
// posted; system keys and combinations go through the real keyboard (pyautogui), and the
// combinations the operating system keeps for itself are refused with a logged message.
#include "internal.hpp"

namespace vireo::action_driver {

namespace {

// `self._user32.keybd_event(vk, 0, flags, 0)`.
void global_key(nb::handle self, nb::handle vk, long flags) { user32_call(self, "keybd_event", vk, 0, flags, 0); }

// key_down and key_up: `up` selects the release.
void held_key(nb::handle self, nb::handle key, bool up) {
    if (!system_key(self, key)) {
        nb::object window = call_method(self, "_get_dialog_input_hwnd");
        if (!found(window)) window = call_method(self, "_get_target_for_input");
        if (found(window)) {
            nb::object vk = key_code(self, key);
            if (no_key(vk)) return;
            if (is_modifier(key)) {
                global_key(self, vk, up ? KEYEVENTF_KEYUP : 0);  // the real keyboard, not the window
            } else {
                nb::object scan = scan_code(self, vk);
                post(self, window, up ? WM_KEYUP : WM_KEYDOWN, vk, up ? key_up_lparam(scan) : key_down_lparam(scan));
            }
            return;
        }
        if (background_mode(self)) {
            log_error(self, translated(kNoKeyTarget, {{"key", key}}));
            return;
        }
    }
    nb::getattr(pyautogui(), up ? "keyUp" : "keyDown")(key);
}

constexpr auto key_down_sig = args::spec("ActionDriver.key_down", {{"self"}, {"key"}});
constexpr auto key_up_sig = args::spec("ActionDriver.key_up", {{"self"}, {"key"}});

void key_down(nb::handle self, nb::handle key) { held_key(self, key, false); }
void key_up(nb::handle self, nb::handle key) { held_key(self, key, true); }

// ---- combinations -------------------------------------------------------------------------------

// A combination sent to a window: the modifiers pressed with global key events (0.03 s after
// each), the other keys posted (0.02 s after each), then both released in reverse order. A key
// whose code is 0 is skipped with its pause. What went down is remembered until it is released:
// when an exception (an interruption too) ends the sequence early, the posted keys are released
// in reverse order, then the modifiers, without pauses, so that no key stays held on the whole
// desktop; an error of that release is dropped and the first error goes on.
class WindowCombination {
  public:
    WindowCombination(nb::handle self, nb::handle window) : self_(self), window_(window) {}

    void send(const std::vector<nb::object> &mods, const std::vector<nb::object> &main_keys) {
        try {
            for (const nb::object &name : mods) {
                nb::object vk = key_code(self_, name);
                if (no_key(vk)) continue;
                global_key(self_, vk, 0);
                held_mods_.push_back(vk);
                sleep(0.03);
            }
            for (const nb::object &name : main_keys) {
                nb::object vk = key_code(self_, name);
                if (no_key(vk)) continue;
                nb::object scan = scan_code(self_, vk);
                post(self_, window_, WM_KEYDOWN, vk, key_down_lparam(scan));
                held_keys_.push_back({vk, scan});
                sleep(0.02);
            }
            for (auto name = main_keys.rbegin(); name != main_keys.rend(); ++name) {
                nb::object vk = key_code(self_, *name);
                if (no_key(vk)) continue;
                post(self_, window_, WM_KEYUP, vk, key_up_lparam(scan_code(self_, vk)));
                if (!held_keys_.empty()) held_keys_.pop_back();
                sleep(0.02);
            }
            for (auto name = mods.rbegin(); name != mods.rend(); ++name) {
                nb::object vk = key_code(self_, *name);
                if (no_key(vk)) continue;
                global_key(self_, vk, KEYEVENTF_KEYUP);
                if (!held_mods_.empty()) held_mods_.pop_back();
                sleep(0.03);
            }
        } catch (...) {
            release_held();
            throw;
        }
    }

  private:
    struct Posted {
        nb::object vk, scan;
    };

    void release_held() noexcept {
        for (auto key = held_keys_.rbegin(); key != held_keys_.rend(); ++key)
            attempt([&] { post(self_, window_, WM_KEYUP, key->vk, key_up_lparam(key->scan)); });
        for (auto vk = held_mods_.rbegin(); vk != held_mods_.rend(); ++vk)
            attempt([&] { global_key(self_, *vk, KEYEVENTF_KEYUP); });
    }

    template <typename F> static void attempt(F &&release) noexcept {
        try {
            release();
        } catch (...) {
        }
    }

    nb::handle self_, window_;
    std::vector<nb::object> held_mods_;
    std::vector<Posted> held_keys_;
};

constexpr auto hotkey_sig = args::spec("ActionDriver.hotkey", {{"self"}}, "keys");

void hotkey(nb::handle self, nb::tuple keys) {
    nb::object cls = call_method(self, "_classify_hotkey", keys);
    nb::object combo = nb::getattr(nb::str("+"), "join")(keys);

    if (equals(cls, "os_blocked")) {
        log_error(self, translated("快捷键 {combo} 被操作系统独占拦截，无法通过脚本触发", {{"combo", combo}}));
        return;
    }
    if (equals(cls, "window")) {
        nb::object hwnd = call_method(self, "_get_target_for_input");
        if (found(hwnd)) {
            nb::object dialog = call_method(self, "_get_dialog_input_hwnd");
            nb::object window = found(dialog) ? dialog : hwnd;
            std::vector<nb::object> mods, main_keys;
            for (const nb::object &name : iterate(keys)) (is_modifier(name) ? mods : main_keys).push_back(name);
            WindowCombination(self, window).send(mods, main_keys);
            return;
        }
        if (background_mode(self)) {
            log_error(self,
                      translated("组合键 {combo} 前未执行过点击操作或目标窗口已关闭，跳过本次操作", {{"combo", combo}}));
            return;
        }
    }

    nb::getattr(pyautogui(), "hotkey")(*keys);
    if (equals(cls, "system")) {
        // The window the combination brought forward becomes the thread's target.
        sleep(0.2);
        nb::object fg = user32_call(self, "GetForegroundWindow");
        nb::object resolved = call_method(self, "_find_input_target", fg);
        call_method(self, "_set_thread_target_hwnd", found(resolved) ? resolved : fg);
    }
}

constexpr auto shortcut_sig = args::spec("ActionDriver.shortcut", {{"self"}, {"combo"}});

void shortcut(nb::handle self, nb::handle combo) {
    // The parts are not trimmed: "ctrl + c" names the keys "ctrl " and " c".
    nb::object parts = nb::getattr(nb::getattr(combo, "lower")(), "split")("+");
    call_method(self, "hotkey", *nb::tuple(steal_or_throw(PySequence_Tuple(parts.ptr()))));
}

}  // namespace

nb::object make_key_down(nb::handle module) { return args::function<key_down_sig>(module, key_down); }
nb::object make_key_up(nb::handle module) { return args::function<key_up_sig>(module, key_up); }
nb::object make_hotkey(nb::handle module) { return args::function<hotkey_sig>(module, hotkey); }
nb::object make_shortcut(nb::handle module) { return args::function<shortcut_sig>(module, shortcut); }

}  // namespace vireo::action_driver
