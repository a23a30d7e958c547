"""Held keys, key combinations and raw key events of the action driver beyond the scenario table
of test_keyboard: errors in the middle of a combination, the foreground switch of raw key events,
argument rules and calls through the instance."""

import pytest

import vireo.core.action_driver as ad
from conftest import Clock
from keyboard_cases import WM_KEYDOWN, WM_KEYUP, key_down, key_up, press
from test_keyboard import driver, scene  # noqa: F401  (the fixtures of the keyboard scene)

CTRL, SHIFT, ALT = 0x11, 0x10, 0x12


class Failing(Exception):
    pass


class FailingClock(Clock):
    """The test clock, raising `error` at pause number `at` (counted from 1)."""

    def __init__(self, at, error):
        super().__init__()
        self.at, self.error, self.count = at, error, 0

    def sleep(self, seconds):
        self.count += 1
        if self.count == self.at:
            raise self.error
        super().sleep(seconds)


class CountingBinding:
    """The driver's user32 binding, raising `error` at call number `at` of function `name`."""

    def __init__(self, real, name, at, error):
        self._real, self._name, self._at, self._error, self._count = real, name, at, error, 0

    def __getattr__(self, name):
        func = getattr(self._real, name)
        if name != self._name:
            return func

        def call(*args):
            self._count += 1
            if self._count == self._at:
                raise self._error
            return func(*args)
        return call


def inject(driver, monkeypatch, step, at, error):
    """Make step number `at` of kind `step` of the next operation raise `error`."""
    if step == "key lookup":
        count = [0]

        def key_to_vk(key):
            count[0] += 1
            if count[0] == at:
                raise error
            return ad.ActionDriver._key_to_vk(key)
        driver._key_to_vk = key_to_vk
    elif step == "pause":
        clock = FailingClock(at, error)
        monkeypatch.setattr(ad, "time", clock)
        return clock
    elif step == "post":
        count = [0]

        def post_message(hwnd, msg, wparam, lparam):
            count[0] += 1
            if count[0] == at:
                raise error
            return ad.ActionDriver.post_message(driver, hwnd, msg, wparam, lparam)
        driver.post_message = post_message
    elif step == "global event":
        driver._user32 = CountingBinding(driver._user32, "keybd_event", at, error)
    return None


# ctrl+shift+s to a window: 6 key lookups (ctrl, shift, s down; s, shift, ctrl up), 6 pauses,
# 2 posts, 4 global key events.
STEPS = [(step, at) for step, n in (("key lookup", 6), ("pause", 6), ("post", 2),
                                   ("global event", 4)) for at in range(1, n + 1)]


@pytest.mark.parametrize("error", [Failing("x"), KeyboardInterrupt()], ids=["error", "interrupt"])
@pytest.mark.parametrize("step, at", STEPS)
def test_a_combination_interrupted_anywhere_leaves_nothing_held(desktop, scene, driver, clock,
                                                                monkeypatch, step, at, error):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    inject(driver, monkeypatch, step, at, error)
    with pytest.raises(type(error)):
        driver.hotkey("ctrl", "shift", "s")
    assert desktop.keys_down() == []
    assert desktop.messages(scene["editor_edit"]) in ([], press(0x53))
    events = [e[:3] for e in desktop.key_events()]
    downs = [vk for vk, _, flags in events if flags == 0]
    # each modifier that went down came up, the last one first
    assert [vk for vk, _, flags in events if flags == 2][-len(downs) or len(events):] == \
        downs[::-1]


@pytest.mark.parametrize("step, at, events, messages, sleeps", [
    # the key lookup of the second modifier
    ("key lookup", 2, [(CTRL, 0, 0), (CTRL, 0, 2)], [], [0.03]),
    # the main key's press cannot be posted: the modifiers come up in reverse order
    ("post", 1, [(CTRL, 0, 0), (SHIFT, 0, 0), (SHIFT, 0, 2), (CTRL, 0, 2)], [], [0.03, 0.03]),
    # the pause after the main key's press: its key-up first, then the modifiers
    ("pause", 3, [(CTRL, 0, 0), (SHIFT, 0, 0), (SHIFT, 0, 2), (CTRL, 0, 2)], press(0x53),
     [0.03, 0.03]),
    # the key-up of the main key cannot be posted: posted again with the release
    ("post", 2, [(CTRL, 0, 0), (SHIFT, 0, 0), (SHIFT, 0, 2), (CTRL, 0, 2)], press(0x53),
     [0.03, 0.03, 0.02]),
    # the first modifier's release fails: Shift is up, Ctrl is released again
    ("global event", 4, [(CTRL, 0, 0), (SHIFT, 0, 0), (SHIFT, 0, 2), (CTRL, 0, 2)], press(0x53),
     [0.03, 0.03, 0.02, 0.02, 0.03]),
    # the pause after the last release: everything already came up
    ("pause", 6, [(CTRL, 0, 0), (SHIFT, 0, 0), (SHIFT, 0, 2), (CTRL, 0, 2)], press(0x53),
     [0.03, 0.03, 0.02, 0.02, 0.03]),
])
def test_what_an_interrupted_combination_releases(desktop, scene, driver, clock, monkeypatch, step,
                                                  at, events, messages, sleeps):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    failing_clock = inject(driver, monkeypatch, step, at, Failing("x"))
    with pytest.raises(Failing):
        driver.hotkey("ctrl", "shift", "s")
    assert [e[:3] for e in desktop.key_events()] == events
    assert desktop.messages(scene["editor_edit"]) == messages
    assert (failing_clock or clock).slept == sleeps
    assert desktop.keys_down() == []


def test_an_unknown_letter_after_a_modifier_releases_it(desktop, scene, driver, clock):
    driver._set_thread_target_hwnd(int(scene["editor"]))
    with pytest.raises(TypeError):
        driver.hotkey("ctrl", "ß")
    assert desktop.key_events() == [(CTRL, 0, 0, 0), (CTRL, 0, 2, 0)]
    assert desktop.keys_down() == [] and clock.slept == [0.03] and desktop.message_log() == []


@pytest.mark.parametrize("release_error", [OSError("queue full"), KeyboardInterrupt()],
                         ids=["error", "interrupt"])
def test_a_failing_release_keeps_the_first_error_and_releases_the_rest(desktop, scene, driver,
                                                                       monkeypatch, release_error):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    inject(driver, monkeypatch, "pause", 3, Failing("first"))       # after both keys went down

    def post_message(hwnd, msg, wparam, lparam):
        if msg == WM_KEYUP:
            raise release_error
        return ad.ActionDriver.post_message(driver, hwnd, msg, wparam, lparam)

    driver.post_message = post_message
    with pytest.raises(Failing, match="first"):
        driver.hotkey("ctrl", "a", "b")
    assert desktop.messages(scene["editor_edit"]) == [key_down(0x41), key_down(0x42)]
    assert desktop.key_events() == [(CTRL, 0, 0, 0), (CTRL, 0, 2, 0)]


def test_an_interrupted_combination_releases_the_posted_keys_before_the_modifiers(desktop, scene,
                                                                                 driver, monkeypatch):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    inject(driver, monkeypatch, "pause", 4, Failing("x"))           # after both keys went down
    with pytest.raises(Failing):
        driver.hotkey("ctrl", "shift", "a", "b")
    events = sorted([(m.seq, "post", m.msg, m.wparam) for m in desktop.message_log()] +
                    [(k.seq, "global", k.flags, k.vk) for k in desktop.key_event_log()])
    assert [e[1:] for e in events] == [
        ("global", 0, CTRL), ("global", 0, SHIFT), ("post", WM_KEYDOWN, 0x41),
        ("post", WM_KEYDOWN, 0x42), ("post", WM_KEYUP, 0x42), ("post", WM_KEYUP, 0x41),
        ("global", 2, SHIFT), ("global", 2, CTRL)]

def test_a_combination_that_fails_before_anything_went_down_sends_nothing(desktop, scene, driver):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    with pytest.raises(AttributeError):
        driver.hotkey("ctrl", 5)                     # in the classification
    with pytest.raises(TypeError):
        driver.hotkey("ctrl", b"c")                  # joining the names
    assert desktop.key_events() == [] and desktop.message_log() == []


def test_held_keys_are_not_recorded(desktop, scene, driver):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    driver.key_up("shift")                           # never went down
    driver.key_down("a")
    driver.key_down("a")
    driver._set_thread_target_hwnd(int(scene["search"]))
    driver.key_up("a")                               # released where the thread's target is now
    assert desktop.messages(scene["editor_edit"]) == [key_down(0x41), key_down(0x41)]
    assert desktop.messages(scene["search_box_edit"]) == [key_up(0x41)]
    assert desktop.key_events() == [(SHIFT, 0, 2, 0)]


# ---- raw key events: the foreground switch ---------------------------------------------------

def test_the_switch_brings_the_target_s_top_level_window_forward(desktop, scene, driver, clock):
    driver._set_thread_target_hwnd(int(scene["login_password"]))
    desktop.activate(scene["editor"])
    driver.send_raw_key_down_up(0x41, 0x1E)
    assert [c.args for c in desktop.calls("SetForegroundWindow")] == [(scene["login"].signed,)]
    log = desktop.key_event_log()
    assert [(k.vk, k.flags, k.foreground) for k in log] == [
        (ALT, 0, scene["editor"]), (ALT, 2, scene["editor"]),
        (0x41, 0, scene["login"]), (0x41, 2, scene["login"])]
    assert clock.slept == [0.03, 0.01]
    desktop.clear_logs()
    driver.send_raw_key(0x41, 0x1E, True)            # now in front: no Alt tap, no pause
    assert desktop.key_events() == [(0x41, 0x1E, 0, 0)] and desktop.calls("SetForegroundWindow") == []


def test_a_target_without_a_top_level_window_is_compared_itself(desktop, scene, driver, clock):
    driver._set_thread_target_hwnd(int(scene["editor"]))
    desktop.activate(scene["editor"])
    desktop.fail_on("GetAncestor", result=0)
    driver._find_input_target = lambda hwnd: hwnd            # the target stays the editor
    driver.send_raw_key(0x41, 0x1E, True)
    assert desktop.key_events() == [(0x41, 0x1E, 0, 0)] and clock.slept == []
    desktop.activate(scene["login"])
    driver.send_raw_key(0x41, 0x1E, False)
    assert [c.args for c in desktop.calls("SetForegroundWindow")] == [(int(scene["editor"]),)]


def failing_call(name, at):
    def setup(desktop, driver, monkeypatch):
        driver._user32 = CountingBinding(driver._user32, name, at, OSError("x"))
    return setup


@pytest.mark.parametrize("setup, events, switched, sleeps", [
    (failing_call("GetForegroundWindow", 1), [], False, []),
    (failing_call("GetAncestor", 1), [], False, []),
    (failing_call("keybd_event", 1), [], False, []),
    (failing_call("keybd_event", 2), [(ALT, 56, 0)], False, []),
    (failing_call("SetForegroundWindow", 1), [(ALT, 56, 0), (ALT, 56, 2)], False, []),
    (lambda d, drv, mp: d.fail_on("SetForegroundWindow", result=0), [(ALT, 56, 0), (ALT, 56, 2)],
     False, [0.03]),
    (lambda d, drv, mp: mp.setattr(ad, "time", FailingClock(1, ValueError("x"))),
     [(ALT, 56, 0), (ALT, 56, 2)], True, []),
])
def test_errors_of_the_switch_are_ignored(desktop, scene, driver, clock, monkeypatch, setup,
                                          events, switched, sleeps):
    driver._set_thread_target_hwnd(int(scene["editor"]))
    desktop.activate(scene["login"])
    setup(desktop, driver, monkeypatch)
    driver.send_raw_key(0x41, 0x1E, True)
    assert [e[:3] for e in desktop.key_events()] == events + [(0x41, 0x1E, 0)]
    assert (desktop.foreground == scene["editor"]) is switched
    assert ad.time.slept == sleeps


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit()])
def test_interruptions_of_the_switch_reach_the_caller(desktop, scene, driver, error):
    driver._set_thread_target_hwnd(int(scene["editor"]))
    desktop.activate(scene["login"])
    desktop.fail_on("SetForegroundWindow", error=error)
    with pytest.raises(type(error)):
        driver.send_raw_key(0x41, 0x1E, True)


def test_the_target_lookup_of_the_switch_reaches_the_caller(desktop, scene, driver):
    def broken():
        raise RuntimeError("no target")

    driver._get_target_for_input = broken
    with pytest.raises(RuntimeError):
        driver.send_raw_key(0x41, 0x1E, True)
    assert desktop.key_events() == []
    driver.set_background_mode(False)                # no switch in the foreground mode
    driver.send_raw_key(0x41, 0x1E, True)
    assert desktop.key_events() == [(0x41, 0x1E, 0, 0)]


@pytest.mark.parametrize("vk, scan, error", [
    ("65", 30, TypeError), (65, None, TypeError), (None, 30, TypeError), (65, "30", TypeError),
    (float("nan"), 30, ValueError), (65, float("inf"), OverflowError), ([65], 30, TypeError),
])
def test_raw_codes_that_are_not_numbers_are_refused_before_anything(desktop, scene, driver, vk,
                                                                    scan, error):
    driver._set_thread_target_hwnd(int(scene["editor"]))
    desktop.activate(scene["login"])
    for call in (lambda: driver.send_raw_key(vk, scan, True), lambda: driver.send_raw_key_down_up(vk, scan)):
        with pytest.raises(error):
            call()
    assert desktop.calls() == []


def test_truth_test_errors_of_is_down_are_raised_before_anything(desktop, driver):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("undecided")

    with pytest.raises(RuntimeError):
        driver.send_raw_key(65, 30, Undecided())
    assert desktop.calls() == []


# ---- arguments and calls through the instance ------------------------------------------------

def test_arguments_of_the_held_keys_and_combinations(desktop, scene, driver):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    driver.key_down(key="q")
    driver.key_up(key="q")
    driver.shortcut(combo="f5")
    assert desktop.messages(scene["editor_edit"]) == press(0x51) + press(0x74)
    for call in (lambda: driver.hotkey(keys=("a",)), lambda: driver.hotkey("a", key="b"),
                 lambda: driver.key_down(), lambda: driver.key_up("a", "b"),
                 lambda: driver.shortcut(), lambda: driver.send_raw_key(1, 2),
                 lambda: driver.send_raw_key_down_up(1, 2, 3), lambda: driver.send_raw_key(1, 2, is_up=1),
                 lambda: driver._bring_target_to_foreground(1)):
        with pytest.raises(TypeError):
            call()


def test_combinations_go_through_the_instance(desktop, scene, clock):
    calls = []

    class Recording(ad.ActionDriver):
        def hotkey(self, *keys):
            calls.append(("hotkey", keys))
            return super().hotkey(*keys)

    def recording(name):
        original = getattr(ad.ActionDriver, name)

        def method(self, *args):
            calls.append(name)
            return original(self, *args)
        return method

    for name in ["_get_target_for_input", "_get_dialog_input_hwnd", "_find_input_target",
                 "_set_thread_target_hwnd", "post_message", "_log_error",
                 "_bring_target_to_foreground"]:
        setattr(Recording, name, recording(name))
    Recording._key_to_vk = staticmethod(lambda key: calls.append(("_key_to_vk", key)) or
                                        ad.ActionDriver._key_to_vk(key))
    Recording._classify_hotkey = staticmethod(lambda keys: calls.append("_classify_hotkey") or
                                              ad.ActionDriver._classify_hotkey(keys))
    d = Recording()
    d._tls.last_hwnd = int(scene["editor_edit"])
    d.shortcut("CTRL+b")
    assert calls == [("hotkey", ("ctrl", "b")), "_classify_hotkey", "_get_target_for_input",
                     "_find_input_target", "_get_dialog_input_hwnd", "_get_target_for_input",
                     "_find_input_target", ("_key_to_vk", "ctrl"), ("_key_to_vk", "b"),
                     "post_message", ("_key_to_vk", "b"), "post_message", ("_key_to_vk", "ctrl")]
    calls.clear()
    desktop.activate(scene["search"])
    d.hotkey("alt", "tab")
    assert calls == [("hotkey", ("alt", "tab")), "_classify_hotkey", "_find_input_target",
                     "_set_thread_target_hwnd"]
    calls.clear()
    desktop.activate(scene["login"])
    d.send_raw_key_down_up(0x41, 0x1E)
    assert calls == ["_bring_target_to_foreground", "_get_target_for_input", "_find_input_target"]
    calls.clear()
    d.key_down("shift")
    assert calls == ["_classify_hotkey", "_get_dialog_input_hwnd", "_get_target_for_input",
                     "_find_input_target", "_get_target_for_input", "_find_input_target",
                     ("_key_to_vk", "shift")]
