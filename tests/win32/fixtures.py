"""Pytest fixtures of the Wine lane; tests that use them carry the `wine` marker.

`wine_lane` (session): Xvfb, a Wine prefix and the scene, started at the first test that needs
them and stopped at the end of the session; when Wine cannot run here, every test that needs it
skips with the reason. The terminal summary tells the lane's times and that nothing of it was
left running (a process left running fails the session).

`wine_scene` (per test): the running scene, no key down on the keyboard, no menu open, its dialog
closed, its log empty, the windows enabled and shown, the edits empty, the main window in front
with the focus in the single-line edit, and the cursor away from the controls.

`wine_user32`: a binding of the scene's user32 made with use_last_error=True, and
`wine_driver_seam`: for the test's duration `desktop_sim.WinDLL` and `ctypes.WinDLL` give
bindings of the scene, and `ctypes.get_last_error` / `ctypes.set_last_error` read and set their
per-thread copy of the last error, so that an `ActionDriver` made in the test drives the scene.
"""

import ctypes

import pytest

from . import lane as lane_module
from . import user32 as binding

_state = {"lane": None, "unavailable": None, "left": None}

# Where the cursor rests between tests: on the desktop, away from the scene.
CURSOR_HOME = (1200, 980)
KEYEVENTF_EXTENDEDKEY, KEYEVENTF_KEYUP = 1, 2
VK_SHIFT, VK_MENU = 0x10, 0x12


def pytest_configure(config):
    config.addinivalue_line("markers", "wine: runs against real windows of Wine's user32 (the Wine lane)")


@pytest.fixture(scope="session")
def wine_lane():
    if _state["unavailable"] is not None:
        pytest.skip(_state["unavailable"])
    lane = lane_module.Lane()
    try:
        lane.start()
    except lane_module.Unavailable as exc:
        _state["unavailable"] = f"Wine lane unavailable: {exc}"
        pytest.skip(_state["unavailable"])
    _state["lane"] = lane
    yield lane
    left = lane.stop()
    _state["left"] = left
    assert not left, "the Wine lane left processes running: " + ", ".join(left)


@pytest.fixture
def wine_user32(wine_lane):
    return binding.WinDLL(wine_lane.scene, "user32", use_last_error=True)


@pytest.fixture
def wine_scene(wine_lane, wine_user32):
    scene = wine_lane.scene
    release_keys(scene, wine_user32)
    scene.request("reset")
    scene.close_dialog()
    windows = scene.windows()
    for name in ("main", "button", "edit", "memo", "static"):
        wine_user32.EnableWindow(windows[name], 1)
        wine_user32.ShowWindow(windows[name], 5)           # SW_SHOW
    for name in ("edit", "memo"):
        if wine_user32.GetWindowTextLengthW(windows[name]):
            wine_user32.SetWindowTextW(windows[name], "")
    wine_user32.EnableWindow(windows["disabled"], 0)
    wine_user32.SetCursorPos(*CURSOR_HOME)
    scene.request("focus", f"{windows['edit']:x}")
    scene.request("sync")
    scene.request("clear")
    binding.set_last_error(0)
    return scene


# How a release names the right-hand modifiers: Wine tells the side of Shift, Ctrl and Alt by the
# extended-key flag alone, also for the sided key codes (a scan code of 0x36 without the flag
# releases the left Shift).
_RIGHT_HAND = {0xA1: (0x36, KEYEVENTF_EXTENDEDKEY), 0xA3: (0x1D, KEYEVENTF_EXTENDEDKEY),
               0xA5: (0x38, KEYEVENTF_EXTENDEDKEY)}


def gui_thread_info(user32, thread):
    """What GetGUIThreadInfo tells of a GUI thread: its focus window, its menu loop."""
    info = binding.GUITHREADINFO(cbSize=ctypes.sizeof(binding.GUITHREADINFO))
    assert user32.GetGUIThreadInfo(thread, ctypes.byref(info)) == 1
    return info


def release_keys(scene, user32):
    """Release every key that is down, in the foreground window's thread of the moment (the one
    that took the presses, unless a test moved the foreground in between). A held Alt gets a tap
    of Shift first, so that its release is no lone press and release of Alt, which DefWindowProc
    takes for the menu key."""
    for _ in range(3):
        down = scene.keys_down()
        if not down:
            return
        if VK_MENU in down:
            user32.keybd_event(VK_SHIFT, 0, 0, 0)
            user32.keybd_event(VK_SHIFT, 0, KEYEVENTF_KEYUP, 0)
        for vk in down:
            scan, flags = _RIGHT_HAND.get(vk, (0, 0))
            user32.keybd_event(vk, scan, flags | KEYEVENTF_KEYUP, 0)
        scene.request("sync")
    raise AssertionError(f"keys still down after their release: {down}")


@pytest.fixture
def wine_driver_seam(wine_lane, monkeypatch):
    import desktop_sim

    def win_dll(name, mode=0, handle=None, use_errno=False, use_last_error=False, winmode=None):
        return binding.WinDLL(wine_lane.scene, name, mode, handle, use_errno, use_last_error, winmode)

    monkeypatch.setattr(desktop_sim, "WinDLL", win_dll)
    monkeypatch.setattr(ctypes, "WinDLL", win_dll, raising=False)
    monkeypatch.setattr(ctypes, "get_last_error", binding.get_last_error, raising=False)
    monkeypatch.setattr(ctypes, "set_last_error", binding.set_last_error, raising=False)
    return win_dll


def pytest_terminal_summary(terminalreporter):
    lane = _state["lane"]
    if lane is None:
        if _state["unavailable"]:
            terminalreporter.write_line(_state["unavailable"])
        return
    t = lane.times
    parts = [f"{name} {t[name]:.2f} s" for name in ("compile", "xvfb", "prefix", "copy", "scene", "stop")
             if name in t]
    terminalreporter.write_line("Wine lane: " + ", ".join(parts) + " (" + ", ".join(lane.notes) + ")")
    left = _state["left"]
    if left is None:
        terminalreporter.write_line("Wine lane: not stopped")
    elif left:
        terminalreporter.write_line("Wine lane: left running: " + ", ".join(left))
    else:
        terminalreporter.write_line("Wine lane: scene, wineserver and Xvfb stopped, no process left")
