"""No entry point and no error path keeps memory from call to call.

Each case is called until it is in a steady state, then many times more; afterwards neither the
Python objects, nor the blocks of the Python allocator (or, where it is replaced, the memory
that tracemalloc sees), nor the memory the native allocator holds in use may have grown by more
than a small allowance that stays far below one block per call. VIREO_LEAK_CALLS sets the number
of calls of a round (200 by default); from 2000 on, the process size is held to the same rule.
"""

import builtins
import ctypes
import gc
import os
import sys
import tracemalloc

import cv2
import numpy as np
import pytest

import vireo.core.action_driver as ad
import vireo.core.delta_watch as dw
import vireo.core.pattern_finder as pf
from vireo.core import asset_store
from vireo.utils import lingo

CALLS = int(os.environ.get("VIREO_LEAK_CALLS", "200"))
WARM_UP = 30
ROUNDS = 12


# ---- what is measured ---------------------------------------------------------------------------

class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _native_counter():
    """Bytes the native allocator holds for the program: the sanitizer's count when its runtime
    is loaded, else glibc's; None where neither is available."""
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):
        fn = process.__sanitizer_get_current_allocated_bytes
        fn.restype = ctypes.c_size_t
        return fn
    if hasattr(process, "mallinfo2"):
        fn = process.mallinfo2
        fn.restype = _MallInfo2
        return lambda: fn().uordblks
    return None


native_in_use = _native_counter()
PYMALLOC = sys.getallocatedblocks() > 0


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure():
    gc.collect()
    return {
        "objects": len(gc.get_objects()),
        "blocks": sys.getallocatedblocks() if PYMALLOC else tracemalloc.get_traced_memory()[0] // 64,
        "native": native_in_use() if native_in_use else 0,
        "rss": rss(),
    }


# Allowed growth over the measured calls: a few cached objects, and for native memory the
# allocator's own bookkeeping. A leak of one block, or of 64 bytes, a call exceeds these.
ALLOWED = {"objects": 64 + CALLS // 16, "blocks": 64 + CALLS // 16, "native": 32 * CALLS + 32768,
           "rss": 256 * CALLS + 4 * 1024 * 1024}


def attempt(call, error):
    try:
        if error is None:
            call()
        else:
            with pytest.raises(error):
                call()
    finally:
        # The host stand-ins record every call by design.
        lingo.calls.clear()
        asset_store.saved.clear()


def growth(call, error):
    before = measure()
    for _ in range(CALLS):
        attempt(call, error)
    after = measure()
    return {k: after[k] - before[k] for k in before}


def where_python_memory_grows(call, error):
    """The three allocation sites whose memory grew most over the calls, as text."""
    tracing = tracemalloc.is_tracing()
    if not tracing:
        tracemalloc.start(12)
    try:
        for _ in range(WARM_UP):
            attempt(call, error)
        gc.collect()
        first = tracemalloc.take_snapshot()
        for _ in range(CALLS):
            attempt(call, error)
        gc.collect()
        stats = tracemalloc.take_snapshot().compare_to(first, "traceback")[:3]
    finally:
        if not tracing:
            tracemalloc.stop()
    return "\n".join(f"{st.size_diff:+} B in {st.count_diff:+} blocks at:\n" + "\n".join(st.traceback.format()[-6:])
                     for st in stats)


def assert_steady(call, error=None):
    """Rounds of CALLS calls until one round grows by no more than the allowance. The
    interpreter's free lists and caches fill up over the first rounds (by up to a couple of
    thousand blocks); a leak grows in every round."""
    checked = ["objects", "blocks", "native"] + (["rss"] if CALLS >= 2000 else [])
    for _ in range(WARM_UP):
        attempt(call, error)
    rounds = []
    for _ in range(ROUNDS):
        rounds.append(growth(call, error))
        if all(rounds[-1][k] <= ALLOWED[k] for k in checked):
            return
    pytest.fail(f"grown in each of {ROUNDS} rounds of {CALLS} calls: {rounds}\n{where_python_memory_grows(call, error)}")


@pytest.fixture(autouse=True, scope="module")
def _traced():
    if PYMALLOC:
        yield
        return
    tracemalloc.start()
    yield
    tracemalloc.stop()


# ---- the cases ------------------------------------------------------------------------------------
#
# Each case: name -> (call, the exception it raises or None). A call takes the test's context
# (its task folder, with a template file and a bar template in it).

RNG = np.random.default_rng(16)
IMAGE = RNG.integers(0, 256, (48, 64, 3), dtype=np.uint8)
TEMPLATE = IMAGE[10:26, 20:44].copy()
GRAY = cv2.cvtColor(IMAGE, cv2.COLOR_BGR2GRAY)
MAP = RNG.uniform(-1, 1, (40, 50)).astype(np.float32)
BAR = np.full((12, 60, 3), (48, 44, 40), np.uint8)
BAR[3:9, 3:40] = (60, 70, 200)
SCENE = np.full((40, 120, 3), 225, np.uint8)
SCENE[10:22, 20:80] = BAR
FINDER = pf.PatternFinder()
prepare = pf.PatternFinder._prepare_match_img

CASES = {
    "prepare-grayscale": (lambda ctx: prepare(IMAGE, "grayscale"), None),
    "prepare-perceptual": (lambda ctx: prepare(IMAGE, "perceptual"), None),
    "prepare-color": (lambda ctx: prepare(IMAGE, "color"), None),
    "prepare-gray-image": (lambda ctx: prepare(GRAY, "anything"), None),
    "prepare-unknown-mode": (lambda ctx: prepare(IMAGE, "Color"), ValueError),
    "prepare-mode-not-a-str": (lambda ctx: prepare(IMAGE, 5), TypeError),
    "prepare-two-channels": (lambda ctx: prepare(IMAGE[..., :2], "color"), Exception),
    "degenerate-tests": (lambda ctx: (pf.is_degenerate_template(GRAY), pf.is_unusable_template(IMAGE),
                                      pf.degenerate_modes(TEMPLATE)), None),
    "diagnostics": (lambda ctx: pf._response_diagnostics(MAP, (5, 6)), None),
    "diagnostics-fortran-map": (lambda ctx: pf._response_diagnostics(np.asfortranarray(MAP), (5, 6)), None),
    "diagnostics-shape-not-a-tuple": (lambda ctx: pf._response_diagnostics(MAP, [5, 6]), TypeError),
    "diagnostics-empty-map": (lambda ctx: pf._response_diagnostics(MAP[:0], (5, 6)), ValueError),
    "max-outside": (lambda ctx: pf._max_outside(MAP, 3, 9, 4, 12), None),
    "max-outside-bound-not-a-number": (lambda ctx: pf._max_outside(MAP, "3", 9, 4, 12), TypeError),
    "match-found": (lambda ctx: FINDER.match_template(TEMPLATE, IMAGE), None),
    "match-failed-with-diagnostics": (lambda ctx: FINDER.match_template(TEMPLATE, IMAGE, threshold=1.5,
                                                                        match_mode="color", diagnose=True), None),
    "match-region-too-small": (lambda ctx: FINDER.match_template(IMAGE, TEMPLATE), None),
    "match-degenerate": (lambda ctx: FINDER.match_template(np.zeros((4, 4, 3), np.uint8), IMAGE), None),
    "match-bad-region": (lambda ctx: FINDER.match_template(TEMPLATE, IMAGE, region=(1, 2, 3)), ValueError),
    "match-region-not-a-tuple": (lambda ctx: FINDER.match_template(TEMPLATE, IMAGE, region=[0, 0, 9, 9]),
                                 TypeError),
    "match-multi": (lambda ctx: FINDER.match_template_multi(TEMPLATE, IMAGE, threshold=0.3, max_results=8,
                                                            min_distance=2, match_mode="perceptual"), None),
    "set-threshold-none": (lambda ctx: FINDER.set_threshold(None), TypeError),
    "load-cached": (lambda ctx: FINDER.load_template(ctx.path("t.png")), None),
    "load-missing": (lambda ctx: FINDER.load_template(ctx.path("missing.png")), FileNotFoundError),
    "load-path-not-a-str": (lambda ctx: FINDER.load_template(b"t.png"), TypeError),
    "save": (lambda ctx: FINDER.save_template(TEMPLATE, ctx.path("s.png")), None),
    "scale": (lambda ctx: FINDER.scale_template(TEMPLATE, 0.5, 1.25), None),
    "scale-not-a-number": (lambda ctx: FINDER.scale_template(TEMPLATE, "x", 1.0), TypeError),
    "image-from-array": (lambda ctx: pf.PatternFinder.image_from_array(GRAY), None),
    "result-repr": (lambda ctx: repr(pf.ImageMatchResult(True, 1, 2, 3, 4, 0.5)), None),

    "detect-other-size": (lambda ctx: ctx.watch.detect(IMAGE[:20]), cv2.error),
    "detect-one-channel": (lambda ctx: ctx.watch.detect(GRAY), cv2.error),
    "block-size-too-small": (lambda ctx: dw.DeltaWatch(block_size=9), ValueError),
    "tracker-not-a-list": (lambda ctx: dw.ChangeTracker().update(()), TypeError),
    "iou-not-a-tuple": (lambda ctx: dw.ChangeTracker()._iou([0, 0, 1, 1], (0, 0, 1, 1)), TypeError),
    "save-bar-template": (lambda ctx: dw.save_bar_template(ctx.task_dir, "hp bar", BAR), None),
    "save-bar-template-bad-crop": (lambda ctx: dw.save_bar_template(ctx.task_dir, "hp", BAR[..., 0]), ValueError),
    "save-bar-template-name-not-a-str": (lambda ctx: dw.save_bar_template(ctx.task_dir, 1, BAR), TypeError),
    "imread-missing": (lambda ctx: dw._imread_unicode(ctx.path("none.png")), None),
    "expected-edge": (lambda ctx: dw._detect_expected_edge(BAR, 60), None),
    "single-strategy": (lambda ctx: dw._run_single_strategy(BAR, SCENE, 12, "1_5", 0.6, []), None),
    "similar-bars": (lambda ctx: dw.find_similar_bars(BAR, SCENE, 0.6, []), None),
    "similar-bars-lines-not-a-list": (lambda ctx: dw.find_similar_bars(BAR, SCENE, 0.6, ()), TypeError),
    "bar-measurement": (lambda ctx: dw.BarDeltaWatch._measure_value(SCENE[10:22, 20:80], 60, _dbg={},
                                                                    tpl_bg=45.0), None),
    "bar-detector-without-configs": (lambda ctx: dw.BarDeltaWatch([]), ValueError),
    "bar-detector-missing-template": (lambda ctx: dw.BarDeltaWatch([dw.BarTemplateConfig("x", "none.png")],
                                                                   task_dir=ctx.task_dir), FileNotFoundError),
    "track-matches-not-a-list": (lambda ctx: ctx.bars._track_matches(SCENE, {"label": "hp"}, (), "horizontal"),
                                 TypeError),

    "lparam": (lambda ctx: ad._make_lparam(10, 20), None),
    "lparam-not-a-number": (lambda ctx: ad._make_lparam("10", 20), TypeError),
    "log-error-not-a-str": (lambda ctx: ctx.driver._log_error(5), TypeError),
    "physical-point": (lambda ctx: ctx.driver._logical_to_physical(100, 200), None),
    "background-click": (lambda ctx: ctx.click(450, 320), None),
}


class Context:
    def __init__(self, task_dir, desktop):
        self.task_dir = task_dir
        self.desktop = desktop
        cv2.imwrite(self.path("t.png"), TEMPLATE)
        cv2.imwrite(self.path("hp.png"), BAR)
        self.watch = dw.DeltaWatch(block_size=10, min_change_area=100)
        self.watch.detect(IMAGE)
        self.bars = dw.BarDeltaWatch([dw.BarTemplateConfig("hp", "hp.png")], task_dir=task_dir)
        self.driver = ad.ActionDriver()
        desktop.add_window("Button", "Apply", rect=(400, 300, 120, 40))

    def path(self, name):
        return os.path.join(self.task_dir, name)

    def click(self, x, y):
        self.driver.click(x, y)
        self.desktop._calls.clear()  # the simulated desktop's own logs grow by design
        self.desktop._messages.clear()


@pytest.fixture
def ctx(tmp_path, desktop, clock, monkeypatch):
    monkeypatch.setattr(builtins, "_", lingo._, raising=False)
    return Context(str(tmp_path), desktop)


@pytest.mark.parametrize("case", list(CASES))
def test_calls_keep_nothing(case, ctx):
    call, error = CASES[case]
    assert_steady(lambda: call(ctx), error)


def test_frames_compared_in_turn_keep_nothing(ctx):
    second = IMAGE.copy()
    second[5:30, 10:40] = 255 - second[5:30, 10:40]
    frames = [IMAGE, second]
    assert_steady(lambda: (frames.reverse(), ctx.watch.detect(frames[0])))


def test_a_tracker_fed_in_a_cycle_keeps_nothing(ctx):
    tracker = dw.ChangeTracker(track_frames=3)
    region = dw.ChangedRegion((10, 10, 20, 20), 20, 20, 400)
    # A region seen in two updates and then gone: reported, then removed after 3 * 3 updates.
    cycle = [[region], [region]] + [[]] * 10
    step = iter(range(10 ** 9))

    def update():
        tracker.update(list(cycle[next(step) % len(cycle)]))
        tracker.pop_changes()

    assert_steady(update)
    assert len(tracker._tracks) <= 1


def test_bars_that_vanish_and_come_back_keep_nothing(ctx):
    # Bars shown for three frames, then gone long enough for their tracks to disappear.
    empty = np.full_like(SCENE, 225)
    sequence = [SCENE] * 3 + [empty] * 5
    step = iter(range(10 ** 9))
    assert_steady(lambda: ctx.bars.detect(sequence[next(step) % len(sequence)]))
    assert len(ctx.bars._tracks) <= 1
