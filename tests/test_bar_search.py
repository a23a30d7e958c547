import logging

import cv2
import numpy as np
import pytest

import vireo.core.delta_watch as dw
from reference.bar_search import gauge, py_run_single_strategy


@pytest.fixture
def logged(caplog):
    """The finished texts the module logged at debug level, in order."""
    caplog.set_level(logging.DEBUG, logger="vireo.core.delta_watch")

    def lines():
        records = [r for r in caplog.records if r.name == "vireo.core.delta_watch"]
        assert all(r.levelno == logging.DEBUG and not r.args for r in records)
        return [r.getMessage() for r in records]

    return lines


def columns(values, height=6):
    """A BGR image whose column k is gray value values[k] (also its gray value) in every row."""
    row = np.array(values, np.uint8)
    return np.repeat(np.repeat(row[None, :, None], height, 0), 3, 2).copy()


def solid(h, w, bgr):
    return np.full((h, w, 3), bgr, np.uint8)


# ---- argument rules ------------------------------------------------------------------------------

TPL = solid(4, 10, (10, 20, 30))
FRAME = solid(20, 40, (10, 20, 30))


@pytest.mark.parametrize("call, name", [
    (lambda: dw._run_single_strategy(TPL, FRAME, "8", "full"), "match_w"),
    (lambda: dw._run_single_strategy(TPL, FRAME, None, "full"), "match_w"),
    (lambda: dw._run_single_strategy(TPL, FRAME, 8, None), "strategy_name"),
    (lambda: dw._run_single_strategy(TPL, FRAME, 8, type("S", (str,), {})("full")), "strategy_name"),
    (lambda: dw._run_single_strategy(TPL, FRAME, 8, "full", 0.8, ()), "debug_messages"),
    (lambda: dw.find_similar_bars(TPL, FRAME, debug_messages=()), "debug_messages"),
    (lambda: dw._detect_expected_edge(TPL, "3"), "match_w"),
])
def test_argument_types_are_refused_by_name(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


@pytest.mark.parametrize("call", [
    lambda: dw._run_single_strategy(TPL, FRAME, 8, "full", None),
    lambda: dw._run_single_strategy(TPL, FRAME, 8, "full", "0.8"),
    lambda: dw.find_similar_bars(TPL, FRAME, None),
    lambda: dw._run_single_strategy(TPL, FRAME, 8),
    lambda: dw._run_single_strategy(TPL, FRAME, 8, "full", 0.8, None, 1),
    lambda: dw.find_similar_bars(TPL, FRAME, limit=0.8),
    lambda: dw._detect_expected_edge(TPL),
])
def test_call_shape_and_threshold_errors(call):
    with pytest.raises(TypeError):
        call()


def test_numbers_are_converted_before_the_search():
    lines = []
    tpl = columns([0, 0, 0, 0, 90, 90, 90, 90])
    frame = tpl.copy()
    # match_w 8.9 is truncated to 8; the threshold 1 becomes 1.0; None is a valid sink.
    assert dw._run_single_strategy(tpl, frame, 8.9, "full", 1, lines) == [(0, 0, 8, 6)]
    assert dw._run_single_strategy(tpl, frame, 8, "full", threshold=1, debug_messages=None) == [(0, 0, 8, 6)]
    assert lines[-1] == "full: candidates=1, passed=1, best=1.000"
    assert dw._detect_expected_edge(match_tpl=tpl, match_w=True) == 0


# ---- the expected edge -------------------------------------------------------------------------------

@pytest.mark.parametrize("values, match_w, edge", [
    ([10, 10, 25, 25], 4, 2),          # a rise of exactly 15 keeps the edge
    ([10, 10, 24, 24], 4, 0),          # 14 is too small
    ([200, 150, 100, 50], 4, 0),       # only darkens to the right
    ([70] * 6, 6, 0),                  # flat
    ([0, 20, 20, 40], 4, 1),           # equal rises: the first one
    ([0, 0, 0, 100], 4, 3),
    ([0, 0, 0, 100], 3, 0),            # the column is match_w or beyond
    ([0, 0, 0, 100], 10**30, 3),       # any size of match_w
    ([90], 1, 0),                      # one column: nothing to search, no edge
    ([90], 5, 0),
])
def test_expected_edge(values, match_w, edge):
    assert dw._detect_expected_edge(columns(values), match_w) == edge


def test_expected_edge_uses_the_float64_column_means():
    tpl = columns([10, 25, 25], height=10)
    assert dw._detect_expected_edge(tpl, 3) == 1
    tpl[0, 1] = 24  # the mean of column 1 becomes 24.9: a rise of 14.9
    assert dw._detect_expected_edge(tpl, 3) == 0


def test_expected_edge_of_a_gray_slice_is_the_opencv_error():
    with pytest.raises(cv2.error):
        dw._detect_expected_edge(np.zeros((4, 6), np.uint8), 6)


# ---- one pass ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("frame_shape, match_w", [((9, 40, 3), 40), ((10, 39, 3), 40), ((10, 39, 3), 4)])
def test_frame_smaller_than_the_whole_template_gives_nothing_and_no_line(frame_shape, match_w, logged):
    lines = []
    tpl = gauge(width=40, height=10)
    assert dw._run_single_strategy(tpl, np.zeros(frame_shape, np.uint8), match_w, "x", 0.5, lines) == []
    assert lines == [] and logged() == []


def test_frame_of_the_template_size_has_one_position(logged):
    tpl = gauge(width=40, height=10)
    lines = []
    assert dw._run_single_strategy(tpl, tpl.copy(), 40, "full", debug_messages=lines) == [(0, 0, 40, 10)]
    tpl_std = np.std(tpl.mean(axis=2))
    assert lines == [f"match OK (0,0) strategy=full score=1.000 color_dist=0.0 tpl_std={tpl_std:.1f}",
                     "full: candidates=1, passed=1, best=1.000"]
    assert logged() == lines


@pytest.mark.parametrize("name", ["full", "满条 \udcff"])
def test_no_candidate_gives_one_line(logged, name):
    lines = []
    assert dw._run_single_strategy(gauge(), gauge(), 120, name, 1.5, lines) == []
    assert lines == logged() == [f"{name}: no candidates reached threshold 1.50"]


def test_threshold_is_compared_in_32_bit_precision():
    rng = np.random.default_rng(2)
    frame = rng.integers(0, 256, (30, 60, 3), np.uint8)
    tpl = np.clip(frame[5:13, 10:40].astype(int) + rng.integers(-60, 61, (8, 30, 3)), 0, 255).astype(np.uint8)
    best = float(cv2.matchTemplate(frame, tpl, cv2.TM_CCOEFF_NORMED).max())
    above = float(np.nextafter(np.float32(best), np.float32(2)))
    # A score equal to the threshold counts, also for a threshold that only equals it in 32 bits.
    for threshold, line in [(best, "full: candidates=1, passed="), (best + 1e-12, "full: candidates=1, passed="),
                            (above, f"full: no candidates reached threshold {above:.2f}")]:
        lines = []
        dw._run_single_strategy(tpl, frame, 30, "full", threshold, lines)
        assert lines[-1].startswith(line)


def split(left, right, h=6, w=8, at=4):
    img = solid(h, w, left)
    img[:, at:] = right
    return img


@pytest.mark.parametrize("tpl, frame, line", [
    # colour distance exactly 100 passes (and the flat window then has no left edge); just over fails
    (solid(6, 8, (0, 0, 0)), solid(6, 8, (60, 80, 0)),
     "reject [no left edge] (0,0) strategy=s max_jump=0.0 edge=0 score=1.000"),
    (solid(6, 8, (0, 0, 0)), solid(6, 8, (60, 80, 1)),
     "reject [color dist=100.0 > 100] (0,0) strategy=s score=1.000"),
    # a range of row brightness of exactly 150 passes; 151 fails
    (np.vstack([solid(3, 8, (150, 150, 150)), solid(3, 8, (0, 0, 0))]), None,
     "reject [no left edge] (0,0) strategy=s max_jump=0.0 edge=0 score=1.000"),
    (np.vstack([solid(3, 8, (151, 151, 151)), solid(3, 8, (0, 0, 0))]), None,
     "reject [vert ptp=151.0 > 150] (0,0) strategy=s score=1.000"),
    # a colour jump of exactly 30 is a left edge; 29.4 is not (the gray rise of 16 is the edge)
    (split((0, 0, 0), (18, 24, 0)), None, "match OK (0,0) strategy=s score=1.000 color_dist=0.0 tpl_std=7.0"),
    (split((0, 0, 0), (17, 24, 0)), None,
     "reject [no left edge] (0,0) strategy=s max_jump=29.4 edge=4 score=1.000"),
])
def test_verification_limits_are_strict(tpl, frame, line):
    frame = tpl.copy() if frame is None else frame
    lines = []
    dw._run_single_strategy(tpl, frame, 8, "s", -1.0, lines)
    assert lines[0] == line


@pytest.mark.parametrize("jump_at, passes", [(6, False), (7, True), (13, True), (14, False)])
def test_left_edge_is_searched_around_the_expected_edge(jump_at, passes):
    # The template rises at column 10: jumps 7 to 13 are searched.
    tpl = split((40, 40, 40), (80, 80, 80), h=8, w=16, at=10)
    assert dw._detect_expected_edge(tpl, 16) == 10
    frame = split((20, 20, 20), (60, 60, 60), h=8, w=16, at=jump_at + 1)
    assert (dw._run_single_strategy(tpl, frame, 16, "s", -1.0) != []) is passes
    # Without an edge the whole window counts.
    falling = split((90, 90, 90), (10, 10, 10), h=8, w=16, at=10)
    assert dw._run_single_strategy(falling, frame, 16, "s", -1.0) == [(0, 0, 16, 8)]


def bar_with_head(width=40, height=8):
    """A bar whose left 8 columns (the head) carry an edge: dark, then a bright fill."""
    bar = solid(height, width, (30, 30, 30))
    bar[1:-1, 3:] = (40, 120, 150)
    return bar


def frame_with_heads(xs, size=(40, 140), noisy=()):
    frame = solid(*size, (200, 200, 200))
    rng = np.random.default_rng(3)
    for x in xs:
        head = bar_with_head()[:, :8].astype(int)
        if x in noisy:
            head = np.clip(head + rng.integers(-6, 7, head.shape), 0, 255)
        frame[10:18, x:x + 8] = head
    return frame


@pytest.mark.parametrize("gap, found", [(39, 1), (40, 2)])
def test_overlapping_candidates_are_decided_once(gap, found):
    # Two exact heads: both would pass; less than a template width apart, one decides for both.
    matches = dw._run_single_strategy(bar_with_head(), frame_with_heads((10, 10 + gap)), 8, "1_5", 0.8)
    assert len(matches) == found and set(matches) <= {(10, 10, 40, 8), (10 + gap, 10, 40, 8)}


def test_rejected_best_candidate_silences_its_group():
    frame = frame_with_heads((40,), noisy=(40,))
    assert dw._run_single_strategy(bar_with_head(), frame, 8, "1_5", 0.8) == [(40, 10, 40, 8)]
    # A brighter copy correlates perfectly but fails the colour test; it decides the group.
    frame[10:18, 60:68] = bar_with_head()[:, :8] + np.uint8(70)
    lines = []
    assert dw._run_single_strategy(bar_with_head(), frame, 8, "1_5", 0.8, lines) == []
    assert lines[0] == "reject [color dist=121.2 > 100] (60,10) strategy=1_5 score=1.000"
    assert lines[-1].startswith("1_5: candidates=") and ", passed=0," in lines[-1]


def test_rectangles_have_the_whole_template_size_past_the_right_edge():
    frame = frame_with_heads((132,))
    assert dw._run_single_strategy(bar_with_head(), frame, 8, "1_5", 0.8) == [(132, 10, 40, 8)]


def test_one_column_slice_has_no_left_edge():
    tpl = bar_with_head()
    frame = solid(20, 50, (30, 30, 30))
    frame[5:13, 20:28] = tpl[:, :8]
    lines = []
    assert dw._run_single_strategy(tpl[:, :1], frame, 1, "one", -1.0, lines) == []
    edge_lines = [line for line in lines if "[no left edge]" in line]
    assert edge_lines and all("max_jump=0.0 edge=0" in line for line in edge_lines)
    assert not any(line.startswith("match OK") for line in lines)


@pytest.mark.parametrize("make, error", [
    (lambda t, f: (t, cv2.cvtColor(f, cv2.COLOR_BGR2GRAY)), cv2.error),
    (lambda t, f: (cv2.cvtColor(t, cv2.COLOR_BGR2GRAY), f), cv2.error),
    (lambda t, f: (t.astype(np.float32), f), cv2.error),
    (lambda t, f: (cv2.cvtColor(t, cv2.COLOR_BGR2BGRA), cv2.cvtColor(f, cv2.COLOR_BGR2BGRA)), ValueError),
    (lambda t, f: (t.astype(np.float32), f.astype(np.float32)), ValueError),
])
def test_images_that_are_not_bgr_are_refused(make, error):
    tpl, frame = make(bar_with_head(), frame_with_heads((20,)))
    with pytest.raises(error):
        dw._run_single_strategy(tpl, frame, 8, "x", 0.5)


@pytest.mark.parametrize("match_w", [0, -3])
def test_empty_slice_is_the_opencv_error(match_w):
    with pytest.raises(cv2.error):
        dw._run_single_strategy(bar_with_head(), frame_with_heads((20,)), match_w, "x")


def test_a_frame_reshaped_during_the_response_map_is_refused_before_it_is_read(monkeypatch):
    # Another thread changes the frame's shape in place while OpenCV computes the response map
    # (without the GIL): the decisions' windows, placed by the map, must not be read in the
    # reshaped frame, where the lower ones would lie past its end.
    tpl = bar_with_head()
    frame = np.zeros((40, 60, 3), np.uint8)
    frame[30:30 + tpl.shape[0], 20:20 + tpl.shape[1]] = tpl
    real = cv2

    class OpenCV:
        def __getattr__(self, name):
            return getattr(real, name)

        def matchTemplate(self, image, templ, method):
            result = real.matchTemplate(image, templ, method)
            image.resize((20, 120, 3), refcheck=False)
            return result

    monkeypatch.setattr(dw, "cv2", OpenCV())
    with pytest.raises(RuntimeError, match="changed its shape"):
        dw._run_single_strategy(tpl, frame, tpl.shape[1], "full", 0.5)
    assert frame.shape == (20, 120, 3)


def test_list_receives_the_logged_lines_in_order(logged):
    lines = []
    frame = frame_with_heads((10, 60, 100), noisy=(60,))
    frame[10:18, 60:68] = np.clip(frame[10:18, 60:68].astype(int) + 110, 0, 255)
    dw._run_single_strategy(bar_with_head(), frame, 8, "1_5", 0.5, lines)
    assert len(lines) > 2 and lines == logged()
    assert lines[-1].startswith("1_5: candidates=")


def test_read_only_and_strided_images_are_read_in_place():
    tpl, frame = bar_with_head(), frame_with_heads((10, 60))
    wide = np.zeros((frame.shape[0], frame.shape[1] * 2, 3), np.uint8)
    wide[:, ::2] = frame
    strided = wide[:, ::2]
    strided.flags.writeable = False
    assert dw._run_single_strategy(tpl, strided, 8, "1_5") == dw._run_single_strategy(tpl, frame, 8, "1_5")


def test_a_frame_whose_rows_overlap_in_memory_is_searched_as_its_packed_copy():
    # Each row starts one pixel after the one above it (a sliding window over one line of
    # pixels): OpenCV misreads such a layout, so it is handed a packed copy; the caller's view
    # stays as it was.
    rng = np.random.default_rng(5)
    line = rng.integers(0, 256, (400, 3), dtype=np.uint8)
    line[100:160] = (40, 120, 150)
    frame = np.lib.stride_tricks.as_strided(line, (60, 200, 3), (3, 3, 1), writeable=False)
    packed = np.ascontiguousarray(frame)
    tpl = packed[20:26, 70:100].copy()
    ours, copy_lines = [], []
    assert dw._run_single_strategy(tpl, frame, 30, "full", 0.5, ours) == \
        dw._run_single_strategy(tpl, packed, 30, "full", 0.5, copy_lines)
    assert ours == copy_lines and len(ours) > 1
    assert frame.strides == (3, 3, 1) and np.array_equal(frame, packed)


def scene(seed):
    rng = np.random.default_rng(seed)
    frame = np.full((90, 200, 3), rng.integers(0, 256, 3), np.uint8)
    for _ in range(8):
        g = gauge(width=int(rng.integers(12, 60)), height=int(rng.integers(5, 14)), fill=float(rng.random()),
                  colour=tuple(int(c) for c in rng.integers(0, 256, 3)), back=tuple(int(c) for c in rng.integers(0, 256, 3)))
        y, x = rng.integers(0, 90 - g.shape[0]), rng.integers(0, 200 - g.shape[1])
        frame[y:y + g.shape[0], x:x + g.shape[1]] = g
    noise = rng.integers(-12, 13, frame.shape) * (seed % 2)
    return rng, np.clip(frame.astype(int) + noise, 0, 255).astype(np.uint8)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("slice_of, threshold", [("full", 0.85), ("1_5", 0.5), ("1_8", 0.2), ("wide", 0.3)])
def test_same_matches_and_lines_as_the_steps_written_in_numpy(seed, slice_of, threshold):
    rng, frame = scene(seed)
    h, w = int(rng.integers(4, 14)), int(rng.integers(16, 150))
    y, x = int(rng.integers(0, 90 - h)), int(rng.integers(0, 200 - w))
    tpl = frame[y:y + h, x:x + w].copy()
    match_w = {"full": w, "1_5": max(w // 5, 8), "1_8": max(w // 8, 4), "wide": w + 30}[slice_of]
    ours, ref = [], []
    assert dw._run_single_strategy(tpl, frame, match_w, slice_of, threshold, ours) == \
        py_run_single_strategy(tpl, frame, match_w, slice_of, threshold, ref)
    assert ours == ref


def test_flat_slice_makes_every_position_a_candidate():
    _, frame = scene(1)
    tpl = gauge(width=50, height=8)
    tpl[:, :10] = (45, 45, 45)
    ours, ref = [], []
    assert dw._run_single_strategy(tpl, frame, 10, "1_5", 0.85, ours) == \
        py_run_single_strategy(tpl, frame, 10, "1_5", 0.85, ref)
    assert ours == ref and f"candidates={(90 - 8 + 1) * (200 - 10 + 1)}," in ours[-1]


# ---- all strategies and the preview ----------------------------------------------------------------

def test_frame_smaller_than_the_template_is_skipped(logged):
    frame = np.zeros((1000, 150, 3), np.uint8)
    lines = []
    matches, preview = dw.find_similar_bars(np.zeros((30, 200, 3), np.uint8), frame, debug_messages=lines)
    assert matches == [] and preview is not frame and np.array_equal(preview, frame)
    assert lines == logged() == ["frame (150 x 1000) < template (200 x 30), skip"]


class Recorder:
    def __init__(self, results):
        self.results, self.calls = results, []

    def __call__(self, template, frame, match_w, strategy_name, threshold, debug_messages):
        self.calls.append((match_w, strategy_name, threshold, debug_messages))
        return self.results.get(strategy_name, [])


@pytest.mark.parametrize("width, widths", [(100, [100, 20, 12]), (30, [30, 8, 4])])
def test_three_strategies_in_order(monkeypatch, width, widths):
    fake = Recorder({})
    monkeypatch.setattr(dw, "_run_single_strategy", fake)
    lines = []
    assert dw.find_similar_bars(np.zeros((10, width, 3), np.uint8), np.zeros((50, 200, 3), np.uint8), 1,
                                lines)[0] == []
    assert [(c[0], c[1]) for c in fake.calls] == list(zip(widths, ["full", "1_5", "1_8"]))
    assert all(type(c[2]) is float and c[2] == 1.0 and c[3] is lines for c in fake.calls)
    assert lines == ["all strategies failed, no matches"]


def test_earlier_strategies_win_overlaps(monkeypatch):
    full = [(10, 10, 40, 8)]
    narrow = [(12, 11, 40, 8), (50, 10, 40, 8)]   # overlaps, touches
    narrowest = [(50, 17, 40, 8), (0, 18, 40, 8)]  # overlaps the kept "1_5" one, touches "full" at a corner
    monkeypatch.setattr(dw, "_run_single_strategy", Recorder({"full": full, "1_5": narrow, "1_8": narrowest}))
    matches, _ = dw.find_similar_bars(np.zeros((8, 40, 3), np.uint8), np.zeros((60, 120, 3), np.uint8))
    assert matches == [full[0], narrow[1], narrowest[1]]
    assert matches[1] is narrow[1]


def test_preview_numbers_and_colours_in_turn(monkeypatch):
    rects = [(5, 2, 30, 8), (45, 20, 30, 8), (85, 20, 30, 8), (5, 40, 30, 8), (45, 40, 30, 8)]
    monkeypatch.setattr(dw, "_run_single_strategy", Recorder({"full": rects}))
    frame = np.full((60, 130, 3), 90, np.uint8)
    before = frame.copy()
    matches, preview = dw.find_similar_bars(np.zeros((8, 30, 3), np.uint8), frame)
    expected = frame.copy()
    colours = [(0, 255, 0), (255, 0, 0), (0, 0, 255), (255, 255, 0)]
    for i, (x, y, w, h) in enumerate(rects):
        cv2.rectangle(expected, (x, y), (x + w, y + h), colours[i % 4], 3)
        cv2.putText(expected, str(i + 1), (x, y - 4), cv2.FONT_HERSHEY_SIMPLEX, 0.6, colours[i % 4], 2)
    assert np.array_equal(preview, expected) and np.array_equal(frame, before)
    assert [tuple(int(v) for v in preview[y + h, x + w // 2]) for x, y, w, h in rects] == colours + colours[:1]


def test_gauges_found_by_the_first_strategy_that_keeps_them():
    tpl = gauge(width=60, height=12)
    frame = np.full((200, 320, 3), (45, 45, 45), np.uint8)
    frame[30:42, 20:80] = tpl
    frame[150:162, 200:260] = gauge(width=60, height=12, fill=0.9)  # the whole template differs
    lines = []
    matches, preview = dw.find_similar_bars(tpl, frame, 0.5, lines)
    assert matches == [(20, 30, 60, 12), (200, 150, 60, 12)]
    passes = [line.split(":")[0] for line in lines if ": candidates=" in line]
    assert passes == ["full", "1_5", "1_8"]
    full = lines[:next(i for i, line in enumerate(lines) if line.startswith("full: "))]
    assert [line for line in full if line.startswith("match OK")] == [
        "match OK (20,30) strategy=full score=1.000 color_dist=0.0 tpl_std=" + f"{np.std(tpl.mean(axis=2)):.1f}"]
    assert not np.array_equal(preview, frame)


def test_no_match_anywhere_lists_the_three_passes_then_failure():
    lines = []
    matches, preview = dw.find_similar_bars(gauge(), np.full((100, 200, 3), 200, np.uint8), 0.9, lines)
    assert matches == [] and np.array_equal(preview, np.full((100, 200, 3), 200, np.uint8))
    assert [line.split(":")[0] for line in lines[:-1]] == ["full", "1_5", "1_8"]
    assert lines[-1] == "all strategies failed, no matches"
