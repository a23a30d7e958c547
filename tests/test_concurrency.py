"""Frames that another thread rewrites or resizes while a detector reads them.

The native passes read the caller's buffer without the GIL, so other Python threads run
meanwhile. Whatever they do to the frame through NumPy's ordinary operations, a call must end
(with a result made of what it read, or an exception) and never read outside the buffer. (A
map written during its diagnostics: tests/test_response_statistics.py.)
"""

import threading

import cv2
import numpy as np
import pytest

import vireo.core.delta_watch as dw


class Meddler:
    """Runs `action(step)` over and over in another thread while the block runs."""

    def __init__(self, action):
        self.action, self.stop, self.steps, self.refused = action, threading.Event(), 0, 0
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            try:
                self.action(self.steps)
            except ValueError:  # NumPy refuses to resize an array that others hold
                self.refused += 1
            self.steps += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def frame(h=1080, w=1920, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def assert_regions_inside(regions, h, w, block):
    for r in regions:
        x, y, rw, rh = r.rect
        assert 0 <= x and 0 <= y and x + rw <= (w // block) * block and y + rh <= (h // block) * block


def test_a_frame_rewritten_during_detection():
    watch = dw.DeltaWatch(block_size=10, min_change_area=100)
    shown = frame()
    watch.detect(frame(seed=1))
    values = [frame(seed=s) for s in (2, 3)]

    def rewrite(step):
        shown[...] = values[step % 2]

    with Meddler(rewrite) as meddler:
        for _ in range(30):
            assert_regions_inside(watch.detect(shown), 1080, 1920, 10)
    assert meddler.steps > 0
    assert watch._prev_gray.shape == (1080, 1920)


def test_a_frame_resized_during_detection():
    # NumPy resizes an array in place only while nobody else holds it: while a call reads the
    # frame, every resize is refused; between the calls the frame may change its size, and the
    # call after that raises as OpenCV does for a frame of another size.
    watch = dw.DeltaWatch(block_size=10, min_change_area=100)
    watch.detect(frame(seed=1))
    box = [frame()]
    sizes = [(1080, 1920, 3), (720, 1280, 3)]

    def resize(step):
        box[0].resize(sizes[step // 97 % 2])

    outcomes = []
    with Meddler(resize) as meddler:
        for _ in range(40):
            try:
                regions = watch.detect(box[0])
            except cv2.error:
                outcomes.append("raised")
            else:
                outcomes.append("finished")
                assert_regions_inside(regions, 1080, 1920, 10)
    assert len(outcomes) == 40 and meddler.refused > 0
    assert watch._prev_gray.shape == (1080, 1920)


@pytest.fixture
def bars(tmp_path):
    gauge = np.full((12, 60, 3), (48, 44, 40), np.uint8)
    cv2.rectangle(gauge, (0, 0), (59, 11), (150, 150, 150), 1)
    gauge[3:9, 3:40] = (60, 70, 200)
    cv2.imwrite(str(tmp_path / "g.png"), gauge)
    scene = np.full((300, 400, 3), 225, np.uint8)
    for y in (20, 120, 220):
        scene[y:y + 12, 50:110] = gauge
    return dw.BarDeltaWatch([dw.BarTemplateConfig("g", "g.png")], task_dir=str(tmp_path)), scene


def test_a_frame_rewritten_during_bar_detection(bars):
    detector, scene = bars
    shown = scene.copy()
    blank = np.full_like(scene, 225)

    def rewrite(step):
        shown[...] = scene if step % 2 else blank

    with Meddler(rewrite) as meddler:
        for _ in range(12):
            for event in detector.detect(shown):
                x, y, w, h = event.rect
                assert 0 <= x < 400 and 0 <= y < 300
    assert meddler.steps > 0
