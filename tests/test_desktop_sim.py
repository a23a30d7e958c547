"""The simulated desktop converts, packs and answers as user32 on 64-bit Windows does."""

import ctypes
import ctypes.wintypes
import sys
import threading

import pytest

import desktop_sim
from desktop_sim import GA_PARENT, GA_ROOT, GA_ROOTOWNER, GW_OWNER, words

pytest_plugins = ["sim_fixtures"]

WM_KEYUP = 0x101
WM_MOUSEWHEEL = 0x20A


class POINT(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32)]


@pytest.mark.parametrize("wparam, lparam, seen", [
    (0xFFFFFFFF, 0xC0000001, (0xFFFFFFFF, -0x3FFFFFFF)),    # unsigned ints fit 32 bits
    (-1, -(1 << 31), (0xFFFFFFFF, -(1 << 31))),              # signed ints fit too
    (ctypes.c_int(-240 << 16), ctypes.c_long((200 << 16) | 100), (0xFF100000, 0x00C80064)),
    # c_long is 64-bit on Linux, 32-bit on Windows: the window sees the low 32 bits either way
    (ctypes.c_uint(7), ctypes.c_long(0xFFFF << 16), (7, -0x10000)),
    (True, None, (1, 0)),
])
def test_message_parameters_reach_the_window_as_32_bit_values(desktop, user32, notepad,
                                                              wparam, lparam, seen):
    _, edit = notepad
    assert user32.PostMessageW(edit, WM_KEYUP, wparam, lparam) == 1
    assert desktop.messages(edit) == [(WM_KEYUP, *seen)]


def test_words_reads_the_halves_of_a_parameter():
    assert words(0xFF100000) == (0, -240)                  # wheel delta of -2 clicks
    assert words(-0x3FFFFFFF) == (1, -0x4000)
    assert words(0xFFFF8000, signed=False) == (0x8000, 0xFFFF)


@pytest.mark.parametrize("bad, message", [
    (1 << 32, "argument 3: OverflowError: int too long to convert"),
    (-(1 << 31) - 1, "argument 3: OverflowError: int too long to convert"),
    (1.0, "argument 3: TypeError: Don't know how to convert parameter 3"),
    (object(), "argument 3: TypeError: Don't know how to convert parameter 3"),
])
def test_unconvertible_arguments_are_refused_before_the_call(desktop, user32, notepad,
                                                             bad, message):
    _, edit = notepad
    with pytest.raises(ctypes.ArgumentError) as err:
        user32.PostMessageW(edit, WM_KEYUP, bad, 0)
    assert str(err.value) == message
    assert desktop.messages(edit) == [] and desktop.calls() == []


def test_handles_are_32_bit_signed_except_through_the_prototype(desktop, user32):
    top = desktop.add_window("Chrome_WidgetWin_1", rect=(0, 0, 400, 300), handle=0x80000010)
    first = desktop.add_window("Edit", parent=top, rect=(0, 0, 400, 100))
    desktop.add_window("ComboBox", parent=top, rect=(0, 100, 400, 100))
    second = desktop.add_window("Edit", parent=top, rect=(0, 200, 400, 100))

    found = user32.WindowFromPoint(POINT(10, 10))
    assert found == first
    root = user32.GetAncestor(found, GA_ROOT)
    assert root == top.signed == -0x7FFFFFF0
    # the negative form is the same window for every function
    assert user32.IsWindow(root) == 1
    assert user32.IsWindow(top) == 1 and desktop.calls()[-1].args == (root,)  # as a C int
    assert user32.PostMessageW(root, WM_KEYUP, 0, 0) == 1
    assert desktop.messages(top) == desktop.messages(0x80000010) == [(WM_KEYUP, 0, 0)]
    assert user32.FindWindowExW(root, None, "edit", None) == first   # no prototype yet

    find = user32.FindWindowExW
    assert user32.FindWindowExW is find
    find.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_wchar_p]
    find.restype = ctypes.c_void_p
    assert find(None, None, "CHROME_WIDGETWIN_1", None) == 0x80000010
    assert find(root, first, "Edit", None) == second      # children in z-order, after `first`
    assert find(root, second, "Edit", None) is None
    assert find(root, None, "Button", None) is None
    with pytest.raises(ctypes.ArgumentError, match="argument 3: TypeError"):
        find(root, None, 5, None)
    with pytest.raises(TypeError, match=r"takes 4 arguments \(3 given\)"):
        find(root, None, "Edit")


@pytest.mark.parametrize("point_type", [POINT, ctypes.wintypes.POINT])
def test_out_parameters_are_written_through_references(desktop, user32, notepad, point_type):
    top, edit = notepad
    desktop.cursor = (150, 160)
    pt = point_type(-1, -1)
    assert user32.GetCursorPos(ctypes.byref(pt)) == 1 and (pt.x, pt.y) == (150, 160)
    assert user32.ScreenToClient(top, ctypes.pointer(pt)) == 1 and (pt.x, pt.y) == (42, 29)

    desktop.destroy(edit)
    pt = point_type(150, 160)
    assert user32.ScreenToClient(edit, ctypes.byref(pt)) == 0 and (pt.x, pt.y) == (150, 160)
    assert desktop_sim.get_last_error() == desktop_sim.ERROR_INVALID_WINDOW_HANDLE

    buf = ctypes.create_unicode_buffer(5)
    assert user32.GetClassNameW(top, buf, 5) == 4 and buf.value == "Note"   # n - 1 chars
    assert user32.GetClassNameW(edit, buf, 5) == 0 and buf.value == "Note"  # dead window


def test_window_from_point_takes_the_topmost_deepest_visible_window(desktop, user32):
    back = desktop.add_window("Back", rect=(0, 0, 500, 500))
    front = desktop.add_window("Front", rect=(200, 200, 500, 500))
    panel = desktop.add_window("Panel", parent=front, rect=(200, 200, 200, 200))
    button = desktop.add_window("Button", parent=panel, rect=(250, 250, 50, 50))
    covered = desktop.add_window("Covered", parent=panel, rect=(250, 250, 100, 100))
    desktop.add_window("Hidden", rect=(0, 0, 1000, 1000), visible=False)

    def at(x, y):
        return user32.WindowFromPoint(POINT(x, y))

    assert [at(10, 10), at(260, 260), at(320, 320), at(450, 450), at(900, 900), at(-1, 5)] == \
        [back, button, covered, front, desktop.desktop_window, 0]
    desktop.bring_to_top(back)
    assert at(260, 260) == back
    desktop.window(panel).visible = False
    assert at(600, 600) == front
    desktop.destroy(back)
    assert at(260, 260) == front


def test_owner_popup_and_foreground_relations(desktop, user32, notepad):
    top, edit = notepad
    dialog = desktop.add_window("#32770", "Save", owner=edit, rect=(300, 300, 200, 100))
    field = desktop.add_window("Edit", parent=dialog, rect=(310, 330, 180, 20))
    assert user32.GetLastActivePopup(top) == top

    assert user32.SetForegroundWindow(field) == 0      # a child window is refused
    assert user32.GetForegroundWindow() == 0
    assert user32.SetForegroundWindow(dialog) == 1
    assert user32.GetForegroundWindow() == dialog
    assert user32.GetLastActivePopup(top) == dialog
    assert user32.GetWindow(dialog, GW_OWNER) == top    # the owner is a top-level window
    assert user32.GetWindow(field, GW_OWNER) == 0
    assert [user32.GetAncestor(field, f) for f in (GA_PARENT, GA_ROOT, GA_ROOTOWNER)] == \
        [dialog, dialog, top]
    assert user32.GetAncestor(top, GA_PARENT) == desktop.desktop_window

    desktop.destroy(top)                                # takes its owned dialog along
    assert [user32.IsWindow(w) for w in (top, edit, dialog, field)] == [0, 0, 0, 0]
    assert user32.GetForegroundWindow() == 0


@pytest.mark.parametrize("call, complaint", [
    (lambda u, w: u.WindowFromPoint(ctypes.byref(POINT(1, 2))), "POINT by value"),
    (lambda u, w: u.GetCursorPos(POINT()), "pointer to a POINT"),
    (lambda u, w: u.ScreenToClient(ctypes.byref(POINT()), w), "window handle"),
    (lambda u, w: u.GetAncestor(w), "takes 2 argument"),
    (lambda u, w: u.PostMessageW(w, 0, 0, lparam=0), "keyword arguments"),
    (lambda u, w: u.GetClassNameW(w, ctypes.create_unicode_buffer(4), 64), "overruns"),
])
def test_misuse_raises_and_is_recorded(desktop, user32, notepad, call, complaint):
    with pytest.raises(desktop_sim.SimulationError, match=complaint):
        call(user32, notepad[0])
    assert len(desktop.misuse) == 1 and complaint in desktop.misuse[0]
    desktop.misuse.clear()


def test_failures_on_request(desktop, user32, pyautogui_sim):
    desktop.cursor = (5, 6)
    desktop.fail_on("GetCursorPos", result=0, times=1)
    pt = POINT(-1, -1)
    assert user32.GetCursorPos(ctypes.byref(pt)) == 0 and (pt.x, pt.y) == (-1, -1)
    assert user32.GetCursorPos(ctypes.byref(pt)) == 1 and (pt.x, pt.y) == (5, 6)

    desktop.fail_on("IsWindow", error=OSError("boom"))
    for _ in range(2):
        with pytest.raises(OSError, match="boom"):
            user32.IsWindow(1)
    assert [c.result for c in desktop.calls("GetCursorPos")] == [0, 1]
    assert isinstance(desktop.calls("IsWindow")[-1].error, OSError)

    pyautogui_sim.fail_on("drag", RuntimeError("boom"))
    with pytest.raises(RuntimeError, match="boom"):
        pyautogui_sim.drag(10, 10, duration=0.2, button="left")
    assert desktop.cursor == (5, 6)                         # a failed drag moves nothing
    assert [c.name for c in pyautogui_sim.calls()] == ["drag"]
    pyautogui_sim.reset()
    pyautogui_sim.drag(10, 10)
    assert desktop.cursor == (15, 16) and len(pyautogui_sim.calls()) == 1


@pytest.mark.parametrize("name, args, kwargs, recorded, cursor", [
    ("moveTo", (300, 400), {"duration": 0.05}, {"x": 300, "y": 400, "duration": 0.05}, (300, 400)),
    ("click", (None, None), {"button": "RIGHT", "clicks": 2, "interval": 0.05},
     {"x": None, "y": None, "button": "RIGHT", "clicks": 2, "interval": 0.05}, (50, 60)),
    ("click", (125, None), {"button": "left", "clicks": 1, "interval": 0.05},
     {"x": 125, "y": None}, (125, 60)),
    ("drag", (-20, 15), {"duration": 0.2, "button": "right"},
     {"xOffset": -20, "yOffset": 15, "button": "right"}, (30, 75)),
    ("mouseUp", (), {"button": "left"}, {"x": None, "y": None, "button": "left"}, (50, 60)),
    ("scroll", (-3,), {}, {"clicks": -3, "x": None, "y": None}, (50, 60)),
    ("typewrite", ("a\nb",), {"interval": 0.01}, {"message": "a\nb", "interval": 0.01}, (50, 60)),
    ("press", ("ctrl",), {}, {"keys": "ctrl", "presses": 1}, (50, 60)),
    ("keyDown", ("win",), {}, {"key": "win"}, (50, 60)),
    ("keyUp", ("shift",), {}, {"key": "shift"}, (50, 60)),
    ("hotkey", ("alt", "tab"), {}, {"args": ("alt", "tab"), "interval": 0.0}, (50, 60)),
])
def test_pyautogui_accepts_the_driver_call_shapes(desktop, pyautogui_sim, name, args, kwargs,
                                                  recorded, cursor):
    desktop.cursor = (50, 60)
    getattr(pyautogui_sim, name)(*args, **kwargs)
    [call] = pyautogui_sim.calls()
    assert call.name == name and recorded.items() <= call.args.items()
    assert desktop.cursor == cursor == tuple(pyautogui_sim.position())


def test_logs_stay_whole_under_concurrent_calls(desktop, user32, notepad):
    _, edit = notepad
    threads, per_thread = 8, 300
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        def worker(n):
            for i in range(per_thread):
                user32.PostMessageW(edit, 0x400 + n, i, -i)
                user32.keybd_event(n, i & 0xFF, 0, 0)

        pool = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
    finally:
        sys.setswitchinterval(old_interval)

    log = desktop.message_log(edit)
    assert len(log) == threads * per_thread
    for n in range(threads):
        assert [(m.wparam, m.lparam) for m in log if m.msg == 0x400 + n] == \
            [(i, -i) for i in range(per_thread)]
    assert len(desktop.key_events()) == threads * per_thread
    assert len(desktop.calls()) == 2 * threads * per_thread
    seqs = [m.seq for m in log] + [k.seq for k in desktop.key_event_log()] + \
        [c.seq for c in desktop.calls()]
    assert sorted(seqs) == list(range(1, len(seqs) + 1))
