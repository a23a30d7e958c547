"""Match-mode preparation of a 1920x1080 frame against NumPy and the gray conversion."""

import cv2
import numpy as np

from common import best_time, noise_frame, report, screen_like_frame

import vireo.core.pattern_finder as pf
from reference.match_modes import numpy_formula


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
