"""Bar tracking: a detector follows two gauges over a sequence of frames and reports their events.

The HP gauge drains step by step; the MP gauge is hidden behind a panel in frame 3 (its place is
then measured where it was) and, from frame 5 on, the captured area has shrunk so that its place
lies outside the frame: after eleven passes without it, the detector reports it as disappeared.
"""

import os

import cv2
import numpy as np

import vireo.core.delta_watch as dw
from bars_demo import OUT, gauge  # the bar search section beside this one


def window(hp, mp=None, width=640, height=400):
    """A small rendered window with an HP gauge and, when given, an MP gauge below it."""
    frame = np.full((height, width, 3), (236, 233, 230), np.uint8)
    frame[:32] = (120, 70, 40)
    cv2.putText(frame, "Vireo demo - status", (10, 22), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (255, 255, 255), 1)
    cv2.rectangle(frame, (30, 60), (420, 260), (210, 205, 200), -1)
    frame[90:108, 60:220] = gauge(hp)
    if mp is not None:
        frame[200:214, 60:180] = gauge(mp, width=120, height=14, colour=(200, 120, 40))
    return frame


def frames():
    """(description, frame) for each step of the sequence."""
    steps = []
    for i in range(10):
        hp = max(0.2, 0.9 - 0.12 * i)
        if i < 3:
            steps.append((f"HP {hp:.2f}, MP shown", window(hp, 0.6)))
        elif i < 5:
            steps.append((f"HP {hp:.2f}, MP hidden", window(hp)))
        else:
            steps.append((f"HP {hp:.2f}, captured area shrunk to 400x180", window(hp)[:180, :400].copy()))
    return steps


def run():
    print("== delta_watch: bar tracking")
    task_dir = os.path.join(OUT, "bar_tracking_task")
    full = window(1.0, 1.0)
    configs = []
    for label, crop in (("HP", full[90:108, 60:220]), ("MP", full[200:214, 60:180])):
        rel, swatch = dw.save_bar_template(task_dir, label, crop.copy())
        configs.append(dw.BarTemplateConfig(label, rel, swatch))
        print(f"  template {label}: {rel!r}, swatch (R, G, B) {swatch}")
    detector = dw.BarDeltaWatch(configs, task_dir=task_dir)
    print(f"  templates widest first: {[t['label'] for t in detector._templates]}, "
          f"scan width {int(detector._max_width)}")
    print("  events of each frame: label, state, current value, at (x, y, w, h)")
    for i, (what, frame) in enumerate(frames()):
        events = detector.detect(frame)
        shown = "; ".join(f"{e.template_label} {e.state} {e.curr_value} at {e.rect}" for e in events) or "-"
        print(f"  frame {i} ({what}): {shown}")
    print("  tracks (label, (x, y, w, h), last value, misses):",
          [(t.template_label, t.rect, t.last_value, t.miss_count) for t in detector._tracks])


if __name__ == "__main__":
    run()
