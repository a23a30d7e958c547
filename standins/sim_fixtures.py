"""Pytest fixtures for the simulated desktop; load with `pytest_plugins = ["sim_fixtures"]`.

`desktop`: a fresh `desktop_sim.Desktop` installed as the current desktop and the recording
pyautogui reset, for the duration of the test.  For that time `ctypes.WinDLL` is the simulated
desktop's binding (`desktop_sim.WinDLL`, looked up at each call, so a test or another lane may
replace it), and an `ActionDriver` made inside the test, which binds
`ctypes.WinDLL("user32", use_last_error=True)`, works on this desktop; a test on the simulated
desktop never reaches a real user32.  At teardown the previous desktop and `ctypes.WinDLL` (or
its absence) come back, and the test fails when a user32 function was misused
(`Desktop.misuse`), even if the caller swallowed the error.

`user32`: a binding of that desktop, as `ctypes.WinDLL("user32", use_last_error=True)` gives it
on Windows.

`pyautogui_sim`: the recording pyautogui module, reset.

`qapp`: the process's QApplication (created on first use; set QT_QPA_PLATFORM=offscreen to run
without a display).
"""

import ctypes

import pytest

import desktop_sim
import pyautogui as _pyautogui

if not getattr(_pyautogui, "IS_STANDIN", False):
    raise ImportError(f"pyautogui resolves to {_pyautogui.__file__}, not to the stand-in")


def _simulated_win_dll(*args, **kwargs):
    return desktop_sim.WinDLL(*args, **kwargs)


@pytest.fixture
def desktop(monkeypatch):
    monkeypatch.setattr(ctypes, "WinDLL", _simulated_win_dll, raising=False)
    d = desktop_sim.Desktop()
    previous = desktop_sim.install(d)
    _pyautogui.reset()
    yield d
    desktop_sim.install(previous)
    _pyautogui.reset()
    assert not d.misuse, "user32 misused:\n" + "\n".join(d.misuse)


@pytest.fixture
def user32(desktop):
    return desktop_sim.WinDLL("user32", use_last_error=True)


@pytest.fixture
def pyautogui_sim(desktop):
    return _pyautogui


@pytest.fixture(scope="session")
def qapp():
    from PySide6.QtWidgets import QApplication

    return QApplication.instance() or QApplication([])
