"""The statistics of a response map: the largest value outside a rectangle and the diagnostics
of a failed match, held against NumPy step by step."""

import math
import threading
import tracemalloc

import cv2
import numpy as np
import pytest

import vireo.core.pattern_finder as pf
from matching_support import assert_same_dict, max_gap_during, reference_diagnostics, reference_max_outside, textured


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


def test_diagnostic_scans_let_other_threads_run():
    m = np.random.default_rng(8).standard_normal((3000, 3000)).astype(np.float32)

    def calls():
        for _ in range(10):
            pf._response_diagnostics(m, (3, 3))

    assert max_gap_during(calls) < 0.5




def test_diagnostics_of_a_map_that_another_thread_writes_stay_inside_it():
    # The scan runs without the GIL. A NaN that another thread writes and takes away again
    # between the scan of a row and the search for its peak must not send the search past the
    # row's end (here the map's last element, so past the buffer).
    m = np.random.default_rng(9).random((3000, 2000), dtype=np.float32)
    last_row = m[-1]
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            last_row[-1] = np.nan
            last_row[-1] = 0.5

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(50):
            d = pf._response_diagnostics(m, (3, 3))
            assert 0 <= d["peak_y"] < 3000 and 0 <= d["peak_x"] < 2000
    finally:
        stop.set()
        thread.join()
