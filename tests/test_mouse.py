"""Mouse clicks, move, wheel and drag of the action driver on the simulated desktop.

Each scenario runs one operation on a fixed scene and compares everything it left behind: the
messages every window received (wParam as an unsigned and lParam as a signed 32-bit value), the
pauses in order (a test clock stands for the module's `time`), the log lines, the recorded
foreground library calls, the calling thread's remembered window and the click markers.
"""

import threading

import pytest

import vireo.core.action_driver as ad
from driver_checks import gui_calls, received, target_name
from vireo.core import frame_grab
from vireo.utils import lingo

MOVE, LDOWN, LUP, LDBL = 0x200, 0x201, 0x202, 0x203
RDOWN, RUP, RDBL = 0x204, 0x205, 0x206
MDOWN, MUP, MDBL = 0x207, 0x208, 0x209
WHEEL = 0x20A

NO_WINDOW_AT = "后台模式：坐标 ({x}, {y}) 处未找到目标窗口，跳过点击"
NO_CLICK_TARGET = "执行点击操作时未找到目标窗口，跳过本次操作"
NO_WHEEL_TARGET = "执行滚轮操作时未找到目标窗口，跳过本次操作"
NO_DRAG_START = "拖拽起始点未找到窗口，跳过本次操作"
RELEASE_LOST = "发送鼠标抬起消息失败，目标界面可能停留在按下状态"

# Translations that differ from the source texts, so that a log line shows it was translated
# before its placeholders were filled.
TRANSLATIONS = {
    NO_WINDOW_AT: "Background: no window at ({x}, {y}), click skipped",
    NO_CLICK_TARGET: "Click: no target window",
    NO_WHEEL_TARGET: "Scroll: no target window",
    NO_DRAG_START: "Drag: no window at the start point",
    RELEASE_LOST: "Drag: button-up not queued",
}


def lp(x, y):
    """The packed point of a mouse message, as the window reads lParam (signed 32 bits)."""
    v = ((y & 0xFFFF) << 16) | (x & 0xFFFF)
    return v - (1 << 32) if v & 0x80000000 else v


def wheel(clicks):
    """wParam of a wheel turn: the delta in the high word, no key flags."""
    return ((clicks * 120) & 0xFFFF) << 16


@pytest.fixture
def scene(desktop):
    """A task bar at the top-left corner, a text editor with an edit control, a browser with
    its page, and empty desktop around (50, 900)."""
    w = {}
    w["corner"] = desktop.add_window("Shell_TrayWnd", rect=(0, 0, 1920, 40))
    w["app"] = desktop.add_window("Notepad", "Untitled", rect=(100, 100, 800, 600),
                                  client_origin=(108, 131))
    w["edit"] = desktop.add_window("Edit", parent=w["app"], rect=(120, 160, 600, 400))
    w["browser"] = desktop.add_window("Chrome_WidgetWin_1", "Browser", rect=(1000, 100, 800, 700),
                                      client_origin=(1000, 130))
    w["page"] = desktop.add_window("Chrome_RenderWidgetHostHWND", parent=w["browser"],
                                   rect=(1000, 180, 800, 620))
    return w


@pytest.fixture
def driver(desktop, clock, log):
    lingo.install_table(TRANSLATIONS)
    d = ad.ActionDriver()
    d.set_log_callback(log.append)
    d.set_marker_enabled(True)
    return d


# ---- scenarios ------------------------------------------------------------------------------

E = (400, 300)            # logical point in the edit control: client (280, 140) at scale 1.0
P = (1200, 400)           # in the browser page: client (200, 220)
EMPTY = (50, 900)         # no window but the desktop window
NOWHERE = (-50, 900)      # off the screen: no window at all
DRAG_XS = [88, 97, 105, 113, 122, 130, 138, 147, 155, 163, 172, 180]
DRAG_YS = [44, 48, 52, 57, 61, 65, 69, 73, 78, 82, 86, 90]   # 52.5 -> 52 and 77.5 -> 78


def click_at(x, y, flag=1, down=LDOWN, up=LUP):
    return [(down, flag, lp(x, y)), (up, 0, lp(x, y))]


def sc(name, call, **expected):
    return pytest.param(call, expected, id=name)


SCENARIOS = [
    # -- background clicks
    sc("click", lambda d: d.click(*E),
       messages={"edit": click_at(280, 140)}, sleeps=[0.05], target="edit", markers=[E]),
    sc("click-at-scale-1.25", lambda d: d.click(*E), scale=1.25,
       messages={"edit": click_at(380, 215)}, sleeps=[0.05], target="edit", markers=[E]),
    sc("click-rounds-halves-to-even", lambda d: d.click(101, 99), scale=1.5,   # (152, 148)
       messages={"app": click_at(44, 17)}, sleeps=[0.05], target="app", markers=[(101, 99)]),
    sc("left-click-by-keyword", lambda d: d.left_click(y=300, x=400),
       messages={"edit": click_at(280, 140)}, sleeps=[0.05], target="edit", markers=[E]),
    sc("double-click", lambda d: d.double_click(*E),
       messages={"edit": [(LDOWN, 1, lp(280, 140)), (LUP, 0, lp(280, 140)),
                          (LDBL, 1, lp(280, 140)), (LUP, 0, lp(280, 140))]},
       sleeps=[0.05] * 3, target="edit", markers=[E]),
    sc("three-clicks-with-interval", lambda d: (d.set_click_interval(0.2), d.click(*E, clicks=3)),
       messages={"edit": [(LDOWN, 1, lp(280, 140)), (LUP, 0, lp(280, 140)),
                          (LDBL, 1, lp(280, 140)), (LUP, 0, lp(280, 140)),
                          (LDOWN, 1, lp(280, 140)), (LUP, 0, lp(280, 140))]},
       sleeps=[0.2] * 5, target="edit", markers=[E]),
    sc("right-click", lambda d: d.right_click(*E),
       messages={"edit": click_at(280, 140, 2, RDOWN, RUP)}, sleeps=[0.05], target="edit",
       markers=[E]),
    sc("right-double-click", lambda d: d.click(*E, button="right", clicks=2),
       messages={"edit": [(RDOWN, 2, lp(280, 140)), (RUP, 0, lp(280, 140)),
                          (RDBL, 2, lp(280, 140)), (RUP, 0, lp(280, 140))]},
       sleeps=[0.05] * 3, target="edit", markers=[E]),
    sc("other-letter-case-is-the-middle-button", lambda d: d.click(*E, "Right", 2),
       messages={"edit": [(MDOWN, 16, lp(280, 140)), (MUP, 0, lp(280, 140)),
                          (MDBL, 16, lp(280, 140)), (MUP, 0, lp(280, 140))]},
       sleeps=[0.05] * 3, target="edit", markers=[E]),
    sc("non-string-button-is-the-middle-button", lambda d: d.click(*E, button=None),
       messages={"edit": click_at(280, 140, 16, MDOWN, MUP)}, sleeps=[0.05], target="edit",
       markers=[E]),
    sc("chromium-releases-at-once", lambda d: d.click(*P, clicks=3),
       messages={"page": [(LDOWN, 1, lp(200, 220)), (LUP, 0, lp(200, 220)),
                          (LDBL, 1, lp(200, 220)), (LUP, 0, lp(200, 220)),
                          (LDOWN, 1, lp(200, 220)), (LUP, 0, lp(200, 220))]},
       sleeps=[0.05] * 2, target="page", markers=[P]),
    sc("zero-clicks-remember-the-window", lambda d: d.click(*E, clicks=0),
       target="edit", markers=[E]),
    sc("at-the-cursor", lambda d: d.click(), cursor=E,
       messages={"edit": click_at(280, 140)}, sleeps=[0.05], target="edit"),
    sc("half-given-point-is-the-cursor", lambda d: d.click(400, None), cursor=P,
       messages={"page": click_at(200, 220)}, target="page"),
    sc("half-given-point-other-half", lambda d: d.click(None, 300), scale=1.25, cursor=P,
       messages={"page": click_at(200, 220)}, target="page"),
    sc("client-conversion-fails", lambda d: d.click(*E), fail=[("ScreenToClient", {"result": 0})],
       messages={"edit": click_at(400, 300)}, sleeps=[0.05], target="edit", markers=[E]),
    sc("no-window-at-the-point", lambda d: d.click(-40, 720), scale=1.25,     # physical (-50, 900)
       log=["[Error] Background: no window at (-40, 720), click skipped"], markers=[(-40, 720)]),
    sc("no-window-at-the-cursor", lambda d: d.click(), cursor=NOWHERE,
       log=["[Error] Click: no target window"]),
    sc("cursor-unreadable", lambda d: d.click(), cursor=E, fail=[("GetCursorPos", {"result": 0})],
       log=["[Error] Click: no target window"]),

    # -- foreground clicks
    sc("fg-click-at-scale-1.25", lambda d: d.click(*E), background=False, scale=1.25,
       gui=[("moveTo", {"x": 500, "y": 375, "duration": 0.05}),
            ("click", {"x": 500, "y": 375, "button": "left", "clicks": 1, "interval": 0.05})],
       target="edit", markers=[E]),
    sc("fg-double-click", lambda d: d.double_click(*P), background=False,
       gui=[("moveTo", {"x": 1200, "y": 400, "duration": 0.05}),
            ("click", {"x": 1200, "y": 400, "button": "left", "clicks": 2, "interval": 0.05})],
       target="page", markers=[P]),
    sc("fg-button-name-unchanged", lambda d: d.click(*E, button="Right", clicks=3),
       background=False,
       gui=[("moveTo", {"x": 400, "y": 300, "duration": 0.05}),
            ("click", {"x": 400, "y": 300, "button": "Right", "clicks": 3, "interval": 0.05})],
       target="edit", markers=[E]),
    sc("fg-at-the-cursor", lambda d: d.right_click(), background=False, cursor=P,
       gui=[("click", {"x": None, "y": None, "button": "right", "clicks": 1, "interval": 0.05})],
       target="page"),
    sc("fg-half-given-point-is-the-cursor", lambda d: d.click(400, None), background=False,
       scale=1.25, cursor=P,
       gui=[("click", {"x": None, "y": None, "button": "left", "clicks": 1, "interval": 0.05})],
       target="page"),
    sc("fg-nothing-under-the-cursor", lambda d: d.click(), background=False, cursor=NOWHERE,
       gui=[("click", {"x": None, "y": None})]),
    sc("fg-cursor-unreadable", lambda d: d.click(*E), background=False,
       fail=[("GetCursorPos", {"result": 0})],
       gui=[("moveTo", {"x": 400, "y": 300}), ("click", {"x": 400, "y": 300})], markers=[E]),

    # -- move
    sc("move-unconverted", lambda d: d.move_to(*E), scale=1.25,
       messages={"edit": [(MOVE, 0, lp(280, 140))]}, target="edit"),
    sc("move-client-conversion-fails", lambda d: d.move_to(*E),
       fail=[("ScreenToClient", {"result": 0})],
       messages={"edit": [(MOVE, 0, lp(400, 300))]}, target="edit"),
    sc("move-without-a-window-moves-the-pointer", lambda d: d.move_to(*NOWHERE, duration=0.3),
       gui=[("moveTo", {"x": -50, "y": 900, "duration": 0.3})]),
    sc("fg-move", lambda d: d.move_to(*E), background=False, scale=1.25,
       gui=[("moveTo", {"x": 400, "y": 300, "duration": 0.1})]),

    # -- wheel
    sc("scroll-at-the-cursor", lambda d: d.scroll(3), cursor=E,
       messages={"edit": [(WHEEL, wheel(3), lp(400, 300))]}, target="edit"),
    sc("scroll-back", lambda d: d.scroll(-2), cursor=E,
       messages={"edit": [(WHEEL, 0xFF100000, lp(400, 300))]}, target="edit"),
    sc("scroll-at-a-point-unconverted", lambda d: d.scroll(1, *P), scale=1.25,
       messages={"page": [(WHEEL, wheel(1), lp(1200, 400))]}, target="page"),
    sc("scroll-half-given-point-is-the-cursor", lambda d: d.scroll(1, 1200, None), cursor=E,
       messages={"edit": [(WHEEL, wheel(1), lp(400, 300))]}, target="edit"),
    sc("scroll-273-in-one-message", lambda d: d.scroll(273), cursor=E,
       messages={"edit": [(WHEEL, 32760 << 16, lp(400, 300))]}, target="edit"),
    sc("scroll-600-in-three-messages", lambda d: d.scroll(600), cursor=E,
       messages={"edit": [(WHEEL, wheel(273), lp(400, 300)), (WHEEL, wheel(273), lp(400, 300)),
                          (WHEEL, wheel(54), lp(400, 300))]}, target="edit"),
    sc("scroll-minus-274-in-two-messages", lambda d: d.scroll(-274, *E),
       messages={"edit": [(WHEEL, wheel(-273), lp(400, 300)), (WHEEL, wheel(-1), lp(400, 300))]},
       target="edit"),
    sc("scroll-no-window-at-the-point", lambda d: d.scroll(1, *NOWHERE),
       log=["[Error] Scroll: no target window"]),
    sc("scroll-no-window-at-the-cursor", lambda d: d.scroll(1), cursor=NOWHERE,
       log=["[Error] Scroll: no target window"]),
    sc("scroll-cursor-unreadable", lambda d: d.scroll(1), cursor=E,
       fail=[("GetCursorPos", {"result": 0})], log=["[Error] Scroll: no target window"]),
    sc("fg-scroll-at-a-point", lambda d: d.scroll(1, 100, 200), background=False, scale=1.25,
       gui=[("moveTo", {"x": 100, "y": 200, "duration": 0.05}), ("scroll", {"clicks": 1})]),
    sc("fg-scroll-float-unchanged", lambda d: d.scroll(1.5), background=False,
       gui=[("scroll", {"clicks": 1.5, "x": None, "y": None})]),

    # -- drag
    sc("drag-at-scale-1.25", lambda d: d.drag(160, 160, 240, 200), scale=1.25,
       messages={"edit": [(LDOWN, 1, lp(80, 40))]
                 + [(MOVE, 1, lp(x, y)) for x, y in zip(DRAG_XS, DRAG_YS)]
                 + [(LUP, 0, lp(180, 90)), (MOVE, 0, lp(180, 90))]},
       sleeps=[0.3 / 3] + [0.3 * 2 / 3 / 12] * 12 + [0.02], target="edit"),
    sc("drag-in-no-time", lambda d: d.drag(200, 200, 300, 250, 0),
       messages={"edit": [(LDOWN, 1, lp(80, 40)), (MOVE, 1, lp(180, 90)), (LUP, 0, lp(180, 90)),
                          (MOVE, 0, lp(180, 90))]},
       sleeps=[0.0, 0.0, 0.02], target="edit"),
    sc("drag-beyond-the-window", lambda d: d.drag(200, 200, *EMPTY, duration=0.05),
       messages={"edit": [(LDOWN, 1, lp(80, 40)), (MOVE, 1, lp(5, 390)), (MOVE, 1, lp(-70, 740)),
                          (LUP, 0, lp(-70, 740)), (MOVE, 0, lp(-70, 740))]},
       sleeps=[0.05 / 3, 0.05 * 2 / 3 / 2, 0.05 * 2 / 3 / 2, 0.02], target="edit"),
    sc("drag-other-names-are-the-right-button", lambda d: d.drag(200, 200, 300, 250, 0, "Left"),
       messages={"edit": [(RDOWN, 2, lp(80, 40)), (MOVE, 2, lp(180, 90)), (RUP, 0, lp(180, 90)),
                          (MOVE, 0, lp(180, 90))]},
       sleeps=[0.0, 0.0, 0.02], target="edit"),
    sc("drag-no-window-at-the-start", lambda d: d.drag(*NOWHERE, *E),
       log=["[Error] Drag: no window at the start point"]),
    sc("fg-drag-unconverted", lambda d: d.drag(200, 200, 300, 250, button="right"),
       background=False, scale=1.25,
       gui=[("moveTo", {"x": 200, "y": 200, "duration": 0.3 / 3}),
            ("drag", {"xOffset": 100, "yOffset": 50, "duration": 0.3 * 2 / 3, "button": "right"})]),
]


@pytest.mark.parametrize("call, expected", SCENARIOS)
def test_scenario(desktop, scene, driver, clock, log, pyautogui_sim, call, expected):
    frame_grab.set_dpi_scale(expected.get("scale", 1.0))
    desktop.cursor = expected.get("cursor", (960, 540))
    driver.set_background_mode(expected.get("background", True))
    for name, how in expected.get("fail", ()):
        desktop.fail_on(name, **how)

    assert call(driver) in (None, (None, None))

    assert received(desktop, scene) == expected.get("messages", {})
    assert clock.slept == expected.get("sleeps", [])
    assert log == expected.get("log", [])
    gui = expected.get("gui", [])
    assert gui_calls(pyautogui_sim, gui) == gui
    assert target_name(driver, scene) == expected.get("target")
    assert [m[:2] for m in driver._markers] == expected.get("markers", [])


# ---- messages and order -----------------------------------------------------------------------

def test_log_texts_are_the_source_texts_without_a_table(desktop, scene, clock, log):
    d = ad.ActionDriver()
    d.set_log_callback(log.append)
    desktop.cursor = NOWHERE
    d.click(*NOWHERE)
    d.click()
    d.scroll(1)
    d.drag(*NOWHERE, *E)
    assert log == ["[Error] 后台模式：坐标 (-50, 900) 处未找到目标窗口，跳过点击",
                   "[Error] " + NO_CLICK_TARGET, "[Error] " + NO_WHEEL_TARGET,
                   "[Error] " + NO_DRAG_START]


def test_marker_comes_before_any_lookup_or_library_call(desktop, scene, driver, pyautogui_sim):
    seen = []

    def add_marker(x, y):
        seen.append((x, y, len(desktop.calls()), len(pyautogui_sim.calls())))

    driver.add_marker = add_marker
    driver.click(*NOWHERE)
    desktop.clear_logs()
    pyautogui_sim.reset()
    driver.set_background_mode(False)
    driver.click(*E)
    assert seen == [(-50, 900, 0, 0), (400, 300, 0, 0)]


def test_operations_go_through_the_instance(desktop, scene, clock):
    calls = []

    class Recording(ad.ActionDriver):
        def _logical_to_physical(self, x, y):
            calls.append(("phys", x, y))
            return (500, 375)                 # wherever the caller pointed: the edit control

        def _set_thread_target_hwnd(self, hwnd):
            calls.append(("target", hwnd))
            super()._set_thread_target_hwnd(hwnd)

        def _is_chromium_window(self, hwnd):
            calls.append(("chromium", hwnd))
            return True

        def post_message(self, hwnd, msg, wparam, lparam):
            calls.append(("post", msg))
            return super().post_message(hwnd, msg, wparam, lparam)

        def click(self, *args, **kwargs):
            calls.append(("click", args, kwargs))
            return super().click(*args, **kwargs)

    d = Recording()
    d.double_click(1, 2)
    edit = scene["edit"]
    assert calls == [("click", (1, 2, "left", 2), {}), ("phys", 1, 2), ("target", edit),
                     ("chromium", edit), ("post", LDOWN), ("post", LUP), ("post", LDBL),
                     ("post", LUP)]
    assert clock.slept == [0.05]                         # the override made it a Chromium window


@pytest.mark.parametrize("method, args, button, clicks", [
    ("left_click", (), "left", 1), ("right_click", (7, None), "right", 1),
    ("double_click", (7, 8), "left", 2)])
def test_fixed_forms_call_click_by_position(desktop, method, args, button, clicks):
    seen = []
    d = ad.ActionDriver()
    d.click = lambda *a, **k: seen.append((a, k))
    assert getattr(d, method)(*args) is None
    full = args + (None,) * (2 - len(args))
    assert seen == [(full + (button, clicks), {})]


def test_each_thread_remembers_its_own_window(desktop, scene, clock):
    d = ad.ActionDriver()
    results = {}

    def worker():
        d.scroll(1, *P)
        results["worker"] = (d._get_thread_target_hwnd(), threading.get_ident())

    d.click(*E)
    t = threading.Thread(target=worker)
    t.start()
    t.join()
    page_hwnd, worker_ident = results["worker"]
    assert page_hwnd == scene["page"] and d._get_thread_target_hwnd() == scene["edit"]
    by_window = {int(m.hwnd): m.thread for m in desktop.message_log()}
    assert by_window == {int(scene["edit"]): threading.get_ident(), int(scene["page"]): worker_ident}


def test_handles_above_31_bits_come_back_signed_and_still_work(desktop, clock):
    top = desktop.add_window("Notepad", rect=(0, 0, 500, 500), handle=0x80000010)
    d = ad.ActionDriver()
    d.click(10, 20)
    d.drag(10, 20, 30, 40, 0)
    assert d._tls.last_hwnd == top.signed < 0
    assert [m for m, _, _ in desktop.messages(top)] == [LDOWN, LUP, LDOWN, MOVE, LUP, MOVE]


def test_mode_changed_during_a_foreground_click_skips_the_target(desktop, scene, pyautogui_sim,
                                                                 monkeypatch):
    d = ad.ActionDriver()
    d.set_background_mode(False)
    original = pyautogui_sim.click

    def click(*args, **kwargs):
        original(*args, **kwargs)
        d.set_background_mode(True)           # another thread switches the mode meanwhile

    monkeypatch.setattr(pyautogui_sim, "click", click)
    d.click(*E)
    assert not hasattr(d._tls, "last_hwnd") and desktop.calls("GetCursorPos") == []


# ---- drag: the release --------------------------------------------------------------------------

def test_release_not_queued_is_logged_and_the_drag_goes_on(desktop, scene, driver, clock, log):
    def post_message(hwnd, msg, wparam, lparam):
        if msg == LUP:
            return 0
        return ad.ActionDriver.post_message(driver, hwnd, msg, wparam, lparam)

    driver.post_message = post_message
    driver.drag(200, 200, 300, 250, 0)
    assert received(desktop, scene) == {
        "edit": [(LDOWN, 1, lp(80, 40)), (MOVE, 1, lp(180, 90)), (MOVE, 0, lp(180, 90))]}
    assert log == ["[Error] Drag: button-up not queued"] and clock.slept == [0.0, 0.0, 0.02]


@pytest.mark.parametrize("duration, error", [
    (-1, ValueError), (float("nan"), ValueError), ("0.3", TypeError), (None, TypeError)])
def test_failed_pause_releases_the_button_and_raises(desktop, scene, duration, error):
    # The module's own `time`: the first pause fails before any waiting.
    d = ad.ActionDriver()
    with pytest.raises(error):
        d.drag(200, 200, 300, 250, duration)
    assert received(desktop, scene) == {"edit": [(LDOWN, 1, lp(80, 40)), (LUP, 0, lp(80, 40))]}
    assert d._tls.last_hwnd == scene["edit"]


def test_failure_during_the_moves_releases_at_the_last_point_sent(desktop, scene, clock):
    d = ad.ActionDriver()
    moves = []

    def post_message(hwnd, msg, wparam, lparam):
        if msg == MOVE:
            moves.append(lparam)
            if len(moves) == 3:
                raise OSError("queue full")
        return ad.ActionDriver.post_message(d, hwnd, msg, wparam, lparam)

    d.post_message = post_message
    with pytest.raises(OSError, match="queue full"):
        d.drag(200, 200, 300, 250)
    assert received(desktop, scene) == {"edit": [
        (LDOWN, 1, lp(80, 40)), (MOVE, 1, lp(88, 44)), (MOVE, 1, lp(97, 48)),
        (LUP, 0, lp(97, 48))]}
    assert clock.slept == [0.3 / 3, 0.3 * 2 / 3 / 12, 0.3 * 2 / 3 / 12]


def test_failing_release_after_a_failed_pause_keeps_the_first_error(desktop, scene):
    d = ad.ActionDriver()

    def post_message(hwnd, msg, wparam, lparam):
        if msg == LUP:
            raise OSError("release failed")
        return ad.ActionDriver.post_message(d, hwnd, msg, wparam, lparam)

    d.post_message = post_message
    with pytest.raises(ValueError):
        d.drag(200, 200, 300, 250, -1)


@pytest.mark.parametrize("up_error", [None, RuntimeError("mouseUp failed")])
def test_foreground_drag_releases_the_button_before_raising(desktop, pyautogui_sim, up_error):
    d = ad.ActionDriver()
    d.set_background_mode(False)
    pyautogui_sim.fail_on("drag", pyautogui_sim.FailSafeException("corner"))
    if up_error is not None:
        pyautogui_sim.fail_on("mouseUp", up_error)
    with pytest.raises(pyautogui_sim.FailSafeException, match="corner"):
        d.drag(10, 20, 30, 40, 0.6, "middle")
    assert [(c.name, c.args["button"]) for c in pyautogui_sim.calls()[1:]] == \
        [("drag", "middle"), ("mouseUp", "middle")]


def test_foreground_drag_failing_before_the_press_releases_nothing(desktop, pyautogui_sim):
    d = ad.ActionDriver()
    d.set_background_mode(False)
    pyautogui_sim.fail_on("moveTo", RuntimeError("no pointer"))
    with pytest.raises(RuntimeError):
        d.drag(10, 20, 30, 40)
    assert [c.name for c in pyautogui_sim.calls()] == ["moveTo"]


# ---- errors that reach the caller ---------------------------------------------------------------

@pytest.mark.parametrize("call, scale, error", [
    # A float point is not rounded at a scale of exactly 1.0 and cannot fill the structure.
    (lambda d: d.click(400.0, 300.0), 1.0, TypeError),
    (lambda d: d.drag(200.0, 200, 300, 250), 1.0, TypeError),
    (lambda d: d.move_to(400.5, 300), 1.25, TypeError),
    (lambda d: d.scroll(1, 400.0, 300), 1.0, TypeError),
    (lambda d: d.scroll(1.5), 1.0, TypeError),                     # a float cannot be shifted
    (lambda d: d.click(*E, clicks=1.5), 1.0, TypeError),           # after the lookup
    (lambda d: d.click("400", 300), 1.25, TypeError),
])
def test_errors_reach_the_caller(desktop, scene, clock, call, scale, error):
    frame_grab.set_dpi_scale(scale)
    desktop.cursor = E
    d = ad.ActionDriver()
    with pytest.raises(error):
        call(d)
    assert received(desktop, scene) == {}


def test_float_point_works_at_any_other_scale(desktop, scene, clock):
    frame_grab.set_dpi_scale(1.0000001)
    d = ad.ActionDriver()
    d.click(400.0, 300.4)
    assert received(desktop, scene) == {"edit": click_at(280, 140)}


def _failing_scale():
    raise OSError("no display")


@pytest.mark.parametrize("setup, error", [
    (lambda d, mp: mp.setattr(frame_grab, "get_dpi_scale", _failing_scale), OSError),
    (lambda d, mp: frame_grab.set_dpi_scale(float("nan")), ValueError),
    (lambda d, mp: setattr(d, "_logical_to_physical", lambda x, y: (x, y, 0)), ValueError),
])
def test_conversion_errors_reach_the_caller(desktop, scene, clock, monkeypatch, setup, error):
    d = ad.ActionDriver()
    setup(d, monkeypatch)
    for op in (lambda: d.click(*E), lambda: d.drag(*E, *P)):
        with pytest.raises(error):
            op()
    assert received(desktop, scene) == {} and not hasattr(d._tls, "last_hwnd")


def test_defaults_and_keywords(desktop, scene, clock, pyautogui_sim):
    d = ad.ActionDriver()
    d.click(x=400, y=300, button="right", clicks=1)
    d.scroll(clicks=2, x=400, y=300)
    d.move_to(x=400, y=300, duration=0.2)
    d.drag(start_x=200, start_y=200, end_x=300, end_y=250, duration=0, button="left")
    assert [m for m, _, _ in desktop.messages(scene["edit"])] == \
        [RDOWN, RUP, WHEEL, MOVE, LDOWN, MOVE, LUP, MOVE]
    assert ad.ActionDriver._DRAG_MOVE_STEP == 0.016 and type(ad.ActionDriver._DRAG_MOVE_STEP) is float
    for call in (lambda: d.click(1, 2, "left", 1, 5), lambda: d.scroll(), lambda: d.drag(1, 2, 3),
                 lambda: d.move_to(1, 2, dur=1), lambda: d.left_click(1, 2, "left")):
        with pytest.raises(TypeError):
            call()


def test_drag_steps_follow_the_class_attribute_through_the_instance(desktop, scene, clock):
    d = ad.ActionDriver()
    d._DRAG_MOVE_STEP = 0.1
    d.drag(200, 200, 300, 250, 0.3)
    moves = [lparam for msg, wparam, lparam in desktop.messages(scene["edit"]) if wparam == 1][1:]
    assert moves == [lp(130, 65), lp(180, 90)]                 # round(0.2 / 0.1) = 2 steps
    assert clock.slept == [0.3 / 3, 0.3 * 2 / 3 / 2, 0.3 * 2 / 3 / 2, 0.02]


def test_mouse_members_in_declaration_order():
    body = [k for k in vars(ad.ActionDriver) if not k.startswith("__")]
    mouse = ["_log_error", "move_to", "_logical_to_physical", "set_log_callback", "click",
             "left_click", "right_click", "double_click", "scroll", "_DRAG_MOVE_STEP", "drag"]
    positions = [body.index(name) for name in mouse]
    assert positions == sorted(positions)
    assert body.index("drag") < body.index("set_background_mode")


def test_a_log_text_without_placeholders_is_not_formatted(desktop, scene, clock, log):
    lingo.install_table({NO_CLICK_TARGET: "no window under the cursor {sic}"})
    d = ad.ActionDriver()
    d.set_log_callback(log.append)
    desktop.cursor = NOWHERE
    d.click()
    assert log == ["[Error] no window under the cursor {sic}"]
