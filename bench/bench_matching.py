"""Template matching on a 1920x1080 frame with a 64x64 template, against the same library calls
written directly in Python with cv2 and NumPy. Every figure is a ratio measured in this run.

    python bench/bench_matching.py
"""

import time

import cv2
import numpy as np

from common import screen_like_frame

import vireo.core.pattern_finder as pf

W, H, T = 1920, 1080, 64


def best_times(*fns, repeat=15):
    """The best time of each function in ms, the functions taking turns so that a change in the
    machine's load hits all of them alike."""
    for fn in fns:
        fn()
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return [b * 1e3 for b in best]


def smooth_frame(seed=0, sigma=8):
    rng = np.random.default_rng(seed)
    return cv2.GaussianBlur(rng.integers(0, 256, (H, W, 3), np.uint8), (0, 0), sigma)


def direct_single(template, frame):
    g = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    t = cv2.cvtColor(template, cv2.COLOR_BGR2GRAY)
    return cv2.minMaxLoc(cv2.matchTemplate(g, t, cv2.TM_CCOEFF_NORMED))


def straightforward_selection(result, threshold, max_results=5, min_distance=10):
    rows, cols = np.where(result >= threshold)
    scores = result[rows, cols]
    order = np.argsort(-scores, kind="stable")
    final = []
    for i in order:
        x, y = cols[i], rows[i]
        if any(abs(x - ex) < min_distance and abs(y - ey) < min_distance for ex, ey in final):
            continue
        final.append((x, y))
        if len(final) >= max_results:
            break
    return final


class AnsweringCv2:
    """The module's `cv2` with matchTemplate answering a response computed beforehand, so that a
    call times the selection alone."""

    def __init__(self, response):
        self.response = response

    def matchTemplate(self, *args):
        return self.response

    def __getattr__(self, name):
        return getattr(cv2, name)


def report(name, ratio, limit, better):
    ok = ratio <= limit if better == "below" else ratio >= limit
    print(f"{name:<58} {ratio:7.2f}x  ({'at most' if better == 'below' else 'at least'} {limit}x)"
          f"  {'ok' if ok else 'OVER'}")
    return ok


def main():
    finder = pf.PatternFinder()
    ok = True
    print(f"frame {W}x{H}, template {T}x{T}, cv2 threads {cv2.getNumThreads()}")

    # match_template in "grayscale" against cvtColor x2, matchTemplate, minMaxLoc.
    frame = smooth_frame(sigma=3)
    template = frame[500:500 + T, 900:900 + T].copy()
    ours, direct = best_times(lambda: finder.match_template(template, frame), lambda: direct_single(template, frame))
    print(f"  match_template grayscale {ours:.1f} ms, direct calls {direct:.1f} ms")
    ok &= report("match_template grayscale / direct calls", ours / direct, 1.1, "below")

    # "perceptual" against our own "grayscale" on a screen-like frame.
    screen = screen_like_frame()
    button = screen[360:360 + T, 310:310 + T].copy()   # an "Apply" button's corner on its panel
    assert finder.match_template(button, screen, match_mode="perceptual").success
    gray, perceptual = best_times(lambda: finder.match_template(button, screen),
                                 lambda: finder.match_template(button, screen, match_mode="perceptual"))
    print(f"  screen-like frame: grayscale {gray:.1f} ms, perceptual {perceptual:.1f} ms")
    ok &= report("match_template perceptual / grayscale", perceptual / gray, 1.5, "below")

    # The diagnostics of a failed match.
    absent = smooth_frame(seed=7, sigma=3)[:T, :T].copy()
    plain, diagnosed = best_times(lambda: finder.match_template(absent, frame),
                                 lambda: finder.match_template(absent, frame, diagnose=True))
    assert finder.match_template(absent, frame, diagnose=True).diagnostics is not None
    print(f"  failed match {plain:.1f} ms, with diagnostics {diagnosed:.1f} ms")
    ok &= report("match_template diagnose=True / without", diagnosed / plain, 1.1, "below")

    # match_template_multi with about two million candidates.
    smooth = smooth_frame(seed=3, sigma=8)
    tpl = smooth[400:400 + T, 700:700 + T].copy()
    g, tg = cv2.cvtColor(smooth, cv2.COLOR_BGR2GRAY), cv2.cvtColor(tpl, cv2.COLOR_BGR2GRAY)
    response = cv2.matchTemplate(g, tg, cv2.TM_CCOEFF_NORMED)
    threshold = -0.9
    candidates = int(np.count_nonzero(response >= threshold))
    print(f"  multi: {candidates} of {response.size} positions at or above {threshold}")
    multi, match_only = best_times(lambda: finder.match_template_multi(tpl, smooth, threshold=threshold),
                                  lambda: cv2.matchTemplate(g, tg, cv2.TM_CCOEFF_NORMED))
    print(f"  match_template_multi {multi:.1f} ms, matchTemplate alone {match_only:.1f} ms")
    ok &= report("match_template_multi / matchTemplate call", multi / match_only, 1.3, "below")

    saved = pf.cv2
    pf.cv2 = AnsweringCv2(response)
    try:
        expected = straightforward_selection(response, np.float32(threshold))
        got = [(r.x, r.y) for r in finder.match_template_multi(tg, g, threshold=threshold)]
        assert got == [(int(x), int(y)) for x, y in expected], (got, expected)
        ours_sel, numpy_sel = best_times(lambda: finder.match_template_multi(tg, g, threshold=threshold),
                                        lambda: straightforward_selection(response, np.float32(threshold)),
                                        repeat=5)
    finally:
        pf.cv2 = saved
    print(f"  selection: ours {ours_sel:.2f} ms, NumPy where/argsort/greedy {numpy_sel:.1f} ms")
    ok &= report("NumPy selection / our selection", numpy_sel / ours_sel, 50, "above")
    return ok


if __name__ == "__main__":
    main()
