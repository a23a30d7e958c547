import ctypes
import os
import subprocess
import sys
import textwrap
import threading
import time
import types
from ctypes import wintypes

import pytest
from PySide6 import QtCore, QtGui, QtWidgets

import vireo.core.action_driver as ad
from vireo.utils import lingo

CONSTANTS = {
    "WM_MOUSEMOVE": 0x200, "WM_LBUTTONDOWN": 0x201, "WM_LBUTTONUP": 0x202,
    "WM_LBUTTONDBLCLK": 0x203, "WM_RBUTTONDOWN": 0x204, "WM_RBUTTONUP": 0x205,
    "WM_RBUTTONDBLCLK": 0x206, "WM_MBUTTONDOWN": 0x207, "WM_MBUTTONUP": 0x208,
    "WM_MBUTTONDBLCLK": 0x209, "WM_MOUSEWHEEL": 0x20A, "WM_KEYDOWN": 0x100, "WM_KEYUP": 0x101,
    "WM_CHAR": 0x102, "MK_LBUTTON": 1, "MK_RBUTTON": 2, "MK_MBUTTON": 16, "MK_SHIFT": 4,
    "MK_CONTROL": 8, "INPUT_KEYBOARD": 1, "KEYEVENTF_KEYUP": 2, "KEYEVENTF_EXTENDEDKEY": 1,
    "KEYEVENTF_SCANCODE": 8,
}


def test_module_namespace_in_order():
    names = [k for k in vars(ad) if not k.startswith("__")]
    assert names == [
        "time", "threading", "ctypes", "wintypes",
        "Qt", "QPoint", "QWidget", "QPainter", "QPen", "QBrush", "QColor", "_",
        *CONSTANTS,
        "KEYBDINPUT", "_INPUT_UNION", "INPUT", "_make_lparam", "_make_wparam",
        "_MARKER_DOT_R", "_MARKER_RING_MAX_R", "_MARKER_PEN_W", "MARKER_MASK_RADIUS",
        "ClickMarkerOverlay", "ActionDriver",
    ]
    assert (ad.time, ad.threading, ad.ctypes, ad.wintypes) == (time, threading, ctypes, wintypes)
    assert (ad.Qt, ad.QPoint, ad.QWidget) == (QtCore.Qt, QtCore.QPoint, QtWidgets.QWidget)
    assert (ad.QPainter, ad.QPen, ad.QBrush, ad.QColor) == \
        (QtGui.QPainter, QtGui.QPen, QtGui.QBrush, QtGui.QColor)
    assert ad._ is lingo._
    for name, value in CONSTANTS.items():
        assert type(getattr(ad, name)) is int and getattr(ad, name) == value, name
    assert (ad._MARKER_DOT_R, ad._MARKER_RING_MAX_R, ad._MARKER_PEN_W, ad.MARKER_MASK_RADIUS) == \
        (5, 20, 2, 22)


def test_import_builds_nothing_else():
    # No thread started and no binding made by importing.
    code = textwrap.dedent("""
        import sys, threading
        import vireo.core.action_driver
        assert threading.active_count() == 1, threading.enumerate()
        assert "desktop_sim" not in sys.modules
        assert "pyautogui" not in sys.modules and "vireo.core.frame_grab" not in sys.modules
    """)
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ))


def test_import_fails_without_the_translation_function(tmp_path):
    fake = tmp_path / "vireo" / "utils"
    fake.mkdir(parents=True)
    (fake / "lingo.py").write_text("def gettext(text):\n    return text\n")
    code = textwrap.dedent("""
        import sys
        try:
            import vireo.core.action_driver
        except ImportError as e:
            cause = e if "'_'" in str(e) else e.__cause__
            assert isinstance(cause, ImportError) and "'_'" in str(cause), e
            assert "vireo.core.action_driver" not in sys.modules
        else:
            raise SystemExit("imported")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


def test_keyboard_structures_have_the_64_bit_windows_layout():
    ki = ad.KEYBDINPUT
    assert [f[0] for f in ki._fields_] == ["wVk", "wScan", "dwFlags", "time", "dwExtraInfo"]
    assert [(getattr(ki, n).offset, getattr(ki, n).size) for n, _ in ki._fields_] == \
        [(0, 2), (2, 2), (4, 4), (8, 4), (16, 8)]
    assert ctypes.sizeof(ki) == 24
    assert issubclass(ki, ctypes.Structure) and issubclass(ad._INPUT_UNION, ctypes.Union)
    # The union is padded to the size of the Win32 one (its mouse record), as SendInput asks.
    (ki_name, ki_type), (pad_name, pad_type) = ad._INPUT_UNION._fields_
    assert (ki_name, ki_type, pad_name) == ("ki", ki, "_padding")
    assert pad_type._type_ is ctypes.c_ubyte and pad_type._length_ == 32
    assert (ctypes.sizeof(ad._INPUT_UNION), ctypes.alignment(ad._INPUT_UNION)) == (32, 8)
    assert [f[0] for f in ad.INPUT._fields_] == ["type", "union"]
    assert ad.INPUT._fields_[1][1] is ad._INPUT_UNION
    assert (ad.INPUT.type.offset, ad.INPUT.type.size, ad.INPUT.union.offset) == (0, 4, 8)
    assert ctypes.sizeof(ad.INPUT) == 40

    assert ad.KEYBDINPUT(wVk=65).wVk == 65
    assert ad.INPUT(type=ad.INPUT_KEYBOARD).type == 1
    # unsigned fields of fixed width: values wrap as WORD and DWORD do
    k = ad.KEYBDINPUT(wVk=-1, wScan=0x1_0001, dwFlags=-1, time=2**32 + 7, dwExtraInfo=2**63)
    assert (k.wVk, k.wScan, k.dwFlags, k.time, k.dwExtraInfo) == \
        (0xFFFF, 1, 0xFFFFFFFF, 7, 2**63)
    inp = ad.INPUT(type=1)
    inp.union.ki.wVk = 13
    assert ctypes.string_at(ctypes.addressof(inp) + 8, 2) == b"\x0d\x00"


@pytest.mark.parametrize("x, y, low, high", [
    (100, 200, 100, 200),
    (-1, 0, 0xFFFF, 0),
    (0, -1, 0, 0xFFFF),
    (2**16 + 4, 0, 4, 0),
    (0, 2**15, 0, 0x8000),
    (0, 2**16 - 1, 0, 0xFFFF),
    (0xFFFF, 2**15 - 1, 0xFFFF, 0x7FFF),
    (-300, -2, 0xFFFF - 299, 0xFFFE),
    (2**70 + 9, 2**40 + 3, 9, 3),
    (True, False, 1, 0),
])
def test_make_lparam_packs_the_low_words(x, y, low, high):
    lp = ad._make_lparam(x, y)
    assert type(lp) is ctypes.c_int
    expected = (high << 16) | low
    assert lp.value == (expected - 2**32 if expected & 0x80000000 else expected)
    assert lp.value == ctypes.c_int32((y << 16) | (x & 0xFFFF)).value


def test_make_lparam_extremes_and_keywords():
    assert ad._make_lparam(0xFFFF, 2**15 - 1).value == 2**31 - 1
    assert ad._make_lparam(0, -1).value < 0
    assert ad._make_lparam(y=2, x=1).value == 0x20001
    class Index:
        def __index__(self):
            return 3
        __and__ = lambda self, other: 3 & other
        __lshift__ = lambda self, other: 3 << other
    # other integer-like values go through the interpreter's operators
    assert ad._make_lparam(Index(), Index()).value == 0x30003


@pytest.mark.parametrize("call", [
    lambda: ad._make_lparam(1.5, 2),
    lambda: ad._make_lparam(1, 2.0),
    lambda: ad._make_lparam("1", 2),
    lambda: ad._make_lparam(1),
    lambda: ad._make_lparam(1, 2, 3),
    lambda: ad._make_lparam(1, z=2),
    lambda: ad._make_wparam(1.5),
    lambda: ad._make_wparam(),
    lambda: ad._make_wparam(keys=1, other=2),
])
def test_encoders_raise_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_make_wparam():
    assert type(ad._make_wparam(5)) is ctypes.c_int
    assert ad._make_wparam(5).value == 5
    assert ad._make_wparam(keys=2**32 + 5).value == 5
    assert ad._make_wparam(ad.MK_LBUTTON | ad.MK_CONTROL).value == 9
    assert ad._make_wparam(2**31).value == -2**31


def test_overlay_class_shape():
    cls = ad.ClickMarkerOverlay
    assert issubclass(cls, QtWidgets.QWidget) and type(cls) is type(QtWidgets.QWidget)
    body = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert body[:6] == ["_DOT_R", "_RING_MAX_R", "_SOLID_PART", "_RING_ALPHA", "__init__",
                        "paintEvent"]
    assert (cls._DOT_R, cls._RING_MAX_R, cls._SOLID_PART, cls._RING_ALPHA) == (5, 20, 0.4, 200)
    assert type(cls._SOLID_PART) is float and type(cls._RING_ALPHA) is int
    assert cls.__doc__ and cls.__module__ == "vireo.core.action_driver"


def test_driver_class_shape():
    cls = ad.ActionDriver
    assert cls.__bases__ == (object,) and type(cls) is type
    body = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert body == [
        "_WIN_KEYS", "_OS_BLOCKED_HOTKEYS", "_SYSTEM_HOTKEYS", "__init__", "post_message",
        "send_message", "_get_thread_target_hwnd", "_set_thread_target_hwnd", "_is_window_alive",
        "_is_chromium_window", "_log_error", "_classify_hotkey", "_find_input_target",
        "_get_target_for_input", "move_to", "_logical_to_physical", "set_log_callback",
        "click", "left_click", "right_click", "double_click", "scroll", "_DRAG_MOVE_STEP", "drag",
        "_find_edit_deep", "_find_modal_dialog", "_has_modal_dialog", "_get_dialog_input_hwnd",
        "_type_text_to_hwnd", "send_raw_key", "send_raw_key_down_up", "_bring_target_to_foreground",
        "type_text", "_press_key_to_hwnd", "press_key", "key_down", "key_up", "hotkey", "shortcut",
        "_key_to_vk", "set_background_mode", "is_background_mode", "set_click_interval", "set_type_interval",
        "set_marker_overlay", "get_marker_overlay", "set_marker_enabled", "add_marker",
        "clear_expired", "set_marker_duration",
    ]
    assert type(cls._WIN_KEYS) is set and cls._WIN_KEYS == {"win", "lwin", "rwin"}
    assert type(cls._OS_BLOCKED_HOTKEYS) is set and cls._OS_BLOCKED_HOTKEYS == {
        frozenset({"ctrl", "alt", "delete"}), frozenset({"ctrl", "alt", "del"})}
    assert type(cls._SYSTEM_HOTKEYS) is set and cls._SYSTEM_HOTKEYS == {
        frozenset(s) for s in ({"alt", "tab"}, {"alt", "f4"}, {"alt", "esc"}, {"alt", "space"},
                               {"ctrl", "esc"}, {"ctrl", "shift", "esc"}, {"printscreen"},
                               {"prtsc"}, {"prtscr"})}
    assert all(type(s) is frozenset for s in cls._OS_BLOCKED_HOTKEYS | cls._SYSTEM_HOTKEYS)
    assert frozenset({"alt", "ctrl", "delete"}) in cls._OS_BLOCKED_HOTKEYS
    assert frozenset({"ctrl", "alt"}) not in cls._OS_BLOCKED_HOTKEYS | cls._SYSTEM_HOTKEYS


def test_methods_bind_like_python_functions(desktop):
    d = ad.ActionDriver()
    assert isinstance(d.add_marker, types.MethodType) and d.add_marker.__self__ is d
    assert ad.ActionDriver.add_marker(d, 1, 2) is None
    assert ad.ActionDriver.add_marker.__name__ == "add_marker"
    assert ad.ActionDriver.add_marker.__qualname__ == "ActionDriver.add_marker"


@pytest.mark.parametrize("value, stored", [(1.9, 1), (-2.7, -2), (True, 1), (7, 7)])
def test_declared_int_arguments_truncate(desktop, value, stored):
    d = ad.ActionDriver()
    d.add_marker(value, value)
    assert d._markers[-1][:2] == (stored, stored)
    assert type(d._markers[-1][0]) is int


@pytest.mark.parametrize("call, name", [
    (lambda d: d.add_marker("1", 2), "'x'"),
    (lambda d: d.add_marker(1, None), "'y'"),
    (lambda d: d.add_marker(1, 2, "0.5"), "'duration'"),
    (lambda d: d.set_marker_duration(None), "'seconds'"),
    (lambda d: d._log_error(None), "'msg'"),
])
def test_declared_types_refuse_before_anything_happens(desktop, call, name):
    d = ad.ActionDriver()
    before = dict(vars(d))
    with pytest.raises(TypeError, match=name):
        call(d)
    assert vars(d) == before and d._markers == []


@pytest.mark.parametrize("call", [
    lambda d: d.post_message(1, 2, 3),
    lambda d: d.post_message(1, 2, 3, 4, 5),
    lambda d: d.add_marker(1, 2, duration=1, seconds=2),
    lambda d: d.is_background_mode(True),
    lambda d: d.set_log_callback(),
    lambda d: ad.ActionDriver(1),
])
def test_call_shape_errors(desktop, call):
    d = ad.ActionDriver()
    with pytest.raises(TypeError):
        call(d)
