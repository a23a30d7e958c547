"""Changed regions and lasting changes: a screen with a blinking caret, a spinner and a dialog
that opens and stays."""

import math

import cv2
import numpy as np

import vireo.core.delta_watch as dw

WIDTH, HEIGHT = 640, 400
DIALOG_OPENS = 8  # the dialog's opening animation takes this frame and the next


def screen(frame_no):
    """The screen as it looks in frame `frame_no`."""
    frame = np.full((HEIGHT, WIDTH, 3), (236, 233, 230), np.uint8)
    frame[:32] = (120, 70, 40)
    cv2.putText(frame, "Vireo demo", (10, 22), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (255, 255, 255), 1)
    # A text field whose caret blinks: shown in even frames.
    cv2.rectangle(frame, (20, 60), (220, 90), (255, 255, 255), -1)
    cv2.putText(frame, "user", (26, 82), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (40, 40, 40), 1)
    if frame_no % 2 == 0:
        frame[64:86, 72:74] = (20, 20, 20)
    # A busy spinner that turns every frame.
    angle = frame_no * math.pi / 4
    tip = (int(round(570 + 8 * math.cos(angle))), int(round(50 + 8 * math.sin(angle))))
    cv2.line(frame, (570, 50), tip, (200, 120, 50), 2)
    # The dialog: its shadow and frame first, then the whole dialog, which stays.
    if frame_no >= DIALOG_OPENS:
        cv2.rectangle(frame, (206, 186), (446, 336), (180, 180, 180), -1)
        cv2.rectangle(frame, (200, 180), (440, 330), (250, 250, 250), -1)
    if frame_no >= DIALOG_OPENS + 1:
        cv2.rectangle(frame, (200, 180), (440, 206), (200, 120, 50), -1)
        cv2.putText(frame, "Saved", (215, 200), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (255, 255, 255), 1)
        cv2.putText(frame, "The task was saved.", (215, 260), cv2.FONT_HERSHEY_SIMPLEX, 0.55, (30, 30, 30), 1)
        cv2.rectangle(frame, (360, 290), (430, 318), (200, 120, 50), -1)
    return frame


def rect_text(regions):
    return "[" + ", ".join("(%d, %d, %d, %d)" % tuple(int(v) for v in r.rect) for r in regions) + "]"


def run():
    print("== delta_watch: changed regions and lasting changes")
    watch = dw.DeltaWatch(block_size=20, min_change_area=400)
    tracker = dw.ChangeTracker()
    print(f"  {WIDTH}x{HEIGHT} frames, blocks of {watch.block_size}; caret and spinner change every frame,")
    print(f"  a dialog opens in frames {DIALOG_OPENS}-{DIALOG_OPENS + 1} and stays")
    print("  regions as (x, y, w, h), shown for a frame whose regions differ from the frame before"
          " or that reports a lasting change:")
    reported = []
    before = None
    for frame_no in range(26):
        regions = watch.detect(screen(frame_no))
        tracker.update(regions)
        changes = tracker.pop_changes()
        reported += changes
        if rect_text(regions) != before or changes:
            note = f"  -> reported {rect_text(changes)}" if changes else ""
            print(f"  frame {frame_no:2d}: {len(regions)} region(s) {rect_text(regions)}{note}")
        before = rect_text(regions)
    print("  tracks at the end:")
    for track in tracker._tracks:
        state = "cyclic, held back" if track.is_cyclic else ("reported" if track.reported else "waiting")
        print(f"    {rect_text([track.region])}: changed in {track.change_count} of {track.frame_count} frames, {state}")
    print(f"  lasting changes reported: {rect_text(reported)}")
    return reported


if __name__ == "__main__":
    run()
