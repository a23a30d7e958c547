import ctypes
import math
import sys
import threading
import types

import pytest

import desktop_sim
import vireo.core.action_driver as ad
from desktop_sim import words
from vireo.core import frame_grab


@pytest.fixture
def driver(desktop):
    return ad.ActionDriver()


# ---- construction -----------------------------------------------------------------------

def test_constructor_sets_the_instance_state_in_order(driver):
    assert list(vars(driver)) == [
        "_click_interval", "_type_interval", "_background_mode", "_tls", "_marker_overlay",
        "_marker_enabled", "_marker_duration", "_markers", "_log", "_user32"]
    d = driver
    assert (d._click_interval, d._type_interval, d._marker_duration) == (0.05, 0.01, 0.5)
    assert all(type(v) is float for v in (d._click_interval, d._type_interval, d._marker_duration))
    assert d._background_mode is True and d._marker_enabled is False
    assert d._marker_overlay is None and d._markers == [] and type(d._markers) is list
    assert type(d._tls) is threading.local and not hasattr(d._tls, "last_hwnd")
    assert d._log("anything") is None and d._log(msg="x") is None
    with pytest.raises(TypeError):
        d._log()


def test_each_driver_has_its_own_state_and_binding(desktop):
    a, b = ad.ActionDriver(), ad.ActionDriver()
    assert a._tls is not b._tls and a._markers is not b._markers
    assert a._user32 is not b._user32


def test_binding_is_made_at_construction_with_a_prototype_for_find_window(desktop, monkeypatch):
    made = []
    original = ctypes.WinDLL

    def win_dll(*args, **kwargs):
        binding = original(*args, **kwargs)
        made.append((args, kwargs, binding))
        return binding

    monkeypatch.setattr(ctypes, "WinDLL", win_dll)
    d = ad.ActionDriver()
    [(args, kwargs, binding)] = made
    assert args == ("user32",) and kwargs == {"use_last_error": True}
    assert d._user32 is binding
    find = d._user32.FindWindowExW
    assert list(find.argtypes) == [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_wchar_p,
                                   ctypes.c_wchar_p]
    assert find.restype is ctypes.c_void_p
    for name in ("PostMessageW", "SendMessageW", "IsWindow", "GetClassNameW", "GetAncestor"):
        f = getattr(d._user32, name)
        assert f.argtypes is None and f.restype is ctypes.c_int, name


def test_without_a_win_dll_construction_fails_with_the_foreign_function_layers_error(
        desktop, monkeypatch):
    # Off Windows nothing provides ctypes.WinDLL but the set-up; the driver knows no stand-in.
    monkeypatch.delattr(ctypes, "WinDLL", raising=False)
    monkeypatch.setitem(sys.modules, "desktop_sim", None)
    with pytest.raises(AttributeError, match=r"^module 'ctypes' has no attribute 'WinDLL'$"):
        ad.ActionDriver()


def test_binding_belongs_to_the_desktop_current_at_construction(desktop, notepad):
    _, edit = notepad
    d = ad.ActionDriver()
    other = desktop_sim.Desktop()
    previous = desktop_sim.install(other)
    try:
        assert d.post_message(edit, ad.WM_CHAR, 65, 0) == 1
        assert ad.ActionDriver().post_message(edit, ad.WM_CHAR, 65, 0) == 0  # not a window there
    finally:
        desktop_sim.install(previous)
    assert desktop.messages(edit) == [(ad.WM_CHAR, 65, 0)]


def test_find_window_prototype_gives_pointer_width_handles(desktop, driver):
    top = desktop.add_window("Chrome_WidgetWin_1", rect=(0, 0, 400, 300), handle=0x80000010)
    edit = desktop.add_window("Edit", parent=top, rect=(0, 0, 400, 100))
    find = driver._user32.FindWindowExW
    assert find(None, None, "Chrome_WidgetWin_1", None) == 0x80000010
    assert find(top.signed, None, "Edit", None) == edit      # a signed handle reaches it too
    assert find(top, None, "Button", None) is None


# ---- messages ---------------------------------------------------------------------------

def test_post_and_send_reach_the_window_as_32_bit_values(desktop, driver, notepad):
    top, edit = notepad
    replies = []

    def on_message(m):
        replies.append(m)
        return 42 if not m.posted else None

    top.on_message = on_message
    lparam = ad._make_lparam(-5, 70000)
    assert driver.post_message(edit, ad.WM_LBUTTONDOWN, ad.MK_LBUTTON, lparam) == 1
    assert driver.post_message(hwnd=top, msg=ad.WM_KEYUP, wparam=0xFFFFFFFF,
                               lparam=0xC0000001) == 1
    assert driver.send_message(top, ad.WM_CHAR, 97, 0) == 42
    assert driver.send_message(hwnd=edit, msg=ad.WM_CHAR, wparam=98, lparam=0) == 1

    [(msg, wp, lp)] = desktop.messages(edit)[:1]
    assert (msg, wp, words(lp)) == (ad.WM_LBUTTONDOWN, 1, (-5, 70000 - 65536))
    assert desktop.messages(top) == [(ad.WM_KEYUP, 0xFFFFFFFF, -0x3FFFFFFF), (ad.WM_CHAR, 97, 0)]
    assert [m.posted for m in desktop.message_log()] == [True, True, False, False]

    desktop.destroy(top)
    assert driver.post_message(edit, ad.WM_CHAR, 1, 0) == 0
    assert driver.send_message(edit, ad.WM_CHAR, 1, 0) == 0


def test_unconvertible_message_arguments_raise(driver, notepad):
    _, edit = notepad
    for bad in (1.5, 2**32, object()):
        with pytest.raises(ctypes.ArgumentError):
            driver.post_message(edit, ad.WM_CHAR, bad, 0)
        with pytest.raises(ctypes.ArgumentError):
            driver.send_message(edit, ad.WM_CHAR, 0, bad)


def test_user32_functions_are_looked_up_at_each_call(driver, notepad):
    _, edit = notepad
    seen = []
    driver._user32 = types.SimpleNamespace(PostMessageW=lambda *a: seen.append(("post", a)) or 7)
    assert driver.post_message(edit, 1, 2, 3) == 7
    driver._user32.PostMessageW = lambda *a: 8
    assert driver.post_message(edit, 1, 2, 3) == 8
    driver._user32.SendMessageW = lambda *a: seen.append(("send", a)) or 9
    assert driver.send_message(4, 5, 6, 7) == 9
    assert seen == [("post", (edit, 1, 2, 3)), ("send", (4, 5, 6, 7))]


# ---- the calling thread's target window -------------------------------------------------

def in_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join()
    return out[0]


def test_target_window_is_per_thread(driver, notepad):
    top, edit = notepad
    assert driver._get_thread_target_hwnd() is None
    driver._set_thread_target_hwnd(edit)
    assert driver._get_thread_target_hwnd() is edit                # stored unchanged
    assert in_thread(driver._get_thread_target_hwnd) is None
    assert in_thread(lambda: (driver._set_thread_target_hwnd(top.signed),
                              driver._get_thread_target_hwnd())[1]) == top.signed
    assert driver._get_thread_target_hwnd() is edit


def test_threads_keep_their_own_targets_concurrently(desktop, driver):
    wins = [desktop.add_window("Win%d" % i, rect=(i * 10, 0, 10, 10)) for i in range(6)]
    barrier = threading.Barrier(len(wins))
    results = {}

    def worker(i):
        barrier.wait()
        for _ in range(200):
            driver._set_thread_target_hwnd(wins[i])
            if driver._get_thread_target_hwnd() != wins[i]:
                results[i] = "mixed"
                return
        results[i] = driver._get_thread_target_hwnd()

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(len(wins))]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert results == {i: w for i, w in enumerate(wins)}


@pytest.mark.parametrize("empty", [0, None, False, ""])
def test_no_window_never_replaces_the_remembered_one(driver, notepad, empty):
    _, edit = notepad
    driver._set_thread_target_hwnd(empty)
    assert not hasattr(driver._tls, "last_hwnd")
    driver._set_thread_target_hwnd(edit)
    driver._set_thread_target_hwnd(empty)
    assert driver._tls.last_hwnd is edit


def test_a_closed_target_reads_as_none_but_stays_stored(desktop, driver, notepad):
    top, edit = notepad
    driver._set_thread_target_hwnd(edit)
    desktop.destroy(top)
    assert driver._get_thread_target_hwnd() is None
    assert driver._tls.last_hwnd is edit


def test_target_liveness_goes_through_the_instance(desktop, driver, notepad):
    _, edit = notepad
    driver._set_thread_target_hwnd(edit)
    asked = []
    driver._is_window_alive = lambda h: asked.append(h) or 0
    assert driver._get_thread_target_hwnd() is None and asked == [edit]

    class Always(ad.ActionDriver):
        def _is_window_alive(self, hwnd):
            return True

    d = Always()
    d._set_thread_target_hwnd(123456)
    assert d._get_thread_target_hwnd() == 123456
    assert desktop.calls("IsWindow") == []


def test_the_thread_storage_is_read_through_the_instance(driver, notepad):
    _, edit = notepad
    driver._tls = types.SimpleNamespace(last_hwnd=edit)
    assert driver._get_thread_target_hwnd() is edit
    driver._set_thread_target_hwnd(5)
    assert driver._tls.last_hwnd == 5


# ---- window tests -----------------------------------------------------------------------

def test_window_liveness(desktop, driver, notepad):
    top, edit = notepad
    assert driver._is_window_alive(edit) is True
    assert driver._is_window_alive(top.signed) is True
    assert driver._is_window_alive(0) is False
    assert driver._is_window_alive(hwnd=0x7FFF0000) is False
    assert driver._is_window_alive(1.5) is False          # the binding refuses it: ordinary error
    desktop.fail_on("IsWindow", error=OSError("boom"), times=1)
    assert driver._is_window_alive(edit) is False
    desktop.destroy(top)
    assert driver._is_window_alive(edit) is False


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_window_liveness_lets_interruptions_through(desktop, driver, notepad, error):
    desktop.fail_on("IsWindow", error=error, times=1)
    with pytest.raises(type(error)):
        driver._is_window_alive(notepad[1])


@pytest.mark.parametrize("top_class, child_class, test_child, expected", [
    ("Chrome_WidgetWin_1", None, False, True),
    ("Chrome_WidgetWin_0", "Intermediate D3D Window", True, True),
    ("Chrome_WidgetWin", "Static", True, True),
    ("Chrome_WidgetWin_1", "Chrome_RenderWidgetHostHWND", True, True),
    ("Notepad", "Chrome_RenderWidgetHostHWND", True, True),
    ("Chrome Legacy Window", "Static", True, True),
    ("Chrome Legacy Window", None, False, False),
    ("chrome_widgetwin_1", "Static", True, False),
    ("Notepad", "Chrome_RenderWidgetHost", True, False),
    ("Notepad", "Edit", True, False),
    ("MozillaWindowClass", None, False, False),
])
def test_chromium_windows(desktop, driver, top_class, child_class, test_child, expected):
    top = desktop.add_window(top_class, rect=(0, 0, 200, 200))
    child = desktop.add_window(child_class, parent=top, rect=(0, 0, 50, 50)) if child_class else None
    hwnd = child if test_child else top
    assert driver._is_chromium_window(hwnd) is expected
    assert all(c.args[2] == 256 for c in desktop.calls("GetClassNameW"))


def test_chromium_test_with_signed_and_high_handles(desktop, driver):
    top = desktop.add_window("Chrome Legacy Window", rect=(0, 0, 200, 200), handle=0x80000010)
    child = desktop.add_window("Static", parent=top, rect=(0, 0, 50, 50), handle=0x80000020)
    assert driver._is_chromium_window(child.signed) is True
    assert driver._is_chromium_window(top.signed) is False


@pytest.mark.parametrize("empty", [0, None])
def test_chromium_test_of_no_window_calls_nothing(desktop, driver, empty):
    assert driver._is_chromium_window(empty) is False
    assert desktop.calls() == []


def test_chromium_test_survives_a_failing_class_name_read(desktop, driver):
    top = desktop.add_window("Chrome_WidgetWin_1", rect=(0, 0, 200, 200))
    child = desktop.add_window("Static", parent=top, rect=(0, 0, 50, 50))
    desktop.fail_on("GetClassNameW", error=OSError("denied"), times=1)
    assert driver._is_chromium_window(child) is True          # the child's name reads as ""
    desktop.fail_on("GetClassNameW", error=OSError("denied"))
    assert driver._is_chromium_window(top) is False
    desktop.clear_failures()
    desktop.fail_on("GetAncestor", error=OSError("root"))
    with pytest.raises(OSError, match="root"):                 # not part of the caught read
        driver._is_chromium_window(child)
    desktop.clear_failures()
    desktop.fail_on("GetClassNameW", error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        driver._is_chromium_window(child)


def test_chromium_test_reads_the_buffer_whatever_the_result(desktop, driver):
    top = desktop.add_window("Chrome_WidgetWin_1", rect=(0, 0, 200, 200))
    desktop.fail_on("GetClassNameW", result=0)                 # nothing written, 0 returned
    assert driver._is_chromium_window(top) is False


# ---- log --------------------------------------------------------------------------------

def test_error_log(driver):
    lines = []
    assert driver._log_error("before") is None
    assert driver.set_log_callback(lines.append) is None
    driver._log_error("后台模式：坐标 (1, 2) 处未找到目标窗口")
    driver._log_error(msg="")
    assert lines == ["[Error] 后台模式：坐标 (1, 2) 处未找到目标窗口", "[Error] "]
    for falsy in (None, 0, ""):
        driver.set_log_callback(falsy)
        driver._log_error("dropped")
    assert driver._log == ""
    driver._log = lines.append                                   # read at each call
    driver._log_error("again")
    assert lines[-1] == "[Error] again" and len(lines) == 3


def test_error_log_errors(driver):
    class Text(str):
        pass

    with pytest.raises(TypeError) as info:
        driver._log_error(Text("x"))
    assert info.value.__notes__
    driver.set_log_callback(42)
    with pytest.raises(TypeError):
        driver._log_error("not callable")

    def broken(msg):
        raise RuntimeError(msg)

    driver.set_log_callback(broken)
    with pytest.raises(RuntimeError, match=r"^\[Error\] boom$"):
        driver._log_error("boom")


# ---- coordinates ------------------------------------------------------------------------

@pytest.mark.parametrize("scale, x, y, expected", [
    (1.5, 101, 99, (152, 148)),
    (1.25, 100, 200, (125, 250)),
    (2.5, 1, 3, (2, 8)),                   # 2.5 -> 2, 7.5 -> 8: halves to even
    (0.5, 5, 7, (2, 4)),
    (1.5, -3, 1.0, (-4, 2)),               # -4.5 -> -4
    (2, 3, 4, (6, 8)),
    (1.000001, 10.5, -7, (11, -7)),
    (3.0, 2**60, 1, (3 * 2**60, 3)),
])
def test_logical_to_physical(driver, scale, x, y, expected):
    frame_grab.set_dpi_scale(scale)
    result = driver._logical_to_physical(x, y)
    assert result == expected and type(result) is tuple
    assert all(type(v) is int for v in result)
    assert result == (round(x * scale), round(y * scale))


@pytest.mark.parametrize("scale", [1.0, 1, True])
def test_logical_to_physical_at_scale_one_keeps_the_objects(driver, scale):
    frame_grab.set_dpi_scale(scale)
    x, y = 10.5, object()
    result = driver._logical_to_physical(x, y)
    assert result[0] is x and result[1] is y
    assert driver._logical_to_physical(y=None, x=None) == (None, None)


@pytest.mark.parametrize("scale, x, error", [
    (float("nan"), 1, ValueError),
    (float("inf"), 1, OverflowError),
    (1.5, None, TypeError),
    (1.5, "3", TypeError),
])
def test_logical_to_physical_errors(driver, scale, x, error):
    frame_grab.set_dpi_scale(scale)
    with pytest.raises(error):
        driver._logical_to_physical(x, 1)


def test_scale_is_imported_and_asked_at_every_call(driver, monkeypatch):
    asked = []
    monkeypatch.setattr(frame_grab, "get_dpi_scale", lambda: asked.append(1) or 2.0)
    assert driver._logical_to_physical(3, 4) == (6, 8)
    monkeypatch.setattr(frame_grab, "get_dpi_scale", lambda: asked.append(2) or 0.5)
    assert driver._logical_to_physical(3, 4) == (2, 2)
    assert asked == [1, 2]

    def failing():
        raise RuntimeError("no screen")

    monkeypatch.setattr(frame_grab, "get_dpi_scale", failing)
    with pytest.raises(RuntimeError, match="no screen"):
        driver._logical_to_physical(1, 1)
    monkeypatch.delattr(frame_grab, "get_dpi_scale")
    with pytest.raises(ImportError, match="get_dpi_scale"):
        driver._logical_to_physical(1, 1)
    monkeypatch.setitem(sys.modules, "vireo.core.frame_grab", None)
    with pytest.raises(ImportError):
        driver._logical_to_physical(1, 1)


def test_rounding_matches_the_interpreter_on_many_values(driver):
    frame_grab.set_dpi_scale(1.5)
    values = [i / 2 for i in range(-41, 41)] + [2.5e15 + 0.5, -1e300 / 1e290, math.pi]
    assert [driver._logical_to_physical(v, 0)[0] for v in values] == [round(v * 1.5) for v in values]
