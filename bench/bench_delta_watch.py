"""DeltaWatch.detect on 1920x1080 frames against the same steps written with cv2 and NumPy, and
against the whole-frame library calls alone (the floor).

The floor is cvtColor, absdiff and threshold writing into arrays made once; the straightforward
version counts the changed pixels of the blocks by reshaping the thresholded image and summing.
The weak lines keep the earlier baselines for comparison: the floor making three new arrays a
frame, and the block counts in a Python double loop. All versions must find the same regions.

Run it on two cores, as the target machine has: taskset -c 0,1 python bench/bench_delta_watch.py
"""

import cv2
import numpy as np

from common import compare, noise_frame, rounds, screen_like_frame

import vireo.core.delta_watch as dw
from reference.delta_watch import Straightforward


class LoopedBlocks(Straightforward):
    """Weak: the block counts in a Python double loop."""

    def changed_blocks(self, thresh):
        bs = self.block_size
        h, w = thresh.shape[:2]
        block_map = np.zeros((h // bs, w // bs), np.uint8)
        for row in range(h // bs):
            for col in range(w // bs):
                if np.count_nonzero(thresh[row * bs:(row + 1) * bs, col * bs:(col + 1) * bs]) > bs * bs * 0.03:
                    block_map[row, col] = 1
        return block_map


class Floor:
    """The whole-frame library calls alone, writing into arrays made once."""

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


class AllocatingFloor:
    """Weak: the same calls making three new arrays a frame."""

    def __init__(self):
        self.prev = None

    def detect(self, frame):
        gray = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
        if self.prev is not None:
            cv2.threshold(cv2.absdiff(gray, self.prev), 30.0, 255, cv2.THRESH_BINARY)
        self.prev = gray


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
    """A function that hands the detector the next frame of the sequence (it has seen one)."""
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
        for bs in (50, 10):
            detectors = {"DeltaWatch.detect": dw.DeltaWatch(block_size=bs), "straightforward": Straightforward(bs),
                         "weak: blocks in a Python loop": LoopedBlocks(bs)}
            steps = {name: feeder(d, seq) for name, d in detectors.items()}
            for _ in range(3):
                found = [as_tuples(step()) for step in steps.values()]
                assert all(f == found[0] for f in found), "the regions differ"
            steps["floor"] = feeder(Floor(seq[0].shape[:2]), seq)
            steps["weak: floor making new arrays"] = feeder(AllocatingFloor(), seq)
            times = dict(zip(steps, rounds(list(steps.values()), 15 if bs == 50 else 7)))
            compare(f"{kind} frames 1920x1080 shown in turn, blocks of {bs}",
                    [(name, times[name]) for name in ("DeltaWatch.detect", "floor", "weak: floor making new arrays",
                                                      "straightforward", "weak: blocks in a Python loop")],
                    note=f"{len(found[0])} regions a frame, the same from every version")


if __name__ == "__main__":
    main()
