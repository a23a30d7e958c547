"""The bar search written directly with cv2 and NumPy, and the gauge image it is tried on."""

import cv2
import numpy as np

import vireo.core.delta_watch as dw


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


def candidates(result, threshold):
    """The positions of the response map at or above the threshold as (xs, ys, scores), and
    their order, strongest first (equal scores: the later position first)."""
    ys, xs = np.where(result >= threshold)
    scores = result[ys, xs]
    return xs, ys, scores, np.argsort(scores, kind="stable")[::-1]


def decisions(result, xs, ys, scores, order, full_w, full_h):
    """Each candidate, in order, that no candidate handed out before suppresses, as (x, y, score).
    One handed out suppresses the positions less than full_w columns and full_h rows from it,
    marked on a mask over the response map."""
    suppressed = np.zeros(result.shape, bool)
    for x, y, score in zip(xs[order].tolist(), ys[order].tolist(), scores[order].tolist()):
        if suppressed[y, x]:
            continue
        yield x, y, score
        suppressed[max(0, y - full_h + 1):y + full_h, max(0, x - full_w + 1):x + full_w] = True


def window_checks(frame, x, y, full_h, match_w, tpl_avg_bgr, expected_edge):
    """The checks of the window at (x, y), in turn: its mean colour against the slice's, the range
    of its rows' mean brightness, and the largest colour jump between neighbouring columns near
    the expected left edge (none in a window without two columns there). Returns the check that
    failed ("color", "vertical", "edge" or None) and the three measures."""
    roi = frame[y:y + full_h, x:x + match_w]
    color_dist = float(np.linalg.norm(roi.reshape(-1, 3).mean(axis=0) - tpl_avg_bgr))
    row_br = roi.mean(axis=2).mean(axis=1)
    ptp = float(row_br.max() - row_br.min())
    if color_dist > 100.0:
        return "color", color_dist, ptp, None
    if ptp > 150:
        return "vertical", color_dist, ptp, None
    jumps = np.linalg.norm(np.diff(roi.mean(axis=0), axis=0), axis=1)
    if expected_edge > 0:
        jumps = jumps[max(0, expected_edge - 3):min(expected_edge + 4, match_w - 1)]
    max_jump = float(jumps.max()) if len(jumps) else 0.0
    return ("edge" if max_jump < 30.0 else None), color_dist, ptp, max_jump


def py_run_single_strategy(template, frame, match_w, strategy_name, threshold=0.85, debug_messages=None,
                           in_turn=decisions):
    emit = emitter(debug_messages)

    full_h, full_w = template.shape[:2]
    fh, fw = frame.shape[:2]
    if fh < full_h or fw < full_w:
        return []
    match_tpl = template[:, :match_w]
    expected_edge = py_detect_expected_edge(match_tpl, match_w)
    result = cv2.matchTemplate(frame, match_tpl, cv2.TM_CCOEFF_NORMED)
    xs, ys, scores, order = candidates(result, threshold)
    if len(xs) == 0:
        emit(f"{strategy_name}: no candidates reached threshold {threshold:.2f}")
        return []
    tpl_avg_bgr = match_tpl.reshape(-1, 3).mean(axis=0)
    tpl_row_std = float(np.std(match_tpl.mean(axis=2)))
    matches = []
    for x, y, score in in_turn(result, xs, ys, scores, order, full_w, full_h):
        failed, color_dist, ptp, max_jump = window_checks(frame, x, y, full_h, match_w, tpl_avg_bgr, expected_edge)
        if failed == "color":
            emit(f"reject [color dist={color_dist:.1f} > 100] ({x},{y}) strategy={strategy_name} score={score:.3f}")
        elif failed == "vertical":
            emit(f"reject [vert ptp={ptp:.1f} > 150] ({x},{y}) strategy={strategy_name} score={score:.3f}")
        elif failed == "edge":
            emit(f"reject [no left edge] ({x},{y}) strategy={strategy_name} max_jump={max_jump:.1f} "
                 f"edge={expected_edge} score={score:.3f}")
        else:
            matches.append((x, y, full_w, full_h))
            emit(f"match OK ({x},{y}) strategy={strategy_name} score={score:.3f} "
                 f"color_dist={color_dist:.1f} tpl_std={tpl_row_std:.1f}")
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


def gauge(width=120, height=14, fill=0.6, colour=(40, 60, 210), back=(45, 45, 45)):
    """A fill gauge: a dark trough with a 2-pixel frame and a coloured fill from the left."""
    bar = np.full((height, width, 3), back, np.uint8)
    cv2.rectangle(bar, (0, 0), (width - 1, height - 1), (120, 120, 120), 1)
    bar[3:height - 3, 3:3 + int((width - 6) * fill)] = colour
    return bar
