"""The simulated desktop's keyboard answers as Wine's user32 does.

Each case runs twice with the same assertions: on a simulated desktop holding the keyboard
scenarios' scene, and on that scene built on Wine (the `wine` lane): which codes read as down after
each kind of global key event, what a key posted to an edit control or sent from the keyboard types
while modifiers are held, whose key state a posted key sees, and which window has the focus while
each top-level window is in front.
"""

import pytest

import desktop_sim
from keyboard_cases import SCENE, key_down, key_up
from test_keyboard import build_scene
from test_wine_keyboard import bring_to_front, scenario_windows, set_edit_text, world  # noqa: F401
from win32.fixtures import gui_thread_info

SHIFT, CTRL, ALT = 0x10, 0x11, 0x12
LSHIFT, RSHIFT, LCTRL, RCTRL, LALT, RALT = 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5
EXTENDED, UP = 1, 2
WM_KEYDOWN, WM_KEYUP = 0x100, 0x101
LEFT, DELETE, BACK, ENTER, TAB = 0x25, 0x2E, 0x08, 0x0D, 0x09


class SimKeyboard:
    """The scenarios' scene on a simulated desktop."""

    def __init__(self, desktop):
        self.sim = desktop
        self.user32 = desktop_sim.WinDLL("user32", use_last_error=True)
        self.windows = build_scene(desktop)
        self.names = {int(h): n for n, h in self.windows.items()}

    def settle(self):
        pass

    def activate(self, name):
        assert self.user32.SetForegroundWindow(self.windows[name]) == 1

    def set_text(self, name, text):
        self.sim.set_text(self.windows[name], text)

    def text(self, name):
        return self.sim.text(self.windows[name])

    def keys_down(self):
        return self.sim.keys_down()

    def focus(self):
        return self.names[int(self.sim.focus)]


class WineKeyboard:
    """The scenarios' scene on Wine (built once for the module), the scene's own window in front."""

    def __init__(self, world):
        self.world = world
        self.user32 = world.user32
        self.windows = world.windows

    def settle(self):
        self.world.scene.request("sync")

    def activate(self, name):
        bring_to_front(self.world.scene, self.user32, self.windows[name])

    def set_text(self, name, text):
        set_edit_text(self.user32, self.windows[name], text)

    def text(self, name):
        return self.world.text(name)

    def keys_down(self):
        return self.world.scene.keys_down()

    def focus(self):
        thread = self.user32.GetWindowThreadProcessId(self.user32.GetForegroundWindow(), None)
        return self.world.name(gui_thread_info(self.user32, thread).hwndFocus or 0)


@pytest.fixture(params=["sim", pytest.param("wine", marks=pytest.mark.wine)])
def keyboard(request):
    if request.param == "sim":
        return SimKeyboard(request.getfixturevalue("desktop"))
    return WineKeyboard(request.getfixturevalue("world"))


def send(keyboard, events):
    for vk, scan, flags in events:
        keyboard.user32.keybd_event(vk, scan, flags, 0)
    keyboard.settle()


def post(keyboard, name, vk):
    for message in (key_down(vk), key_up(vk)):
        assert keyboard.user32.PostMessageW(keyboard.windows[name], *message) == 1
    keyboard.settle()


# Global key events (vk, scan, flags) and the codes that read as down after them.
KEY_STATE = [
    ("shift", [(SHIFT, 0, 0)], [SHIFT, LSHIFT]),
    ("shift-with-the-right-hand-scan-code", [(SHIFT, 0x36, 0)], [SHIFT, LSHIFT]),
    ("shift-extended", [(SHIFT, 0, EXTENDED)], [SHIFT, RSHIFT]),
    ("right-shift-code", [(RSHIFT, 0x36, 0)], [SHIFT, LSHIFT]),
    ("right-shift-code-extended", [(RSHIFT, 0x36, EXTENDED)], [SHIFT, RSHIFT]),
    ("left-shift-code-extended", [(LSHIFT, 0x2A, EXTENDED)], [SHIFT, RSHIFT]),
    ("ctrl", [(CTRL, 0, 0)], [CTRL, LCTRL]),
    ("ctrl-extended", [(CTRL, 0x1D, EXTENDED)], [CTRL, RCTRL]),
    ("right-ctrl-code", [(RCTRL, 0x1D, 0)], [CTRL, LCTRL]),
    ("right-ctrl-code-extended", [(RCTRL, 0x1D, EXTENDED)], [CTRL, RCTRL]),
    ("left-ctrl-code-extended", [(LCTRL, 0, EXTENDED)], [CTRL, RCTRL]),
    ("alt", [(ALT, 0, 0)], [ALT, LALT]),
    ("alt-extended", [(ALT, 0x38, EXTENDED)], [ALT, RALT]),
    ("right-alt-code", [(RALT, 0x1E, 0)], [ALT, LALT]),
    ("left-alt-code-extended", [(LALT, 0, EXTENDED)], [ALT, RALT]),
    ("other-key-extended", [(0x41, 0x1E, EXTENDED)], [0x41]),
    ("both-sides", [(CTRL, 0, 0), (CTRL, 0x1D, EXTENDED)], [CTRL, LCTRL, RCTRL]),
    ("one-of-both-sides-released", [(CTRL, 0, 0), (CTRL, 0x1D, EXTENDED), (CTRL, 0, UP)],
     [CTRL, RCTRL]),
    ("released-by-the-generic-code", [(RCTRL, 0x1D, EXTENDED), (CTRL, 0, EXTENDED | UP)], []),
    ("release-of-the-other-side", [(RCTRL, 0x1D, EXTENDED), (CTRL, 0, UP)], [CTRL, RCTRL]),
    ("right-code-released-without-the-flag", [(RCTRL, 0x1D, EXTENDED), (RCTRL, 0x1D, UP)],
     [CTRL, RCTRL]),
    ("left-side-released-by-its-code", [(CTRL, 0, 0), (LCTRL, 0, UP)], []),
    ("released-by-a-right-hand-code-without-the-flag", [(SHIFT, 0, 0), (RSHIFT, 0x36, UP)], []),
    ("pressed-twice-released-once", [(SHIFT, 0, 0), (SHIFT, 0, 0), (SHIFT, 0, UP)], []),
]


@pytest.mark.parametrize("events, down", [pytest.param(*c[1:], id=c[0]) for c in KEY_STATE])
def test_codes_down_after_global_key_events(keyboard, events, down):
    send(keyboard, events)
    assert keyboard.keys_down() == down


def held(*keys):
    """Global presses of modifiers: (vk, flags) each."""
    return [(vk, 0, flags) for vk, flags in keys]


def releases(events):
    return [(vk, scan, flags | UP) for vk, scan, flags in reversed(events)]


# The editor in front: modifiers held on the keyboard, then keys posted to its edit control or
# sent from the keyboard, which reach the edit control as the editor's focus window.
TYPING = [
    ("posted", "", held(), "posted", [0x41, 0x31, 0xBA], "a1;"),
    ("posted-shift", "", held((SHIFT, 0)), "posted", [0x41, 0x31, 0xBA], "A!:"),
    ("posted-right-shift", "", held((SHIFT, EXTENDED)), "posted", [0x41, 0x31, 0xBA], "A!:"),
    ("posted-ctrl", "", held((CTRL, 0)), "posted", [0x41, 0x31, 0xBA], ""),
    ("posted-alt", "", held((ALT, 0)), "posted", [0x41, 0x31, 0xBA], "a1;"),
    ("posted-right-alt", "", held((ALT, EXTENDED)), "posted", [0x41, 0x31, 0xBA], "a1;"),
    ("posted-right-alt-code", "", held((RALT, 0)), "posted", [0x41, 0x31, 0xBA], "a1;"),
    ("posted-shift-alt", "", held((SHIFT, 0), (ALT, 0)), "posted", [0x41, 0x31, 0xBA], "A!:"),
    ("posted-ctrl-alt", "", held((CTRL, 0), (ALT, 0)), "posted", [0x41, 0x31, 0xBA], ""),
    ("posted-ctrl-right-alt", "", held((CTRL, 0), (ALT, EXTENDED)), "posted", [0x41, 0x31, 0xBA],
     ""),
    ("keyboard", "", held(), "keyboard", [0x41, 0x31, 0xBA], "a1;"),
    ("keyboard-shift", "", held((SHIFT, 0)), "keyboard", [0x41, 0x31, 0xBA], "A!:"),
    ("keyboard-right-shift", "", held((SHIFT, EXTENDED)), "keyboard", [0x41, 0x31, 0xBA], "A!:"),
    ("keyboard-ctrl", "", held((CTRL, 0)), "keyboard", [0x41, 0x31, 0xBA], ""),
    # One key each: Wine lets go of Alt after a system key that its DefWindowProc takes for a menu
    # mnemonic.
    ("keyboard-alt", "", held((ALT, 0)), "keyboard", [0x41], ""),
    ("keyboard-right-alt", "", held((ALT, EXTENDED)), "keyboard", [0x31], ""),
    ("keyboard-shift-alt", "", held((SHIFT, 0), (ALT, 0)), "keyboard", [0x41], ""),
    ("keyboard-ctrl-alt", "", held((CTRL, 0), (ALT, 0)), "keyboard", [0x41, 0x31, 0xBA], ""),
    ("keyboard-caret-keys", "abc", held(), "keyboard", [LEFT, LEFT, DELETE, BACK, ENTER, TAB],
     "\r\n\tc"),
]


@pytest.mark.parametrize("initial, modifiers, how, keys, text",
                         [pytest.param(*c[1:], id=c[0]) for c in TYPING])
def test_keys_typed_while_modifiers_are_held(keyboard, initial, modifiers, how, keys, text):
    keyboard.activate("editor")
    if initial:
        keyboard.set_text("editor_edit", initial)
    send(keyboard, modifiers)
    for vk in keys:
        if how == "posted":
            post(keyboard, "editor_edit", vk)
        else:
            send(keyboard, [(vk, 0, 0), (vk, 0, UP)])
    send(keyboard, releases(modifiers))
    assert keyboard.text("editor_edit") == text
    assert keyboard.keys_down() == []


# A window in front and a window of its thread that a key is posted to. (Windows of a thread behind
# are left to the simulated desktop's own tests: Wine refreshes such a thread's key state from the
# keyboard's at each key-down it translates, for the next one, which Windows does not document.)
@pytest.mark.parametrize("in_front, edit", [
    ("editor", "editor_edit"),
    ("palette", "editor_edit"),          # owned by the editor
    ("main", "options_edit"),            # the options dialog is owned by the main window
    ("options", "options_edit"),
])
def test_a_posted_key_sees_the_key_state_of_the_thread_in_front(keyboard, in_front, edit):
    keyboard.activate(in_front)
    send(keyboard, held((SHIFT, 0)))
    post(keyboard, edit, 0x41)
    send(keyboard, releases(held((SHIFT, 0))))
    assert keyboard.text(edit) == "A"


@pytest.mark.parametrize("top", [w["name"] for w in SCENE if not w["parent"]])
def test_the_focus_window_of_each_window_in_front(keyboard, top):
    keyboard.activate(top)
    assert keyboard.focus() == (next(w for w in SCENE if w["name"] == top)["focus"] or top)
