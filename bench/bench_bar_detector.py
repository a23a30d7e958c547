"""BarDeltaWatch.detect on 1920x1080 frames with two templates, against the same steps written
directly with cv2 and NumPy.

A sequence of frames in which one gauge drains step by step, another is covered for a while and
a third vanishes is fed to every detector; the events of every frame and every log line (level
and text) must be the same before anything is timed. Every version gets its response maps from
cv2.matchTemplate (six per frame): the straightforward version computes them on a thread pool,
one a core, as the module computes them on its worker threads; the weak line keeps the earlier
baseline, which computes them one after another. The time of the six calls, one after another
and on the pool, is shown beside the frame times: it bounds what any version can reach.

Run it on two cores, as the target machine has: taskset -c 0,1 python bench/bench_bar_detector.py
"""

import logging
import tempfile

import cv2
import numpy as np

from common import compare, rounds, screen_like_frame

import vireo.core.delta_watch as dw
from reference import bar_detector
from reference.bar_detector import PyBarDeltaWatch


class OneMapAfterAnother(PyBarDeltaWatch):
    """Weak: the response maps computed one after another, as each pass needs its own."""

    def _start_response_maps(self, frame):
        self._maps, self._maps_frame = {}, None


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


def main():
    import builtins

    if not hasattr(builtins, "_"):
        builtins._ = lambda text: text
    task_dir = tempfile.mkdtemp(prefix="bar_bench_")
    cfgs = configs(task_dir)
    sequence = frames()
    versions = {"ours": dw.BarDeltaWatch, "straightforward": PyBarDeltaWatch,
                "weak: maps one after another": OneMapAfterAnother}

    logger = dw._logger
    handler = Lines()
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    outcomes = []
    try:
        for make in versions.values():
            events = run_sequence(make(cfgs, task_dir=task_dir), sequence)
            outcomes.append((events, handler.lines))
            handler.lines = []
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    assert all(o[0] == outcomes[0][0] for o in outcomes), "events differ"
    assert all(o[1] == outcomes[0][1] for o in outcomes), "log lines differ"
    events = sum(len(e) for e in outcomes[0][0])

    templates = [t["template"] for t in dw.BarDeltaWatch(cfgs, task_dir=task_dir)._templates]
    slices = [t[:, :w] for w_of in (lambda w: w, lambda w: max(w // 5, 8), lambda w: max(w // 8, 4))
              for t in templates for w in [w_of(t.shape[1])]]

    def response_maps():
        for s in slices:
            cv2.matchTemplate(sequence[0], s, cv2.TM_CCOEFF_NORMED)

    def response_maps_on_the_pool():
        pool = bar_detector._workers()
        for future in [pool.submit(cv2.matchTemplate, sequence[0], s, cv2.TM_CCOEFF_NORMED) for s in slices]:
            future.result()

    # A sequence of six frames a run, from a new detector; the times are per frame.
    runs = [lambda make=make: run_sequence(make(cfgs, task_dir=task_dir), sequence) for make in versions.values()]
    times = rounds(runs + [response_maps, response_maps_on_the_pool], 3)
    per_frame = [[t / len(sequence) for t in spent] for spent in times[:3]]
    compare(f"BarDeltaWatch.detect, a 1920x1080 frame, two templates",
            list(zip(versions, per_frame)) + [("the six response maps, one after another", times[3]),
                                              ("the six response maps on the pool", times[4])],
            note=f"{len(sequence)} frames, {events} events and {len(outcomes[0][1])} log lines, "
                 "the same from every version")


if __name__ == "__main__":
    main()
