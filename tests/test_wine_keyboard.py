"""Keyboard input on real windows of Wine's user32.

The keyboard scenarios of keyboard_cases run on real windows laid out like the scenarios' scene
(an editor, a search box, a picker, a main window with a message box and an options dialog, a tool
palette with a rich edit, a login and a find dialog), each application in a GUI thread of its own,
while the scene's own main window stands in front as the user's other application. Each scenario
is compared with what real windows received: the messages each window took from its posted queue
(the characters its thread's TranslateMessage made of a posted key-down carry that key-down's
lParam and are left out; they show in the text), the global key events as the input messages they
became (code, scan code, extended and release bits from lParam) and the top-level window they
reached, the keys left down (GetAsyncKeyState), what the edit controls hold, the menu loops left
running, and the driver's own record: the pauses, the log, the foreground library calls and the
remembered window. Every pause of the driver lets the scene's threads handle what they were sent
(a pause on Windows gives them that time).
"""

import ctypes

import pytest

import pyautogui
import vireo.core.action_driver as ad
from driver_checks import gui_calls
from keyboard_cases import (ALT_TAP, EDITS, SCENARIOS, SCENE, TRANSLATIONS, driver_step, expectations,
                            s32)
from vireo.utils import lingo
from test_wine_mouse import Scene as Layout
from win32 import user32 as binding
from win32.fixtures import gui_thread_info, release_keys

pytestmark = pytest.mark.wine

WM_KEYDOWN, WM_KEYUP, WM_CHAR, WM_DEADCHAR = 0x100, 0x101, 0x102, 0x103
WM_SYSKEYDOWN, WM_SYSKEYUP, WM_SYSCHAR, WM_SYSDEADCHAR = 0x104, 0x105, 0x106, 0x107
KEY_MESSAGES = range(0x100, 0x109)
TRANSLATED = (WM_CHAR, WM_DEADCHAR, WM_SYSCHAR, WM_SYSDEADCHAR)
INPUT_KEYS = (WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP)
EM_SETSEL = 0xB1
GUI_INMENUMODE, GUI_SYSTEMMENUMODE = 0x4, 0x8
SW_HIDE, SW_SHOWNOACTIVATE = 0, 4
ERROR_INVALID_PARAMETER = 87
VK_B, VK_SHIFT = 0x42, 0x10

# The scene's own windows as the scenarios see them: the application in front.
FRONT = {"main": "front", "edit": "front_edit", "memo": "front_memo", "button": "front_button",
         "disabled": "front_disabled", "static": "front_static"}

# Where the scenario scene's top-level windows go: beside and below the scene's main window, so
# that clicks on that window never meet them.
TILES = (760, 40, 30)           # x, y of the first, step


class SyncingClock:
    """The driver module's `time`: records every pause and, instead of waiting, lets the scene's
    threads handle everything sent to them so far."""

    def __init__(self, scene):
        self.scene = scene
        self.slept = []
        self.now = 1000.0

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.scene.request("sync")


def build_scenario_scene(scene):
    """The windows of keyboard_cases' scene on Wine: {name: hwnd}. Each top-level window that no
    window owns is an application of its own, with a GUI thread of its own for it, its children
    and the windows it owns. A combo box with an edit child in that scene is a drop-down combo
    box, whose own edit stands for that child; one without is a drop-down list."""
    by_name = {w["name"]: w for w in SCENE}
    combo_edits = {w["parent"]: w["name"] for w in SCENE
                   if w["class_name"] == "Edit" and w["parent"]
                   and by_name[w["parent"]]["class_name"] == "ComboBox"}
    windows, threads, tops = {}, {}, 0
    for w in SCENE:
        if w["name"] in combo_edits.values():
            continue
        x, y, cx, cy = w["rect"]
        above = w["parent"] or w["owner"]
        threads[w["name"]] = threads[above] if above else len(set(threads.values())) + 1
        if w["parent"]:
            px, py = by_name[w["parent"]]["rect"][:2]
            rect = (x - px, y - py, cx, cy)
        else:
            rect = (TILES[0] + TILES[2] * tops, TILES[1] + TILES[2] * tops, min(cx, 480), min(cy, 400))
            tops += 1
        made = scene.build(w["class_name"], rect, thread=threads[w["name"]],
                           parent=windows.get(w["parent"], 0), owner=windows.get(w["owner"], 0),
                           title=w["title"], multiline=w["multiline"],
                           with_edit=w["name"] in combo_edits, hidden=not w["visible"])
        if w["name"] in combo_edits:
            windows[w["name"]], windows[combo_edits[w["name"]]] = made
        else:
            windows[w["name"]] = made
    return windows


@pytest.fixture(scope="module")
def scenario_windows(wine_lane):
    """The scenario scene, made once for the module's tests; each test puts it back as it was."""
    scene = wine_lane.scene
    windows = build_scenario_scene(scene)
    yield windows
    scene.unbuild()


TOP_LEVEL = [w["name"] for w in SCENE if not w["parent"]]
OWNERS = sorted({w["owner"] for w in SCENE if w["owner"]})
TEXT_WINDOWS = [w["name"] for w in SCENE if w["class_name"] in ("Edit", "RichEdit20W")]


class World:
    """The scenario scene on Wine, with the scene's own windows in front."""

    def __init__(self, scene, user32, windows):
        self.scene, self.user32 = scene, user32
        own = scene.windows()
        self.windows = dict(windows, **{FRONT[n]: h for n, h in own.items() if n in FRONT})
        self.names = {h: n for n, h in self.windows.items()}
        self.threads = {user32.GetWindowThreadProcessId(self.windows[n], None)
                        for n in TOP_LEVEL + ["front"]}

    def restore(self):
        """Every window shown, every text empty, each owner its own last active pop-up, the
        scene's main window in front with the focus in its edit (as the scene's reset left it),
        the log empty."""
        u, w = self.user32, self.windows
        for name in TOP_LEVEL:
            if not u.IsWindowVisible(w[name]):
                u.ShowWindow(w[name], SW_SHOWNOACTIVATE)
        for name in TEXT_WINDOWS:
            if u.GetWindowTextLengthW(w[name]):
                u.SetWindowTextW(w[name], "")
        stale = [n for n in OWNERS if u.GetLastActivePopup(w[n]) != w[n]]
        for name in stale:
            # The window's thread activates it after the call returns: each settles first.
            u.SetForegroundWindow(w[name])
            self.scene.request("sync")
        if stale:
            self.scene.request("focus", f"{w['front_edit']:x}")
            self.scene.request("sync")
            assert [self.name(u.GetLastActivePopup(w[n])) for n in OWNERS] == OWNERS
        assert u.GetForegroundWindow() == w["front"]
        self.scene.request("clear")

    def name(self, hwnd):
        return self.names.get(hwnd, hwnd)

    def root(self, hwnd):
        return self.name(self.user32.GetAncestor(hwnd, 2))

    def text(self, name):
        return self.scene.text(self.windows[name])

    def menus(self):
        """The windows whose menu loop runs (a thread in menu mode), by name."""
        owners = []
        for thread in self.threads:
            info = gui_thread_info(self.user32, thread)
            if info.flags & (GUI_INMENUMODE | GUI_SYSTEMMENUMODE):
                owners.append(self.name(info.hwndMenuOwner))
        return sorted(owners)


@pytest.fixture
def world(wine_scene, wine_user32, scenario_windows):
    w = World(wine_scene, wine_user32, scenario_windows)
    w.restore()
    return w


@pytest.fixture
def wine_keyboard_driver(wine_scene, wine_driver_seam, monkeypatch):
    clock = SyncingClock(wine_scene)
    monkeypatch.setattr(ad, "time", clock)
    lingo.install_table(TRANSLATIONS)
    pyautogui.reset()
    log = []
    driver = ad.ActionDriver()
    driver.set_log_callback(log.append)
    yield driver, clock, log
    pyautogui.reset()


def bring_to_front(scene, user32, hwnd):
    """SetForegroundWindow, then a tap of Shift, again while the tap is lost. Wine's X11 driver
    brings the key state in line with the X server's when the window's thread takes the focus
    change from X, which can come after the activation's messages are handled, and lets go of
    every key that X does not hold (keybd_event never reaches X): a key held right after the
    activation would be lost."""
    assert user32.SetForegroundWindow(hwnd) == 1
    scene.request("sync")
    for _ in range(3):
        user32.keybd_event(VK_SHIFT, 0, 0, 0)
        scene.request("sync")
        kept = VK_SHIFT in scene.keys_down()
        user32.keybd_event(VK_SHIFT, 0, ad.KEYEVENTF_KEYUP, 0)
        scene.request("sync")
        if kept:
            return


def set_edit_text(user32, hwnd, text):
    """Set an edit control's text with the caret at its end, as after typing it."""
    user32.SetWindowTextW(hwnd, text)
    end = len(text.encode("utf-16-le", "surrogatepass")) // 2
    user32.SendMessageW(hwnd, EM_SETSEL, end, end)


def run_setup(world, driver, steps):
    u, w = world.user32, world.windows
    for step in steps:
        kind, *what = step
        if driver_step(driver, w, step):
            continue
        if kind == "activate":
            bring_to_front(world.scene, u, w[what[0]])
        elif kind == "hide":
            u.ShowWindow(w[what[0]], SW_HIDE)
        elif kind == "text":
            name, text = what
            set_edit_text(u, w[name], text)
        else:
            raise ValueError(f"no such step on real windows: {step!r}")
        world.scene.request("sync")
    world.scene.request("clear")


def input_flags(lparam):
    """The keybd_event flags an input key message shows: extended key (bit 24), released (bit 31)."""
    return (lparam >> 24) & 1 | (2 if lparam & 0x80000000 else 0)


def outcome(world, driver, clock, log, expected):
    world.scene.request("sync")
    records = world.scene.log()
    messages, key_events, reached = {}, [], []
    for _, hwnd, msg, wp, lp, source in records:
        if msg not in KEY_MESSAGES:
            continue
        if source == "p" and not (msg in TRANSLATED and lp):
            messages.setdefault(world.name(hwnd), []).append((msg, wp, s32(lp)))
        elif source == "i" and msg in INPUT_KEYS:
            key_events.append((wp, (lp >> 16) & 0xFF, input_flags(lp)))
            reached.append(world.root(hwnd))
    remembered = getattr(driver._tls, "last_hwnd", None)
    texts = {n: t for n in EDITS + ["front_edit"] if (t := world.text(n))}
    return {
        "messages": messages,
        "sleeps": clock.slept,
        "log": log,
        "gui": gui_calls(pyautogui, expected["gui"]),
        "target": None if remembered is None else world.name(remembered & 0xFFFFFFFF),
        "texts": texts,
        "key_events": key_events,
        "reached": reached,
        "keys_down": world.scene.keys_down(),
        "menus": world.menus(),
    }


# The key messages of a modifier carry its generic code, whichever of its codes was sent.
GENERIC = {0xA0: 0x10, 0xA1: 0x10, 0xA2: 0x11, 0xA3: 0x11, 0xA4: 0x12, 0xA5: 0x12}


def wine_expectations(scenario):
    """The scenario's expectations on real windows: also the top-level windows that its global key
    events reach and the menu loops left running (none)."""
    expected = expectations(scenario)
    setup = scenario["setup"]
    front = next((s[1] for s in reversed(setup) if s[0] == "activate"), "front")
    key_events = expected["key_events"]
    # Global key events reach the window in front; after the raw keys' switch, the target's.
    if key_events[:2] == ALT_TAP:
        root = next(w for w in SCENE if w["name"] == next(s[1] for s in setup if s[0] == "target"))
        while root["parent"]:
            root = next(w for w in SCENE if w["name"] == root["parent"])
        reached = [front, front] + [root["name"]] * (len(key_events) - 2)
    else:
        reached = [front] * len(key_events)
    expected.update(
        key_events=[(GENERIC.get(vk, vk), scan, flags) for vk, scan, flags in key_events],
        reached=reached,
        menus=[])
    return expected


# Scenarios whose setup real windows cannot make.
WINE_SKIPS = {
    "foreground-window-owned-by-the-target":
        "GetLastActivePopup follows activation on real windows: once the palette is in front it is "
        "the editor's last active pop-up, so a foreground window owned by the target that is not "
        "its last active pop-up cannot be set up",
}

# What real windows show where the simulated desktop differs.
WINE_DIFFERENCES = {
    # Where nothing is in front on the simulated desktop, the scene's main window is on Wine: a
    # system combination makes it, resolved to its edit control, the thread's target.
    "system-combination-with-nothing-in-front": {"target": "front_edit"},
    "shortcut-system-combination": {"target": "front_edit"},
    # The same: a global key-down reaches the focus window of the window in front, there the
    # scene's edit, where nothing is in front on the simulated desktop.
    "raw-floats-truncate": {"texts": {"front_edit": "a"}},
    "raw-press-and-release-in-front": {"texts": {"front_edit": "a"}},
    # The switch's Alt tap, a lone press and release of Alt in the window that was in front, is
    # the menu key to its DefWindowProc: that window's thread is left in its menu loop (the
    # simulated desktop has no menus).
    "raw-key-brings-the-target-forward": {"menus": ["login"]},
    "raw-press-and-release-switch-once": {"menus": ["login"]},
}


WINE_PARAMS = [pytest.param(s, id=s["id"], marks=[pytest.mark.skip(reason=WINE_SKIPS[s["id"]])]
                            if s["id"] in WINE_SKIPS else []) for s in SCENARIOS]


def with_what_came_of_the_tap(expected, got):
    """The outcome of a switch whose Alt tap was lost in whole or in part: the foreground moved on
    before the window in front took the tap, or only its release, out of its thread's queue. What
    was lost went nowhere; a press that did arrive may or may not have started that window's menu
    loop."""
    arrived = 1 if got["key_events"][:1] == ALT_TAP[:1] else 0
    menus = got["menus"] if arrived and got["menus"] in ([], expected["menus"]) else []
    return dict(expected, key_events=ALT_TAP[:arrived] + expected["key_events"][2:],
                reached=expected["reached"][:arrived] + expected["reached"][2:], menus=menus)


@pytest.mark.parametrize("scenario", WINE_PARAMS)
def test_keyboard_scenario_on_real_windows(world, wine_keyboard_driver, scenario):
    driver, clock, log = wine_keyboard_driver
    run_setup(world, driver, scenario["setup"])
    method, args, kwargs = scenario["call"]
    assert getattr(driver, method)(*args, **kwargs) is None
    expected = wine_expectations(scenario)
    expected.update(WINE_DIFFERENCES.get(scenario["id"], {}))
    got = outcome(world, driver, clock, log, expected)
    # The switch calls SetForegroundWindow right after the tap, without a pause: which comes first
    # in the window in front is a race.
    if expected["key_events"][:2] == ALT_TAP and got["key_events"][:2] != ALT_TAP:
        expected = with_what_came_of_the_tap(expected, got)
    assert got == expected


# Keyboard operations after clicks on the scene's own windows, its main window in front: what the
# edit controls end up holding. A step is ("click", control, dx) or (method, arguments...), or
# ("select_all", control).
FLOWS = [
    pytest.param([("click", "edit", 0), ("type_text", "h\u00e9llo \u4e2d \U0001F600")], False,
                 {"edit": "h\u00e9llo \u4e2d \U0001F600"}, id="text-after-a-click"),
    pytest.param([("click", "memo", 0), ("type_text", "one\ntwo\r\nthree")], False,
                 {"memo": "one\r\ntwo\r\nthree"}, id="line-feeds-into-the-memo"),
    pytest.param([("click", "memo", 0), ("type_text", "ac"), ("press_key", "left"), ("type_text", "b"),
                  ("press_key", "end"), ("press_key", "backspace"), ("press_key", "enter")], False,
                 {"memo": "ab\r\n"}, id="keys-move-the-caret"),
    # Ctrl goes down on the keyboard, and the window in front is the edit's: Ctrl+C copies, Ctrl+V
    # pastes.
    pytest.param([("click", "edit", 0), ("type_text", "copied"), ("select_all", "edit"),
                  ("hotkey", "ctrl", "c"), ("click", "memo", 0), ("shortcut", "Ctrl+V")], False,
                 {"edit": "copied", "memo": "copied"}, id="copy-and-paste"),
    pytest.param([("click", "password", 0), ("type_text", "s3cret")], True, {"password": "s3cret"},
                 id="password-field-keeps-its-input"),
    pytest.param([("click", "user", 0), ("type_text", "ann"), ("click", "password", 0),
                  ("key_down", "x"), ("key_up", "x"), ("press_key", "backspace"), ("type_text", "pw")], True,
                 {"user": "ann", "password": "pw"}, id="each-field-keeps-its-input"),
    # The disabled owner takes the click; the text goes to the dialog's first field.
    pytest.param([("click", "memo", -120), ("type_text", "ann")], True, {"user": "ann"},
                 id="owner-click-types-into-the-dialog"),
]


@pytest.mark.parametrize("steps, dialog, texts", FLOWS)
def test_typing_after_clicks(wine_scene, wine_user32, wine_keyboard_driver, steps, dialog, texts):
    driver, _, _ = wine_keyboard_driver
    layout = Layout(wine_scene, wine_user32, dialog)
    for kind, *what in steps:
        if kind == "click":
            name, dx = what
            driver.click(*layout.centre(name, dx))
        elif kind == "select_all":
            wine_user32.SendMessageW(layout.windows[what[0]], EM_SETSEL, 0, -1)
        else:
            getattr(driver, kind)(*what)
    wine_scene.request("sync")
    edits = ("edit", "memo") + (("user", "password") if dialog else ())
    assert {n: t for n in edits if (t := wine_scene.text(layout.windows[n]))} == texts


@pytest.mark.parametrize("front, typed", [("editor", "A"), ("front", "a")],
                         ids=["target-in-front", "target-behind"])
def test_a_held_modifier_reaches_the_window_in_front_only(world, wine_keyboard_driver, front, typed):
    # Shift goes down on the keyboard; the posted key is translated with the key state of the
    # target's thread, which follows the keyboard only while one of its windows is in front. The
    # script waits between its steps (key_down makes no pause of its own, and a thread takes its
    # posted messages before its input).
    driver, _, _ = wine_keyboard_driver
    activate = [("activate", front)] if front != "front" else []
    run_setup(world, driver, [("target", "editor_edit")] + activate)
    for step in (lambda: driver.key_down("shift"), lambda: driver.press_key("a"),
                 lambda: driver.key_up("shift")):
        step()
        world.scene.request("sync")
    assert world.text("editor_edit") == typed
    assert world.scene.keys_down() == []


def test_a_raw_key_switched_from_a_window_of_the_target_s_own_thread_is_lost(world, wine_keyboard_driver):
    # The switch's Alt tap reaches the window in front, the palette the editor owns, as a lone
    # press and release of Alt, which DefWindowProc takes for the menu key: the thread the two
    # windows share enters its menu loop, which then takes the raw key meant for the editor.
    driver, _, _ = wine_keyboard_driver
    run_setup(world, driver, [("target", "editor"), ("activate", "palette")])
    driver.send_raw_key_down_up(0x41, 0x1E)
    world.scene.request("sync")
    assert world.name(world.user32.GetForegroundWindow()) == "editor"
    assert world.text("editor_edit") == ""
    # The loop's menu is that of the window of the thread that had the focus when it began.
    assert world.menus() in (["palette"], ["editor"])


@pytest.mark.parametrize("events", [
    [(0x10, 0, 0)], [(0x10, 0, 1)], [(0xA1, 0x36, 1)], [(0x11, 0, 0), (0x11, 0x1D, 1)],
    [(0xA3, 0x1D, 1)], [(0xA4, 0, 0)], [(0x12, 0x38, 1)], [(0x41, 0x1E, 0), (0x25, 0x4B, 1)],
], ids=["shift", "right-shift", "right-shift-code", "both-ctrl-keys", "right-ctrl", "left-alt",
        "right-alt", "other-keys"])
def test_every_key_left_down_is_released_before_a_test(wine_scene, wine_user32, events):
    for vk, scan, flags in events:
        wine_user32.keybd_event(vk, scan, flags, 0)
    wine_scene.request("sync")
    assert wine_scene.keys_down()
    release_keys(wine_scene, wine_user32)
    assert wine_scene.keys_down() == []
    # No lone Alt: the window in front has not entered its menu loop.
    thread = wine_user32.GetWindowThreadProcessId(wine_user32.GetForegroundWindow(), None)
    info = gui_thread_info(wine_user32, thread)
    assert not info.flags & (GUI_INMENUMODE | GUI_SYSTEMMENUMODE)


def key_inputs(input_type, vk):
    inputs = (input_type * 2)()
    for item, flags in zip(inputs, (0, ad.KEYEVENTF_KEYUP)):
        item.type = ad.INPUT_KEYBOARD
        item.union.ki.wVk = vk
        item.union.ki.dwFlags = flags
    return inputs


def test_send_input_takes_the_module_s_input_structure(wine_scene, wine_user32):
    edit = wine_scene.windows()["edit"]
    inputs = key_inputs(ad.INPUT, VK_B)
    assert wine_user32.SendInput(2, inputs, ctypes.sizeof(ad.INPUT)) == 2
    wine_scene.request("sync")
    assert wine_scene.text(edit) == "b"
    keys = [(msg, wp, src) for _, h, msg, wp, lp, src in wine_scene.log()
            if h == edit and msg in (WM_KEYDOWN, WM_KEYUP, WM_CHAR)]
    # The keys come from the input queue; the character is posted by the scene's TranslateMessage.
    assert keys == [(WM_KEYDOWN, VK_B, "i"), (WM_CHAR, ord("b"), "p"), (WM_KEYUP, VK_B, "i")]


def test_send_input_refuses_an_input_of_another_size(wine_scene, wine_user32):
    class KeyboardOnlyUnion(ctypes.Union):
        _fields_ = [("ki", ad.KEYBDINPUT)]

    class KeyboardOnlyInput(ctypes.Structure):
        _fields_ = [("type", ctypes.c_uint32), ("union", KeyboardOnlyUnion)]

    inputs = key_inputs(KeyboardOnlyInput, VK_B)
    binding.set_last_error(0)
    assert wine_user32.SendInput(2, inputs, ctypes.sizeof(KeyboardOnlyInput)) == 0
    assert binding.get_last_error() == ERROR_INVALID_PARAMETER
    wine_scene.request("sync")
    assert wine_scene.text(wine_scene.windows()["edit"]) == ""
