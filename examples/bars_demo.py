"""Bar templates and bar search: save a gauge as a bar template, find the gauges of a frame."""

import os

import cv2
import numpy as np

import vireo.core.delta_watch as dw

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")


def gauge(fill, width=160, height=18, colour=(60, 70, 200)):
    """A fill gauge: a dark trough in a gray frame, filled from the left."""
    bar = np.full((height, width, 3), (48, 44, 40), np.uint8)
    cv2.rectangle(bar, (0, 0), (width - 1, height - 1), (150, 150, 150), 1)
    bar[3:height - 3, 3:3 + int((width - 6) * fill)] = colour
    return bar


def frame_with_two_gauges(width=640, height=400):
    """A small rendered window: a title bar, a panel with two labelled gauges, some buttons."""
    frame = np.full((height, width, 3), (236, 233, 230), np.uint8)
    frame[:32] = (120, 70, 40)
    cv2.putText(frame, "Vireo demo - status", (10, 22), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (255, 255, 255), 1)
    cv2.rectangle(frame, (30, 60), (420, 200), (210, 205, 200), -1)
    for (x, y), label, fill in [((60, 90), "HP", 0.7), ((60, 150), "MP", 0.35)]:
        cv2.putText(frame, label, (x - 25, y + 14), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (30, 30, 30), 1)
        frame[y:y + 18, x:x + 160] = gauge(fill)
    for i, label in enumerate(["OK", "Cancel"]):
        x = 60 + i * 170
        cv2.rectangle(frame, (x, 300), (x + 120, 340), (200, 120, 50), -1)
        cv2.putText(frame, label, (x + 20, 327), cv2.FONT_HERSHEY_SIMPLEX, 0.7, (255, 255, 255), 2)
    return frame


def run():
    print("== delta_watch: bar templates and bar search")
    frame = frame_with_two_gauges()
    crop = frame[90:108, 60:220].copy()  # the HP gauge, as the host crops it
    task_dir = os.path.join(OUT, "bar_task")
    rel, swatch = dw.save_bar_template(task_dir, "HP bar #1!", crop)
    print(f"  saved the template as {rel!r}, colour swatch (R, G, B) {swatch}")

    template = dw._imread_unicode(os.path.join(task_dir, rel))
    lines = []
    matches, preview = dw.find_similar_bars(template, frame, debug_messages=lines)
    print(f"  find_similar_bars: {len(matches)} bars at (x, y, w, h) {matches}")
    for line in lines:
        print("   ", line)
    path = os.path.join(OUT, "bars_preview.png")
    cv2.imencode(".png", preview)[1].tofile(path)
    print(f"  preview written to {os.path.relpath(path)}")


if __name__ == "__main__":
    run()
