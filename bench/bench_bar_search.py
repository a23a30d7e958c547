"""Bar search on 1920x1080 frames against the same steps written directly with cv2 and NumPy.

Two cases, each checked for the same matches and the same debug lines before it is timed:
`find_similar_bars` on a screen-like frame with a few gauges, and `_run_single_strategy` with
a flat slice, where every position of the response map is a candidate (for two gauge sizes).
Both versions get their response maps from cv2.matchTemplate, whose time is shown alongside:
it bounds the ratios.
"""

import cv2
import numpy as np

from common import best_time, report, screen_like_frame

import vireo.core.delta_watch as dw
from reference.bar_search import gauge, py_find_similar_bars, py_run_single_strategy


# ---- frames --------------------------------------------------------------------------------------

def frame_with_gauges():
    frame = screen_like_frame()
    template = gauge()
    for i, (x, y) in enumerate([(40, 1000), (700, 60), (1500, 900), (320, 230)]):
        frame[y:y + template.shape[0], x:x + template.shape[1]] = gauge(fill=0.6 + 0.1 * (i % 3))
    return template, frame


def flat_slice_template(width, height):
    """A gauge whose left fifth is one flat colour: its "1_5" slice scores 1.0 everywhere."""
    template = gauge(width=width, height=height)
    template[:, :max(width // 5, 8)] = (45, 45, 45)
    return template


def response_maps(template, frame, widths):
    for w in widths:
        cv2.matchTemplate(frame, template[:, :w], cv2.TM_CCOEFF_NORMED)


def main():
    rows = []

    template, frame = frame_with_gauges()
    ours_lines, ref_lines = [], []
    ours = dw.find_similar_bars(template, frame, debug_messages=ours_lines)
    ref = py_find_similar_bars(template, frame, debug_messages=ref_lines)
    assert ours[0] == ref[0] and np.array_equal(ours[1], ref[1]) and ours_lines == ref_lines, "results differ"
    w = template.shape[1]
    t_ours = best_time(lambda: dw.find_similar_bars(template, frame), repeat=7)
    t_ref = best_time(lambda: py_find_similar_bars(template, frame), repeat=7)
    t_map = best_time(lambda: response_maps(template, frame, (w, max(w // 5, 8), max(w // 8, 4))), repeat=7)
    print(f"find_similar_bars, {len(ours[0])} gauges, {len(ours_lines)} debug lines (same matches, lines, preview): "
          f"{t_ref / t_ours:.2f}x the speed of the straightforward version (the three response maps alone: "
          f"{t_map * 1e3:.0f} ms)")
    rows += [("find_similar_bars: ours", t_ours), ("find_similar_bars: cv2 + NumPy", t_ref),
             ("find_similar_bars: the three response maps alone", t_map)]

    for width, height in ((120, 16), (80, 10)):
        flat = flat_slice_template(width, height)
        match_w = max(width // 5, 8)
        ours_lines, ref_lines = [], []
        ours = dw._run_single_strategy(flat, frame, match_w, "1_5", debug_messages=ours_lines)
        ref = py_run_single_strategy(flat, frame, match_w, "1_5", debug_messages=ref_lines)
        assert ours == ref and ours_lines == ref_lines, "results differ"
        t_ours = best_time(lambda: dw._run_single_strategy(flat, frame, match_w, "1_5"), repeat=7)
        t_ref = best_time(lambda: py_run_single_strategy(flat, frame, match_w, "1_5"), repeat=1)
        t_map = best_time(lambda: response_maps(flat, frame, (match_w,)), repeat=7)
        candidates = ours_lines[-1].split("candidates=")[1].split(",")[0]
        print(f"_run_single_strategy, flat slice of a {width}x{height} gauge: {candidates} candidates, "
              f"{len(ours_lines) - 1} decisions (same matches and lines): {t_ref / t_ours:.1f}x the speed of the "
              f"straightforward version (the response map alone: {t_map * 1e3:.0f} ms)")
        rows += [(f"flat {width}x{height}: ours", t_ours), (f"flat {width}x{height}: cv2 + NumPy", t_ref),
                 (f"flat {width}x{height}: the response map alone", t_map)]
    report(rows)


if __name__ == "__main__":
    main()
