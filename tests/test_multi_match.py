"""The matches of a template a minimum distance apart (`PatternFinder.match_template_multi`), the
selection held against the straightforward one."""

import math

import cv2
import numpy as np
import pytest

import vireo.core.pattern_finder as pf
from vireo.core import frame_grab
from matching_support import FakeCv2, max_gap_during, spy_search_images, textured
from reference.multi_match import straightforward_selection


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


@pytest.mark.parametrize("dx, kept", [(9, False), (10, True)])
def test_multi_min_distance_defaults_to_ten(fake_map, dx, kept):
    m = np.zeros((40, 40), np.float32)
    m[10, 10], m[10, 10 + dx] = 0.9, 0.8
    f, source, template = fake_map(m)
    got = points(f.match_template_multi(template, source, threshold=0.5))
    assert got == ([(10, 10), (10 + dx, 10)] if kept else [(10, 10)])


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
    assert [(r.x, r.y, r.confidence) for r in got] == \
        straightforward_selection(m, threshold, max_results, min_distance)


def test_multi_selection_on_a_smooth_full_screen_response(fake_map):
    m = cv2.GaussianBlur(np.random.default_rng(2).standard_normal((1017, 1857)).astype(np.float32), (0, 0), 6)
    m /= np.abs(m).max()
    f, source, template = fake_map(m)
    for max_results, min_distance in [(5, 10), (20, 25)]:
        got = f.match_template_multi(template, source, threshold=-1.0, max_results=max_results,
                                     min_distance=min_distance)
        assert [(r.x, r.y, r.confidence) for r in got] == \
            straightforward_selection(m, -1.0, max_results, min_distance)


def test_multi_selection_that_needs_every_candidate(fake_map):
    # Windows larger than the map: after the first match, every other candidate is looked at.
    m = cv2.GaussianBlur(np.random.default_rng(6).standard_normal((400, 500)).astype(np.float32), (0, 0), 2)
    f, source, template = fake_map(m)
    got = f.match_template_multi(template, source, threshold=-10.0, max_results=3, min_distance=2000)
    assert [(r.x, r.y, r.confidence) for r in got] == straightforward_selection(m, -10.0, 3, 2000)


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


def test_gray_views_whose_elements_overlap_are_matched_as_their_packed_copies():
    view = np.lib.stride_tricks.sliding_window_view(textured(80, 90, seed=31, channels=0).ravel()[:2000], 60)[::20]
    template = np.ascontiguousarray(view[20:32, 10:25])
    f = pf.PatternFinder()
    got = f.match_template_multi(template, view, threshold=0.3)
    expected = f.match_template_multi(template, np.ascontiguousarray(view), threshold=0.3)
    assert [(r.x, r.y, r.confidence) for r in got] == [(r.x, r.y, r.confidence) for r in expected]
    assert got
