"""The simulated desktop answers as Wine's user32 does.

Each case runs twice with the same assertions: on a simulated desktop laid out like the Wine scene,
and on the scene itself (the `wine` lane), so that the fast tests assume nothing that real windows
do not do.
"""

import ctypes

import pytest

import desktop_sim
from win32 import user32 as wine_binding
from win32.user32 import POINT, RECT
from win32.lane import SCREEN

GA_PARENT, GA_ROOT, GA_ROOTOWNER = 1, 2, 3
GW_HWNDFIRST = 0
ERROR_INSUFFICIENT_BUFFER = 122
ERROR_INVALID_WINDOW_HANDLE = 1400
HWND_TOP = 0
SWP_NOACTIVATE = 0x10
SW_HIDE, SW_SHOW = 0, 5

# The scene's layout on Wine's screen: screen rectangles (x, y, w, h) and the main window's
# client origin.
MAIN_RECT, MAIN_CLIENT = (100, 100, 640, 480), (104, 123)
CONTROLS = {
    "button": (124, 143, 120, 32), "disabled": (264, 143, 120, 32), "edit": (124, 195, 300, 24),
    "memo": (124, 235, 300, 200), "static": (444, 195, 200, 24),
}
EMPTY = (1200, 900)            # on the screen, outside the scene
OFF_SCREEN = [(-1, 5), (5, -1), (1280, 10), (10, 1024), (-5000, -5000)]


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


class SimWorld:
    """The scene's layout on a simulated desktop."""

    def __init__(self, desktop):
        self.sim = desktop
        self.user32 = desktop_sim.WinDLL("user32", use_last_error=True)
        main = desktop.add_window("VireoScene", "Vireo scene", rect=MAIN_RECT, client_origin=MAIN_CLIENT)
        self.windows = {"main": main}
        for name, rect in CONTROLS.items():
            cls = {"button": "Button", "disabled": "Button", "static": "Static"}.get(name, "Edit")
            self.windows[name] = desktop.add_window(cls, parent=main, rect=rect,
                                                    enabled=name != "disabled")
        desktop.activate(main)
        self.desktop = desktop.desktop_window

    last_error = staticmethod(desktop_sim.get_last_error)
    set_last_error = staticmethod(desktop_sim.set_last_error)

    def enable(self, name, enabled):
        self.sim.window(self.windows[name]).enabled = enabled

    def show(self, name, visible):
        self.sim.window(self.windows[name]).visible = visible

    def place_on_top(self, name, rect):
        w = self.sim.window(self.windows[name])
        w.rect = rect
        self.sim.bring_to_top(w)

    def new_top_level(self):
        return self.sim.add_window("Static", rect=(10, 10, 50, 50), visible=False)

    def destroy(self, hwnd):
        self.sim.destroy(hwnd)


class WineWorld:
    """The scene on Wine."""

    def __init__(self, scene, user32):
        self.scene = scene
        self.user32 = user32
        self.windows = scene.windows()
        self.desktop = user32.GetDesktopWindow()
        self._moved = []

    last_error = staticmethod(wine_binding.get_last_error)
    set_last_error = staticmethod(wine_binding.set_last_error)

    def enable(self, name, enabled):
        self.user32.EnableWindow(self.windows[name], int(enabled))

    def show(self, name, visible):
        self.user32.ShowWindow(self.windows[name], SW_SHOW if visible else SW_HIDE)

    def place_on_top(self, name, rect):
        hwnd = self.windows[name]
        x, y, w, h = rect
        cx, cy = MAIN_CLIENT
        self.user32.SetWindowPos(hwnd, HWND_TOP, x - cx, y - cy, w, h, SWP_NOACTIVATE)
        self._moved.append(name)

    def restore(self):
        # Back to its place, below the control created before it.
        order = list(CONTROLS)
        for name in self._moved:
            x, y, w, h = CONTROLS[name]
            i = order.index(name)
            after = self.windows[order[i - 1]] if i else HWND_TOP
            self.user32.SetWindowPos(self.windows[name], after, x - MAIN_CLIENT[0], y - MAIN_CLIENT[1],
                                     w, h, SWP_NOACTIVATE)

    def new_top_level(self):
        return self.user32.CreateWindowExW(0, "STATIC", "new", 0, 10, 10, 50, 50, 0, 0, 0, 0)

    def destroy(self, hwnd):
        assert self.user32.DestroyWindow(hwnd) == 1


@pytest.fixture(params=["sim", pytest.param("wine", marks=pytest.mark.wine)])
def world(request):
    if request.param == "sim":
        desktop = desktop_sim.Desktop(screen=SCREEN)
        previous = desktop_sim.install(desktop)
        yield SimWorld(desktop)
        desktop_sim.install(previous)
        assert not desktop.misuse, desktop.misuse
        return
    w = WineWorld(request.getfixturevalue("wine_scene"), request.getfixturevalue("wine_user32"))
    yield w
    w.restore()


def at(world, point):
    return world.user32.WindowFromPoint(POINT(*point))


@pytest.mark.wine
def test_the_simulated_layout_is_the_scene_s(wine_scene, wine_user32):
    windows = wine_scene.windows()
    for name, rect in [("main", MAIN_RECT), *CONTROLS.items()]:
        r = RECT()
        assert wine_user32.GetWindowRect(windows[name], ctypes.byref(r)) == 1
        assert (r.left, r.top, r.right - r.left, r.bottom - r.top) == rect, name
    origin = POINT(0, 0)
    assert wine_user32.ClientToScreen(windows["main"], ctypes.byref(origin)) == 1
    assert (origin.x, origin.y) == MAIN_CLIENT


def test_window_from_point_over_no_window(world):
    # An empty area of the screen is the desktop window's; only a point off the screen has none.
    assert at(world, EMPTY) == world.desktop != 0
    assert [at(world, p) for p in OFF_SCREEN] == [0] * len(OFF_SCREEN)


@pytest.mark.parametrize("change, point, found", [
    (None, "button", "button"),
    (None, "static", "static"),
    (lambda w: w.show("static", False), "static", "main"),                 # hidden: passed over
    (lambda w: w.enable("button", False), "button", "main"),               # disabled child
    (None, "disabled", "main"),
    # A disabled child is passed over like a hidden one: the sibling under it is found.
    (lambda w: w.place_on_top("disabled", (134, 143, 120, 32)), (200, 159), "button"),
    (lambda w: w.enable("disabled", True), "disabled", "disabled"),
    # A disabled top-level window is found, but its children are not.
    (lambda w: w.enable("main", False), "edit", "main"),
], ids=["button", "static", "hidden", "disabled-button", "disabled", "disabled-over-a-sibling",
        "enabled-again", "disabled-top-level"])
def test_window_from_point_passes_over_hidden_and_disabled_windows(world, change, point, found):
    if change is not None:
        change(world)
    try:
        where = centre(CONTROLS[point]) if isinstance(point, str) else point
        assert at(world, where) == world.windows[found]
    finally:
        world.enable("main", True)


def test_set_foreground_window_refuses_a_child_and_changes_nothing(world):
    u = world.user32
    assert u.GetForegroundWindow() == world.windows["main"]
    world.set_last_error(0)
    assert u.SetForegroundWindow(world.windows["edit"]) == 0
    assert world.last_error() == ERROR_INVALID_WINDOW_HANDLE
    assert u.GetForegroundWindow() == world.windows["main"]
    assert u.SetForegroundWindow(world.windows["main"]) == 1


@pytest.mark.parametrize("size, result, error, text", [
    (1, 0, ERROR_INSUFFICIENT_BUFFER, ""),        # room for the terminator alone
    (2, 1, 0, "E"),
    (5, 4, 0, "Edit"),
    (64, 4, 0, "Edit"),
])
def test_get_class_name_with_a_small_buffer(world, size, result, error, text):
    buf = ctypes.create_unicode_buffer("x" * (size - 1), size)
    world.set_last_error(0)
    assert world.user32.GetClassNameW(world.windows["edit"], buf, size) == result
    assert world.last_error() == error and buf.value == text


def test_a_new_top_level_window_goes_on_top(world):
    u = world.user32
    new = world.new_top_level()
    try:
        assert u.GetWindow(world.windows["main"], GW_HWNDFIRST) == new
    finally:
        world.destroy(new)


def test_get_ancestor_of_the_desktop_window_and_of_the_scene(world):
    u, w = world.user32, world.windows
    assert [u.GetAncestor(world.desktop, f) for f in (GA_PARENT, GA_ROOT, GA_ROOTOWNER)] == [0, 0, 0]
    assert [u.GetAncestor(w["main"], f) for f in (GA_PARENT, GA_ROOT, GA_ROOTOWNER)] == \
        [world.desktop, w["main"], w["main"]]
    assert [u.GetAncestor(w["edit"], f) for f in (GA_PARENT, GA_ROOT, GA_ROOTOWNER)] == \
        [w["main"], w["main"], w["main"]]
    assert u.GetLastActivePopup(world.desktop) == world.desktop
