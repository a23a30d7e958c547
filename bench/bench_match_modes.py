"""Match-mode preparation of 1920x1080 frames against the float64 formula written in NumPy.

Three cases, each side by side with the formula: a frame whose preparation has run before in
the process (warm), and the first call of a fresh process on a screen-like frame and on a frame
of random colours (cold: each side timed in processes of its own, the call including whatever
the process does on first use). Both sides must give the same images.

Run it on two cores, as the target machine has: taskset -c 0,1 python bench/bench_match_modes.py
"""

import hashlib
import json
import subprocess
import sys
import time

import cv2
import numpy as np

from common import compare, noise_frame, rounds, screen_like_frame

FRAMES = {"screen-like": screen_like_frame, "random colours": noise_frame}
MODES = ("perceptual", "color")
COLD_RUNS = 5


def ours(frame, mode):
    import vireo.core.pattern_finder as pf
    return pf.PatternFinder._prepare_match_img(frame, mode)


def formula(frame, mode):
    from reference.match_modes import numpy_formula
    return numpy_formula(frame, mode == "color")


def first_call(side, kind, mode):
    """In a fresh process: the seconds of the first call of `side` and a digest of its image."""
    fn = ours if side == "ours" else formula
    frame = FRAMES[kind]()
    start = time.perf_counter()
    image = fn(frame, mode)
    spent = time.perf_counter() - start
    return {"seconds": spent, "digest": hashlib.sha1(np.ascontiguousarray(image).tobytes()).hexdigest()}


def cold(kind, mode):
    times, digests = {"ours": [], "formula": []}, set()
    for _ in range(COLD_RUNS):
        for side in times:
            out = subprocess.run([sys.executable, __file__, "--first-call", side, kind, mode],
                                 capture_output=True, text=True, check=True)
            result = json.loads(out.stdout)
            times[side].append(result["seconds"])
            digests.add(result["digest"])
    assert len(digests) == 1, "the images differ"
    return times


def main():
    for kind, make in FRAMES.items():
        frame = make()
        gray = rounds([lambda: cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)], 20)[0]
        compare(f"{kind} frame 1920x1080: cv2.cvtColor to gray, for scale", [("cvtColor", gray)])
        for mode in MODES:
            assert np.array_equal(ours(frame, mode), formula(frame, mode)), "the images differ"
            warm_ours, warm_formula = rounds([lambda: ours(frame, mode), lambda: formula(frame, mode)], 7)
            compare(f"{kind}, {mode}, warm", [("ours", warm_ours), ("NumPy formula", warm_formula)])
            cold_times = cold(kind, mode)
            compare(f"{kind}, {mode}, first call of a fresh process",
                    [("ours", cold_times["ours"]), ("NumPy formula", cold_times["formula"])])


if __name__ == "__main__":
    if sys.argv[1:2] == ["--first-call"]:
        print(json.dumps(first_call(*sys.argv[2:5])))
    else:
        main()
