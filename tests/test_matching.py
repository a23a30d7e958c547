import math
import sys
import threading
import time
import tracemalloc

import cv2
import numpy as np
import pytest

import vireo.core.pattern_finder as pf
from vireo.core import frame_grab


# ---- helpers ------------------------------------------------------------------------------------

def textured(h, w, seed=0, channels=3, blur=1.5):
    """A smooth random image: every patch has contrast and correlates well only with itself."""
    rng = np.random.default_rng(seed)
    shape = (h, w, channels) if channels else (h, w)
    img = rng.integers(0, 256, shape, dtype=np.uint8)
    return cv2.GaussianBlur(img, (0, 0), blur)


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b and type(a) is type(b)


def reference_max_outside(response, y0, y1, x0, x1):
    """The largest value outside the rectangle, band by band as NumPy gives the band maxima."""
    best = float("-inf")
    bands = []
    if y0 > 0:
        bands.append(response[:y0])
    if y1 < response.shape[0]:
        bands.append(response[y1:])
    if y0 < y1:
        if x0 > 0:
            bands.append(response[y0:y1, :x0])
        if x1 < response.shape[1]:
            bands.append(response[y0:y1, x1:])
    for band in bands:
        m = float(np.max(band))
        if m > best:
            best = m
    return best


def reference_diagnostics(response, template_shape):
    """The statistics computed with NumPy, step by step: the oracle for exact float results."""
    h, w = response.shape[:2]
    th, tw = template_shape[:2]
    peak_idx = int(np.argmax(response))
    peak = float(response.ravel()[peak_idx])
    py, px = divmod(peak_idx, w)
    y0, y1 = max(0, py - th + 1), min(h, py + th)
    x0, x1 = max(0, px - tw + 1), min(w, px + tw)
    positions = h * w
    background = positions - (y1 - y0) * (x1 - x0)
    if background <= 0:
        bg_mean, bg_std = peak, 0.0
    else:
        lobe = response[y0:y1, x0:x1]
        total = float(np.sum(response, dtype=np.float64))
        total_sq = float(np.sum(np.square(response, dtype=np.float64), dtype=np.float64))
        lobe_sum = float(np.sum(lobe, dtype=np.float64))
        lobe_sq = float(np.sum(np.square(lobe, dtype=np.float64), dtype=np.float64))
        bg_mean = (total - lobe_sum) / background
        variance = (total_sq - lobe_sq) / background - bg_mean * bg_mean
        bg_std = float(np.sqrt(variance if variance > 0.0 else 0.0))
    second = reference_max_outside(response, y0, y1, x0, x1)
    if not np.isfinite(second):
        second = peak
    return {"peak": peak, "second_peak": second, "bg_mean": bg_mean, "bg_std": bg_std,
            "positions": positions, "background_positions": background,
            "template_pixels": th * tw, "peak_x": px, "peak_y": py}


def assert_same_dict(got, expected):
    assert list(got) == list(expected)
    for key in expected:
        assert same_value(got[key], expected[key]), (key, got[key], expected[key])


def reference_multi(result, threshold, max_results, min_distance):
    """The selection done the straightforward way: every candidate, a stable sort, a greedy scan."""
    locations = np.where(result >= threshold)
    points = list(zip(*locations[::-1]))
    scored = [(pt, result[pt[1], pt[0]]) for pt in points]
    scored.sort(key=lambda item: item[1], reverse=True)
    final = []
    for pt, conf in scored:
        if any(abs(pt[0] - e[0]) < min_distance and abs(pt[1] - e[1]) < min_distance for e, _ in final):
            continue
        final.append((pt, conf))
        if len(final) >= max_results:
            break
    return [(int(pt[0]), int(pt[1]), float(conf)) for pt, conf in final]


class FakeCv2:
    """The module's `cv2` with matchTemplate answering a prepared response map."""

    def __init__(self, response):
        self.response = response
        self.methods = []

    def matchTemplate(self, search, templ, method):
        self.methods.append(method)
        return self.response

    def __getattr__(self, name):
        return getattr(cv2, name)


@pytest.fixture
def fake_map(monkeypatch):
    """Installs a response map; returns (finder, gray source, gray template) that produce it."""
    def install(response, th=3, tw=3):
        response = np.asarray(response, dtype=np.float32)
        monkeypatch.setattr(pf, "cv2", FakeCv2(response))
        rows, cols = response.shape
        source = textured(rows + th - 1, cols + tw - 1, seed=5, channels=0)
        template = textured(th, tw, seed=6, channels=0, blur=0.01)
        return pf.PatternFinder(), source, template
    return install


def max_gap_during(call):
    """Runs `call` while another Python thread ticks; returns the longest stretch of the call
    without a tick, as a fraction of its duration (1.0 when the other thread never ran)."""
    ticks = []
    stop = threading.Event()
    started = threading.Event()

    def ticker():
        n = 0
        started.set()
        while not stop.is_set():
            n += 1
            if n % 64 == 0:
                ticks.append(time.perf_counter())

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        started.wait()
        t0 = time.perf_counter()
        call()
        t1 = time.perf_counter()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old)
    inside = [t0] + [t for t in ticks if t0 < t < t1] + [t1]
    return max(b - a for a, b in zip(inside, inside[1:])) / (t1 - t0)


# ---- module frame ---------------------------------------------------------------------------------

def test_names_in_their_places():
    names = [k for k in vars(pf) if not k.startswith("__")]
    i = names.index("degenerate_modes")
    assert names[i:i + 4] == ["degenerate_modes", "_max_outside", "_response_diagnostics", "ImageMatchResult"]
    members = [k for k in vars(pf.PatternFinder) if not k.startswith("__")]
    i = members.index("_prepare_match_img")
    assert members[i - 1:i + 3] == ["set_threshold", "_prepare_match_img", "match_template", "match_template_multi"]
    f = pf.PatternFinder()
    assert f.match_template.__func__ is pf.PatternFinder.match_template   # a plain method binding


# ---- _max_outside ---------------------------------------------------------------------------------

def small_map():
    m = np.arange(42, dtype=np.float32).reshape(6, 7) / 100
    m[2, 3] = 5.0
    return m


F41 = float(np.float32(0.41))


@pytest.mark.parametrize("bounds, expected", [
    ((0, 6, 0, 7), float("-inf")),   # the rectangle is the whole map: no band
    ((1, 4, 2, 5), F41),             # 5.0 at row 2, column 3 is inside; the bottom band wins
    ((0, 6, 4, 7), F41),             # only the left band (columns 0..3) and no 5.0 in the way
    ((0, 6, 0, 3), 5.0),             # only the right band: columns 3..6
    ((4, 2, 3, 4), 5.0),             # y0 >= y1: top and bottom bands, which cover every row
    ((3, 6, 0, 7), 5.0),             # 5.0 in the top band
])
def test_max_outside_bands(bounds, expected):
    m = small_map()
    if bounds == (0, 6, 4, 7):
        m[2, 3] = 0.0
        expected = float(np.float32(0.38))
    got = pf._max_outside(m, *bounds)
    assert type(got) is float and got == expected


def test_max_outside_band_with_nan_counts_for_nothing():
    m = small_map()
    m[0, 0] = np.nan                          # the top band's maximum is not a number
    assert pf._max_outside(m, 1, 6, 0, 7) == float("-inf")
    assert pf._max_outside(m, 1, 5, 0, 7) == float(np.float32(0.41))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "strided"])
def test_max_outside_matches_numpy_on_random_bounds(dtype, layout):
    rng = np.random.default_rng(3)
    base = rng.standard_normal((40, 50)).astype(dtype)
    m = {"contiguous": base, "transposed": base.T, "strided": base[::2, ::3]}[layout]
    rows, cols = m.shape
    for _ in range(60):
        y0, y1 = sorted(rng.integers(0, rows + 1, 2))
        x0, x1 = sorted(rng.integers(0, cols + 1, 2))
        if rng.random() < 0.2:
            y0, y1 = y1, y0
        assert pf._max_outside(m, int(y0), int(y1), int(x0), int(x1)) == \
            reference_max_outside(m, y0, y1, x0, x1)


def test_max_outside_arguments():
    m = small_map()
    assert pf._max_outside(m, 1.9, 4.2, x0=2, x1=5) == pf._max_outside(m, 1, 4, 2, 5)
    with pytest.raises(TypeError, match="'y0'"):
        pf._max_outside(m, None, 1, 2, 3)
    with pytest.raises(TypeError):
        pf._max_outside(m, 1, 2, 3)
    with pytest.raises(ValueError):           # an empty band has no maximum
        pf._max_outside(np.zeros((3, 0), np.float32), 1, 2, 0, 0)


# ---- _response_diagnostics ------------------------------------------------------------------------

def test_diagnostics_of_a_single_position():
    d = pf._response_diagnostics(np.array([[0.25]], np.float32), (5, 5))
    assert d == {"peak": 0.25, "second_peak": 0.25, "bg_mean": 0.25, "bg_std": 0.0, "positions": 1,
                 "background_positions": 0, "template_pixels": 25, "peak_x": 0, "peak_y": 0}
    assert list(d) == ["peak", "second_peak", "bg_mean", "bg_std", "positions",
                       "background_positions", "template_pixels", "peak_x", "peak_y"]


def test_diagnostics_lobe_at_the_corner():
    m = np.random.default_rng(1).uniform(-0.5, 0.5, (10, 10)).astype(np.float32)
    m[0, 0] = 0.9
    m[5, 7] = 0.7                              # outside the 3 x 3 lobe
    m[2, 2] = 0.8                              # inside it
    d = pf._response_diagnostics(m, (3, 3, 3))
    assert (d["positions"], d["background_positions"], d["template_pixels"]) == (100, 91, 9)
    assert (d["peak_x"], d["peak_y"], d["peak"], d["second_peak"]) == (0, 0, float(np.float32(0.9)),
                                                                       float(np.float32(0.7)))
    assert [type(d[k]) for k in d] == [float] * 4 + [int] * 5
    assert_same_dict(d, reference_diagnostics(m, (3, 3)))


def test_diagnostics_of_a_flat_map():
    d = pf._response_diagnostics(np.ones((6, 9), np.float32), (2, 2))
    assert (d["peak_x"], d["peak_y"]) == (0, 0)
    assert d["peak"] == d["second_peak"] == d["bg_mean"] == 1.0 and d["bg_std"] == 0.0


def test_diagnostics_negative_variance_gives_zero_deviation():
    m = np.full((40, 40), 0.1, np.float32)
    m[20, 20] = 0.9
    ref = reference_diagnostics(m, (3, 3))
    h = m.size - 25
    bg_mean = ref["bg_mean"]
    total_sq = float(np.sum(np.square(m, dtype=np.float64), dtype=np.float64))
    lobe_sq = float(np.sum(np.square(m[18:23, 18:23], dtype=np.float64), dtype=np.float64))
    assert (total_sq - lobe_sq) / h - bg_mean * bg_mean < 0.0   # the case this test is about
    assert pf._response_diagnostics(m, (3, 3))["bg_std"] == 0.0


@pytest.mark.parametrize("shape, tshape, dtype, layout", [
    ((1017, 1857), (64, 64), np.float32, "contiguous"),   # a full-screen search
    ((37, 8193), (5, 7), np.float32, "contiguous"),       # rows straddle the summing buffers
    ((301, 433), (200, 500), np.float32, "contiguous"),   # lobe wider than the map
    ((1, 20001), (1, 3), np.float32, "contiguous"),
    ((500, 300), (9, 4), np.float64, "contiguous"),
    ((300, 500), (9, 4), np.float32, "transposed"),
    ((300, 500), (9, 4), np.float32, "strided"),
])
def test_diagnostics_equal_numpy_exactly(shape, tshape, dtype, layout):
    rng = np.random.default_rng(sum(shape))
    base = (rng.standard_normal(shape) * 0.3 + 0.05).astype(dtype)
    m = {"contiguous": base, "transposed": base.T.copy().T, "strided": base[::2, ::1]}[layout]
    assert_same_dict(pf._response_diagnostics(m, tshape), reference_diagnostics(m, tshape))


def test_diagnostics_of_a_real_response_and_of_its_complement():
    frame = textured(300, 400, seed=2)
    g = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    response = cv2.matchTemplate(g, g[100:140, 200:250], cv2.TM_SQDIFF_NORMED)
    for m in (response, 1.0 - response):
        assert_same_dict(pf._response_diagnostics(m, (40, 50)), reference_diagnostics(m, (40, 50)))


def test_diagnostics_with_nan_values():
    m = np.random.default_rng(4).standard_normal((50, 60)).astype(np.float32)
    m[30, 10] = np.nan                        # the first NaN is the peak, as np.argmax has it
    m[40, 50] = np.nan
    got = pf._response_diagnostics(m, (3, 3))
    assert (got["peak_x"], got["peak_y"]) == (10, 30) and math.isnan(got["peak"])
    assert_same_dict(got, reference_diagnostics(m, (3, 3)))


def test_diagnostics_copy_nothing_of_the_map():
    m = np.random.default_rng(5).standard_normal((1017, 1857)).astype(np.float32)
    tracemalloc.start()
    try:
        pf._response_diagnostics(m, (64, 64))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < m.nbytes // 4


@pytest.mark.parametrize("shape, error", [
    ([3, 3], TypeError),
    (None, TypeError),
    ((3,), ValueError),
])
def test_diagnostics_template_shape_rules(shape, error):
    with pytest.raises(error):
        pf._response_diagnostics(np.zeros((4, 4), np.float32), shape)


def test_diagnostics_refuse_a_tuple_subclass():
    class Shape(tuple):
        pass

    with pytest.raises(TypeError) as info:
        pf._response_diagnostics(np.zeros((4, 4), np.float32), Shape((3, 3)))
    assert info.value.__notes__


# ---- set_threshold --------------------------------------------------------------------------------

@pytest.mark.parametrize("value, stored", [
    (1.7, 1.0), (-0.2, 0.0), (float("nan"), 1.0), (0.7, 0.7), (1, 1.0), (np.float32(0.5), 0.5),
])
def test_set_threshold_clamps(value, stored):
    f = pf.PatternFinder()
    assert f.set_threshold(value) is None
    assert type(f._default_threshold) is float and f._default_threshold == stored


def test_set_threshold_refuses_non_numbers():
    f = pf.PatternFinder()
    for bad in (None, "0.5"):
        with pytest.raises(TypeError):
            f.set_threshold(bad)
    assert f._default_threshold == 0.85


def test_default_threshold_is_read_at_each_call():
    frame = textured(120, 160, seed=9)
    template = textured(20, 20, seed=10)          # not in the frame: scores well below 0.85
    f = pf.PatternFinder()
    assert not f.match_template(template, frame).success
    f.set_threshold(0.0)
    assert f.match_template(template, frame).success
    assert f.match_template_multi(template, frame, max_results=1)


# ---- match_template -------------------------------------------------------------------------------

@pytest.fixture
def scene():
    frame = textured(200, 300, seed=1)
    return frame, frame[37:57, 45:56].copy()      # a 11 x 20 template at x 45, y 37


@pytest.mark.parametrize("mode", ["grayscale", "perceptual", "color"])
def test_match_found_in_every_mode(scene, mode):
    frame, template = scene
    r = pf.PatternFinder().match_template(template, frame, match_mode=mode)
    assert r.success and (r.x, r.y) == (45, 37)
    assert (r.center_x, r.center_y) == (50, 47)   # 45 + 11 // 2, 37 + 20 // 2
    assert r.rect == (45, 37, 11, 20) and all(type(v) is int for v in r.rect)
    assert type(r.confidence) is float and r.confidence > 0.99
    assert (r.fail_reason, r.diagnostics, r.peak_rect, r.template_name) == ("", None, None, "")


def test_match_on_gray_images(scene):
    frame, template = scene
    gray, gray_t = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY), cv2.cvtColor(template, cv2.COLOR_BGR2GRAY)
    r = pf.PatternFinder().match_template(gray_t, gray, match_mode="no such mode")
    assert r.success and (r.x, r.y) == (45, 37)   # gray images never examine the mode


def test_match_in_a_region_reports_source_coordinates(scene):
    frame, template = scene
    r = pf.PatternFinder().match_template(template, frame, region=(40, 30, 100, 80))
    assert r.success and (r.x, r.y, r.center_x) == (45, 37, 50)
    miss = pf.PatternFinder().match_template(template, frame, region=(40, 30, 100, 80), threshold=1.5)
    assert not miss.success and miss.peak_rect == (45, 37, 11, 20)


def test_no_template_takes_no_capture():
    frame_grab.set_screen(textured(50, 50))
    r = pf.PatternFinder().match_template(None)
    assert not r.success and r.fail_reason == "" and frame_grab.capture_count == 0


def test_capture_without_a_source(scene):
    frame, template = scene
    f = pf.PatternFinder()
    r = f.match_template(template)
    assert (r.success, r.fail_reason, r.confidence) == (False, "", 0.0) and frame_grab.capture_count == 1
    frame_grab.set_screen(frame)
    assert f.match_template(template).success and frame_grab.capture_count == 2
    assert f.match_template(template, frame).success and frame_grab.capture_count == 2


def test_capture_service_looked_up_at_each_call(monkeypatch, scene):
    frame, template = scene
    made = []

    class Grab:
        def __init__(self):
            made.append(self)

        def capture_full_screen(self):
            return frame

    monkeypatch.setattr(frame_grab, "FrameGrab", Grab)
    f = pf.PatternFinder()
    assert f.match_template(template).success
    assert len(f.match_template_multi(template, max_results=1)) == 1
    assert len(made) == 2


def spy_search_images(finder):
    seen = []
    real = pf.PatternFinder._prepare_match_img

    def spy(img, mode):
        seen.append(img)
        return real(img, mode)

    finder._prepare_match_img = spy
    return seen


@pytest.mark.parametrize("region, rows, cols", [
    ((-20, -20, 50, 50), (0, 50), (0, 50)),       # moved onto the image, size kept
    ((90, 90, 50, 50), (90, 100), (90, 100)),
    ((150, 0, 10, 10), (0, 10), (99, 100)),      # column 99 alone
    ((0, 0, 0, 0), (0, 1), (0, 1)),
    ((10, 20, 30, 40), (20, 60), (10, 40)),
])
def test_region_clamped_and_cut_as_a_view(region, rows, cols):
    source = textured(100, 100, seed=3)
    f = pf.PatternFinder()
    seen = spy_search_images(f)
    template = np.zeros((1, 1, 3), np.uint8)
    f.match_template(template, source, region=region)
    search = seen[0]
    assert np.shares_memory(search, source)
    assert search.shape[:2] == (rows[1] - rows[0], cols[1] - cols[0])
    assert np.array_equal(search, source[rows[0]:rows[1], cols[0]:cols[1]])


def test_region_too_small_before_the_mode_is_examined():
    source = textured(100, 100, seed=3)
    r = pf.PatternFinder().match_template(source[:, :20], source, region=(150, 0, 10, 10),
                                          match_mode="bogus")
    assert (r.success, r.fail_reason, r.confidence) == (False, "region_too_small", 0.0)
    assert pf.PatternFinder().match_template(textured(120, 30), source).fail_reason == "region_too_small"
    with pytest.raises(ValueError, match="bogus"):
        pf.PatternFinder().match_template(source[:5, :5], source, match_mode="bogus")


def test_template_as_large_as_the_region(scene):
    frame, _ = scene
    r = pf.PatternFinder().match_template(frame[30:60, 40:90], frame, region=(40, 30, 50, 30))
    assert r.success and (r.x, r.y) == (40, 30)


@pytest.mark.parametrize("mode", ["grayscale", "perceptual", "color"])
def test_degenerate_template_refused_before_matching(monkeypatch, mode):
    fake = FakeCv2(None)
    monkeypatch.setattr(pf, "cv2", fake)
    flat = np.full((10, 10, 3), (40, 90, 200), np.uint8)
    r = pf.PatternFinder().match_template(flat, textured(60, 60), match_mode=mode, diagnose=True)
    assert (r.success, r.fail_reason, r.confidence, r.diagnostics) == (False, "degenerate_template", 0.0, None)
    assert fake.methods == []


def gray_of(bgr):
    return int(cv2.cvtColor(np.array([[bgr]], np.uint8), cv2.COLOR_BGR2GRAY)[0, 0])


def test_equal_gray_template_refused_only_in_grayscale():
    # Blue and a red of the same gray value: constant in grayscale, textured in the other modes.
    blue = (200, 0, 0)
    red = next((0, 0, r) for r in range(256) if gray_of((0, 0, r)) == gray_of(blue))
    template = np.zeros((8, 8, 3), np.uint8)
    template[:, :4], template[:, 4:] = blue, red
    source = textured(60, 60)
    source[10:18, 20:28] = template
    f = pf.PatternFinder()
    assert f.match_template(template, source).fail_reason == "degenerate_template"
    for mode in ("perceptual", "color"):
        assert f.match_template(template, source, match_mode=mode, threshold=0.0).success


def test_below_threshold_carries_score_peak_and_diagnostics_on_request(scene):
    frame, _ = scene
    template = textured(20, 11, seed=44)         # not in the frame
    f = pf.PatternFinder()
    plain = f.match_template(template, frame)
    assert not plain.success and plain.fail_reason == "" and plain.diagnostics is None
    gray = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    response = cv2.matchTemplate(gray, cv2.cvtColor(template, cv2.COLOR_BGR2GRAY), cv2.TM_CCOEFF_NORMED)
    _, best, _, loc = cv2.minMaxLoc(response)
    assert plain.confidence == best and plain.peak_rect == (loc[0], loc[1], 11, 20)
    assert (plain.x, plain.y, plain.rect) == (0, 0, None)
    diag = f.match_template(template, frame, diagnose=True).diagnostics
    assert_same_dict(diag, reference_diagnostics(response, (20, 11)))
    assert f.match_template(frame[37:57, 45:56], frame, diagnose=True).diagnostics is None


def test_threshold_edges(scene):
    frame, _ = scene
    template = textured(20, 11, seed=44)
    f = pf.PatternFinder()
    score = f.match_template(template, frame).confidence
    assert f.match_template(template, frame, threshold=score).success       # equal counts as found
    assert not f.match_template(template, frame, threshold=math.nextafter(score, 2)).success
    assert f.match_template(template, frame, threshold=-2.0).success
    found = f.match_template(frame[37:57, 45:56], frame, threshold=1.5)
    assert not found.success and found.peak_rect == (45, 37, 11, 20)


def test_nan_threshold_never_reports_a_match(scene):
    frame, template = scene
    r = pf.PatternFinder().match_template(template, frame, threshold=float("nan"), diagnose=True)
    assert not r.success and r.peak_rect == (45, 37, 11, 20) and r.confidence > 0.99
    assert r.diagnostics["peak_x"] == 45
    assert pf.PatternFinder().match_template_multi(template, frame, threshold=float("nan")) == []


def test_squared_difference_scored_by_its_minimum(scene):
    frame, template = scene
    f = pf.PatternFinder()
    r = f.match_template(template, frame, method=f.METHOD_TM_SQDIFF_NORMED)
    assert r.success and (r.x, r.y) == (45, 37) and r.confidence == 1.0
    miss = f.match_template(textured(20, 11, seed=44), frame, method=pf.PatternFinder.METHOD_TM_SQDIFF_NORMED,
                            threshold=1.5, diagnose=True)
    gray = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    response = cv2.matchTemplate(gray, cv2.cvtColor(textured(20, 11, seed=44), cv2.COLOR_BGR2GRAY),
                                 cv2.TM_SQDIFF_NORMED)
    min_val, _, min_loc, _ = cv2.minMaxLoc(response)
    assert miss.confidence == 1 - min_val and miss.peak_rect[:2] == min_loc
    assert_same_dict(miss.diagnostics, reference_diagnostics(1.0 - response, (20, 11)))


def test_other_methods_scored_by_their_maximum(scene):
    frame, template = scene
    gray, gray_t = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY), cv2.cvtColor(template, cv2.COLOR_BGR2GRAY)
    r = pf.PatternFinder().match_template(gray_t, gray, method=cv2.TM_SQDIFF, threshold=-1e30)
    _, max_val, _, max_loc = cv2.minMaxLoc(cv2.matchTemplate(gray, gray_t, cv2.TM_SQDIFF))
    assert r.success and (r.x, r.y) == max_loc and r.confidence == max_val
    assert pf.PatternFinder().match_template(template, frame, method=5.9).success  # int(5.9) == 5


def test_instance_attributes_take_the_place_of_the_class_ones(scene):
    frame, template = scene
    f = pf.PatternFinder()
    f.METHOD_TM_SQDIFF_NORMED = cv2.TM_CCOEFF_NORMED   # now the default method is scored by its minimum
    r = f.match_template(template, frame, threshold=-5)
    response = cv2.matchTemplate(cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY),
                                 cv2.cvtColor(template, cv2.COLOR_BGR2GRAY), cv2.TM_CCOEFF_NORMED)
    min_val, _, min_loc, _ = cv2.minMaxLoc(response)
    assert (r.x, r.y) == min_loc and r.confidence == 1 - min_val
    g = pf.PatternFinder()
    g.METHOD_TM_CCOEFF_NORMED = cv2.TM_CCORR_NORMED
    g._default_threshold = 0.999999
    expected = cv2.minMaxLoc(cv2.matchTemplate(cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY),
                                               cv2.cvtColor(template, cv2.COLOR_BGR2GRAY),
                                               cv2.TM_CCORR_NORMED))[1]
    assert g.match_template(template, frame).confidence == expected


def test_subclass_preparation_is_used(scene):
    frame, template = scene
    calls = []

    class Finder(pf.PatternFinder):
        @staticmethod
        def _prepare_match_img(img, mode):
            calls.append((img.shape, mode))
            return pf.PatternFinder._prepare_match_img(img, mode)

    assert Finder().match_template(template, frame, region=(0, 0, 90, 80), match_mode="color").success
    assert calls == [((80, 90, 3), "color"), ((20, 11, 3), "color")]   # search image first
    calls.clear()
    assert len(Finder().match_template_multi(template, frame, max_results=1)) == 1
    assert [c[0] for c in calls] == [(200, 300, 3), (20, 11, 3)]


def test_module_globals_looked_up_at_call_time(monkeypatch, scene):
    frame, template = scene
    made = []

    def result(**kwargs):
        made.append(kwargs)
        return kwargs

    monkeypatch.setattr(pf, "ImageMatchResult", result)
    pf.PatternFinder().match_template(template, frame)
    assert made[-1]["success"] is True and made[-1]["rect"] == (45, 37, 11, 20)
    pf.PatternFinder().match_template_multi(template, frame, max_results=1)
    assert type(made[-1]["rect"][0]) is np.int64 and type(made[-1]["confidence"]) is np.float32
    monkeypatch.setattr(pf, "_response_diagnostics", lambda m, shape: {"shape": shape})
    assert pf.PatternFinder().match_template(template, frame, threshold=2, diagnose=True)["diagnostics"] == \
        {"shape": (20, 11)}
    monkeypatch.setattr(pf, "is_degenerate_template", lambda prepared: True)
    assert pf.PatternFinder().match_template(template, frame)["fail_reason"] == "degenerate_template"
    assert pf.PatternFinder().match_template_multi(template, frame) == []


@pytest.mark.parametrize("kwargs, name", [
    ({"region": [0, 0, 5, 5]}, "region"),
    ({"match_mode": None}, "match_mode"),
    ({"threshold": "0.5"}, "threshold"),
    ({"method": "5"}, "method"),
    ({"threshold": "x", "region": [1]}, "threshold"),      # conversions come first
    ({"diagnose": 1, "region": [1]}, "region"),
])
def test_match_template_argument_rules(scene, kwargs, name):
    frame, template = scene
    with pytest.raises(TypeError, match=f"'{name}'"):
        pf.PatternFinder().match_template(template, frame, **kwargs)


@pytest.mark.parametrize("region, message", [
    ((1, 2), "not enough values to unpack"),
    ((1, 2, 3, 4, 5), "too many values to unpack"),
])
def test_region_must_hold_four_values(scene, region, message):
    frame, template = scene
    with pytest.raises(ValueError, match=message):
        pf.PatternFinder().match_template(template, frame, region=region)


def test_region_values_are_not_converted(scene):
    frame, template = scene
    with pytest.raises(TypeError):                     # the array library refuses float bounds
        pf.PatternFinder().match_template(template, frame, region=(1.5, 0, 50, 50))
    r = pf.PatternFinder().match_template(template, frame, region=(np.int32(40), 30, 100, 80))
    assert r.success and r.x == 45 and type(r.rect[0]) is np.int32


def test_long_match_lets_other_threads_run():
    frame = textured(1400, 1800, seed=12)
    template = textured(120, 120, seed=13)
    f = pf.PatternFinder()
    gap = max_gap_during(lambda: f.match_template(template, frame, threshold=2.0, diagnose=True))
    assert gap < 0.5


def test_diagnostic_scans_let_other_threads_run():
    m = np.random.default_rng(8).standard_normal((3000, 3000)).astype(np.float32)

    def calls():
        for _ in range(10):
            pf._response_diagnostics(m, (3, 3))

    assert max_gap_during(calls) < 0.5


# ---- match_template_multi -------------------------------------------------------------------------

def points(results):
    return [(r.x, r.y) for r in results]


def test_multi_drops_positions_close_to_a_better_one(fake_map):
    m = np.zeros((60, 60), np.float32)
    m[10, 10], m[12, 14], m[10, 40] = 0.95, 0.93, 0.90
    f, source, template = fake_map(m)
    got = f.match_template_multi(template, source, threshold=0.5)
    assert points(got) == [(10, 10), (40, 10)]
    assert [r.confidence for r in got] == [float(np.float32(0.95)), float(np.float32(0.90))]
    assert pf.cv2.methods == [cv2.TM_CCOEFF_NORMED]


@pytest.mark.parametrize("other, accepted", [
    ((20, 10), True),    # dx equals min_distance
    ((19, 40), True),    # dy 30
    ((19, 19), False),   # both below
    ((1, 1), False),
    ((10, 20), True),
])
def test_multi_square_window(fake_map, other, accepted):
    m = np.zeros((60, 60), np.float32)
    m[10, 10], m[other[1], other[0]] = 0.9, 0.8
    f, source, template = fake_map(m)
    got = points(f.match_template_multi(template, source, threshold=0.5, min_distance=10))
    assert got == ([(10, 10), other] if accepted else [(10, 10)])


def test_multi_ties_in_row_major_order(fake_map):
    m = np.zeros((50, 50), np.float32)
    for x, y in [(30, 20), (5, 20), (40, 2), (45, 40)]:
        m[y, x] = 0.75
    m[48, 0] = -0.0
    f, source, template = fake_map(m)
    assert points(f.match_template_multi(template, source, threshold=0.5, max_results=10)) == \
        [(40, 2), (5, 20), (30, 20), (45, 40)]


@pytest.mark.parametrize("max_results, count", [(0, 1), (-3, 1), (1, 1), (2.9, 2), (np.int64(3), 3), (10**30, 4)])
def test_multi_count_cap(fake_map, max_results, count):
    m = np.zeros((60, 60), np.float32)
    m[5, 5], m[5, 30], m[30, 5], m[30, 30] = 0.9, 0.8, 0.7, 0.6
    f, source, template = fake_map(m)
    got = f.match_template_multi(template, source, threshold=0.5, max_results=max_results)
    assert points(got) == [(5, 5), (30, 5), (5, 30), (30, 30)][:count]


@pytest.mark.parametrize("min_distance", [0, -4, 1])
def test_multi_without_distance_keeps_neighbours(fake_map, min_distance):
    m = np.zeros((20, 20), np.float32)
    m[4, 4:8] = [0.9, 0.8, 0.7, 0.6]
    f, source, template = fake_map(m)
    got = f.match_template_multi(template, source, threshold=0.5, max_results=3, min_distance=min_distance)
    assert points(got) == [(4, 4), (5, 4), (6, 4)]


def test_multi_threshold_compared_in_float32(fake_map):
    score = np.float32(0.1)
    threshold = math.nextafter(float(score), 1)      # above the score as a double, equal as a float32
    assert np.float32(threshold) == score and threshold > float(score)
    m = np.zeros((10, 10), np.float32)
    m[3, 3] = score
    f, source, template = fake_map(m)
    assert points(f.match_template_multi(template, source, threshold=threshold)) == [(3, 3)]
    assert f.match_template_multi(template, source, threshold=1e300) == []
    m[5, 5] = np.inf
    assert points(f.match_template_multi(template, source, threshold=1e300)) == [(5, 5)]


@pytest.mark.parametrize("levels, threshold, max_results, min_distance", [
    (7, 0.0, 5, 10),          # many equal scores
    (1000, -1.0, 50, 3),      # every position a candidate
    (13, 0.2, 200, 2),        # more accepted than a short list holds
    (5, -1.0, 3, 40),         # large windows
    (50, 0.3, 10**6, 0),      # everything above the threshold, in order
    (40, -1.0, 2, 400),       # one window covers the map
])
def test_multi_selection_matches_the_straightforward_one(fake_map, levels, threshold, max_results, min_distance):
    rng = np.random.default_rng(levels + max_results)
    m = (np.round(rng.uniform(-1, 1, (120, 170)) * levels) / levels).astype(np.float32)
    f, source, template = fake_map(m)
    got = f.match_template_multi(template, source, threshold=threshold, max_results=max_results,
                                 min_distance=min_distance)
    assert [(r.x, r.y, r.confidence) for r in got] == reference_multi(m, threshold, max_results, min_distance)


def test_multi_selection_on_a_smooth_full_screen_response(fake_map):
    m = cv2.GaussianBlur(np.random.default_rng(2).standard_normal((1017, 1857)).astype(np.float32), (0, 0), 6)
    m /= np.abs(m).max()
    f, source, template = fake_map(m)
    for max_results, min_distance in [(5, 10), (20, 25)]:
        got = f.match_template_multi(template, source, threshold=-1.0, max_results=max_results,
                                     min_distance=min_distance)
        assert [(r.x, r.y, r.confidence) for r in got] == \
            reference_multi_fast(m, -1.0, max_results, min_distance)


def test_multi_selection_that_needs_every_candidate(fake_map):
    # Windows larger than the map: after the first match, every other candidate is looked at.
    m = cv2.GaussianBlur(np.random.default_rng(6).standard_normal((400, 500)).astype(np.float32), (0, 0), 2)
    f, source, template = fake_map(m)
    got = f.match_template_multi(template, source, threshold=-10.0, max_results=3, min_distance=2000)
    assert [(r.x, r.y, r.confidence) for r in got] == reference_multi_fast(m, -10.0, 3, 2000)


def reference_multi_fast(m, threshold, max_results, min_distance):
    """reference_multi with NumPy's stable argsort for the ordering (same order, far quicker)."""
    rows, cols = np.where(m >= threshold)
    scores = m[rows, cols]
    order = np.argsort(-scores, kind="stable")
    final = []
    for i in order:
        x, y = int(cols[i]), int(rows[i])
        if any(abs(x - ex) < min_distance and abs(y - ey) < min_distance for ex, ey, _ in final):
            continue
        final.append((x, y, float(scores[i])))
        if len(final) >= max_results:
            break
    return final


def test_multi_finds_every_copy_best_first():
    frame = textured(240, 320, seed=21)
    template = textured(24, 30, seed=22)
    spots = [(10, 12), (200, 30), (60, 150), (250, 190)]
    for x, y in spots:
        frame[y:y + 24, x:x + 30] = template
    got = pf.PatternFinder().match_template_multi(template, frame, threshold=0.9, max_results=10)
    assert sorted(points(got)) == sorted(spots)
    assert [r.confidence for r in got] == sorted((r.confidence for r in got), reverse=True)
    r = got[0]
    assert [type(v) for v in r.rect] == [np.int64, np.int64, int, int] and r.rect[2:] == (30, 24)
    assert (type(r.x), type(r.center_x), type(r.confidence)) == (int, int, float)
    assert (r.center_x, r.center_y) == (r.x + 15, r.y + 12)
    assert (r.fail_reason, r.diagnostics, r.peak_rect) == ("", None, None)


@pytest.mark.parametrize("region, expected", [
    ((40, 30, 100, 80), [(60, 50)]),
    ((40, 30, 1000, 1000), [(60, 50), (200, 150)]),   # cut at the far edges, offsets kept
    ((0, 0, 0, 50), []),
    ((320, 0, 50, 50), []),                             # starts at the right edge
    ((-20, -10, 110, 90), [(60, 50)]),                  # starts before the image: cut at its edge
    ((-100, 0, 90, 240), []),                           # wholly before the image
])
def test_multi_regions(region, expected):
    frame = textured(240, 320, seed=23)
    template = textured(20, 20, seed=24)
    for x, y in [(60, 50), (200, 150)]:
        frame[y:y + 20, x:x + 20] = template
    got = pf.PatternFinder().match_template_multi(template, frame, region=region, threshold=0.95)
    assert sorted(points(got)) == expected
    for r in got:
        assert r.rect[:2] == (r.x, r.y)


def test_multi_region_with_negative_start_searches_the_visible_part():
    frame = textured(120, 160, seed=25)
    template = frame[2:22, 3:23].copy()
    f = pf.PatternFinder()
    seen = spy_search_images(f)
    got = f.match_template_multi(template, frame, region=(-10, -5, 60, 40), max_results=1)
    assert points(got) == [(3, 2)]
    assert seen[0].shape[:2] == (35, 50) and np.shares_memory(seen[0], frame)


@pytest.mark.parametrize("case", ["no template", "no capture", "too large", "single colour"])
def test_multi_empty_results(case):
    frame = textured(60, 80, seed=26)
    f = pf.PatternFinder()
    if case == "no template":
        frame_grab.set_screen(frame)
        assert f.match_template_multi(None) == [] and frame_grab.capture_count == 0
    elif case == "no capture":
        assert f.match_template_multi(frame[:10, :10]) == [] and frame_grab.capture_count == 1
    elif case == "too large":
        assert f.match_template_multi(textured(61, 20), frame) == []
    else:
        assert f.match_template_multi(np.full((8, 8, 3), 77, np.uint8), frame, threshold=-1) == []


def test_multi_uses_the_capture_without_a_source():
    frame = textured(60, 80, seed=27)
    frame_grab.set_screen(frame)
    got = pf.PatternFinder().match_template_multi(frame[20:40, 30:50].copy(), max_results=1)
    assert points(got) == [(30, 20)] and frame_grab.capture_count == 1


@pytest.mark.parametrize("kwargs, error, name", [
    ({"max_results": None}, TypeError, "'max_results'"),
    ({"min_distance": "3"}, TypeError, "'min_distance'"),
    ({"region": [0, 0, 5, 5]}, TypeError, "'region'"),
    ({"match_mode": 3}, TypeError, "'match_mode'"),
    ({"region": (0, 0, 5)}, ValueError, "not enough values"),
    ({"match_mode": "Color"}, ValueError, "Color"),
])
def test_multi_argument_rules(kwargs, error, name):
    frame = textured(60, 80, seed=28)
    with pytest.raises(error, match=name):
        pf.PatternFinder().match_template_multi(frame[:10, :10], frame, **kwargs)


def test_multi_selection_lets_other_threads_run(fake_map):
    m = cv2.GaussianBlur(np.random.default_rng(3).standard_normal((1500, 2000)).astype(np.float32), (0, 0), 3)
    f, source, template = fake_map(m)
    # Windows that cover the map: every candidate is looked at before the list is complete.
    gap = max_gap_during(lambda: f.match_template_multi(template, source, threshold=-10.0, max_results=2,
                                                        min_distance=5000))
    assert gap < 0.5
