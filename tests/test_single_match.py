"""The single best match of a template (`PatternFinder.match_template`) and the default threshold
that `set_threshold` keeps."""

import math

import cv2
import numpy as np
import pytest

import vireo.core.pattern_finder as pf
from vireo.core import frame_grab
from matching_support import FakeCv2, assert_same_dict, max_gap_during, reference_diagnostics, spy_search_images, textured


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


@pytest.mark.parametrize("shape, region, rows, cols", [
    ((300, 40), (0, 10, 20, 200), (10, 210), (0, 20)),    # height clamped by the height, not the width
    ((40, 300), (10, 0, 200, 20), (0, 20), (10, 210)),    # width clamped by the width, not the height
    ((300, 40), (0, 250, 10, 10), (250, 260), (0, 10)),   # top clamped by the height
    ((40, 300), (250, 0, 10, 10), (0, 10), (250, 260)),   # left clamped by the width
])
def test_region_clamped_by_its_own_side_of_an_oblong_image(shape, region, rows, cols):
    source = textured(*shape, seed=4)
    f = pf.PatternFinder()
    seen = spy_search_images(f)
    f.match_template(np.zeros((1, 1, 3), np.uint8), source, region=region)
    assert np.array_equal(seen[0], source[rows[0]:rows[1], cols[0]:cols[1]])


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
    with pytest.raises(TypeError):                     # NumPy refuses float bounds
        pf.PatternFinder().match_template(template, frame, region=(1.5, 0, 50, 50))
    r = pf.PatternFinder().match_template(template, frame, region=(np.int32(40), 30, 100, 80))
    assert r.success and r.x == 45 and type(r.rect[0]) is np.int32


def test_long_match_lets_other_threads_run():
    frame = textured(1400, 1800, seed=12)
    template = textured(120, 120, seed=13)
    f = pf.PatternFinder()
    gap = max_gap_during(lambda: f.match_template(template, frame, threshold=2.0, diagnose=True))
    assert gap < 0.5


def test_gray_views_whose_elements_overlap_are_matched_as_their_packed_copies():
    # Rows that overlap in memory (each starts 20 values after the one before, 60 wide).
    view = np.lib.stride_tricks.sliding_window_view(textured(80, 90, seed=31, channels=0).ravel()[:2000], 60)[::20]
    template = np.ascontiguousarray(view[20:32, 10:25])
    f = pf.PatternFinder()
    got, expected = f.match_template(template, view), f.match_template(template, np.ascontiguousarray(view))
    assert got.success
    assert (got.x, got.y, got.confidence) == (expected.x, expected.y, expected.confidence)
