"""Keyboard input on real windows of Wine's user32."""

import ctypes

import pytest

import vireo.core.action_driver as ad
from win32 import user32 as binding

pytestmark = pytest.mark.wine

WM_KEYDOWN, WM_KEYUP, WM_CHAR = 0x100, 0x101, 0x102
ERROR_INVALID_PARAMETER = 87
VK_B = 0x42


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
