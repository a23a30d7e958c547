import collections
import fractions
import sys
import threading
import time as real_time
import types

import pytest
import shiboken6
from PySide6.QtCore import QCoreApplication, QEvent, Qt

import vireo.core.action_driver as ad

NAN = float("nan")


@pytest.fixture
def driver(desktop):
    return ad.ActionDriver()


class Overlay:
    """A plain (non-Qt) overlay that records what the driver asks of it."""

    def __init__(self, update_error=None, close_error=None):
        self.updates, self.closes = [], 0
        self.update_error, self.close_error = update_error, close_error

    def update(self):
        self.updates.append(threading.current_thread())
        if self.update_error is not None:
            raise self.update_error

    def close(self):
        self.closes += 1
        if self.close_error is not None:
            raise self.close_error


def run_threads(fn, n, timeout=30):
    pool = [threading.Thread(target=fn, args=(i,), daemon=True) for i in range(n)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(timeout)
    assert not any(t.is_alive() for t in pool), "a thread is stuck"


def process_deletions(qapp):
    qapp.processEvents()
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)


# ---- settings ---------------------------------------------------------------------------

@pytest.mark.parametrize("setter, attribute, value, stored", [
    ("set_click_interval", "_click_interval", 0, 0.01),
    ("set_click_interval", "_click_interval", 0.5, 0.5),
    ("set_click_interval", "_click_interval", 2, 2),
    ("set_click_interval", "_click_interval", NAN, 0.01),
    ("set_click_interval", "_click_interval", 0.01, 0.01),
    ("set_click_interval", "_click_interval", -3, 0.01),
    ("set_click_interval", "_click_interval", fractions.Fraction(1, 3), fractions.Fraction(1, 3)),
    ("set_type_interval", "_type_interval", 0, 0.001),
    ("set_type_interval", "_type_interval", 0.001, 0.001),
    ("set_type_interval", "_type_interval", 0.0011, 0.0011),
    ("set_type_interval", "_type_interval", True, True),
    ("set_marker_duration", "_marker_duration", 0.05, 0.1),
    ("set_marker_duration", "_marker_duration", 0.7, 0.7),
    ("set_marker_duration", "_marker_duration", 2, 2.0),
    ("set_marker_duration", "_marker_duration", NAN, 0.1),
    ("set_marker_duration", "_marker_duration", True, 1.0),
    ("set_marker_enabled", "_marker_enabled", 1, True),
    ("set_marker_enabled", "_marker_enabled", "", False),
    ("set_marker_enabled", "_marker_enabled", None, False),
    ("set_marker_enabled", "_marker_enabled", [0], True),
])
def test_setters_store_floored_or_converted_values(driver, setter, attribute, value, stored):
    assert getattr(driver, setter)(value) is None
    got = getattr(driver, attribute)
    assert got == stored and type(got) is type(stored)


def test_setters_take_their_keyword_names(driver):
    driver.set_click_interval(interval=0.2)
    driver.set_type_interval(interval=0.3)
    driver.set_marker_duration(seconds=0.4)
    driver.set_marker_enabled(enabled=True)
    driver.set_background_mode(enabled=False)
    assert (driver._click_interval, driver._type_interval, driver._marker_duration,
            driver._marker_enabled, driver._background_mode) == (0.2, 0.3, 0.4, True, False)


@pytest.mark.parametrize("setter, value", [
    ("set_click_interval", "0.5"),
    ("set_click_interval", None),
    ("set_type_interval", [1]),
    ("set_marker_duration", "1"),
    ("set_marker_duration", None),
])
def test_setters_refuse_values_that_cannot_be_compared(driver, setter, value):
    before = dict(vars(driver))
    with pytest.raises(TypeError):
        getattr(driver, setter)(value)
    assert vars(driver) == before


def test_marker_switch_passes_truth_test_errors(driver):
    class Undecided:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        driver.set_marker_enabled(Undecided())
    assert driver._marker_enabled is False


def test_background_mode_is_stored_as_given(driver):
    assert driver.is_background_mode() is True
    driver.set_background_mode(0)
    assert driver.is_background_mode() == 0 and type(driver.is_background_mode()) is int
    mode = object()
    driver.set_background_mode(mode)
    assert driver.is_background_mode() is mode
    driver._background_mode = "read through the instance"
    assert driver.is_background_mode() == "read through the instance"


def test_overlay_is_closed_whenever_one_is_set(driver):
    a, b = Overlay(), Overlay()
    assert driver.get_marker_overlay() is None
    driver.set_marker_overlay(a)
    assert driver.get_marker_overlay() is a and a.closes == 0
    driver.set_marker_overlay(b)
    assert (a.closes, b.closes, driver.get_marker_overlay()) == (1, 0, b)
    driver.set_marker_overlay(b)                                  # the same one again
    assert (b.closes, driver.get_marker_overlay()) == (1, b)
    driver.set_marker_overlay(None)
    assert (b.closes, driver.get_marker_overlay()) == (2, None)
    driver.add_marker(5, 5)
    assert a.updates == b.updates == []


def test_a_falsy_overlay_is_not_closed_but_still_asked_to_repaint(driver):
    class Empty(Overlay):
        def __bool__(self):
            return False

    empty = Empty()
    driver.set_marker_overlay(empty)
    driver.set_marker_overlay(Overlay())
    assert empty.closes == 0
    driver.set_marker_overlay(empty)
    driver.add_marker(1, 1)                                       # an identity test, not truth
    assert len(empty.updates) == 1


@pytest.mark.parametrize("make_bad", [
    lambda: Overlay(close_error=RuntimeError("gone")),
    lambda: type("Undecided", (Overlay,), {"__bool__": lambda self: 1 / 0})(),
])
def test_overlay_errors_keep_the_old_reference(driver, make_bad):
    bad = make_bad()
    driver._marker_overlay = bad
    with pytest.raises((RuntimeError, ZeroDivisionError)):
        driver.set_marker_overlay(Overlay())
    assert driver.get_marker_overlay() is bad


# ---- the marker queue -------------------------------------------------------------------

def test_add_marker_records_position_birth_and_expiry(driver, clock):
    driver.add_marker(10, 20)
    clock.now = 1001.0
    driver.add_marker(10.9, 20.2, 1)
    driver.add_marker(x=-3, y=4, duration=0.05)                    # no floor on an explicit life
    clock.now = 1002.0
    for life in (-1, 0, NAN):
        driver.add_marker(7, 7, life)
    assert driver._markers == [
        (10, 20, 1000.0, 1000.5), (10, 20, 1001.0, 1002.0), (-3, 4, 1001.0, 1001.05),
        (7, 7, 1002.0, 1002.5), (7, 7, 1002.0, 1002.5), (7, 7, 1002.0, 1002.5)]
    assert all(type(m) is tuple and type(m[3]) is float for m in driver._markers)


def test_marker_duration_applies_to_later_markers_only(driver, clock):
    driver.add_marker(1, 1)
    driver.set_marker_duration(2.0)
    driver.add_marker(2, 2)
    driver._marker_duration = 3                                   # read through the instance
    driver.add_marker(3, 3)
    assert [m[3] - m[2] for m in driver._markers] == [0.5, 2.0, 3]


def test_markers_go_to_the_list_bound_at_the_moment(driver, clock):
    mine = []
    driver._markers = mine
    driver.add_marker(1, 2)
    assert mine == [(1, 2, 1000.0, 1000.5)]
    driver._markers = collections.deque()
    driver.add_marker(3, 4)
    assert list(driver._markers) == [(3, 4, 1000.0, 1000.5)]
    assert driver.clear_expired() is True and driver._markers == [(3, 4, 1000.0, 1000.5)]
    del driver._markers
    with pytest.raises(AttributeError, match="_markers"):
        driver.add_marker(1, 1)
    with pytest.raises(AttributeError, match="_markers"):
        driver.clear_expired()


def test_repaint_requests(driver, clock):
    plain = Overlay()
    driver.set_marker_overlay(plain)
    driver.add_marker(1, 1)
    assert plain.updates == [threading.current_thread()]

    failing = Overlay(update_error=RuntimeError("Internal C++ object already deleted."))
    driver._marker_overlay = failing
    assert driver.add_marker(2, 2) is None
    interrupted = Overlay(update_error=KeyboardInterrupt())
    driver._marker_overlay = interrupted
    with pytest.raises(KeyboardInterrupt):
        driver.add_marker(3, 3)
    assert [m[:2] for m in driver._markers] == [(1, 1), (2, 2), (3, 3)]


def test_clear_expired_results(driver, clock):
    assert driver.clear_expired() is False
    driver.add_marker(1, 1, 1.0)
    driver.add_marker(2, 2, 3.0)
    driver.add_marker(3, 3, 2.0)
    old = driver._markers
    snapshot = list(old)
    assert driver.clear_expired() is True                         # all alive: same markers
    assert driver._markers == snapshot and driver._markers is not old and old == snapshot

    clock.now = 1001.0                                            # expire == now is dropped
    assert driver.clear_expired() is True
    assert [m[:2] for m in driver._markers] == [(2, 2), (3, 3)]
    clock.now = 1005.0
    assert driver.clear_expired() is True and driver._markers == []
    assert driver.clear_expired() is False


def test_clear_expired_with_other_marker_shapes(driver, clock):
    class Expiry:
        def __init__(self, t):
            self.t = t

        def __gt__(self, other):
            return self.t > other

    driver._markers = [[0, 0, 0.0, 2000.0], (0, 0, 0.0, Expiry(999.0)), (0, 0, 0.0, Expiry(1e9))]
    assert driver.clear_expired() is True
    assert len(driver._markers) == 2 and driver._markers[0] == [0, 0, 0.0, 2000.0]
    driver._markers = [(1, 2, 3)]
    with pytest.raises(IndexError):
        driver.clear_expired()


def test_markers_as_a_property_of_a_subclass(desktop, clock):
    class Stored(ad.ActionDriver):
        @property
        def _markers(self):
            return self.__dict__["m"]

        @_markers.setter
        def _markers(self, value):
            self.__dict__["m"] = value

    d = Stored()
    d.add_marker(1, 2, 10)
    assert d.clear_expired() is True and d.__dict__["m"] == [(1, 2, 1000.0, 1010.0)]


# ---- threads ----------------------------------------------------------------------------

class YieldingNow(float):
    """A clock reading whose comparisons run Python code that lets other threads in."""

    hook = None

    def __lt__(self, other):                       # `expire > now` asks the reading first
        if YieldingNow.hook is not None:
            YieldingNow.hook()
        real_time.sleep(0)                         # releases the GIL
        return float.__lt__(self, other)


def test_no_marker_is_lost_while_the_list_is_replaced(driver, monkeypatch):
    fake = types.SimpleNamespace(time=lambda: YieldingNow(real_time.time()), sleep=real_time.sleep)
    monkeypatch.setattr(ad, "time", fake)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    threads, per_thread = 4, 400
    done = threading.Event()
    try:
        def script(i):
            for k in range(per_thread):
                driver.add_marker(i, k, 1000.0)

        cleaner = threading.Thread(target=lambda: [driver.clear_expired() for _ in iter(done.is_set, True)])
        cleaner.start()
        run_threads(script, threads)
        done.set()
        cleaner.join(30)
    finally:
        sys.setswitchinterval(old)
    driver.clear_expired()
    markers = driver._markers
    assert len(markers) == threads * per_thread
    for i in range(threads):
        assert [m[1] for m in markers if m[0] == i] == list(range(per_thread))


def test_guard_is_not_held_while_the_filter_runs_python_code(driver, monkeypatch):
    monkeypatch.setattr(ad, "time", types.SimpleNamespace(time=lambda: YieldingNow(real_time.time())))
    driver.add_marker(0, 0, 1000.0)
    finished = []

    def meanwhile():
        YieldingNow.hook = None
        # another thread appends and replaces the list while this one compares
        t = threading.Thread(target=lambda: (driver.add_marker(1, 1, 1000.0), driver.clear_expired()),
                             daemon=True)
        t.start()
        t.join(10)
        finished.append(not t.is_alive())

    YieldingNow.hook = meanwhile
    try:
        assert driver.clear_expired() is True
    finally:
        YieldingNow.hook = None
    assert finished[-1] is True
    assert [m[:2] for m in driver._markers] == [(0, 0), (1, 1)]


def test_guard_is_not_held_while_the_overlay_is_asked_to_repaint(driver):
    class Reentrant(Overlay):
        def update(self):
            super().update()
            if len(self.updates) == 1:
                driver.add_marker(9, 9)                         # same thread, re-entering
                t = threading.Thread(target=lambda: (driver.add_marker(8, 8), driver.clear_expired()),
                                     daemon=True)
                t.start()
                t.join(10)
                self.other_finished = not t.is_alive()

    overlay = Reentrant()
    driver.set_marker_overlay(overlay)
    driver.add_marker(1, 1)
    assert overlay.other_finished is True
    assert sorted(m[:2] for m in driver._markers) == [(1, 1), (8, 8), (9, 9)]


def test_paint_iterates_a_list_no_other_thread_changes(driver, qapp, paint):
    visits = []
    painting = threading.Event()

    class SlowMarker:
        def __iter__(self):
            visits.append(self)
            painting.set()
            real_time.sleep(0.002)                               # lets the script thread run
            return iter((0, 0, 0.0, 1.0))

    driver._markers = [SlowMarker() for _ in range(20)]
    overlay = ad.ClickMarkerOverlay(driver)
    stop = threading.Event()

    def script(_):
        painting.wait(10)
        for _ in range(100):
            if stop.is_set():
                break
            driver._markers.append(SlowMarker())
            driver.add_marker(1, 1)
            real_time.sleep(0.0005)

    t = threading.Thread(target=script, args=(0,), daemon=True)
    t.start()
    try:
        paint(overlay)
    finally:
        stop.set()
        t.join(10)
        overlay.close()
    assert len(visits) == 20 and len(driver._markers) > 24


def test_qt_calls_the_overlay_paint_handler(qapp):
    reads = []

    class Owner:
        @property
        def _markers(self):
            reads.append(threading.get_ident())
            return [(5, 5, 0.0, 1.0)]

    overlay = ad.ClickMarkerOverlay(Owner())
    try:
        assert isinstance(overlay.paintEvent, types.MethodType)
        for _ in range(50):
            qapp.processEvents()
            overlay.repaint()
            if reads:
                break
            real_time.sleep(0.01)
        assert reads and set(reads) == {threading.get_ident()}
    finally:
        overlay.close()


def test_overlay_construction(qapp, driver):
    overlay = ad.ClickMarkerOverlay(owner=driver)
    try:
        assert overlay._owner is driver and overlay.parent() is None
        flags = overlay.windowFlags()
        for flag in (Qt.WindowType.FramelessWindowHint, Qt.WindowType.WindowStaysOnTopHint,
                     Qt.WindowType.Tool, Qt.WindowType.WindowTransparentForInput):
            assert flags & flag == flag
        for attribute in (Qt.WidgetAttribute.WA_TranslucentBackground,
                          Qt.WidgetAttribute.WA_ShowWithoutActivating,
                          Qt.WidgetAttribute.WA_DeleteOnClose):
            assert overlay.testAttribute(attribute)
        assert overlay.styleSheet() == "background: transparent;"
        assert overlay.geometry() == overlay.screen().geometry() and overlay.isVisible()
        overlay.paintEvent(None)                                  # an empty list: nothing to do
    finally:
        overlay.close()
    process_deletions(qapp)
    assert not shiboken6.isValid(overlay)


def test_paint_handler_unpacks_every_marker(qapp, driver, paint):
    overlay = ad.ClickMarkerOverlay(driver)
    try:
        driver._markers = [(1, 2, 0.0, 1.0), (1, 2, 3)]
        with pytest.raises(ValueError, match="expected 4, got 3"):
            paint(overlay)
        driver._markers = [5]
        with pytest.raises(TypeError, match="cannot unpack"):
            paint(overlay)
        overlay._owner = None
        overlay.paintEvent(None)
    finally:
        overlay.close()


def test_repaint_from_a_script_thread_runs_in_the_gui_thread(qapp, driver):
    seen = []

    class Spy(ad.ClickMarkerOverlay):
        def update(self):
            seen.append(("update", threading.get_ident()))
            super().update()

        def paintEvent(self, event):
            seen.append(("paint", threading.get_ident()))
            super().paintEvent(event)

    gui = threading.get_ident()
    overlay = Spy(driver)
    driver.set_marker_overlay(overlay)
    try:
        for _ in range(5):
            qapp.processEvents()
        seen.clear()
        worker = threading.Thread(target=lambda: driver.add_marker(40, 50))
        worker.start()
        worker.join()
        assert seen == [] and len(driver._markers) == 1           # nothing ran in the script thread
        for _ in range(100):
            qapp.processEvents()
            if ("paint", gui) in seen:
                break
            real_time.sleep(0.01)
        assert seen[0] == ("update", gui) and ("paint", gui) in seen
        assert {who for _, who in seen} == {gui}

        seen.clear()
        driver.add_marker(1, 1)                                   # the GUI thread: directly
        assert seen == [("update", gui)]
    finally:
        driver.set_marker_overlay(None)
    process_deletions(qapp)


def test_a_closed_overlay_swallows_repaint_requests(qapp, driver):
    overlay = ad.ClickMarkerOverlay(driver)
    driver.set_marker_overlay(overlay)
    driver.set_marker_overlay(overlay)                            # closes it and keeps it
    process_deletions(qapp)
    assert not shiboken6.isValid(overlay) and driver.get_marker_overlay() is overlay
    driver.add_marker(1, 1)
    worker = threading.Thread(target=lambda: driver.add_marker(2, 2))
    worker.start()
    worker.join()
    assert [m[:2] for m in driver._markers] == [(1, 1), (2, 2)]
    driver._marker_overlay = None


def test_a_plain_overlay_is_updated_in_the_calling_thread(driver):
    overlay = Overlay()
    driver.set_marker_overlay(overlay)
    run_threads(lambda i: driver.add_marker(i, i), 3)
    assert len(set(overlay.updates)) == 3 and threading.current_thread() not in overlay.updates
