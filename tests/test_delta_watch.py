import os

import cv2
import numpy as np
import pytest

import vireo.core.delta_watch as dw
from reference.delta_watch import Straightforward as Reference


def fields(region):
    """The values of a region with the type of each number."""
    values = (*region.rect, region.center_x, region.center_y, region.area)
    return [(type(v), int(v)) for v in values]


def gray_frame(h, w, value=100):
    """A BGR frame whose gray value is `value` everywhere (a gray pixel converts to itself)."""
    return np.full((h, w, 3), value, np.uint8)


def detect_pair(first, second, **kwargs):
    watch = dw.DeltaWatch(**kwargs)
    assert watch.detect(first) == []
    return watch.detect(second)


def rects(regions):
    return [tuple(int(v) for v in r.rect) for r in regions]


# ---- the gray conversion -----------------------------------------------------------------------

def all_colours(channels):
    keys = np.arange(1 << 24, dtype=np.uint32).reshape(4096, 4096)
    img = np.empty((4096, 4096, channels), np.uint8)
    img[..., 0], img[..., 1], img[..., 2] = keys & 255, (keys >> 8) & 255, keys >> 16
    if channels == 4:
        img[..., 3] = (keys * 7) & 255
    return img


@pytest.mark.parametrize("channels", [3, 4])
def test_gray_reference_is_the_opencv_conversion_for_every_colour(channels):
    img = all_colours(channels)
    watch = dw.DeltaWatch(64, 20.0, 0)
    watch.detect(img)
    assert watch._prev_gray.dtype == np.uint8 and watch._prev_gray.shape == (4096, 4096)
    assert np.array_equal(watch._prev_gray, cv2.cvtColor(img, cv2.COLOR_BGR2GRAY))
    # The same pixels through the comparison: every pixel's difference against a flat reference.
    watch._prev_gray = np.full((4096, 4096), 128, np.uint8)
    ref = Reference(block_size=64, change_threshold=20.0, min_change_area=0)
    ref.prev = watch._prev_gray
    assert [fields(r) for r in watch.detect(img)] == [fields(r) for r in ref.detect(img)]
    assert np.array_equal(watch._prev_gray, ref.prev)


def layouts(frame):
    """The same pixels in the memory layouts a caller may hand in."""
    h, w = frame.shape[:2]
    wide = np.zeros((h, w * 2, frame.shape[2]), np.uint8)
    wide[:, ::2] = frame
    readonly = frame.copy()
    readonly.flags.writeable = False
    flipped = np.ascontiguousarray(frame[::-1, ::-1])[::-1, ::-1]
    planar = np.ascontiguousarray(frame.transpose(2, 0, 1)).transpose(1, 2, 0)
    bgra = np.dstack([frame, np.full((h, w), 9, np.uint8)])
    return {"contiguous": frame, "strided": wide[:, ::2], "read-only": readonly, "negative strides": flipped,
            "planar": planar, "bgra": bgra, "bgra view": bgra[:, :, :4]}


def screen_sequence(h=230, w=317, n=5, seed=0):
    """Frames of a flat screen with a gradient, noise and rectangles appearing and moving."""
    rng = np.random.default_rng(seed)
    base = np.full((h, w, 3), 200, np.uint8)
    base[:, :, 0] = np.linspace(0, 255, w, dtype=np.uint8)
    frames = []
    for i in range(n):
        f = base.copy()
        for _ in range(6):
            y, x = rng.integers(0, h), rng.integers(0, w)
            f[y:y + rng.integers(1, 60), x:x + rng.integers(1, 60)] = rng.integers(0, 256, 3)
        noise = rng.integers(0, 256, (h, w, 3), np.uint8)
        mask = rng.random((h, w)) < 0.02 * i
        f[mask] = noise[mask]
        frames.append(f)
    return frames


@pytest.mark.parametrize("layout", list(layouts(gray_frame(2, 2))))
@pytest.mark.parametrize("block_size, threshold, min_area", [(10, 30.0, 900), (10, 5.5, 0), (13, 0.0, 100),
                                                             (50, 30.0, 900), (37, 254.0, 0)])
def test_regions_and_reference_match_the_step_by_step_comparison(layout, block_size, threshold, min_area):
    watch = dw.DeltaWatch(block_size, threshold, min_area)
    ref = Reference(block_size, threshold, min_area)
    for frame in screen_sequence():
        given = layouts(frame)[layout]
        got, want = watch.detect(given), ref.detect(given)
        assert [fields(r) for r in got] == [fields(r) for r in want]
        assert all(type(r) is dw.ChangedRegion for r in got)
        assert np.array_equal(watch._prev_gray, ref.prev)
        assert watch._prev_gray.flags.c_contiguous and watch._prev_gray.flags.writeable


@pytest.mark.parametrize("threshold", [-0.5, -1e12, 254.99, 255.0, 1e9, float("inf"), float("-inf"), float("nan")])
def test_out_of_range_thresholds_behave_as_the_opencv_threshold(threshold):
    watch = dw.DeltaWatch(10, 0.0, 0)
    ref = Reference(10, 0.0, 0)
    watch.change_threshold = ref.change_threshold = threshold
    for frame in screen_sequence(n=3):
        assert [fields(r) for r in watch.detect(frame)] == [fields(r) for r in ref.detect(frame)]


def test_float_frames_take_the_opencv_steps():
    frames = [f.astype(np.float32) * 0.5 for f in screen_sequence(n=3)]
    watch, ref = dw.DeltaWatch(10, 12.25, 0), Reference(10, 12.25, 0)
    for f in frames:
        assert [fields(r) for r in watch.detect(f)] == [fields(r) for r in ref.detect(f)]
    assert watch._prev_gray.dtype == np.float32 and np.array_equal(watch._prev_gray, ref.prev)


# ---- the steps one by one --------------------------------------------------------------------------

def test_first_frame_sets_the_reference_and_an_identical_frame_changes_nothing():
    watch = dw.DeltaWatch()
    frame = screen_sequence(n=1)[0]
    assert watch.detect(frame) == []
    gray = watch._prev_gray
    assert gray is not frame and np.array_equal(gray, cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY))
    frame[:] = 0  # the caller's frame may change afterwards
    assert np.array_equal(gray, watch._prev_gray) and gray.any()
    assert watch.detect(watch._prev_gray[:, :, None].repeat(3, axis=2)) == []
    assert watch._prev_gray is not gray  # the reference moves on every comparison


@pytest.mark.parametrize("changed, expected", [(76, [(150, 100, 50, 50)]), (75, [])])
def test_a_block_counts_when_more_than_three_percent_of_it_changed(changed, expected):
    before = gray_frame(300, 400)
    after = before.copy()
    ys, xs = np.divmod(np.arange(changed), 50)
    after[100 + ys, 150 + xs] = 200
    regions = detect_pair(before, after)
    assert rects(regions) == expected
    if expected:
        r = regions[0]
        assert (r.center_x, r.center_y, r.area) == (175, 125, 2500)
        assert all(isinstance(v, np.integer) for v in (*r.rect, r.center_x, r.center_y, r.area))


def row_ranges(rows, cols):
    """Where the native pass splits a frame's rows among its threads: as many ranges as the
    worker pool has threads (the cores this process may use, at most 8), none under 2^18 pixels."""
    workers = min(8, max(1, len(os.sched_getaffinity(0))))
    chunks = min(workers, max(1, rows // max(1, (1 << 18) // cols)))
    return [rows * k // chunks for k in range(chunks + 1)]


def test_a_block_that_straddles_two_threads_rows_counts_both_parts():
    # 600 rows in blocks of 13: every split into 2 to 8 ranges falls inside a block. Each such
    # block changes only in the rows before the split, which one thread counts and must hand on.
    rows, cols, bs = 600, 4096, 13
    bounds = row_ranges(rows, cols)[1:-1]
    if not bounds:
        pytest.skip("one thread does all rows here")
    before = gray_frame(rows, cols, 0)
    after = before.copy()
    expected = []
    for k, split in enumerate(bounds, 1):
        top, col = split // bs * bs, 5 * k  # blocks five apart: no closing joins them
        assert top < split < top + bs
        after[top:split, col * bs:(col + 1) * bs] = 255
        expected.append((col * bs, top, bs, bs))
    assert rects(detect_pair(before, after, block_size=bs, min_change_area=1)) == expected


@pytest.mark.parametrize("threshold, delta, marked", [(30.0, 30, False), (30.0, 31, True), (30.9, 31, True),
                                                      (31.0, 31, False), (0.0, 1, True), (0.0, 0, False)])
def test_gray_difference_must_exceed_the_floor_of_the_threshold(threshold, delta, marked):
    before = gray_frame(100, 100, 100)
    after = gray_frame(100, 100, 100 + delta)
    assert bool(detect_pair(before, after, change_threshold=threshold)) == marked
    assert bool(detect_pair(after, before, change_threshold=threshold)) == marked  # both directions


def test_rows_and_columns_beyond_the_last_block_are_never_watched():
    before = gray_frame(1080, 1920)
    after = before.copy()
    after[:, 1900:] = 255
    after[1050:, :] = 255
    assert detect_pair(before, after) == []
    after[:, 1899] = 255  # 2 % of each block of the last block column: not enough
    assert detect_pair(before, after) == []
    after[:, 1898] = 255
    assert rects(detect_pair(before, after)) == [(1850, 0, 50, 1050)]


@pytest.mark.parametrize("blocks, expected", [
    ([(3, 3), (4, 4)], [(150, 150, 100, 100)]),                     # diagonal neighbours are one group
    ([(3, 3), (3, 5)], [(150, 150, 150, 50)]),                      # a one-block gap is closed
    ([(3, 3), (3, 6)], [(150, 150, 200, 50)]),                      # and so is a two-block gap
    ([(3, 3), (3, 7)], [(150, 150, 50, 50), (350, 150, 50, 50)]),   # three apart stay two
    ([(6, 3), (3, 6)], [(300, 150, 50, 50), (150, 300, 50, 50)]),   # in label order (rows first)
    ([(3, 3), (5, 3), (4, 5)], [(150, 150, 150, 150)]),
])
def test_closing_and_labelling(blocks, expected):
    before = gray_frame(500, 600)
    after = before.copy()
    for row, col in blocks:
        after[row * 50:(row + 1) * 50, col * 50:(col + 1) * 50] = 0
    assert rects(detect_pair(before, after)) == expected


@pytest.mark.parametrize("blocks, expected", [
    ([(1, 3)], [(150, 0, 50, 100)]),                  # one block from the top edge: grows to it
    ([(3, 1)], [(0, 150, 100, 50)]),
    ([(8, 10)], [(500, 400, 100, 100)]),              # one block from two edges: grows to both
    ([(0, 3), (0, 5)], [(150, 0, 150, 50)]),          # along the edge a gap closes as anywhere
    ([(2, 3)], [(150, 100, 50, 50)]),                 # two blocks away: unchanged
])
def test_closing_keeps_the_opencv_border(blocks, expected):
    # OpenCV's default border leaves the frame's edge out of the erosion, so a block gap
    # between a marked block and the edge is closed too.
    before = gray_frame(500, 600)
    after = before.copy()
    for row, col in blocks:
        after[row * 50:(row + 1) * 50, col * 50:(col + 1) * 50] = 0
    assert rects(detect_pair(before, after)) == expected


@pytest.mark.parametrize("shape, reported", [((3, 3), True), ((2, 4), False), ((4, 2), False), ((1, 9), True)])
def test_minimum_area_of_the_bounding_box(shape, reported):
    before = gray_frame(200, 200)
    after = before.copy()
    after[50:50 + shape[0] * 10, 60:60 + shape[1] * 10] = 0
    regions = detect_pair(before, after, block_size=10, min_change_area=900)
    assert rects(regions) == ([(60, 50, shape[1] * 10, shape[0] * 10)] if reported else [])


def test_block_size_limit():
    with pytest.raises(ValueError, match="^block_size must be >= 10$"):
        dw.DeltaWatch(block_size=9)
    assert dw.DeltaWatch(block_size=10).block_size == 10


def test_settings_are_read_from_the_instance_at_every_call():
    before = gray_frame(120, 120)
    after = before.copy()
    after[0:8, 0:8] = 0  # 64 pixels
    watch = dw.DeltaWatch()
    watch.detect(before)
    watch.block_size = np.int64(8)  # not checked again
    watch.min_change_area = 64
    regions = watch.detect(after)
    assert rects(regions) == [(0, 0, 8, 8)]
    assert all(type(v) is np.int64 for v in regions[0].rect)  # the block size's own type
    watch.change_threshold = 200.0
    assert watch.detect(before) == []


# ---- failures ------------------------------------------------------------------------------------

def test_a_frame_of_another_size_raises_and_keeps_the_reference():
    watch = dw.DeltaWatch()
    big1, big2 = gray_frame(1080, 1920, 10), gray_frame(1080, 1920, 10)
    big2[500:600, 500:600] = 200
    watch.detect(big1)
    reference = watch._prev_gray
    for _ in range(2):
        with pytest.raises(cv2.error):
            watch.detect(gray_frame(720, 1280))
        assert watch._prev_gray is reference
    assert rects(watch.detect(big2)) == [(500, 500, 100, 100)]


@pytest.mark.parametrize("frame", [
    np.zeros((100, 100), np.uint8),       # one channel
    np.zeros((100, 100, 2), np.uint8),
    np.zeros((100, 100, 5), np.uint8),
    np.zeros((0, 100, 3), np.uint8),      # no pixels
])
def test_a_frame_the_conversion_refuses_raises_first(frame):
    watch = dw.DeltaWatch()
    for prev in (None, np.zeros((100, 100), np.uint8)):
        watch._prev_gray = prev
        with pytest.raises(cv2.error):
            watch.detect(frame)
        assert watch._prev_gray is prev


@pytest.mark.parametrize("attr, value, error", [
    ("change_threshold", "x", None),            # whatever OpenCV raises for it
    ("block_size", 0, ZeroDivisionError),
    ("block_size", -10, ValueError),
    ("block_size", 10.0, TypeError),
    ("min_change_area", "x", TypeError),
])
def test_errors_after_the_difference_come_after_the_reference_moved(attr, value, error):
    before, after = gray_frame(100, 100), gray_frame(100, 100, 0)
    watch = dw.DeltaWatch()
    watch.detect(before)
    setattr(watch, attr, value)
    if error is None:
        with pytest.raises(Exception) as expected:
            cv2.threshold(np.zeros((100, 100), np.uint8), value, 255, cv2.THRESH_BINARY)
        error = type(expected.value)
    with pytest.raises(error):
        watch.detect(after)
    assert np.array_equal(watch._prev_gray, np.zeros((100, 100), np.uint8))


@pytest.mark.parametrize("size, block_size", [((40, 30), 50), ((30, 60), 50), ((60, 30), 50), ((1080, 1920), 2000)])
def test_a_frame_without_a_whole_block_yields_nothing_and_moves_the_reference(size, block_size):
    h, w = size
    watch = dw.DeltaWatch()
    watch.block_size = block_size
    watch.detect(gray_frame(h, w, 0))
    assert watch.detect(gray_frame(h, w, 255)) == []
    assert (watch._prev_gray == 255).all()
    assert watch.detect(gray_frame(h, w, 0)) == []
    assert (watch._prev_gray == 0).all()


def test_an_unusual_reference_is_compared_by_opencv():
    frame = screen_sequence(n=1)[0]
    gray = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    changed = frame.copy()
    changed[0:60, 0:60] = 0
    for prev in (np.asfortranarray(gray), np.dstack([gray, gray])[:, :, 0], gray.astype(np.float32), gray[None]):
        watch, ref = dw.DeltaWatch(10, 30.0, 0), Reference(10, 30.0, 0)
        watch._prev_gray = ref.prev = prev
        try:
            want = [fields(r) for r in ref.detect(changed)]
        except cv2.error:
            with pytest.raises(cv2.error):
                watch.detect(changed)
            continue
        assert [fields(r) for r in watch.detect(changed)] == want
