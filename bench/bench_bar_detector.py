"""BarDeltaWatch.detect on 1920x1080 frames with two templates, against the same steps written
directly with cv2 and NumPy.

A sequence of frames in which one gauge drains step by step, another is covered for a while and
a third vanishes is fed to both detectors; the events of every frame and every log line (level
and text) must be the same before anything is timed. Both versions get their response maps from
cv2.matchTemplate (six per frame); the time of those six calls, made one after another and two at
a time, is shown beside the frame times: it bounds what either version can reach.

Run it on two cores, as the target machine has: taskset -c 0,1 python bench/bench_bar_detector.py
"""

import concurrent.futures
import logging
import tempfile
import time

import cv2
import numpy as np

from common import report, screen_like_frame

import vireo.core.delta_watch as dw
from reference.bar_detector import PyBarDeltaWatch


# ---- frames ----------------------------------------------------------------------------------------

def gauge(fill, width, height, colour, back=(48, 44, 40)):
    """A fill gauge: a dark trough in a gray frame, filled from the left."""
    bar = np.full((height, width, 3), back, np.uint8)
    cv2.rectangle(bar, (0, 0), (width - 1, height - 1), (150, 150, 150), 1)
    bar[3:height - 3, 3:3 + int((width - 6) * fill)] = colour
    return bar


HP = dict(width=160, height=18, colour=(60, 70, 200))
MP = dict(width=120, height=14, colour=(200, 120, 40))


def frames(count=6):
    """A 1920x1080 desktop with two HP gauges and one MP gauge: the first HP gauge drains step by
    step, the second is half covered by a window for two frames, the MP gauge vanishes."""
    base = screen_like_frame()
    out = []
    for i in range(count):
        frame = base.copy()
        frame[1000:1018, 60:220] = gauge(max(0.1, 0.9 - 0.1 * i), **HP)
        frame[700:718, 1400:1560] = gauge(0.8, **HP)
        if i in (2, 3):
            frame[690:730, 1480:1600] = (230, 230, 230)
        if i < 4:
            frame[1040:1054, 300:420] = gauge(0.6, **MP)
        out.append(frame)
    return out


def configs(task_dir):
    rel_hp, swatch_hp = dw.save_bar_template(task_dir, "HP", gauge(1.0, **HP))
    rel_mp, swatch_mp = dw.save_bar_template(task_dir, "MP", gauge(1.0, **MP))
    return [dw.BarTemplateConfig("HP", rel_hp, swatch_hp), dw.BarTemplateConfig("MP", rel_mp, swatch_mp)]


class Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


def run_sequence(detector, sequence):
    return [detector.detect(frame) for frame in sequence]


def once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    import builtins

    if not hasattr(builtins, "_"):
        builtins._ = lambda text: text
    task_dir = tempfile.mkdtemp(prefix="bar_bench_")
    cfgs = configs(task_dir)
    sequence = frames()

    logger = dw._logger
    handler = Lines()
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        ours_events = run_sequence(dw.BarDeltaWatch(cfgs, task_dir=task_dir), sequence)
        ours_lines, handler.lines = handler.lines, []
        ref_events = run_sequence(PyBarDeltaWatch(cfgs, task_dir=task_dir), sequence)
        ref_lines, handler.lines = handler.lines, []
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    assert ours_events == ref_events, "events differ"
    assert ours_lines == ref_lines, "log lines differ"
    events = sum(len(e) for e in ours_events)
    print(f"{len(sequence)} frames of 1920x1080, two templates: {events} events and {len(ours_lines)} log lines, "
          "the same from both versions")

    templates = [t["template"] for t in dw.BarDeltaWatch(cfgs, task_dir=task_dir)._templates]
    slices = [t[:, :w] for w_of in (lambda w: w, lambda w: max(w // 5, 8), lambda w: max(w // 8, 4))
              for t in templates for w in [w_of(t.shape[1])]]

    def response_maps():
        for s in slices:
            cv2.matchTemplate(sequence[0], s, cv2.TM_CCOEFF_NORMED)

    pool = concurrent.futures.ThreadPoolExecutor(2)

    def response_maps_two_at_a_time():
        list(pool.map(lambda s: cv2.matchTemplate(sequence[0], s, cv2.TM_CCOEFF_NORMED), slices))

    # Rounds of the three measurements one after another, the best of each kept: the two versions
    # see the same load on a shared machine.
    t_ours = t_ref = t_maps = t_pairs = float("inf")
    for _ in range(3):
        t_ours = min(t_ours, once(lambda: run_sequence(dw.BarDeltaWatch(cfgs, task_dir=task_dir), sequence)))
        t_ref = min(t_ref, once(lambda: run_sequence(PyBarDeltaWatch(cfgs, task_dir=task_dir), sequence)))
        t_maps = min(t_maps, once(response_maps))
        t_pairs = min(t_pairs, once(response_maps_two_at_a_time))
    pool.shutdown()
    t_ours, t_ref = t_ours / len(sequence), t_ref / len(sequence)
    print(f"detect: {t_ref / t_ours:.2f}x the speed of the straightforward version "
          f"({t_ours * 1e3:.0f} ms against {t_ref * 1e3:.0f} ms a frame); the six response maps of a frame "
          f"take {t_maps * 1e3:.0f} ms one after another ({100 * t_maps / t_ref:.0f}% of the straightforward "
          f"frame) and {t_pairs * 1e3:.0f} ms two at a time ({100 * t_pairs / t_ours:.0f}% of ours)")
    report([("detect, a frame: ours", t_ours), ("detect, a frame: cv2 + NumPy", t_ref),
            ("the six response maps of a frame, one after another", t_maps),
            ("the six response maps of a frame, two at a time", t_pairs)])


if __name__ == "__main__":
    main()
