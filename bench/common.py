"""Frames and timing shared by the benchmarks."""

import time

import cv2
import numpy as np


def screen_like_frame(width=1920, height=1080, seed=0):
    """A rendered desktop: flat panels, a title bar, gradients, buttons and text."""
    rng = np.random.default_rng(seed)
    frame = np.full((height, width, 3), (240, 240, 240), np.uint8)
    frame[:40] = (90, 60, 30)
    frame[40:, :260] = (245, 236, 228)
    ramp = np.linspace(0, 255, width - 300).astype(np.uint8)
    frame[60:200, 280:width - 20] = np.dstack([ramp, ramp[::-1], np.full_like(ramp, 128)])[0]
    vramp = np.linspace(40, 220, height - 260).astype(np.uint8)[:, None]
    frame[240:height - 20, width - 300:width - 20] = np.dstack([vramp, vramp, vramp])
    for i in range(24):
        y = 60 + i * 40
        cv2.putText(frame, f"Item {i} - settings", (16, y), cv2.FONT_HERSHEY_SIMPLEX, 0.55, (40, 40, 40), 1)
    for i in range(12):
        x, y = 300 + (i % 4) * 330, 260 + (i // 4) * 220
        colour = tuple(int(c) for c in rng.integers(40, 220, 3))
        cv2.rectangle(frame, (x, y), (x + 280, y + 160), colour, -1)
        cv2.rectangle(frame, (x + 20, y + 110), (x + 140, y + 145), (200, 120, 50), -1)
        cv2.putText(frame, "Apply", (x + 35, y + 135), cv2.FONT_HERSHEY_SIMPLEX, 0.7, (255, 255, 255), 2)
        cv2.putText(frame, f"Panel {i}", (x + 15, y + 40), cv2.FONT_HERSHEY_SIMPLEX, 0.9, (20, 20, 20), 2)
    return frame


def noise_frame(width=1920, height=1080, seed=1):
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), np.uint8)


def best_time(fn, repeat=7, number=1):
    """The best of `repeat` runs of `number` calls, in seconds per call."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t) / number)
    return best


def report(rows):
    """Prints (label, seconds) rows as milliseconds."""
    width = max(len(label) for label, _ in rows)
    for label, seconds in rows:
        print(f"  {label:<{width}}  {seconds * 1e3:9.3f} ms")
