"""Generated arrays of every element type, 0 to 4 dimensions, 1 to 5 channels, zero-size axes and
every memory layout (negative, zero and padded strides, Fortran and mixed orders, unaligned,
read-only, at a guard page) through every entry point that takes arrays.

Each call must behave on the generated views as it does on C-contiguous copies of them: an
equal result, or an exception of the same, clear type; the views stay as they were. The number
of examples comes from the hypothesis profile (conftest.py).
"""

import os
import tempfile

import cv2
import hypothesis.extra.numpy as hnp
import numpy as np
import pytest
from hypothesis import given, strategies as st

import vireo.core.delta_watch as dw
import vireo.core.pattern_finder as pf
from array_layouts import Layout, arrange, behaves_as_copies, outcome, same, same_statistics
from matching_support import reference_diagnostics, reference_max_outside

# NumPy warns on empty reductions and casts of NaN; both paths warn alike.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

MODES = ("grayscale", "perceptual", "color")
U8 = np.dtype(np.uint8)

# Every element type NumPy has, in both byte orders where it matters.
ANY_DTYPE = st.one_of(hnp.scalar_dtypes(), hnp.integer_dtypes(endianness=">"), hnp.floating_dtypes(endianness=">"),
                      hnp.unsigned_integer_dtypes(endianness=">"))


@st.composite
def layouts(draw, ndim):
    axes = st.sets(st.integers(0, ndim - 1), max_size=ndim) if ndim else st.just(set())
    per_axis = lambda values: st.lists(values, min_size=ndim, max_size=ndim).map(tuple)  # noqa: E731
    return Layout(order=tuple(draw(st.permutations(range(ndim)))) if ndim else (),
                  steps=draw(per_axis(st.sampled_from([1, 1, 1, 2, 3]))),
                  reversed=tuple(sorted(draw(axes))),
                  broadcast=tuple(sorted(draw(axes))) if draw(st.integers(0, 4)) == 0 else (),
                  pad=draw(per_axis(st.sampled_from([0, 0, 1, 3]))),
                  unaligned=draw(st.booleans()),
                  readonly=draw(st.booleans()),
                  guard=draw(st.integers(0, 3)) > 0)


def image_shapes(max_side=9):
    side = st.integers(0, max_side)
    return st.one_of(st.tuples(side, side), st.tuples(side, side, st.integers(1, 5)))


@st.composite
def arrays(draw, dtypes=None, shapes=None, values=None):
    """An array arranged in a drawn layout. By default an 8-bit image half of the time (the
    modules' own loops), any element type and shape of 0 to 4 dimensions otherwise."""
    if dtypes is None:
        dtypes = st.one_of(st.just(U8), ANY_DTYPE)
    if shapes is None:
        shapes = st.one_of(image_shapes(), hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5))
    if values is None:
        dtype, shape = draw(dtypes), draw(shapes)
        values = draw(hnp.arrays(dtype, shape))
    else:
        values = draw(values)
    return arrange(values, draw(layouts(values.ndim)))


# Images that the modules' native loops take: 8-bit, 2-D or with 1 to 5 channels.
images = arrays(dtypes=st.just(U8), shapes=image_shapes())

# Float maps with NaN and infinities, mostly float32 and float64, and any other element type.
maps = arrays(dtypes=st.one_of(st.sampled_from([np.dtype(np.float32), np.dtype(np.float64)]), ANY_DTYPE),
              shapes=st.one_of(st.tuples(st.integers(0, 9), st.integers(0, 9)),
                               hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)))


@st.composite
def scene_and_template(draw, any_dtype=True):
    """A frame and a part of it (so that candidates exist), each arranged in its own layout; now
    and then an unrelated template or another element type."""
    dtype = draw(st.one_of(st.just(U8), ANY_DTYPE)) if any_dtype else U8
    h, w = draw(st.integers(1, 14)), draw(st.integers(1, 16))
    shape = draw(st.sampled_from([(h, w), (h, w, 3), (h, w, 3), (h, w, 4), (h, w, 1)]))
    frame = draw(hnp.arrays(dtype, shape))
    y, x = draw(st.integers(0, h - 1)), draw(st.integers(0, w - 1))
    th, tw = draw(st.integers(1, h - y)), draw(st.integers(1, w - x))
    template = frame[y:y + th, x:x + tw].copy()
    if draw(st.integers(0, 5)) == 0:
        template = draw(hnp.arrays(draw(st.one_of(st.just(dtype), ANY_DTYPE)),
                                   draw(st.one_of(image_shapes(6), hnp.array_shapes(max_dims=4, max_side=4)))))
    return (arrange(frame, draw(layouts(frame.ndim))), arrange(template, draw(layouts(template.ndim))))


def outcomes(*calls):
    """The outcome of each call, so that one example runs several entry points."""
    return [outcome(call, ()) for call in calls]


# ---- pattern finder -------------------------------------------------------------------------------------

@given(img=st.one_of(images, arrays()))
def test_prepared_images(img):
    behaves_as_copies(lambda a: outcomes(*(lambda m=m: pf.PatternFinder._prepare_match_img(a, m) for m in MODES + ("Color",))),
                      [img])


@given(img=st.one_of(images, arrays()))
def test_degenerate_tests(img):
    behaves_as_copies(lambda a: outcomes(lambda: pf.is_degenerate_template(a), lambda: pf.is_unusable_template(a),
                                         lambda: pf.degenerate_modes(a)), [img])


@given(response=maps, data=st.data())
def test_response_statistics(response, data):
    rows, cols = (response.shape + (0, 0))[:2] if response.ndim >= 2 else (0, 0)
    template = data.draw(st.tuples(st.integers(1, 12), st.integers(1, 12)))
    bounds = data.draw(st.tuples(st.integers(0, rows), st.integers(0, rows), st.integers(0, cols), st.integers(0, cols)))
    got = behaves_as_copies(lambda r: outcomes(lambda: pf._response_diagnostics(r, template),
                                               lambda: pf._max_outside(r, *bounds)), [response], same_statistics)
    # The statistics of a map (2-D) are NumPy's formula on the map as it lies in memory.
    if response.ndim == 2:
        assert same(got[1], [outcome(reference_diagnostics, (response, template)),
                             outcome(reference_max_outside, (response, *bounds))])


@given(pair=scene_and_template(), mode=st.sampled_from(MODES), data=st.data())
def test_single_and_multiple_matches(pair, mode, data):
    frame, template = pair
    finder = pf.PatternFinder()
    region = data.draw(st.none() | st.tuples(*[st.integers(-4, 20)] * 4))
    threshold = data.draw(st.sampled_from([None, -2.0, 0.5, 0.99, 1.5, float("nan")]))
    method = data.draw(st.sampled_from([None, 0, 1, 3, 5]))
    max_results, min_distance = data.draw(st.integers(-1, 6)), data.draw(st.integers(-1, 5))

    def run(f, t):
        return outcomes(
            lambda: finder.match_template(t, f, region=region, threshold=threshold, method=method, match_mode=mode,
                                          diagnose=True),
            lambda: finder.match_template_multi(t, f, region=region, threshold=threshold, max_results=max_results,
                                                min_distance=min_distance, match_mode=mode))

    behaves_as_copies(run, [frame, template], same_statistics)


@given(img=st.one_of(images, arrays()), sx=st.sampled_from([1.0, 0.5, 0.01, 1.7, 3.0]),
       sy=st.sampled_from([1.0, 0.34, 2.0, -1.0]))
def test_scaling_and_conversion(img, sx, sy):
    finder = pf.PatternFinder()
    behaves_as_copies(lambda a: outcomes(lambda: finder.scale_template(a, sx, sy),
                                         lambda: pf.PatternFinder.image_from_array(a)), [img])


# ---- grid frame comparison and the change tracker ---------------------------------------------------------

@st.composite
def frame_pairs(draw):
    dtype = draw(st.one_of(st.just(U8), st.just(U8), ANY_DTYPE))
    shape = draw(st.one_of(st.tuples(st.integers(0, 40), st.integers(0, 40), st.sampled_from([3, 4, 3, 1, 5])),
                           hnp.array_shapes(min_dims=0, max_dims=4, max_side=12)))
    first = draw(hnp.arrays(dtype, shape))
    second = first.copy()
    if first.size:
        second.reshape(-1)[draw(st.integers(0, first.size - 1)):] = draw(hnp.from_dtype(dtype))
    if draw(st.integers(0, 6)) == 0:
        second = draw(hnp.arrays(draw(st.one_of(st.just(dtype), ANY_DTYPE)), hnp.array_shapes(max_dims=4, max_side=12)))
    return (arrange(first, draw(layouts(first.ndim))), arrange(second, draw(layouts(second.ndim))))


@given(frames=frame_pairs(), block_size=st.sampled_from([10, 13]), threshold=st.sampled_from([30.0, -1.0, 0.0, 254.5]))
def test_frame_comparison(frames, block_size, threshold):
    def run(a, b):
        watch = dw.DeltaWatch(block_size=block_size, change_threshold=threshold, min_change_area=100)
        return outcomes(lambda: watch.detect(a), lambda: watch.detect(b), lambda: watch.detect(a),
                        lambda: watch._prev_gray)

    behaves_as_copies(run, list(frames))


class PlainTracker:
    """The change tracker's rules written out, for rectangles of any number type."""

    def __init__(self, track_frames, cyclic_ratio):
        self.track_frames, self.cyclic_ratio, self.tracks = track_frames, cyclic_ratio, []

    @staticmethod
    def iou(a, b):
        ax, ay, aw, ah = a
        bx, by, bw, bh = b
        ix, iy, ix2, iy2 = max(ax, bx), max(ay, by), min(ax + aw, bx + bw), min(ay + ah, by + bh)
        inter = max(0, ix2 - ix) * max(0, iy2 - iy)
        union = aw * ah + bw * bh - inter
        return inter / union if union > 0 else 0.0

    def update(self, regions):
        matched = []
        for region in regions:
            best, best_iou = None, 0.0
            for t in self.tracks:
                iou = self.iou(t["region"].rect, region.rect)
                if iou > best_iou:
                    best, best_iou = t, iou
            if best is not None and best_iou > 0.3:
                best.update(region=region, frames=best["frames"] + 1, changes=best["changes"] + 1, stable=0)
                matched.append(best)
            else:
                self.tracks.append(dict(region=region, frames=1, changes=1, stable=0, cyclic=False, reported=False))
                matched.append(self.tracks[-1])
        for t in self.tracks:
            if not any(t is m for m in matched):
                t["frames"] += 1
                t["stable"] += 1
            if t["frames"] >= self.track_frames:
                t["cyclic"] = t["changes"] / t["frames"] > self.cyclic_ratio
        stale = [t for t in self.tracks if not any(t is m for m in matched) and t["frames"] > 3 * self.track_frames
                 and t["reported"] and (not t["cyclic"] or t["stable"] > 2 * self.track_frames)]
        self.tracks = [t for t in self.tracks if not any(t is s for s in stale)]

    def pop_changes(self):
        out = []
        for t in self.tracks:
            if t["frames"] >= self.track_frames and t["changes"] >= 2 and not t["reported"]:
                if t["cyclic"] and t["stable"] < self.track_frames // 2:
                    continue
                out.append(t["region"])
                t["reported"] = True
        return out


NUMBERS = st.one_of(st.integers(-5, 60), st.floats(-5, 60), st.sampled_from([float("nan"), float("inf"), -float("inf")]),
                    st.builds(lambda v, t: t(v), st.integers(0, 60), st.sampled_from(
                        [np.uint8, np.int8, np.int16, np.uint16, np.int32, np.int64, np.uint64, np.float16, np.float32,
                         np.float64])),
                    st.builds(lambda v: np.array(v), st.integers(0, 60)))


@given(updates=st.lists(st.lists(st.tuples(NUMBERS, NUMBERS, NUMBERS, NUMBERS), max_size=3), max_size=14),
       track_frames=st.integers(1, 4), cyclic_ratio=st.sampled_from([0.7, 0.5]))
def test_change_tracker_with_rectangles_of_any_number_type(updates, track_frames, cyclic_ratio):
    tracker, plain = dw.ChangeTracker(track_frames, cyclic_ratio), PlainTracker(track_frames, cyclic_ratio)
    with np.errstate(all="ignore"):
        for rects in updates:
            regions = [dw.ChangedRegion(rect, 0, 0, 0) for rect in rects]
            got, want = outcome(tracker.update, (list(regions),)), outcome(plain.update, (list(regions),))
            assert same(got, want), (got, want)
            if got[0] == "raised":
                return
            assert same(outcome(tracker.pop_changes, ()), outcome(plain.pop_changes, ()))
            assert [(t.region, t.frame_count, t.change_count, t.stable_count, bool(t.is_cyclic), t.reported)
                    for t in tracker._tracks] == \
                [(t["region"], t["frames"], t["changes"], t["stable"], t["cyclic"], t["reported"]) for t in plain.tracks]


# ---- bars ----------------------------------------------------------------------------------------------------

@given(pair=scene_and_template(), match_w=st.integers(-1, 20), threshold=st.sampled_from([0.5, 0.85, -1.0, 2.0]))
def test_bar_search(pair, match_w, threshold):
    frame, template = pair

    def run(f, t):
        lines = []
        return outcomes(lambda: dw._run_single_strategy(t, f, match_w, "s", threshold, lines),
                        lambda: dw.find_similar_bars(t, f, threshold, lines),
                        lambda: dw._detect_expected_edge(t, match_w), lambda: lines)

    behaves_as_copies(run, [frame, template])


@given(crop=st.one_of(images, arrays()))
def test_bar_template_swatch(crop):
    with tempfile.TemporaryDirectory() as task_dir:
        behaves_as_copies(lambda c: outcomes(lambda: dw.save_bar_template(task_dir, "bar", c)), [crop])


@given(strip=st.one_of(images, arrays()), full_w=st.integers(1, 12), tpl_bg=st.sampled_from([45.0, 128.0, 0.0]))
def test_bar_measurement(strip, full_w, tpl_bg):
    def run(s):
        dbg = {}
        return outcomes(lambda: dw.BarDeltaWatch._measure_value(s, full_w, _dbg=dbg, tpl_bg=tpl_bg), lambda: dbg)

    behaves_as_copies(run, [strip])


def gauge(fill):
    out = np.full((8, 24, 3), (48, 44, 40), np.uint8)
    out[0, :], out[-1, :], out[:, 0], out[:, -1] = 150, 150, 150, 150
    out[2:6, 2:2 + int(20 * fill)] = (60, 70, 200)
    return out


TEMPLATES = tempfile.mkdtemp(prefix="vireo-bar-templates-")
cv2.imwrite(os.path.join(TEMPLATES, "g.png"), gauge(1.0))


@st.composite
def bar_frames(draw):
    frame = np.full((draw(st.integers(6, 30)), draw(st.integers(20, 60)), 3), draw(st.integers(0, 255)), np.uint8)
    for _ in range(draw(st.integers(0, 2))):
        bar = gauge(draw(st.floats(0, 1)))[:frame.shape[0], :frame.shape[1]]
        y, x = draw(st.integers(0, frame.shape[0] - bar.shape[0])), draw(st.integers(0, frame.shape[1] - bar.shape[1]))
        frame[y:y + bar.shape[0], x:x + bar.shape[1]] = bar
    if draw(st.integers(0, 5)) == 0:
        frame = draw(hnp.arrays(draw(ANY_DTYPE), draw(hnp.array_shapes(max_dims=4, max_side=8))))
    return arrange(frame, draw(layouts(frame.ndim)))


@given(frames=st.lists(bar_frames(), min_size=1, max_size=3))
def test_bar_detection(frames):
    def run(*fs):
        det = dw.BarDeltaWatch([dw.BarTemplateConfig("g", "g.png")], task_dir=TEMPLATES, min_change=0.05,
                               match_threshold=0.6)
        return outcomes(*(lambda f=f: det.detect(f) for f in fs)), det._tracks

    behaves_as_copies(run, frames)
