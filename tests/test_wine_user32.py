"""The Wine lane's user32 binding takes ctypes' arguments and gives ctypes' results, calling the
scene's user32 from threads of the scene's process that are not the windows' own."""

import ctypes
import ctypes.wintypes
import threading
import time

import pytest

from win32 import user32 as binding
from win32.fixtures import gui_thread_info
from win32.user32 import POINT, RECT

pytestmark = pytest.mark.wine

WM_KEYUP = 0x101
VK_MENU, KEYEVENTF_KEYUP = 0x12, 2
GUI_INMENUMODE = 0x4
ERROR_INSUFFICIENT_BUFFER = 122


def posted(scene, hwnd):
    """(msg, wparam, lparam) of the posted messages `hwnd` received: the low 32 bits of wParam
    unsigned and of lParam signed, as the window reads them."""
    scene.request("sync")
    return [(msg, wp & 0xFFFFFFFF, ctypes.c_int32(lp).value)
            for _, h, msg, wp, lp, src in scene.log() if h == hwnd and src == "p"]


@pytest.mark.parametrize("wparam, lparam, seen", [
    (0xFFFFFFFF, 0xC0000001, (0xFFFFFFFF, -0x3FFFFFFF)),    # unsigned ints fit 32 bits
    (-1, -(1 << 31), (0xFFFFFFFF, -(1 << 31))),              # signed ints fit too
    (ctypes.c_int(-240 << 16), ctypes.c_int((200 << 16) | 100), (0xFF100000, 0x00C80064)),
    (ctypes.c_uint(7), ctypes.c_long(0xFFFF << 16), (7, -0x10000)),
    (True, None, (1, 0)),
])
def test_message_parameters_reach_the_window_as_32_bit_values(wine_scene, wine_user32,
                                                              wparam, lparam, seen):
    static = wine_scene.windows()["static"]
    assert wine_user32.PostMessageW(static, WM_KEYUP, wparam, lparam) == 1
    assert posted(wine_scene, static) == [(WM_KEYUP, *seen)]


@pytest.mark.parametrize("bad, message", [
    (1 << 32, "argument 3: OverflowError: int too long to convert"),
    (-(1 << 31) - 1, "argument 3: OverflowError: int too long to convert"),
    (1.0, "argument 3: TypeError: Don't know how to convert parameter 3"),
    (object(), "argument 3: TypeError: Don't know how to convert parameter 3"),
    (ctypes.c_double(1.0), "argument 3: floating-point values are not carried to the scene"),
])
def test_unconvertible_arguments_are_refused_before_the_call(wine_scene, wine_user32, bad, message):
    static = wine_scene.windows()["static"]
    with pytest.raises(ctypes.ArgumentError) as err:
        wine_user32.PostMessageW(static, WM_KEYUP, bad, 0)
    assert str(err.value) == message
    assert posted(wine_scene, static) == []


def test_find_window_with_and_without_a_prototype(wine_scene, wine_user32):
    w = wine_scene.windows()
    # Without a prototype a str travels as a wide string, None as a null pointer.
    assert wine_user32.FindWindowExW(w["main"], None, "edit", None) == w["edit"]
    find = wine_user32.FindWindowExW
    assert wine_user32.FindWindowExW is find
    find.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_wchar_p]
    find.restype = ctypes.c_void_p
    assert find(None, None, "VireoScene", "Vireo scene") == w["main"]
    assert find(w["main"], w["edit"], "Edit", None) == w["memo"]    # children in z-order
    assert find(w["main"], w["memo"], "Edit", None) is None
    with pytest.raises(ctypes.ArgumentError, match="argument 3: TypeError"):
        find(w["main"], None, 5, None)
    with pytest.raises(TypeError, match=r"takes 4 arguments \(3 given\)"):
        find(w["main"], None, "Edit")
    with pytest.raises(TypeError, match="item 2 in _argtypes_ has no from_param method"):
        find.argtypes = [ctypes.c_void_p, int]


def test_out_parameters_are_copied_back(wine_scene, wine_user32):
    u, w = wine_user32, wine_scene.windows()
    assert u.SetCursorPos(150, 210) == 1
    pt = POINT(-1, -1)
    assert u.GetCursorPos(ctypes.byref(pt)) == 1 and (pt.x, pt.y) == (150, 210)
    assert u.ScreenToClient(w["main"], ctypes.pointer(pt)) == 1 and (pt.x, pt.y) == (46, 87)
    r = RECT()
    assert u.GetClientRect(w["edit"], ctypes.byref(r)) == 1 and (r.right, r.bottom) == (300, 24)
    # A POINT by value as the second argument, a RECT by reference as the first.
    assert u.PtInRect(ctypes.byref(r), POINT(299, 23)) == 1
    assert u.PtInRect(ctypes.byref(r), POINT(300, 23)) == 0


@pytest.mark.parametrize("call, name", [
    (lambda u, w: u.GetClientRect(w["edit"], ctypes.byref(ctypes.wintypes.RECT())), "RECT"),
    (lambda u, w: u.GetCursorPos(ctypes.byref(ctypes.wintypes.POINT())), "POINT"),
    (lambda u, w: u.WindowFromPoint(ctypes.wintypes.POINT(1, 2)), "POINT"),
])
def test_structures_wider_here_than_on_windows_are_refused(wine_scene, wine_user32, call, name):
    # wintypes.LONG is c_long: 8 bytes here, 4 on Windows.
    if ctypes.sizeof(ctypes.c_long) == 4:
        pytest.skip("c_long has the Windows width here")
    with pytest.raises(ctypes.ArgumentError, match=f"{name} has a field of c_long"):
        call(wine_user32, wine_scene.windows())


def test_wide_strings_and_buffers_travel_as_utf16(wine_scene, wine_user32):
    u, edit = wine_user32, wine_scene.windows()["edit"]
    text = "héllo 中 \U0001F600"
    assert u.SetWindowTextW(edit, text) == 1
    assert wine_scene.text(edit) == text
    assert u.GetWindowTextLengthW(edit) == 10                 # UTF-16 units
    buf = ctypes.create_unicode_buffer(64)
    assert u.GetWindowTextW(edit, buf, 64) == 10
    assert buf[:11] == "héllo 中 \ud83d\ude00\0"              # one unit an element
    small = ctypes.create_unicode_buffer(4)
    assert u.GetWindowTextW(edit, small, 4) == 3 and small.value == "hél"
    u.SetWindowTextW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p]
    assert u.SetWindowTextW(edit, ctypes.create_unicode_buffer("a\u00e9")) == 1
    assert wine_scene.text(edit) == "a\u00e9"
    with pytest.raises(ctypes.ArgumentError, match="U\\+1F600, which is not one UTF-16 code unit"):
        u.GetWindowTextW(edit, ctypes.create_unicode_buffer("\U0001F600"), 2)


def test_results_through_restype_and_errcheck(wine_scene, wine_user32):
    u, w = wine_user32, wine_scene.windows()

    class HWND(ctypes.c_void_p):
        pass

    desktop = u.GetDesktopWindow()
    u.GetDesktopWindow.restype = ctypes.c_void_p
    assert u.GetDesktopWindow() == desktop
    u.GetDesktopWindow.restype = HWND                  # a subclass comes back as an instance
    got = u.GetDesktopWindow()
    assert type(got) is HWND and got.value == desktop
    u.GetDesktopWindow.restype = ctypes.c_uint8
    assert u.GetDesktopWindow() == desktop & 0xFF
    u.IsWindow.restype = bool                          # a callable is given the c_int result
    assert u.IsWindow(w["main"]) is True
    u.IsWindow.restype = None
    assert u.IsWindow(w["main"]) is None
    seen = []

    def errcheck(result, func, args):
        seen.append((result, func, args))
        return "checked"

    u.IsWindowVisible.errcheck = errcheck
    assert u.IsWindowVisible(w["main"]) == "checked"
    assert seen == [(1, u.IsWindowVisible, (w["main"],))]
    u.GetWindowTextW.restype = ctypes.c_wchar_p
    with pytest.raises(TypeError, match="not carried from the scene"):
        u.GetWindowTextW(w["edit"], None, 0)


def test_names_and_keywords(wine_scene, wine_user32):
    with pytest.raises(AttributeError, match="function 'NoSuchFunction' not found"):
        wine_user32.NoSuchFunction
    with pytest.raises(TypeError, match="keyword"):
        wine_user32.IsWindow(hwnd=wine_scene.windows()["main"])
    with pytest.raises(FileNotFoundError):
        binding.WinDLL(wine_scene, "kernel32")


def test_the_last_error_is_the_calling_thread_s_own(wine_scene, wine_user32):
    edit = wine_scene.windows()["edit"]
    buf = ctypes.create_unicode_buffer(8)
    binding.set_last_error(5)
    assert wine_user32.IsWindow(edit) == 1
    assert binding.get_last_error() == 5                       # success leaves it as it was
    assert wine_user32.GetClassNameW(edit, buf, 0) == 0
    assert binding.get_last_error() == ERROR_INSUFFICIENT_BUFFER
    other = {}

    def elsewhere():
        other["before"] = binding.get_last_error()
        wine_user32.IsWindow(edit)
        other["after"] = binding.get_last_error()

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join()
    assert other == {"before": 0, "after": 0}
    assert binding.get_last_error() == ERROR_INSUFFICIENT_BUFFER
    # A binding without use_last_error leaves the copy alone.
    plain = binding.WinDLL(wine_scene, "user32")
    binding.set_last_error(7)
    assert plain.GetClassNameW(edit, buf, 0) == 0 and binding.get_last_error() == 7


def test_each_python_thread_calls_from_a_scene_thread_of_its_own(wine_scene, wine_user32):
    u = wine_user32
    main_thread = u.GetWindowThreadProcessId(wine_scene.windows()["main"], None)

    def own_thread():
        hwnd = u.CreateWindowExW(0, "STATIC", "probe", 0, 0, 0, 10, 10, 0, 0, 0, 0)
        try:
            return u.GetWindowThreadProcessId(hwnd, None)
        finally:
            u.DestroyWindow(hwnd)

    results = []
    t = threading.Thread(target=lambda: results.append(own_thread()))
    t.start()
    t.join()
    here = own_thread()
    assert len({main_thread, here, results[0]}) == 3
    assert own_thread() == here


def test_a_waiting_caller_s_thread_handles_its_messages(wine_scene, wine_user32):
    # A window that a caller's thread created inside the dialog answers messages sent to it while
    # that thread waits for its next request, and goes with the dialog.
    u = wine_user32
    dialog = wine_scene.open_dialog()["dialog"]
    made = []
    t = threading.Thread(target=lambda: made.append(
        u.CreateWindowExW(0, "STATIC", "guest", 0x50000000, 5, 5, 20, 20, dialog, 0, 0, 0)))
    t.start()
    t.join()
    assert wine_scene.text(made[0]) == "guest"            # WM_GETTEXT, sent to the idle thread
    wine_scene.close_dialog()
    deadline = time.monotonic() + 5
    while u.IsWindow(made[0]) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert u.IsWindow(made[0]) == 0 and "dialog" not in wine_scene.windows()


def test_a_gui_thread_ends_with_the_scene_s_windows_while_its_menu_loop_runs(wine_scene, wine_user32):
    # A lone press and release of Alt starts the menu loop of the window in front; that loop would
    # take the thread's WM_QUIT, so unbuild closes the menus first.
    from test_wine_keyboard import bring_to_front

    u = wine_user32
    app = wine_scene.build("VireoMenuProbe", (760, 40, 300, 200), thread=1, title="menu probe")
    bring_to_front(wine_scene, u, app)
    thread = u.GetWindowThreadProcessId(app, None)
    u.keybd_event(VK_MENU, 0, 0, 0)
    u.keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0)
    wine_scene.request("sync")
    info = gui_thread_info(u, thread)
    assert info.flags & GUI_INMENUMODE and info.hwndMenuOwner == app
    wine_scene.unbuild()
    assert u.IsWindow(app) == 0
