"""The simulated desktop's keyboard: scan codes, global key events and the key state, the GUI
threads that hold a key state of their own, the focus window that global key events reach, and
edit controls that keep their text as a Windows edit control does. (What Wine's user32 showed of
these runs on both in test_wine_desktop_keyboard.py.)"""

import pytest

CHAR, KEYDOWN, KEYUP = 0x102, 0x100, 0x101
BACK, TAB, ENTER, END, HOME, LEFT, RIGHT, DELETE = 8, 9, 13, 0x23, 0x24, 0x25, 0x27, 0x2E
SHIFT, CTRL, ALT = 0x10, 0x11, 0x12
LSHIFT, LCTRL = 0xA0, 0xA2


def units(text):
    data = text.encode("utf-16-le", "surrogatepass")
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


def typed(text):
    return [("post", CHAR, u) for u in units(text)]


def key(vk, how="post"):
    return [(how, KEYDOWN, vk), (how, KEYUP, vk)]


@pytest.mark.parametrize("vk, scan", [
    (0x41, 0x1E), (0x5A, 0x2C), (0x31, 0x02), (ENTER, 0x1C), (SHIFT, 0x2A), (CTRL, 0x1D),
    (ALT, 0x38), (0x70, 0x3B), (0x7B, 0x58), (DELETE, 0x53), (LEFT, 0x4B), (0x5B, 0x5B),
    (0xBA, 0x27), (0x2C, 0x54),
    (0x7C, 0), (0x07, 0), (0xFF, 0), (0x141, 0),        # F13, unassigned, beyond a byte
])
def test_map_virtual_key_gives_the_scan_code_or_0(user32, vk, scan):
    assert user32.MapVirtualKeyW(vk, 0) == scan


def test_global_key_events_are_recorded_in_order_and_kept_as_key_state(desktop, user32, notepad):
    top, _ = notepad
    desktop.activate(top)
    user32.keybd_event(CTRL, 0, 0, 0)
    user32.keybd_event(0x41, 0x1E, 0, 0)
    user32.keybd_event(0x25, 0x4B, 1, 0)                       # extended
    assert desktop.keys_down() == [CTRL, 0x25, 0x41, LCTRL]
    user32.keybd_event(0x41 + 0x100, 0x1E, 2, 0)               # vk and scan travel as bytes
    user32.keybd_event(CTRL, 0, 2, 0)
    user32.keybd_event(SHIFT, 0, 2, 0)                         # a key that was not down
    assert desktop.keys_down() == [0x25]
    assert desktop.key_events() == [(CTRL, 0, 0, 0), (0x41, 0x1E, 0, 0), (0x25, 0x4B, 1, 0),
                                    (0x41, 0x1E, 2, 0), (CTRL, 0, 2, 0), (SHIFT, 0, 2, 0)]
    assert {k.foreground for k in desktop.key_event_log()} == {int(top)}
    desktop.clear_logs()
    assert desktop.key_events() == [] and desktop.keys_down() == [0x25]


EDIT_CASES = [
    # name, multi-line, initial text, messages, text afterwards
    ("characters", False, "", typed("ab c"), "ab c"),
    ("surrogate-pair-is-one-character", False, "", [("post", CHAR, 0xD83D), ("post", CHAR, 0xDE00)],
     "\U0001F600"),
    ("lone-high-surrogate-stays", False, "x", [("post", CHAR, 0xD83D)], "x\ud83d"),
    ("code-point-above-ffff-keeps-its-low-unit", False, "", [("post", CHAR, 0x1F600)], "\uf600"),
    ("sent-characters-count-too", False, "", [("send", CHAR, 0x41)], "A"),
    ("enter-key-breaks-a-multi-line-edit", True, "a", key(ENTER), "a\r\n"),
    ("enter-key-ignored-by-a-single-line-edit", False, "a", key(ENTER) + typed("\r"), "a"),
    ("carriage-return-breaks-the-line", True, "", typed("\r"), "\r\n"),
    ("carriage-return-and-enter-are-two-breaks", True, "", typed("\r") + key(ENTER), "\r\n\r\n"),
    ("posted-letter-key-types-lower-case", False, "", key(0x41) + key(0x31) + key(0xBA), "a1;"),
    ("sent-key-down-is-not-translated", False, "", key(0x41, "send"), ""),
    ("keys-without-a-character", False, "", key(0x70) + key(0x7C) + key(SHIFT), ""),
    ("backspace-removes-a-pair-whole", False, "x\U0001F600", typed("\b"), "x"),
    ("backspace-key-removes-a-line-break-whole", True, "a\r\n", key(BACK), "a"),
    ("backspace-at-the-start", False, "", typed("\b"), ""),
    ("caret-keys", False, "abc", key(LEFT) + key(LEFT) + key(DELETE) + typed("X") + key(HOME)
     + typed(">") + key(END) + typed("<") + key(RIGHT), ">aXc<"),
    ("left-steps-over-a-pair", False, "a\U0001F600", key(LEFT) + typed("b"), "ab\U0001F600"),
    ("home-and-end-of-a-line", True, "ab\r\ncd\r\nef", key(LEFT) + key(LEFT) + key(LEFT)
     + key(LEFT) + key(HOME) + typed("1") + key(END) + typed("2"), "ab\r\n1cd2\r\nef"),
    ("delete-removes-a-line-break-whole", True, "a\r\nb", key(HOME) + key(LEFT) + key(DELETE),
     "ab"),
    ("control-characters-ignored", False, "", typed("\x01\x1b\t\n\x7f"), ""),
    ("tab-in-a-multi-line-edit", True, "", key(TAB), "\t"),
]


@pytest.mark.parametrize("multiline, initial, messages, text",
                         [pytest.param(*c[1:], id=c[0]) for c in EDIT_CASES])
def test_edit_control_applies_what_it_receives(desktop, user32, notepad, multiline, initial,
                                               messages, text):
    top, _ = notepad
    edit = desktop.add_window("Edit", parent=top, multiline=multiline)
    desktop.set_text(edit, initial)
    for how, msg, wparam in messages:
        send = user32.PostMessageW if how == "post" else user32.SendMessageW
        send(edit, msg, wparam, 0)
    assert desktop.text(edit) == text
    assert desktop.messages(edit) == [(msg, w, 0) for _, msg, w in messages]   # only these


@pytest.mark.parametrize("held, in_front, text", [
    ((SHIFT,), True, "A!"),
    ((0xA1,), True, "A!"),                    # right shift
    ((SHIFT,), False, "a1"),                  # a background window's thread sees no modifier
    ((CTRL,), True, ""),                      # control characters
    ((ALT,), True, "a1"),                     # the plain characters
    ((), True, "a1"),
])
def test_modifiers_of_the_key_state_reach_the_foreground_window(desktop, user32, notepad, held,
                                                                in_front, text):
    top, edit = notepad
    other = desktop.add_window("Other")
    desktop.activate(top if in_front else other)
    for vk in held:
        user32.keybd_event(vk, 0, 0, 0)
    for vk in (0x41, 0x31):
        user32.PostMessageW(edit, KEYDOWN, vk, 0)
    assert desktop.text(edit) == text


def test_only_edit_controls_keep_text(desktop, user32, notepad):
    top, edit = notepad
    button = desktop.add_window("Button", "OK", parent=top)
    for w in (top, button, edit):
        user32.PostMessageW(w, CHAR, 0x61, 0)
    assert [desktop.text(w) for w in (top, button, edit)] == ["Untitled", "OK", "a"]


def test_windows_belong_to_the_thread_of_their_application(desktop):
    app = desktop.add_window("App")
    child = desktop.add_window("Edit", parent=app)
    grandchild = desktop.add_window("Button", parent=child)
    owned = desktop.add_window("#32770", owner=grandchild)       # owned by the top-level window
    owned_by_owned = desktop.add_window("Tool", owner=owned)
    other = desktop.add_window("Other")
    other_child = desktop.add_window("Edit", parent=other)
    same = (app, child, grandchild, owned, owned_by_owned)
    assert {w.gui_thread for w in same} == {app.gui_thread}
    assert other_child.gui_thread == other.gui_thread != app.gui_thread


def test_a_thread_takes_the_key_events_while_one_of_its_windows_is_in_front(desktop, user32,
                                                                          notepad):
    top, edit = notepad
    palette = desktop.add_window("Palette", owner=top)
    other = desktop.add_window("Other")
    desktop.activate(palette)
    user32.keybd_event(SHIFT, 0, 0, 0)
    assert desktop.thread_keys_down(edit) == [SHIFT, LSHIFT] == desktop.keys_down()
    assert desktop.thread_keys_down(other) == []
    # It keeps them when another thread comes to the front, and that thread has not seen them.
    desktop.activate(other)
    user32.keybd_event(CTRL, 0, 0, 0)
    assert desktop.thread_keys_down(top) == [SHIFT, LSHIFT]
    assert desktop.thread_keys_down(other) == [CTRL, LCTRL]
    assert desktop.keys_down() == [SHIFT, CTRL, LSHIFT, LCTRL]
    for hwnd in (edit, other):
        user32.PostMessageW(hwnd, KEYDOWN, 0x41, 0)
    assert desktop.text(edit) == "A"
    user32.keybd_event(CTRL, 0, 2, 0)
    user32.keybd_event(SHIFT, 0, 2, 0)
    assert desktop.keys_down() == [] and desktop.thread_keys_down(other) == []


def test_global_key_events_reach_the_focus_window_of_the_window_in_front(desktop, user32, notepad):
    top, edit = notepad
    other = desktop.add_window("Other")
    other_edit = desktop.add_window("Edit", parent=other)
    assert desktop.focus is None
    user32.keybd_event(0x41, 0, 0, 0)                            # nothing in front: no window
    desktop.activate(top)
    assert desktop.focus == top                                  # the window itself
    user32.keybd_event(0x42, 0, 0, 0)
    desktop.set_focus(edit)
    assert desktop.focus == edit
    desktop.set_focus(other_edit)                                # its window is behind
    assert desktop.focus == edit
    user32.keybd_event(SHIFT, 0, 0, 0)
    for vk in (0x43, 0x25, 0x44):
        user32.keybd_event(vk, 0, 0, 0)
        user32.keybd_event(vk, 0, 2, 0)
    user32.keybd_event(ALT, 0, 0, 0)
    user32.keybd_event(0x45, 0, 0, 0)                            # a system key: no character
    desktop.activate(other)
    assert desktop.focus == other_edit
    user32.keybd_event(0x46, 0, 0, 0)
    assert [desktop.text(w) for w in (edit, other_edit)] == ["DC", "f"]
    desktop.destroy(other_edit)
    assert desktop.focus == other
