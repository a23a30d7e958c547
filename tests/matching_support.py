"""What the tests of template matching share: test images, the straightforward NumPy versions of
the response statistics, a stand-in for `cv2` that answers a prepared response map, a spy on the
images a finder prepares, and a measure of how long a call keeps other threads waiting."""

import math
import sys
import threading
import time

import cv2
import numpy as np

import vireo.core.pattern_finder as pf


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


def spy_search_images(finder):
    seen = []
    real = pf.PatternFinder._prepare_match_img

    def spy(img, mode):
        seen.append(img)
        return real(img, mode)

    finder._prepare_match_img = spy
    return seen
