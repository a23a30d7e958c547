"""Match-mode preparation of a 1920x1080 frame against NumPy and the gray conversion."""

import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best_time, noise_frame, report, screen_like_frame  # noqa: E402

import vireo.core.pattern_finder as pf  # noqa: E402


def numpy_formula(img, color):
    b, g, r = (img[..., k] / 255.0 for k in range(3))
    lin = lambda c: np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)  # noqa: E731
    r, g, b = lin(r), lin(g), lin(b)
    l = 0.4122214708 * r + 0.5113395 * g + 0.07693208 * b  # noqa: E741
    m = 0.1077106 * r + 0.2119096 * g + 0.6802222 * b
    s = 0.02251808 * r + 0.310596 * g + 0.08830246 * b
    lc, mc, sc = np.cbrt(l), np.cbrt(m), np.cbrt(s)
    L = 0.210454255 * lc + 0.7936178 * mc - 0.004072047 * sc
    if not color:
        return np.clip(L * 255, 0, 255).astype(np.uint8)
    a = 1.577998 * lc - 0.329074 * mc - 0.248924 * sc
    bo = -0.025904 * lc + 0.676773 * mc - 0.702625 * sc
    return np.stack([np.clip(L * 255, 0, 255), np.clip((a + 0.5) * 255, 0, 255),
                     np.clip((bo + 0.5) * 255, 0, 255)], axis=-1).astype(np.uint8)


def main():
    prepare = pf.PatternFinder._prepare_match_img
    for name, frame in (("screen-like", screen_like_frame()), ("noise", noise_frame())):
        print(f"{name} frame 1920x1080")
        gray = best_time(lambda: cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY), repeat=20)
        rows = [("cv2.cvtColor BGR2GRAY", gray)]
        for mode in ("perceptual", "color"):
            color = mode == "color"
            ours = best_time(lambda: prepare(frame, mode), repeat=10)
            ref = best_time(lambda: numpy_formula(frame, color), repeat=2)
            assert np.array_equal(prepare(frame, mode), numpy_formula(frame, color))
            rows += [(f"{mode}: ours", ours), (f"{mode}: NumPy formula", ref)]
            print(f"  {mode}: {ref / ours:6.1f}x faster than NumPy, {ours / gray:5.2f}x the gray conversion")
        report(rows)


if __name__ == "__main__":
    main()
