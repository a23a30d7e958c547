"""The selection of several matches from a response map, written directly with NumPy."""

import numpy as np


def straightforward_selection(result, threshold, max_results=5, min_distance=10):
    """Every position scoring at least `threshold`, best first (equal scores in row order), each
    kept unless a kept one lies less than `min_distance` away on both axes, up to `max_results`:
    a list of (x, y, confidence) as Python numbers."""
    rows, cols = np.where(result >= threshold)
    scores = result[rows, cols]
    order = np.argsort(-scores, kind="stable")
    final = []
    for i in order:
        x, y = int(cols[i]), int(rows[i])
        if any(abs(x - ex) < min_distance and abs(y - ey) < min_distance for ex, ey, _ in final):
            continue
        final.append((x, y, float(scores[i])))
        if len(final) >= max_results:
            break
    return final
