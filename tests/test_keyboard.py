"""The keyboard of the action driver on the simulated desktop: target resolution, key codes,
single keys and text, held keys and combinations, raw key events.

The scenarios of keyboard_cases run one operation each on a fixed scene and compare everything it
left behind: every window's messages, the pauses in order (a test clock stands for the module's
`time`), the log lines, the recorded foreground library calls, the thread's remembered window,
the edit controls' text, the global key events and the keys left down.
"""

import collections
import sys
import threading
import types

import pytest

import vireo.core.action_driver as ad
from driver_checks import gui_calls, received, target_name
from keyboard_cases import (EDITS, ENTER, KEPT_BY_THE_SYSTEM, NO_COMBINATION_TARGET, NO_KEY_TARGET,
                            NO_TEXT_TARGET, SCENARIOS, SCENE, TRANSLATIONS, WM_CHAR, chars, driver_step,
                            expectations, press)
from vireo.utils import lingo


def build_scene(desktop):
    windows = {}
    for w in SCENE:
        relation = {}
        if w["parent"]:
            relation["parent"] = windows[w["parent"]]
        if w["owner"]:
            relation["owner"] = windows[w["owner"]]
        windows[w["name"]] = desktop.add_window(
            w["class_name"], w["title"], rect=w["rect"], visible=w["visible"],
            multiline=w["multiline"], **relation)
    for w in SCENE:
        if w["focus"]:
            desktop.set_focus(windows[w["focus"]])
    return windows


@pytest.fixture
def scene(desktop):
    return build_scene(desktop)


@pytest.fixture
def driver(desktop, clock, log):
    lingo.install_table(TRANSLATIONS)
    d = ad.ActionDriver()
    d.set_log_callback(log.append)
    return d


def run_setup(desktop, scene, driver, steps):
    for step in steps:
        kind, *what = step
        if driver_step(driver, scene, step):
            continue
        if kind == "activate":
            desktop.activate(scene[what[0]])
        elif kind == "hide":
            scene[what[0]].visible = False
        elif kind == "last_active_popup":
            owner, popup = what
            desktop.set_last_active_popup(scene[owner], scene[popup] if popup else None)
        elif kind == "text":
            desktop.set_text(scene[what[0]], what[1])
        else:
            raise ValueError(f"unknown setup step {step!r}")


def texts(desktop, scene):
    return {name: desktop.text(scene[name]) for name in EDITS if desktop.text(scene[name])}


def outcome(desktop, scene, driver, clock, log, pyautogui_sim, expected):
    """What an operation left behind, in the shape of a scenario's expectations."""
    return {
        "messages": received(desktop, scene),
        "sleeps": clock.slept,
        "log": log,
        "gui": gui_calls(pyautogui_sim, expected.get("gui", [])),
        "target": target_name(driver, scene),
        "texts": texts(desktop, scene),
        "key_events": [k[:3] for k in desktop.key_events()],
        "keys_down": desktop.keys_down(),
    }


@pytest.mark.parametrize("scenario", [pytest.param(s, id=s["id"]) for s in SCENARIOS])
def test_scenario(desktop, scene, driver, clock, log, pyautogui_sim, scenario):
    run_setup(desktop, scene, driver, scenario["setup"])
    method, args, kwargs = scenario["call"]
    assert getattr(driver, method)(*args, **kwargs) is None
    expected = expectations(scenario)
    assert outcome(desktop, scene, driver, clock, log, pyautogui_sim, expected) == expected


def test_scenario_ids_are_unique():
    ids = [s["id"] for s in SCENARIOS]
    assert len(ids) == len(set(ids))


# ---- key codes and classes ------------------------------------------------------------------

@pytest.mark.parametrize("key, code", [
    ("enter", 13), ("RETURN", 13), ("Enter", 13), ("a", 65), ("A", 65), ("1", 49), (";", 59),
    ("F12", 123), ("f1", 112), ("caps_lock", 20), ("Control", 17), ("lwin", 91), ("rwin", 92),
    ("pagedown", 34), ("insert", 45), ("delete", 46), ("é", 0xC9), ("ı", 0x49), ("\U0001F600", 0x1F600),
    ("del", 0), ("", 0), ("f13", 0), ("printscreen", 0), ("enter ", 0), ("ab", 0),
])
def test_key_codes(desktop, key, code):
    assert ad.ActionDriver._key_to_vk(key) == code
    assert ad.ActionDriver()._key_to_vk(key=key) == code


@pytest.mark.parametrize("key, error", [
    ("ß", TypeError),            # its upper-case form has two characters
    ("ŉ", TypeError),
    (5, AttributeError), (None, AttributeError),
])
def test_key_codes_refused(desktop, key, error):
    with pytest.raises(error):
        ad.ActionDriver._key_to_vk(key)


@pytest.mark.parametrize("keys, cls", [
    (["ctrl", "alt", "del"], "os_blocked"), (["DEL", "Ctrl", "ALT"], "os_blocked"),
    (("ctrl", "alt", "delete"), "os_blocked"), (["ctrl", "alt", "delete", "ctrl"], "os_blocked"),
    (["ctrl", "alt", "delete", "shift"], "window"), (["ctrl", "alt"], "window"),
    (["lwin", "d"], "system"), (["Win"], "system"), (["RWIN", "e"], "system"),
    (["alt", "tab"], "system"), (["TAB", "Alt"], "system"), (["alt", "shift", "tab"], "window"),
    (["ctrl", "shift", "esc"], "system"), (["prtscr"], "system"), (["PrintScreen"], "system"),
    (["alt", "f4"], "system"), (["ctrl", "c"], "window"), ([], "window"), (iter(["alt", "space"]), "system"),
    ({"ctrl": 1, "esc": 2}, "system"),
])
def test_key_classes(desktop, keys, cls):
    assert ad.ActionDriver._classify_hotkey(keys) == cls
    if not hasattr(keys, "__next__"):
        assert ad.ActionDriver()._classify_hotkey(keys=keys) == cls


def test_classes_come_from_the_driver_class_at_each_call(desktop, monkeypatch):
    class Custom(ad.ActionDriver):
        _OS_BLOCKED_HOTKEYS = {frozenset({"ctrl", "c"})}
        _WIN_KEYS = set()

    assert Custom()._classify_hotkey(["ctrl", "c"]) == "window"
    assert Custom._classify_hotkey(["win"]) == "system"
    monkeypatch.setattr(ad.ActionDriver, "_SYSTEM_HOTKEYS", {frozenset({"ctrl", "c"})})
    assert Custom()._classify_hotkey(["C", "Ctrl"]) == "system"
    assert Custom()._classify_hotkey(["alt", "tab"]) == "window"



@pytest.mark.parametrize("table, value, keys, before, after", [
    ("_OS_BLOCKED_HOTKEYS", {frozenset({"ctrl", "c"})}, ["C", "Ctrl"], "window", "os_blocked"),
    ("_OS_BLOCKED_HOTKEYS", {frozenset({"ctrl", "c"})}, ["ctrl", "alt", "del"], "os_blocked", "window"),
    ("_WIN_KEYS", {"apps"}, ["Apps", "x"], "window", "system"),
    ("_WIN_KEYS", {"apps"}, ["win", "d"], "system", "window"),
    ("_SYSTEM_HOTKEYS", {frozenset({"ctrl", "c"})}, ["ctrl", "C"], "window", "system"),
    ("_SYSTEM_HOTKEYS", {frozenset({"ctrl", "c"})}, ["alt", "tab"], "system", "window"),
])
def test_each_table_is_read_again_at_every_call(desktop, monkeypatch, table, value, keys, before,
                                                after):
    assert ad.ActionDriver._classify_hotkey(keys) == before
    monkeypatch.setattr(ad.ActionDriver, table, value)
    assert ad.ActionDriver._classify_hotkey(keys) == after
    assert ad.ActionDriver()._classify_hotkey(keys) == after

def test_a_key_name_that_cannot_be_lower_cased_fails_before_anything_is_sent(desktop, scene, driver,
                                                                            pyautogui_sim):
    driver._set_thread_target_hwnd(int(scene["editor"]))
    for key in (5, None):
        with pytest.raises(AttributeError):
            driver.press_key(key)
    assert desktop.message_log() == [] and pyautogui_sim.calls() == []
    assert [c.name for c in desktop.calls()] == []


# ---- the window that takes the input ---------------------------------------------------------

@pytest.mark.parametrize("hwnd", [0, None, False])
def test_no_window_resolves_to_itself_without_user32(desktop, driver, hwnd):
    assert driver._find_input_target(hwnd) is hwnd
    assert driver._find_modal_dialog(target_hwnd=hwnd) is None
    assert desktop.calls() == []


def test_resolution_replaces_the_remembered_window_once(desktop, scene, driver):
    driver._set_thread_target_hwnd(int(scene["search"]))
    assert driver._get_target_for_input() == scene["search_box_edit"]
    assert driver._tls.last_hwnd == scene["search_box_edit"]
    desktop.clear_logs()
    assert driver._get_target_for_input() == scene["search_box_edit"]
    assert [c.name for c in desktop.calls()] == ["IsWindow", "FindWindowExW", "FindWindowExW"]
    desktop.destroy(scene["search"])
    assert driver._get_target_for_input() is None and driver._get_dialog_input_hwnd() is None


@pytest.mark.parametrize("setup, target, result", [
    ([], None, False),
    ([], "main", False),
    ([("activate", "message_box"), ("activate", "editor")], "main", True),
    ([("activate", "palette"), ("last_active_popup", "editor", None)], "editor", True),
    ([], "login_ok", True),
    ([("activate", "palette")], "search", False),
])
def test_has_modal_dialog(desktop, scene, driver, setup, target, result):
    steps = setup + ([("target", target)] if target else [])
    run_setup(desktop, scene, driver, steps)
    assert driver._has_modal_dialog() is result



def test_the_foreground_window_itself_is_the_dialog_found(desktop, scene, driver):
    # A foreground window whose top-level window the target's top-level window owns is returned
    # as it is, not as its top-level window.
    desktop.set_last_active_popup(scene["editor"], None)
    desktop.fail_on("GetForegroundWindow", result=int(scene["palette_panel"]))
    assert driver._find_modal_dialog(scene["editor_edit"]) == scene["palette_panel"]

def test_dialog_input_without_target_only_in_the_foreground(desktop, scene, driver):
    desktop.activate(scene["find"])
    assert driver._get_dialog_input_hwnd() is None
    assert [c.name for c in desktop.calls()] == []        # the foreground is not even asked
    driver.set_background_mode(0)
    assert driver._get_dialog_input_hwnd() == scene["find_edit"]
    desktop.activate(scene["editor"])
    assert driver._get_dialog_input_hwnd() is None


def test_edit_controls_count_by_class_name_in_any_letter_case(desktop, driver):
    top = desktop.add_window("Shell")
    names = ["EDIT", "RichEdit20W", "RICHEDIT50W", "TMemoEdit", "Chrome_OmniboxRich", "x" * 59 + "Edit"]
    for name in names:
        w = desktop.add_window(name, parent=top)
        assert driver._find_edit_deep(w) == w, name
    long_name = desktop.add_window("x" * 60 + "Edit", parent=top)   # beyond the 63 characters read
    assert driver._find_edit_deep(long_name) is None
    assert driver._find_edit_deep(desktop.add_window("Button", parent=top)) is None


def test_edit_search_is_depth_first_in_pre_order(desktop, driver):
    top = desktop.add_window("Dialog")
    first = desktop.add_window("Panel", parent=top)
    inner = desktop.add_window("Group", parent=first)
    deep = desktop.add_window("Edit", parent=inner)
    desktop.add_window("Edit", parent=top)               # shallower, but after the first subtree
    assert driver._find_edit_deep(top) == deep
    assert driver._find_edit_deep(hwnd=first) == deep
    desktop.destroy(deep)
    assert driver._find_edit_deep(inner) is None


class Binding:
    """Stands for the driver's user32 binding: passes every call on, and raises `error` when a
    function of `failing` ({name: windows}) is called for one of its windows."""

    def __init__(self, real, failing=(), error=None):
        self._real, self._failing, self._error = real, dict(failing), error

    def __getattr__(self, name):
        func = getattr(self._real, name)
        if name not in self._failing:
            return func
        windows = {int(w) for w in self._failing[name]}

        def call(*args):
            if args[0] is not None and int(args[0]) & 0xFFFFFFFF in windows:
                raise self._error
            return func(*args)
        return call


@pytest.fixture
def tree(desktop):
    """top: [a: [a1: [a1x (Edit)]], b: [b1 (Edit)], c (Edit)]"""
    w = {"top": desktop.add_window("Dialog")}
    for name, parent, cls in [("a", "top", "Panel"), ("a1", "a", "Panel"), ("a1x", "a1", "Edit"),
                              ("b", "top", "Panel"), ("b1", "b", "Edit"), ("c", "top", "Edit")]:
        w[name] = desktop.add_window(cls, parent=w[parent])
    return w


@pytest.mark.parametrize("failing, found", [
    ({}, "a1x"),
    ({"GetClassNameW": ["a1x"]}, "b1"),      # the window itself is skipped: on with what follows
    ({"GetClassNameW": ["a"]}, "b1"),        # a window whose name cannot be read: its subtree too
    ({"FindWindowExW": ["a1"]}, "b1"),       # its children cannot be listed: the next sibling
    ({"FindWindowExW": ["a"]}, "b1"),
    ({"GetClassNameW": ["a"], "FindWindowExW": ["b"]}, "c"),
    ({"GetClassNameW": ["a", "b1", "c"]}, None),
    ({"GetClassNameW": ["top"]}, None),      # the window searched itself
    ({"FindWindowExW": ["top"]}, None),
])
def test_an_error_in_the_tree_skips_that_window_and_goes_on(desktop, driver, tree, failing, found):
    driver._user32 = Binding(driver._user32, {f: [tree[n] for n in names]
                                              for f, names in failing.items()}, OSError("gone"))
    result = driver._find_edit_deep(tree["top"])
    assert result == (tree[found] if found else None)


@pytest.mark.parametrize("function", ["GetClassNameW", "FindWindowExW"])
def test_interruptions_pass_through_the_tree_search(desktop, driver, tree, function):
    driver._user32 = Binding(driver._user32, {function: [tree["a1"]]}, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        driver._find_edit_deep(tree["top"])


@pytest.mark.parametrize("depth", [5000])
def test_a_deep_tree_is_searched_without_native_recursion(desktop, driver, depth):
    top = parent = desktop.add_window("Dialog")
    for _ in range(depth):
        parent = desktop.add_window("Panel", parent=parent)
    assert driver._find_edit_deep(top) is None
    edit = desktop.add_window("Edit", parent=parent)
    assert depth > sys.getrecursionlimit()
    assert driver._find_edit_deep(top) == edit


@pytest.mark.parametrize("function, error", [
    ("GetLastActivePopup", OSError("gone")), ("GetForegroundWindow", ValueError("x")),
    ("GetWindow", RuntimeError("x")), ("GetClassNameW", OSError("x")), ("GetAncestor", OSError("x")),
])
def test_inspection_errors_give_no_dialog(desktop, scene, driver, function, error):
    desktop.activate(scene["palette"])
    desktop.set_last_active_popup(scene["editor"], None)
    desktop.fail_on(function, error=error)
    assert driver._find_modal_dialog(scene["login_user"]) is None


def test_inspection_errors_keep_the_window_as_its_own_input_target(desktop, scene, driver):
    desktop.fail_on("FindWindowExW", error=OSError("gone"))
    assert driver._find_input_target(scene["editor"]) == scene["editor"]


@pytest.mark.parametrize("method, function", [
    ("_find_input_target", "FindWindowExW"), ("_find_modal_dialog", "GetLastActivePopup"),
])
def test_interruptions_pass_through_the_inspection(desktop, scene, driver, method, function):
    desktop.fail_on(function, error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        getattr(driver, method)(scene["main"])


def test_a_failing_own_dialog_test_types_as_before(desktop, scene, driver):
    # The dialog's first field takes the input when the target's own window cannot be told.
    driver._set_thread_target_hwnd(int(scene["login_password"]))
    driver._find_modal_dialog = lambda hwnd: scene["login"].signed
    desktop.fail_on("GetAncestor", error=OSError("gone"))
    assert driver._get_dialog_input_hwnd() == scene["login_user"]



def test_a_field_is_told_by_its_whole_class_name(desktop, driver):
    # The class name of the field clicked into is read in full (up to 63 characters), so a
    # field whose name tells it is an edit control only after its 15th character keeps the input.
    dialog = desktop.add_window("#32770", "Sign in")
    desktop.add_window("Edit", parent=dialog)
    second = desktop.add_window("WindowsForms10.EDIT.app.0.1", parent=dialog)
    driver._set_thread_target_hwnd(int(second))
    assert driver._get_dialog_input_hwnd() == second

# ---- per thread, through the instance -------------------------------------------------------

def test_each_thread_types_into_its_own_target(desktop, scene, driver, clock):
    done = {}

    def worker():
        driver._set_thread_target_hwnd(int(scene["search"]))
        driver.type_text("w")
        done["worker"] = driver._get_thread_target_hwnd()

    driver._set_thread_target_hwnd(int(scene["editor"]))
    t = threading.Thread(target=worker)
    t.start()
    t.join()
    driver.type_text("m")
    assert done["worker"] == scene["search_box_edit"]
    assert driver._get_thread_target_hwnd() == scene["editor_edit"]
    assert texts(desktop, scene) == {"editor_edit": "m", "search_box_edit": "w"}


def test_a_thread_without_a_target_is_refused(desktop, scene, driver, log):
    driver._set_thread_target_hwnd(int(scene["editor"]))
    t = threading.Thread(target=driver.press_key, args=("a",))
    t.start()
    t.join()
    assert log == ["[Error] Key 'a': no target window, skipped"] and desktop.message_log() == []


def test_keyboard_operations_go_through_the_instance(desktop, scene, clock):
    calls = []

    class Recording(ad.ActionDriver):
        pass

    def recording(name):
        original = getattr(ad.ActionDriver, name)

        def method(self, *args, **kwargs):
            calls.append(name)
            return original(self, *args, **kwargs)
        return method

    for name in ["_get_thread_target_hwnd", "_set_thread_target_hwnd", "_is_window_alive",
                 "_find_input_target", "_get_target_for_input", "_find_edit_deep",
                 "_find_modal_dialog", "_get_dialog_input_hwnd", "_type_text_to_hwnd",
                 "_press_key_to_hwnd", "post_message", "_log_error"]:
        setattr(Recording, name, recording(name))
    Recording._key_to_vk = staticmethod(lambda key: calls.append("_key_to_vk") or 0x41)
    Recording._classify_hotkey = staticmethod(lambda keys: calls.append("_classify_hotkey") or "window")

    d = Recording()
    d._set_thread_target_hwnd(int(scene["login_ok"]))
    calls.clear()
    d.type_text("x")
    resolve = ["_get_target_for_input", "_get_thread_target_hwnd", "_is_window_alive",
               "_find_input_target"]
    assert calls == ["_get_dialog_input_hwnd", *resolve, "_find_modal_dialog", "_find_edit_deep",
                     "_type_text_to_hwnd", "post_message"]
    calls.clear()
    d.press_key("q")
    assert calls == ["_classify_hotkey", "_get_dialog_input_hwnd", *resolve, "_find_modal_dialog",
                     "_find_edit_deep", "_press_key_to_hwnd", "_key_to_vk", "post_message",
                     "post_message"]
    assert desktop.messages(scene["login_user"])[1:] == press(0x41)   # the override's code

    d._set_thread_target_hwnd(int(scene["editor"]))
    calls.clear()
    d.type_text("y")
    assert calls == ["_get_dialog_input_hwnd", *resolve, "_set_thread_target_hwnd",
                     "_find_modal_dialog", "_get_target_for_input", "_get_thread_target_hwnd",
                     "_is_window_alive", "_find_input_target", "_type_text_to_hwnd", "post_message"]

    d._tls.last_hwnd = None
    calls.clear()
    d.type_text("z")
    assert calls == ["_get_dialog_input_hwnd", "_get_target_for_input", "_get_thread_target_hwnd",
                     "_get_target_for_input", "_get_thread_target_hwnd", "_log_error"]


def test_instance_attributes_take_the_place_of_the_methods(desktop, scene, driver, pyautogui_sim):
    seen = []
    driver._get_dialog_input_hwnd = lambda: 0
    driver._get_target_for_input = lambda: scene["find"]
    driver._type_text_to_hwnd = lambda hwnd, text, interval: seen.append((hwnd, text, interval))
    driver._press_key_to_hwnd = lambda hwnd, key: seen.append((hwnd, key))
    driver.type_text("t")
    driver.press_key("k")
    assert seen == [(scene["find"], "t", 0.01), (scene["find"], "k")]
    driver._get_target_for_input = lambda: None
    driver.set_background_mode(False)
    driver.press_key("k")
    assert pyautogui_sim.calls("press")[0].args["keys"] == "k"


# ---- messages, arguments and errors ---------------------------------------------------------

def test_log_texts_are_the_source_texts_without_a_table(desktop, scene, clock, log):
    d = ad.ActionDriver()
    d.set_log_callback(log.append)
    d.type_text("ab\ncdefghijklmnopqrstuvwxyz")
    d.press_key("Tab")
    assert log == ["[Error] " + NO_TEXT_TARGET.format(text="**\\n" + "*" * 17),
                   "[Error] " + NO_KEY_TARGET.format(key="Tab")]


class Secret(str):
    pass


@pytest.mark.parametrize("text", [Secret("ab\ncd"), collections.UserString("ab\ncd")],
                         ids=["str-subclass", "user-string"])
def test_a_skipped_text_of_another_type_is_masked_too(desktop, scene, clock, log, text):
    d = ad.ActionDriver()
    d.set_log_callback(log.append)
    d.type_text(text)
    assert log == ["[Error] " + NO_TEXT_TARGET.format(text="**\\n**")]


def test_a_skipped_text_without_a_str_s_replace_fails_as_its_replace_does(desktop, scene, clock, log):
    d = ad.ActionDriver()
    d.set_log_callback(log.append)
    with pytest.raises(TypeError):
        d.type_text(b"ab\ncd")
    assert log == []


# A keyboard operation that logs without a target window in the background, and its line with
# the source text filled in.
LOGGED = [
    pytest.param(lambda d: d.type_text("ab"), NO_TEXT_TARGET.format(text="**"), id="type_text"),
    pytest.param(lambda d: d.press_key("a"), NO_KEY_TARGET.format(key="a"), id="press_key"),
    pytest.param(lambda d: d.key_down("a"), NO_KEY_TARGET.format(key="a"), id="key_down"),
    pytest.param(lambda d: d.key_up("B"), NO_KEY_TARGET.format(key="B"), id="key_up"),
    pytest.param(lambda d: d.hotkey("ctrl", "Alt", "del"), KEPT_BY_THE_SYSTEM.format(combo="ctrl+Alt+del"),
                 id="hotkey-kept"),
    pytest.param(lambda d: d.hotkey("ctrl", "c"), NO_COMBINATION_TARGET.format(combo="ctrl+c"),
                 id="hotkey-no-target"),
]


@pytest.mark.parametrize("call, line", LOGGED)
def test_the_translation_function_is_looked_up_at_each_message(desktop, clock, log, monkeypatch,
                                                              call, line):
    d = ad.ActionDriver()
    d.set_log_callback(log.append)
    call(d)
    monkeypatch.setattr(ad, "_", lambda text: "<" + text + ">")
    call(d)
    assert log == ["[Error] " + line, "[Error] <" + line + ">"]


# A keyboard operation that uses the real keyboard, and the call the foreground library receives.
REAL_KEYBOARD = [
    pytest.param(lambda d: d.type_text("ab"), ("typewrite", ("ab",), {"interval": 0.01}),
                 id="type_text"),
    pytest.param(lambda d: d.press_key("Ctrl"), ("press", ("Ctrl",), {}), id="press_key"),
    pytest.param(lambda d: d.key_down("win"), ("keyDown", ("win",), {}), id="key_down"),
    pytest.param(lambda d: d.key_up("win"), ("keyUp", ("win",), {}), id="key_up"),
    pytest.param(lambda d: d.hotkey("ctrl", "c"), ("hotkey", ("ctrl", "c"), {}), id="hotkey"),
    pytest.param(lambda d: d.hotkey("alt", "tab"), ("hotkey", ("alt", "tab"), {}),
                 id="hotkey-system"),
]


@pytest.mark.parametrize("call, expected", REAL_KEYBOARD)
def test_the_foreground_library_is_imported_at_each_call(desktop, clock, monkeypatch,
                                                        pyautogui_sim, call, expected):
    d = ad.ActionDriver()
    d.set_background_mode(False)
    call(d)
    assert [c.name for c in pyautogui_sim.calls()] == [expected[0]]
    seen = []
    replacement = types.ModuleType("pyautogui")
    setattr(replacement, expected[0], lambda *args, **kwargs: seen.append((expected[0], args, kwargs)))
    monkeypatch.setitem(sys.modules, "pyautogui", replacement)
    call(d)
    assert seen == [expected] and len(pyautogui_sim.calls()) == 1
    monkeypatch.setitem(sys.modules, "pyautogui", None)
    with pytest.raises(ImportError):
        call(d)

def test_a_translation_with_braces_is_filled_once(desktop, scene, clock, log):
    lingo.install_table({NO_TEXT_TARGET: "'{text}' skipped"})
    d = ad.ActionDriver()
    d.set_log_callback(log.append)
    d.type_text("{text}{0}")
    assert log == ["[Error] '*********' skipped"]


def test_arguments_by_keyword_and_their_count(desktop, scene, driver):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    driver.type_text(text="a", interval=0)
    driver.press_key(key="b")
    driver._press_key_to_hwnd(hwnd=scene["editor_edit"], key="c")
    driver._type_text_to_hwnd(hwnd=scene["editor_edit"], text="d", interval=0)
    assert texts(desktop, scene) == {"editor_edit": "abcd"}
    for call in (lambda: driver.type_text(), lambda: driver.type_text("a", 0, 1),
                 lambda: driver.press_key(), lambda: driver.press_key("a", key="b"),
                 lambda: driver._find_edit_deep(), lambda: driver._get_target_for_input(1),
                 lambda: ad.ActionDriver._key_to_vk(), lambda: ad.ActionDriver._classify_hotkey([], 1)):
        with pytest.raises(TypeError):
            call()


def test_key_messages_carry_32_bit_signed_lparams(desktop, scene, driver):
    seen = []
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    driver.post_message = lambda hwnd, msg, wparam, lparam: seen.append((msg, wparam, lparam))
    driver.press_key("x")
    driver.type_text("\n")
    [(_, _, down), (_, _, up), (_, _, enter_down), (_, _, enter_up)] = seen
    assert all(type(v).__name__ in ("c_int", "c_long") for v in (down, up, enter_down, enter_up))
    assert (down.value, up.value) == ((0x2D << 16) | 1, (0x2D << 16) - 0x3FFFFFFF)
    assert enter_up.value == (0x1C << 16) - 0x3FFFFFFF < 0


@pytest.mark.parametrize("scan, down, up", [
    (0, 1, -0x3FFFFFFF), (0x1E, 0x1E0001, -0x3FE1FFFF),
    (0xFFFF, -0xFFFF, -0xFFFF), (-1, -0xFFFF, -0xFFFF),          # bits 30 and 31 already set
    (0x12345, 0x23450001, -0x1CBAFFFF),                # only the low 16 bits fit above bit 16
])
def test_key_lparams_keep_the_low_32_bits(desktop, scene, driver, scan, down, up):
    seen = []
    driver._user32 = Binding(driver._user32)
    driver._user32.MapVirtualKeyW = lambda vk, map_type: scan
    driver.post_message = lambda hwnd, msg, wparam, lparam: seen.append(lparam.value)
    driver._press_key_to_hwnd(scene["editor_edit"], "a")
    assert seen == [down, up]


def test_scan_codes_are_asked_for_at_each_key(desktop, scene, driver):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    driver.type_text("\n\n")
    driver.press_key("enter")
    assert [c.args for c in desktop.calls("MapVirtualKeyW")] == [(13, 0)] * 3


@pytest.mark.parametrize("call, error, posted", [
    (lambda d: d.press_key("ß"), TypeError, []),
    (lambda d: d.type_text(None), TypeError, []),
    (lambda d: d.type_text("ab", "0.1"), TypeError, chars("a")),          # the first pause fails
    (lambda d: d.type_text("ab", -1), ValueError, chars("a")),
    (lambda d: d.type_text(["a", "bc"]), TypeError, chars("a")),          # ord() of two characters
])
def test_errors_reach_the_caller(desktop, scene, driver, call, error, posted):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    with pytest.raises(error):
        call(driver)
    assert received(desktop, scene) == ({"editor_edit": posted} if posted else {})


@pytest.mark.parametrize("function, call", [
    ("MapVirtualKeyW", lambda d: d.press_key("a")),
    ("MapVirtualKeyW", lambda d: d.type_text("\n")),
    ("PostMessageW", lambda d: d.type_text("a")),
])
def test_user32_errors_of_the_keys_reach_the_caller(desktop, scene, driver, function, call):
    driver._set_thread_target_hwnd(int(scene["editor_edit"]))
    desktop.fail_on(function, error=OSError("denied"))
    with pytest.raises(OSError, match="denied"):
        call(driver)


def test_foreground_checks_without_target_reach_the_caller(desktop, scene, driver, pyautogui_sim):
    driver.set_background_mode(False)
    desktop.fail_on("GetForegroundWindow", error=OSError("no desktop"))
    with pytest.raises(OSError):
        driver.type_text("a")
    desktop.clear_failures()
    desktop.activate(scene["editor"])
    pyautogui_sim.fail_on("typewrite", pyautogui_sim.FailSafeException("corner"))
    with pytest.raises(pyautogui_sim.FailSafeException):
        driver.type_text("a")
    pyautogui_sim.fail_on("press", RuntimeError("no keyboard"))
    with pytest.raises(RuntimeError):
        driver.press_key("win")


def test_a_failing_log_callback_reaches_the_caller(desktop, scene, driver):
    def broken(line):
        raise RuntimeError("log full")

    driver.set_log_callback(broken)
    with pytest.raises(RuntimeError, match="log full"):
        driver.type_text("a")


def test_keyboard_members_in_declaration_order():
    body = [k for k in vars(ad.ActionDriver) if not k.startswith("__")]
    order = ["_log_error", "_classify_hotkey", "_find_input_target", "_get_target_for_input",
             "move_to", "drag", "_find_edit_deep", "_find_modal_dialog", "_has_modal_dialog",
             "_get_dialog_input_hwnd", "_type_text_to_hwnd", "type_text", "_press_key_to_hwnd",
             "press_key", "_key_to_vk", "set_background_mode"]
    positions = [body.index(name) for name in order]
    assert positions == sorted(positions)
    assert isinstance(vars(ad.ActionDriver)["_key_to_vk"], staticmethod)
    assert isinstance(vars(ad.ActionDriver)["_classify_hotkey"], staticmethod)


def test_posted_text_reaches_the_window_as_typed(desktop, scene, driver):
    driver._set_thread_target_hwnd(int(scene["editor"]))
    text = "Grüße 😀\r\nzweite Zeile\rdritte\n\tEnde"
    driver.type_text(text)
    assert desktop.text(scene["editor_edit"]) == text.replace("\r\n", "\n").replace("\r", "\n") \
        .replace("\n", "\r\n")
    assert desktop.messages(scene["editor_edit"]).count(ENTER[0]) == 2
    assert sum(1 for m in desktop.messages(scene["editor_edit"]) if m[0] == WM_CHAR) == \
        len(text.encode("utf-16-le")) // 2 - 3     # less the two line feeds and the CR before one
