"""DeltaWatch.detect on 1920x1080 frames against the same steps written with cv2 and NumPy and
against the whole-frame library calls alone."""

import cv2
import numpy as np

from common import best_time, noise_frame, report, screen_like_frame

import vireo.core.delta_watch as dw
from reference.delta_watch import Straightforward


class Floor:
    """The whole-frame library calls alone, as the comparison makes them."""

    def __init__(self):
        self.prev = None

    def detect(self, frame):
        gray = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
        if self.prev is not None:
            cv2.threshold(cv2.absdiff(gray, self.prev), 30.0, 255, cv2.THRESH_BINARY)
        self.prev = gray


class FloorInPlace:
    """The same calls writing into arrays made once (no new arrays per frame)."""

    def __init__(self, shape):
        self.gray = [np.empty(shape, np.uint8), np.empty(shape, np.uint8)]
        self.diff, self.thresh = np.empty(shape, np.uint8), np.empty(shape, np.uint8)
        self.k = 0

    def detect(self, frame):
        gray, prev = self.gray[self.k], self.gray[1 - self.k]
        self.k = 1 - self.k
        cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY, dst=gray)
        cv2.absdiff(gray, prev, dst=self.diff)
        cv2.threshold(self.diff, 30.0, 255, cv2.THRESH_BINARY, dst=self.thresh)


def frames(kind):
    """Two frames shown in turn: a screen with a dialog and a caret that come and go, or noise."""
    if kind == "noise":
        return [noise_frame(seed=1), noise_frame(seed=2)]
    a = screen_like_frame()
    b = a.copy()
    cv2.rectangle(b, (700, 380), (1220, 700), (250, 250, 250), -1)
    cv2.putText(b, "Saved", (760, 460), cv2.FONT_HERSHEY_SIMPLEX, 1.2, (20, 20, 20), 2)
    b[70:92, 400:402] = 0
    return [a, b]


def feeder(detector, sequence):
    state = {"i": 0}

    def step():
        state["i"] += 1
        return detector.detect(sequence[state["i"] % len(sequence)])

    step()
    return step


def as_tuples(regions):
    return [(tuple(int(v) for v in r.rect), int(r.center_x), int(r.center_y), int(r.area)) for r in regions]


def main():
    for kind in ("screen-like", "noise"):
        seq = frames(kind)
        print(f"{kind} frames 1920x1080, shown in turn")
        floor = best_time(feeder(Floor(), seq), repeat=15, number=10)
        in_place = best_time(feeder(FloorInPlace(seq[0].shape[:2]), seq), repeat=15, number=10)
        rows = [("floor: cvtColor + absdiff + threshold", floor),
                ("  (the same into arrays made once)", in_place)]
        for bs in (50, 10):
            ours_step = feeder(dw.DeltaWatch(block_size=bs), seq)
            ref_step = feeder(Straightforward(bs), seq)
            for _ in range(3):
                got, want = as_tuples(ours_step()), as_tuples(ref_step())
                assert got == want, (bs, got, want)
            ours = best_time(ours_step, repeat=15, number=10)
            ref = best_time(ref_step, repeat=3 if bs == 10 else 5)
            rows += [(f"blocks of {bs}: DeltaWatch.detect", ours), (f"blocks of {bs}: cv2 + NumPy loop", ref)]
            print(f"  blocks of {bs}: {ref / ours:6.1f}x faster than the cv2 + NumPy version, "
                  f"{ours / floor:5.2f}x the floor ({ours / in_place:5.2f}x the in-place floor)")
        report(rows)


if __name__ == "__main__":
    main()
