"""Frames, timing and reporting shared by the benchmarks.

Every comparison times both sides over the same rounds, the sides taking turns within a round
(so that a change in the machine's load hits them alike), and prints each side's minimum and
median and the ratios of the other side's times to ours.
"""

import statistics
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
    """Every pixel a random colour: what photos, video and game screens come close to."""
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), np.uint8)


def rounds(fns, count, warmup=1):
    """Seconds of each call of each function over `count` rounds, each round calling every
    function once in turn, after `warmup` calls of each."""
    for fn in fns:
        for _ in range(warmup):
            fn()
    times = [[] for _ in fns]
    for _ in range(count):
        for fn, spent in zip(fns, times):
            start = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - start)
    return times


def compare(title, sides, note=""):
    """Prints `title` and, for each (name, seconds) side, its minimum and median; every side after
    the first gets the speed ratios of the first against it (its time over the first's)."""
    print(title + (f" ({note})" if note else ""))
    width = max(len(name) for name, _ in sides)
    first = sides[0][1]
    for i, (name, spent) in enumerate(sides):
        line = (f"  {name:<{width}}  min {min(spent) * 1e3:9.3f} ms  median {statistics.median(spent) * 1e3:9.3f} ms"
                f"  ({len(spent)} runs)")
        if i:
            line += (f"  = {min(spent) / min(first):6.2f}x the time of {sides[0][0]} by minimum, "
                     f"{statistics.median(spent) / statistics.median(first):6.2f}x by median")
        print(line)
