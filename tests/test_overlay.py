"""The click-marker overlay as a person sees it: each test has Qt paint the overlay into an
800 x 600 transparent image and reads the pixels. Time is the module's `time` (the `clock`
fixture); a marker (x, y, 0.0, 1.0) painted at clock time p is at progress p."""

import numpy as np
import pytest
from PySide6.QtCore import QCoreApplication, QEvent, Qt
from PySide6.QtGui import QImage, QPainter
from PySide6.QtWidgets import QApplication

import vireo.core.action_driver as ad

W, H = 800, 600
RED, ORANGE = (255, 0, 0), (255, 165, 0)
NAN = float("nan")


class Owner:
    def __init__(self):
        self._markers = []


@pytest.fixture
def owner():
    return Owner()


@pytest.fixture
def overlay(qapp, clock, owner):
    widget = ad.ClickMarkerOverlay(owner)
    widget.resize(W, H)
    yield widget
    widget.close()
    qapp.processEvents()
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)


def pixels(image):
    """The image as an H x W x 4 array of (red, green, blue, alpha)."""
    raw = np.frombuffer(image.constBits(), np.uint8).reshape(image.height(), image.bytesPerLine())
    bgra = raw[:, :image.width() * 4].reshape(image.height(), image.width(), 4)
    return bgra[..., [2, 1, 0, 3]]


def draw(paint, overlay, owner, markers):
    owner._markers = list(markers)
    return pixels(paint(overlay))


class RecordingPainter(QPainter):
    """Stands for the module's QPainter: a real painter that records its calls."""

    calls = []

    def __init__(self):
        super().__init__()
        RecordingPainter.calls.append("created")

    def begin(self, device):
        RecordingPainter.calls.append("begin")
        return super().begin(device)

    def setRenderHint(self, hint, on=True):
        RecordingPainter.calls.append(("hint", hint))
        super().setRenderHint(hint, on)

    def end(self):
        RecordingPainter.calls.append("end")
        return super().end()


@pytest.fixture
def recording_painter(monkeypatch):
    RecordingPainter.calls = []
    monkeypatch.setattr(ad, "QPainter", RecordingPainter)
    return RecordingPainter.calls


# ---- dot and ring over a marker's life ------------------------------------------------------

CX, CY = 400, 300

# born, expire, clock, dot fill alpha, ring alpha, ring radius
LIFE = {
    "p=0.0": (0.0, 1.0, 0.0, 255, 200, 5),
    "p=0.2": (0.0, 1.0, 0.2, 255, 160, 8),
    "p=0.4": (0.0, 1.0, 0.4, 255, 120, 11),
    "p=0.5": (0.0, 1.0, 0.5, 212, 100, 12),
    "p=0.7": (0.0, 1.0, 0.7, 127, 60, 15),
    "p=0.9": (0.0, 1.0, 0.9, 42, 19, 18),
    "p=1.0": (0.0, 1.0, 1.0, 0, 0, 20),
    "long expired": (0.0, 1.0, 7.5, 0, 0, 20),
    "born in the future": (5.0, 6.0, 1.0, 255, 200, 5),
    "integer times": (0, 4, 2, 212, 100, 12),
    "life 0 at its birth": (3.0, 3.0, 3.0, 255, 200, 5),
    "life 0 a moment later": (3.0, 3.0, 3.01, 0, 0, 20),
    "expire before born": (3.0, 2.0, 3.0005, 212, 99, 12),
    "NaN born": (NAN, 1.0, 0.5, 255, 200, 5),
    "NaN clock": (0.0, 1.0, NAN, 255, 200, 5),
    "NaN expire": (0.0, NAN, 0.5, 0, 0, 20),
}


@pytest.mark.parametrize("born, expire, now, dot_alpha, ring_alpha, radius", LIFE.values(), ids=LIFE)
def test_dot_and_ring_follow_the_progress(paint, overlay, owner, clock, born, expire, now, dot_alpha,
                                          ring_alpha, radius):
    clock.now = now
    img = draw(paint, overlay, owner, [(CX, CY, born, expire)])
    alpha = img[..., 3].astype(int)

    # The dot: its fill at the centre, its opaque outline of radius 5 at every age.
    assert alpha[CY, CX] == dot_alpha
    if dot_alpha:
        assert tuple(img[CY, CX, :3]) == RED
    for x, y in ((CX + 4, CY), (CX - 5, CY), (CX, CY + 4), (CX, CY - 5)):
        assert tuple(img[y, x]) == RED + (255,)

    # The ring: the pixels lying wholly on it carry its alpha, those just beyond it nothing.
    on_ring = [(CX + radius - 1, CY), (CX - radius, CY), (CX, CY + radius - 1), (CX, CY - radius)]
    if radius > 5:
        for x, y in on_ring:
            assert alpha[y, x] == ring_alpha
            if ring_alpha:
                assert tuple(img[y, x, :3]) == RED
    row = alpha[CY, CX + 7:CX + 26]                       # outside the dot's outline
    for d, a in enumerate(row, start=7):
        if d <= radius - 3 or d >= radius + 1:
            assert a == 0, d
    # Nothing else is drawn: the outline reaches 6 pixels from the centre, a visible ring one
    # pixel beyond its radius.
    reach = radius + 1 if ring_alpha else 6
    yy, xx = np.nonzero(alpha)
    assert np.hypot(xx + 0.5 - CX, yy + 0.5 - CY).max() < reach + 1


# ---- edge marks -----------------------------------------------------------------------------

# marker, drawing point, colour, the lines drawn at the edges (x1, y1, x2, y2)
EDGES = {
    "left": ((-50, 300), (0, 300), ORANGE, [(0, 290, 0, 310), (0, 300, 12, 300)]),
    "right": ((850, 300), (799, 300), ORANGE, [(799, 290, 799, 310), (787, 300, 799, 300)]),
    "top": ((400, -40), (400, 0), ORANGE, [(390, 0, 410, 0), (400, 0, 400, 12)]),
    "bottom": ((400, 650), (400, 599), ORANGE, [(390, 599, 410, 599), (400, 587, 400, 599)]),
    "beyond the bottom right corner": ((900, 700), (799, 599), ORANGE,
                                       [(799, 589, 799, 609), (787, 599, 799, 599),
                                        (789, 599, 809, 599), (799, 587, 799, 599)]),
    "just above the top left corner": ((0, -5), (0, 0), ORANGE,
                                       [(0, -10, 0, 10), (0, 0, 12, 0), (-10, 0, 10, 0), (0, 0, 0, 12)]),
    "beyond the bottom left corner": ((-20, 650), (0, 599), ORANGE,
                                      [(0, 589, 0, 609), (0, 599, 12, 599),
                                       (-10, 599, 10, 599), (0, 587, 0, 599)]),
    "one pixel off the right": ((800, 10), (799, 10), ORANGE, [(799, 0, 799, 20), (787, 10, 799, 10)]),
    "the top left pixel": ((0, 0), (0, 0), RED, []),
    "the bottom right pixel": ((799, 599), (799, 599), RED, []),
}


def line_pixels(lines):
    """The pixels a 2-pixel pen with square caps covers wholly along axis-parallel lines."""
    mask = np.zeros((H, W), bool)
    for x1, y1, x2, y2 in lines:
        xs = slice(max(min(x1, x2) - 1, 0), max(x1, x2) + 1)
        ys = slice(max(min(y1, y2) - 1, 0), max(y1, y2) + 1)
        mask[ys, xs] = True
    return mask


@pytest.mark.parametrize("marker, point, colour, lines", EDGES.values(), ids=EDGES)
def test_markers_outside_are_pinned_to_the_edge_with_marks(paint, overlay, owner, clock, marker, point,
                                                          colour, lines):
    clock.now = 1.0                                       # expired: only the dot's outline and marks
    img = draw(paint, overlay, owner, [marker + (0.0, 1.0)])
    px, py = point
    # The outline around the drawing point, in the marker's colour.
    inward = (px + 4, py) if px < W // 2 else (px - 5, py)
    assert tuple(img[inward[1], inward[0]]) == colour + (255,)

    # Away from the dot, exactly the marks are drawn, opaque.
    yy, xx = np.mgrid[0:H, 0:W]
    away = np.hypot(xx + 0.5 - px, yy + 0.5 - py) > 7
    drawn = img[..., 3] > 0
    expected = line_pixels(lines)
    assert np.array_equal(drawn & away, expected & away)
    assert (img[expected & away] == colour + (255,)).all()


# ---- several markers ------------------------------------------------------------------------

INSIDE_AT_EDGE = (0, 300, 0.0, 1.0)       # red, drawn at (0, 300)
PINNED_THERE = (-10, 300, 0.0, 1.0)       # orange, drawn at the same point
ELSEWHERE = (600, 100, 0.0, 1.0)


@pytest.mark.parametrize("markers, on_top", [
    ([INSIDE_AT_EDGE, PINNED_THERE, ELSEWHERE], ORANGE),
    ([PINNED_THERE, INSIDE_AT_EDGE, ELSEWHERE], RED),
    ([ELSEWHERE, PINNED_THERE, INSIDE_AT_EDGE], RED),
], ids=["red first", "orange first", "elsewhere first"])
def test_markers_are_painted_in_list_order(paint, overlay, owner, clock, markers, on_top):
    clock.now = 0.0                                       # opaque dots
    img = draw(paint, overlay, owner, markers)
    assert tuple(img[302, 1]) == on_top + (255,)          # inside both dots, off the edge tick
    assert tuple(img[100, 600]) == RED + (255,)


# ---- when nothing is painted ----------------------------------------------------------------

class Falsy:
    _markers = [(100, 100, 0.0, 1.0)]

    def __bool__(self):
        return False


@pytest.mark.parametrize("owner_object", [None, 0, Owner(), Falsy()],
                         ids=["no owner", "owner 0", "empty list", "falsy owner with markers"])
def test_no_painter_without_an_owner_or_markers(paint, overlay, clock, recording_painter, owner_object):
    overlay._owner = owner_object
    clock.now = 0.5
    img = pixels(paint(overlay))
    assert recording_painter == []
    assert not img.any()


class Refusing(QPainter):
    """A painter whose begin fails; records every other attribute used on it."""

    calls = []

    def begin(self, device):
        Refusing.calls.append("begin")
        return False

    def __getattribute__(self, name):
        if name not in ("begin", "calls", "__class__"):
            Refusing.calls.append(name)
        return super().__getattribute__(name)


def test_a_painter_that_cannot_begin_paints_nothing(paint, overlay, owner, clock, monkeypatch):
    Refusing.calls = []
    monkeypatch.setattr(ad, "QPainter", Refusing)
    reads = []
    monkeypatch.setattr(clock, "time", lambda: reads.append(1) or 0.5)
    img = draw(paint, overlay, owner, [(CX, CY, 0.0, 1.0)])
    assert Refusing.calls == ["begin"] and reads == []
    assert not img.any()


# ---- a list that cannot be painted ----------------------------------------------------------

@pytest.mark.parametrize("bad, error, message", [
    ((1, 2, 3), ValueError, "not enough values to unpack (expected 4, got 3)"),
    ((1, 2, 3, 4, 5), ValueError, "too many values to unpack (expected 4)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
    (("300", 300, 0.0, 1.0), TypeError, "'<' not supported between instances of 'int' and 'str'"),
    ((300, 300, "0.0", 1.0), TypeError, "unsupported operand type(s) for -: 'float' and 'str'"),
], ids=["three values", "five values", "not iterable", "text position", "text time"])
def test_an_unpaintable_marker_ends_the_painter_and_leaves_with_its_error(
        paint, overlay, owner, clock, recording_painter, bad, error, message):
    clock.now = 0.0
    before, after = (100, 100, 0.0, 1.0), (700, 500, 0.0, 1.0)
    owner._markers = [before, bad, after]
    image = QImage(W, H, QImage.Format.Format_ARGB32)
    image.fill(0)
    with pytest.raises(error) as caught:
        overlay.render(image)
    assert message in str(caught.value)
    assert recording_painter == ["created", "begin", ("hint", QPainter.RenderHint.Antialiasing), "end"]
    img = pixels(image)
    assert tuple(img[100, 100]) == RED + (255,)           # drawn before the error
    assert not img[470:530, 670:730].any()                # never reached

    # The next paint of a good list works.
    del recording_painter[:]
    img = draw(paint, overlay, owner, [before, after])
    assert tuple(img[100, 100]) == tuple(img[500, 700]) == RED + (255,)
    assert recording_painter[-1] == "end" and recording_painter.count("begin") == 1


# ---- values read at each paint --------------------------------------------------------------

# where the value is set, name, value, clock, marker, the pixel looked at, its alpha before and after
READ_AT_EACH_PAINT = {
    "dot radius": ("instance", "_DOT_R", 8, 1.0, (CX, CY), (CX + 7, CY), 0, 255),
    "largest ring": ("instance", "_RING_MAX_R", 30, 0.5, (CX, CY), (CX + 16, CY), 0, 100),
    "solid part": ("instance", "_SOLID_PART", 0.6, 0.5, (CX, CY), (CX, CY), 212, 255),
    "ring alpha": ("instance", "_RING_ALPHA", 100, 0.5, (CX, CY), (CX + 11, CY), 100, 50),
    "dot radius of the class": ("class", "_DOT_R", 8, 1.0, (CX, CY), (CX + 7, CY), 0, 255),
    "pen width": ("module", "_MARKER_PEN_W", 4, 1.0, (-50, 300), (10, 298), 0, 255),
}


@pytest.mark.parametrize("where, name, value, now, marker, pixel, before, after", READ_AT_EACH_PAINT.values(),
                         ids=READ_AT_EACH_PAINT)
def test_drawing_values_are_read_at_each_paint(paint, overlay, owner, clock, monkeypatch, where, name,
                                               value, now, marker, pixel, before, after):
    clock.now = now
    x, y = pixel
    assert draw(paint, overlay, owner, [marker + (0.0, 1.0)])[y, x, 3] == before
    if where == "instance":
        setattr(overlay, name, value)
    else:
        monkeypatch.setattr({"class": ad.ClickMarkerOverlay, "module": ad}[where], name, value)
    assert draw(paint, overlay, owner, [marker + (0.0, 1.0)])[y, x, 3] == after


def test_the_clock_is_read_once_per_paint(paint, overlay, owner, clock, monkeypatch):
    times = iter([0.0, 1.0, 1.0, 1.0])
    reads = []

    def tick():
        reads.append(1)
        return next(times)

    monkeypatch.setattr(clock, "time", tick)
    img = draw(paint, overlay, owner, [(x, 300, 0.0, 1.0) for x in (100, 400, 700)])
    assert len(reads) == 1
    assert [img[300, x, 3] for x in (100, 400, 700)] == [255, 255, 255]   # all at the first reading


# ---- construction ---------------------------------------------------------------------------

def test_construction_in_order_and_as_qt_reports_it(qapp):
    calls = []

    class Recording(ad.ClickMarkerOverlay):
        def setWindowFlags(self, flags):
            calls.append(("flags", flags, self._owner))
            super().setWindowFlags(flags)

        def setAttribute(self, attribute, on=True):
            calls.append(("attribute", attribute))
            super().setAttribute(attribute, on)

        def setStyleSheet(self, sheet):
            calls.append(("style", sheet))
            super().setStyleSheet(sheet)

        def setGeometry(self, rect):
            calls.append(("geometry", rect, self.isVisible()))
            super().setGeometry(rect)

        def show(self):
            calls.append(("show",))
            super().show()

    flags = (Qt.WindowType.FramelessWindowHint | Qt.WindowType.WindowStaysOnTopHint | Qt.WindowType.Tool
             | Qt.WindowType.WindowTransparentForInput)
    host = Owner()
    overlay = Recording(host)
    try:
        screen = overlay.screen().geometry()
        assert calls == [
            ("flags", flags, host),
            ("attribute", Qt.WidgetAttribute.WA_TranslucentBackground),
            ("attribute", Qt.WidgetAttribute.WA_ShowWithoutActivating),
            ("attribute", Qt.WidgetAttribute.WA_DeleteOnClose),
            ("style", "background: transparent;"),
            ("geometry", screen, False),
            ("show",),
        ]
        assert overlay.windowFlags() == flags and overlay.isWindow() and overlay.parent() is None
        assert overlay.geometry() == screen and overlay.isVisible()
        assert screen == QApplication.primaryScreen().geometry()
    finally:
        overlay.close()
