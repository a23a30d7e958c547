"""Bar search on 1920x1080 frames against the same steps written directly with cv2 and NumPy.

Two cases, each checked for the same matches and the same debug lines before it is timed:
`find_similar_bars` on a screen-like frame with a few gauges, and `_run_single_strategy` with
a flat slice, where every position of the response map is a candidate (for two gauge sizes).
Both versions get their response maps from cv2.matchTemplate, whose time is shown alongside:
it bounds the ratios.
"""

import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, report, screen_like_frame  # noqa: E402

import vireo.core.delta_watch as dw  # noqa: E402


# ---- the straightforward version ---------------------------------------------------------------

def py_detect_expected_edge(match_tpl, match_w):
    gray = cv2.cvtColor(match_tpl, cv2.COLOR_BGR2GRAY)
    rises = np.diff(np.mean(gray, axis=0))
    edge = int(np.argmax(rises)) + 1
    if edge >= match_w or rises[edge - 1] < 15:
        return 0
    return edge


def emitter(debug_messages):
    """Logs a finished line at debug level and adds it to `debug_messages` when that is a list."""
    def emit(line):
        dw._logger.debug(line)
        if debug_messages is not None:
            debug_messages.append(line)
    return emit


def py_run_single_strategy(template, frame, match_w, strategy_name, threshold=0.85, debug_messages=None):
    emit = emitter(debug_messages)

    full_h, full_w = template.shape[:2]
    fh, fw = frame.shape[:2]
    if fh < full_h or fw < full_w:
        return []
    match_tpl = template[:, :match_w]
    expected_edge = py_detect_expected_edge(match_tpl, match_w)
    result = cv2.matchTemplate(frame, match_tpl, cv2.TM_CCOEFF_NORMED)
    ys, xs = np.where(result >= threshold)
    if len(xs) == 0:
        emit(f"{strategy_name}: no candidates reached threshold {threshold:.2f}")
        return []
    scores = result[ys, xs]
    order = np.argsort(scores, kind="stable")[::-1]  # equal scores: later position first
    tpl_avg_bgr = match_tpl.reshape(-1, 3).mean(axis=0)
    tpl_row_std = float(np.std(match_tpl.mean(axis=2)))
    used = np.zeros(len(xs), dtype=bool)
    matches = []
    for idx in order:
        if used[idx]:
            continue
        x, y, score = int(xs[idx]), int(ys[idx]), float(scores[idx])
        roi = frame[y:y + full_h, x:x + match_w]
        color_dist = float(np.linalg.norm(roi.reshape(-1, 3).mean(axis=0) - tpl_avg_bgr))
        row_br = roi.mean(axis=2).mean(axis=1)
        ptp = float(row_br.max() - row_br.min())
        if color_dist > 100.0:
            emit(f"reject [color dist={color_dist:.1f} > 100] ({x},{y}) strategy={strategy_name} score={score:.3f}")
        elif ptp > 150:
            emit(f"reject [vert ptp={ptp:.1f} > 150] ({x},{y}) strategy={strategy_name} score={score:.3f}")
        else:
            jumps = np.linalg.norm(np.diff(roi.mean(axis=0), axis=0), axis=1)
            if expected_edge > 0:
                scan = jumps[max(0, expected_edge - 3):min(expected_edge + 4, match_w - 1)]
            else:
                scan = jumps
            max_jump = float(scan.max())
            if max_jump < 30.0:
                emit(f"reject [no left edge] ({x},{y}) strategy={strategy_name} max_jump={max_jump:.1f} "
                     f"edge={expected_edge} score={score:.3f}")
            else:
                matches.append((x, y, full_w, full_h))
                emit(f"match OK ({x},{y}) strategy={strategy_name} score={score:.3f} "
                     f"color_dist={color_dist:.1f} tpl_std={tpl_row_std:.1f}")
        used |= (np.abs(xs - x) < full_w) & (np.abs(ys - y) < full_h)
    emit(f"{strategy_name}: candidates={len(xs)}, passed={len(matches)}, best={float(scores.max()):.3f}")
    return matches


def py_find_similar_bars(template, frame, threshold=0.85, debug_messages=None):
    emit = emitter(debug_messages)

    full_h, full_w = template.shape[:2]
    fh, fw = frame.shape[:2]
    if fh < full_h or fw < full_w:
        emit(f"frame ({fw} x {fh}) < template ({full_w} x {full_h}), skip")
        return [], frame.copy()
    all_matches = []
    for match_w, name in ((full_w, "full"), (max(full_w // 5, 8), "1_5"), (max(full_w // 8, 4), "1_8")):
        for m in py_run_single_strategy(template, frame, match_w, name, threshold, debug_messages):
            mx, my, mw, mh = m[:4]
            if not any(max(0, min(mx + mw, ex + ew) - max(mx, ex)) > 0 and
                       max(0, min(my + mh, ey + eh) - max(my, ey)) > 0 for ex, ey, ew, eh in all_matches):
                all_matches.append(m)
    if not all_matches:
        emit("all strategies failed, no matches")
        return [], frame.copy()
    debug = frame.copy()
    colors = [(0, 255, 0), (255, 0, 0), (0, 0, 255), (255, 255, 0)]
    for i, (x, y, w, h) in enumerate(all_matches):
        color = colors[i % 4]
        cv2.rectangle(debug, (x, y), (x + w, y + h), color, 3)
        cv2.putText(debug, str(i + 1), (x, y - 4), cv2.FONT_HERSHEY_SIMPLEX, 0.6, color, 2)
    return all_matches, debug


# ---- frames --------------------------------------------------------------------------------------

def gauge(width=120, height=14, fill=0.6, colour=(40, 60, 210), back=(45, 45, 45)):
    """A fill gauge: a dark trough with a 2-pixel frame and a coloured fill from the left."""
    bar = np.full((height, width, 3), back, np.uint8)
    cv2.rectangle(bar, (0, 0), (width - 1, height - 1), (120, 120, 120), 1)
    bar[3:height - 3, 3:3 + int((width - 6) * fill)] = colour
    return bar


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
