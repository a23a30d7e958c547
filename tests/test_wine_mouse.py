"""The driver's background mouse operations against real windows of Wine's user32.

The driver binds the scene's user32 (the `wine_driver_seam` fixture) and its pauses go to the
test clock. Each scenario runs one operation and compares the mouse messages that the scene's
windows took from their posted-message queues (Wine adds input of its own, moves when the cursor
or the capture changes, which come from the input queue and are left out): the receiving window,
the order, wParam, and lParam as client coordinates of the receiving window, worked out from
ClientToScreen (screen coordinates for the wheel). The window the driver remembers is checked too.
"""

import ctypes

import pytest

import vireo.core.action_driver as ad
from vireo.core import frame_grab
from win32.fixtures import gui_thread_info
from win32.user32 import POINT, RECT

pytestmark = pytest.mark.wine

MOVE, LDOWN, LUP, LDBL = 0x200, 0x201, 0x202, 0x203
RDOWN, RUP, RDBL = 0x204, 0x205, 0x206
MDOWN, MUP, MDBL = 0x207, 0x208, 0x209
WHEEL = 0x20A
WM_COMMAND, BN_CLICKED = 0x111, 0
MOUSE = range(0x200, 0x20F)

EMPTY = (1200, 900)              # the desktop, outside the scene
MAIN_EMPTY = (680, 500)          # the main window's client area, no control there
NOWHERE = (-50, 900)             # off the screen


class Scene:
    """The scene's windows, their centres on the screen and their client origins."""

    def __init__(self, scene, user32, dialog=False):
        self.scene, self.user32 = scene, user32
        self.windows = scene.open_dialog() if dialog else scene.windows()
        self.names = {h: n for n, h in self.windows.items()}
        self.names[user32.GetDesktopWindow()] = "desktop"

    def centre(self, name, dx=0, dy=0):
        r = RECT()
        assert self.user32.GetWindowRect(self.windows[name], ctypes.byref(r)) == 1
        return ((r.left + r.right) // 2 + dx, (r.top + r.bottom) // 2 + dy)

    def client(self, name, point):
        origin = POINT(0, 0)
        assert self.user32.ClientToScreen(self.windows[name], ctypes.byref(origin)) == 1
        return point[0] - origin.x, point[1] - origin.y

    def posted_mouse(self):
        """[(window, msg, wParam, (x, y) from lParam)] taken from the posted queues, in order."""
        self.scene.request("sync")
        out = []
        for _, hwnd, msg, wp, lp, source in self.scene.log():
            if source == "p" and msg in MOUSE:
                x, y = ctypes.c_int16(lp & 0xFFFF).value, ctypes.c_int16((lp >> 16) & 0xFFFF).value
                out.append((self.names.get(hwnd, hwnd), msg, wp & 0xFFFFFFFF, (x, y)))
        return out


def wheel(clicks):
    return ((clicks * 120) & 0xFFFF) << 16


def expect_clicks(window, point, sequence):
    """The messages of a click sequence ("P", "U", "D") at one point of `window`."""
    return [(window, msg, flag, point) for msg, flag in sequence]


def left(n):
    seq = []
    for i in range(n):
        seq.append((LDBL, 1) if n > 1 and i == 1 else (LDOWN, 1))
        seq.append((LUP, 0))
    return seq


def drag_points(start, end, steps):
    return [(round(start[0] + (end[0] - start[0]) * i / steps),
             round(start[1] + (end[1] - start[1]) * i / steps)) for i in range(1, steps + 1)]


def expect_drag(window, start, end, steps=12, flag=1, down=LDOWN, up=LUP):
    return ([(window, down, flag, start)]
            + [(window, MOVE, flag, p) for p in drag_points(start, end, steps)]
            + [(window, up, 0, end), (window, MOVE, 0, end)])


def sc(name, call, expected, *, target=None, scale=1.0, cursor=None, dialog=False, log=()):
    return pytest.param(call, expected, target, scale, cursor, dialog, list(log), id=name)


# Each `call(driver, s)` acts on the live scene `s`; `expected(s)` gives the posted messages.
SCENARIOS = [
    sc("click", lambda d, s: d.click(*s.centre("edit")),
       lambda s: expect_clicks("edit", s.client("edit", s.centre("edit")), left(1)), target="edit"),
    sc("click-at-scale-1.25", lambda d, s: d.click(219, 166),        # physical (274, 208)
       lambda s: expect_clicks("edit", s.client("edit", (274, 208)), left(1)), target="edit", scale=1.25),
    sc("double-click", lambda d, s: d.double_click(*s.centre("memo")),
       lambda s: expect_clicks("memo", s.client("memo", s.centre("memo")), left(2)), target="memo"),
    sc("three-clicks", lambda d, s: d.click(*s.centre("memo"), clicks=3),
       lambda s: expect_clicks("memo", s.client("memo", s.centre("memo")), left(3)), target="memo"),
    # (Right clicks go to controls without a context menu: an edit control opens its menu on the
    # button-up, and the menu's own loop takes the messages that follow.)
    sc("right-click", lambda d, s: d.right_click(*s.centre("static")),
       lambda s: expect_clicks("static", s.client("static", s.centre("static")), [(RDOWN, 2), (RUP, 0)]),
       target="static"),
    sc("right-double-click", lambda d, s: d.click(*s.centre("button"), button="right", clicks=2),
       lambda s: expect_clicks("button", s.client("button", s.centre("button")),
                               [(RDOWN, 2), (RUP, 0), (RDBL, 2), (RUP, 0)]), target="button"),
    sc("other-names-are-the-middle-button", lambda d, s: d.click(*s.centre("edit"), "Right", 2),
       lambda s: expect_clicks("edit", s.client("edit", s.centre("edit")),
                               [(MDOWN, 16), (MUP, 0), (MDBL, 16), (MUP, 0)]), target="edit"),
    sc("push-button", lambda d, s: d.click(*s.centre("button")),
       lambda s: expect_clicks("button", s.client("button", s.centre("button")), left(1)),
       target="button"),
    sc("static", lambda d, s: d.click(*s.centre("static")),
       lambda s: expect_clicks("static", s.client("static", s.centre("static")), left(1)),
       target="static"),
    # WindowFromPoint passes over a disabled control: its parent takes the click.
    sc("disabled-button-goes-to-its-parent", lambda d, s: d.click(*s.centre("disabled")),
       lambda s: expect_clicks("main", s.client("main", s.centre("disabled")), left(1)), target="main"),
    sc("at-the-cursor", lambda d, s: d.click(), lambda s: expect_clicks(
        "memo", s.client("memo", s.centre("memo", 10, -20)), left(1)),
       target="memo", cursor=("memo", 10, -20)),
    # The desktop window lies under every empty point: the click is posted to it, not logged.
    sc("empty-desktop", lambda d, s: d.click(*EMPTY), lambda s: [], target="desktop"),
    sc("off-the-screen", lambda d, s: d.click(*NOWHERE), lambda s: [],
       log=["[Error] 后台模式：坐标 (-50, 900) 处未找到目标窗口，跳过点击"]),

    sc("move", lambda d, s: d.move_to(*s.centre("edit", -100, 5)),
       lambda s: [("edit", MOVE, 0, s.client("edit", s.centre("edit", -100, 5)))], target="edit",
       scale=1.25),

    sc("wheel-at-the-cursor", lambda d, s: d.scroll(3),
       lambda s: [("memo", WHEEL, wheel(3), s.centre("memo"))], target="memo", cursor=("memo", 0, 0)),
    sc("wheel-back-at-a-point", lambda d, s: d.scroll(-2, *s.centre("edit")),
       lambda s: [("edit", WHEEL, wheel(-2), s.centre("edit"))], target="edit"),
    sc("wheel-300-at-a-point", lambda d, s: d.scroll(300, *s.centre("memo")),
       lambda s: [("memo", WHEEL, wheel(273), s.centre("memo")),
                  ("memo", WHEEL, wheel(27), s.centre("memo"))], target="memo", scale=1.25),
    sc("wheel-minus-300-at-the-cursor", lambda d, s: d.scroll(-300),
       lambda s: [("edit", WHEEL, wheel(-273), s.centre("edit", 40)),
                  ("edit", WHEEL, wheel(-27), s.centre("edit", 40))], target="edit",
       cursor=("edit", 40, 0)),

    sc("drag-inside", lambda d, s: d.drag(*s.centre("memo", -100, -60), *s.centre("memo", 80, 50)),
       lambda s: expect_drag("memo", s.client("memo", s.centre("memo", -100, -60)),
                             s.client("memo", s.centre("memo", 80, 50))), target="memo"),
    sc("drag-at-scale-1.25", lambda d, s: d.drag(120, 160, 200, 300, 0),     # (150, 200) to (250, 375)
       lambda s: expect_drag("edit", s.client("edit", (150, 200)), s.client("edit", (250, 375)), 1),
       target="edit", scale=1.25),
    sc("drag-out-of-the-window", lambda d, s: d.drag(*s.centre("edit"), *EMPTY, 0.05),
       lambda s: expect_drag("edit", s.client("edit", s.centre("edit")), s.client("edit", EMPTY), 2),
       target="edit"),
    sc("drag-across-windows", lambda d, s: d.drag(*s.centre("edit"), *s.centre("memo"), 0.1),
       lambda s: expect_drag("edit", s.client("edit", s.centre("edit")), s.client("edit", s.centre("memo")),
                             4), target="edit"),
    sc("drag-other-names-use-the-right-button", lambda d, s: d.drag(*MAIN_EMPTY, *s.centre("button"), 0, "middle"),
       lambda s: expect_drag("main", s.client("main", MAIN_EMPTY), s.client("main", s.centre("button")),
                             1, 2, RDOWN, RUP), target="main"),

    sc("click-into-the-dialog", lambda d, s: d.click(*s.centre("user")),
       lambda s: expect_clicks("user", s.client("user", s.centre("user")), left(1)), target="user",
       dialog=True),
    # The owner is disabled while the dialog is up: found itself, its controls not.
    sc("click-on-the-disabled-owner", lambda d, s: d.click(*s.centre("memo", -120)),
       lambda s: expect_clicks("main", s.client("main", s.centre("memo", -120)), left(1)),
       target="main", dialog=True),
    sc("drag-in-the-dialog", lambda d, s: d.drag(*s.centre("password", -50), *s.centre("password", 50), 0),
       lambda s: expect_drag("password", s.client("password", s.centre("password", -50)),
                             s.client("password", s.centre("password", 50)), 1),
       target="password", dialog=True),
]


@pytest.fixture
def wine_driver(wine_scene, wine_driver_seam, clock):
    log = []
    driver = ad.ActionDriver()
    driver.set_log_callback(log.append)
    return driver, log


@pytest.mark.parametrize("call, expected, target, scale, cursor, dialog, log", SCENARIOS)
def test_background_mouse_on_real_windows(wine_scene, wine_user32, wine_driver, call, expected,
                                          target, scale, cursor, dialog, log):
    driver, lines = wine_driver
    s = Scene(wine_scene, wine_user32, dialog)
    if cursor is not None:
        name, dx, dy = cursor
        assert wine_user32.SetCursorPos(*s.centre(name, dx, dy)) == 1
    wine_scene.request("sync")
    wine_scene.request("clear")
    frame_grab.set_dpi_scale(scale)

    call(driver, s)

    assert s.posted_mouse() == expected(s)
    remembered = getattr(driver._tls, "last_hwnd", None)
    assert (s.names.get(remembered, remembered) if remembered is not None else None) == target
    assert lines == log


def test_a_click_on_the_push_button_clicks_it(wine_scene, wine_user32, wine_driver):
    driver, _ = wine_driver
    s = Scene(wine_scene, wine_user32)
    driver.click(*s.centre("button"))
    wine_scene.request("sync")
    commands = [(h, wp, lp) for _, h, msg, wp, lp, _ in wine_scene.log()
                if msg == WM_COMMAND and lp == s.windows["button"]]
    assert commands == [(s.windows["main"], (BN_CLICKED << 16) | 101, s.windows["button"])]


def test_a_click_on_ok_ends_the_dialog(wine_scene, wine_user32, wine_driver):
    driver, _ = wine_driver
    s = Scene(wine_scene, wine_user32, dialog=True)
    assert wine_user32.IsWindowEnabled(s.windows["main"]) == 0
    driver.click(*s.centre("ok"))
    wine_scene.request("sync")
    assert "dialog" not in wine_scene.windows()
    assert wine_user32.IsWindowEnabled(s.windows["main"]) == 1


def test_a_drag_selects_text_in_the_edit_control(wine_scene, wine_user32, wine_driver):
    driver, _ = wine_driver
    s = Scene(wine_scene, wine_user32)
    edit = s.windows["edit"]
    wine_user32.SetWindowTextW(edit, "selected by a drag")
    left_end = s.centre("edit", -148)                 # just inside the left border
    driver.drag(*left_end, *s.centre("edit", 148), 0)
    wine_scene.request("sync")
    start, end = ctypes.c_uint32(), ctypes.c_uint32()
    wine_user32.SendMessageW(edit, 0xB0, ctypes.byref(start), ctypes.byref(end))   # EM_GETSEL
    assert (start.value, end.value) == (0, len("selected by a drag"))


def test_a_right_click_on_an_edit_control_opens_its_context_menu(wine_scene, wine_user32, wine_driver):
    # Whatever is posted to the scene's thread next goes to the menu's own loop.
    GUI_INMENUMODE = 0x4
    driver, _ = wine_driver
    s = Scene(wine_scene, wine_user32)
    thread = wine_user32.GetWindowThreadProcessId(s.windows["main"], None)

    def in_menu():
        return bool(gui_thread_info(wine_user32, thread).flags & GUI_INMENUMODE)

    assert not in_menu()
    driver.right_click(*s.centre("edit"))
    wine_scene.request("sync")
    assert in_menu()
    wine_scene.request("reset")
    assert not in_menu()
