"""Bar search on 1920x1080 frames against the same steps written directly with cv2 and NumPy.

Two cases, each checked for the same matches and the same debug lines before it is timed:
`find_similar_bars` on a screen-like frame with a few gauges, and `_run_single_strategy` with
a flat slice, where every position of the response map is a candidate (for two gauge sizes).
The straightforward version suppresses the neighbours of each decided candidate on a mask over
the response map; the weak lines keep the earlier baseline, which tests every candidate against
each decision (quadratic). Every version gets its response maps from cv2.matchTemplate, whose
time is shown alongside: it bounds the ratios.

Run it on two cores, as the target machine has: taskset -c 0,1 python bench/bench_bar_search.py
"""

import cv2
import numpy as np

from common import compare, rounds, screen_like_frame

import vireo.core.delta_watch as dw
from reference.bar_search import gauge, py_find_similar_bars, py_run_single_strategy


def quadratic_decisions(result, xs, ys, scores, order, full_w, full_h):
    """Weak: the same decisions, each one testing every candidate for suppression."""
    used = np.zeros(len(xs), dtype=bool)
    for idx in order:
        if used[idx]:
            continue
        x, y = int(xs[idx]), int(ys[idx])
        yield x, y, float(scores[idx])
        used |= (np.abs(xs - x) < full_w) & (np.abs(ys - y) < full_h)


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
    template, frame = frame_with_gauges()
    ours_lines, ref_lines = [], []
    ours = dw.find_similar_bars(template, frame, debug_messages=ours_lines)
    ref = py_find_similar_bars(template, frame, debug_messages=ref_lines)
    assert ours[0] == ref[0] and np.array_equal(ours[1], ref[1]) and ours_lines == ref_lines, "results differ"
    w = template.shape[1]
    times = rounds([lambda: dw.find_similar_bars(template, frame), lambda: py_find_similar_bars(template, frame),
                    lambda: response_maps(template, frame, (w, max(w // 5, 8), max(w // 8, 4)))], 7)
    compare("find_similar_bars on a screen-like frame",
            [("ours", times[0]), ("straightforward", times[1]), ("the three response maps alone", times[2])],
            note=f"{len(ours[0])} gauges, {len(ours_lines)} debug lines, the same matches, lines and preview")

    for width, height in ((120, 16), (80, 10)):
        flat = flat_slice_template(width, height)
        match_w = max(width // 5, 8)
        ours_lines, ref_lines, weak_lines = [], [], []
        ours = dw._run_single_strategy(flat, frame, match_w, "1_5", debug_messages=ours_lines)
        ref = py_run_single_strategy(flat, frame, match_w, "1_5", debug_messages=ref_lines)
        weak = py_run_single_strategy(flat, frame, match_w, "1_5", debug_messages=weak_lines,
                                      in_turn=quadratic_decisions)
        assert ours == ref == weak and ours_lines == ref_lines == weak_lines, "results differ"
        run_ours = lambda: dw._run_single_strategy(flat, frame, match_w, "1_5")  # noqa: E731
        times = rounds([run_ours, lambda: py_run_single_strategy(flat, frame, match_w, "1_5"),
                        lambda: response_maps(flat, frame, (match_w,))], 5)
        weak_times = rounds([run_ours, lambda: py_run_single_strategy(flat, frame, match_w, "1_5",
                                                                      in_turn=quadratic_decisions)], 2, warmup=0)
        count = ours_lines[-1].split("candidates=")[1].split(",")[0]
        title = f"_run_single_strategy, flat slice of a {width}x{height} gauge"
        note = f"{count} candidates, {len(ours_lines) - 1} decisions, the same matches and lines"
        compare(title, [("ours", times[0]), ("straightforward", times[1]), ("the response map alone", times[2])],
                note=note)
        compare(title + ", weak", [("ours", weak_times[0]), ("weak: quadratic suppression", weak_times[1])])


if __name__ == "__main__":
    main()
