"""Template matching: one template found several times, a miss with its response statistics,
and a template that cannot be matched at all."""

import cv2
import numpy as np

import vireo.core.pattern_finder as pf
from vireo.core import frame_grab

from walkthrough import screen_like_frame


def close_icon():
    """A small "x" button, as a window list shows one per row."""
    icon = np.full((18, 18, 3), (230, 230, 235), np.uint8)
    cv2.rectangle(icon, (0, 0), (17, 17), (90, 90, 200), 1)
    cv2.line(icon, (4, 4), (13, 13), (40, 40, 180), 2)
    cv2.line(icon, (13, 4), (4, 13), (40, 40, 180), 2)
    return icon


def run():
    print("== pattern_finder: single and multiple matches")
    frame = screen_like_frame()
    icon = close_icon()
    for y in (150, 190, 230):                       # three rows, each with its close button
        frame[y:y + 18, 580:598] = icon
    frame_grab.set_screen(frame)                    # the host's capture returns this frame
    finder = pf.PatternFinder()

    one = finder.match_template(icon)                 # no source image: a screen capture
    print(f"  match_template on the screen capture: {one}, rect (x, y, w, h) {one.rect}")
    for r in finder.match_template_multi(icon, frame, threshold=0.9):
        print(f"  match_template_multi: at ({r.x}, {r.y}), centre ({r.center_x}, {r.center_y}),"
              f" confidence {r.confidence:.3f}")
    top_two = finder.match_template_multi(icon, frame, threshold=0.9, max_results=2, region=(500, 140, 140, 80))
    print("  in the region (x, y, w, h) (500, 140, 140, 80), at most two, at (x, y):",
          [(r.x, r.y) for r in top_two])

    print("== pattern_finder: why a match fails")
    absent = np.zeros((18, 18, 3), np.uint8)
    cv2.circle(absent, (9, 9), 6, (0, 200, 255), -1)   # an orange dot the screen does not show
    miss = finder.match_template(absent, frame, diagnose=True)
    d = miss.diagnostics
    print(f"  absent template: {miss}, best score {miss.confidence:.3f} at peak_rect (x, y, w, h)"
          f" {miss.peak_rect}")
    print(f"    peak {d['peak']:.3f}, second peak {d['second_peak']:.3f},"
          f" background {d['bg_mean']:.3f} +- {d['bg_std']:.3f}"
          f" over {d['background_positions']} of {d['positions']} positions")
    flat = frame[40:58, 10:28].copy()                # a patch of the empty panel: one colour
    refused = finder.match_template(flat, frame, diagnose=True)
    print(f"  single-colour template: fail_reason {refused.fail_reason!r},"
          f" confidence {refused.confidence}, diagnostics {refused.diagnostics}"
          f" - degenerate in {pf.degenerate_modes(flat)}")
    too_big = finder.match_template(icon, frame, region=(630, 390, 40, 40))
    print(f"  region (x, y, w, h) (630, 390, 40, 40) cut to the image edge: fail_reason"
          f" {too_big.fail_reason!r}")
    frame_grab.set_screen(None)


if __name__ == "__main__":
    run()
