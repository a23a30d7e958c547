"""A walkthrough of the vireo.core modules on the stand-ins of the host."""

import ctypes

import cv2
import numpy as np

import vireo.core.pattern_finder as pf


def provide_user32():
    """A driver binds ctypes.WinDLL("user32", use_last_error=True). Where ctypes has no WinDLL
    (away from Windows) the examples' drivers bind the simulated desktop's user32 instead."""
    if not hasattr(ctypes, "WinDLL"):
        import desktop_sim

        ctypes.WinDLL = desktop_sim.WinDLL


def screen_like_frame(width=640, height=400):
    """A small rendered UI: a title bar, a panel, a gradient and a few buttons with text."""
    frame = np.full((height, width, 3), (236, 233, 230), np.uint8)
    frame[:32] = (120, 70, 40)
    cv2.putText(frame, "Vireo demo", (10, 22), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (255, 255, 255), 1)
    ramp = np.linspace(0, 255, width // 2, dtype=np.uint8)
    frame[60:120, width // 4: width // 4 + width // 2] = np.dstack([ramp, 255 - ramp, ramp // 2])[0]
    for i, label in enumerate(["OK", "Cancel", "Apply"]):
        x = 60 + i * 170
        cv2.rectangle(frame, (x, 300), (x + 120, 340), (200, 120, 50), -1)
        cv2.putText(frame, label, (x + 20, 327), cv2.FONT_HERSHEY_SIMPLEX, 0.7, (255, 255, 255), 2)
    return frame


def pattern_finder_section():
    print("== pattern_finder: match modes")
    frame = screen_like_frame()
    template = frame[300:341, 230:351].copy()  # the "Cancel" button
    for mode in pf._VALID_MATCH_MODES:
        prepared = pf.PatternFinder._prepare_match_img(template, mode)
        print(f"  {mode:<10} prepared template of shape {prepared.shape}, degenerate:",
              pf.is_degenerate_template(prepared))
    flat = np.full((20, 20, 3), (200, 120, 50), np.uint8)
    print("  a flat template is degenerate in", pf.degenerate_modes(flat),
          "- unusable:", pf.is_unusable_template(flat))
    return frame, template


# Further sections, each a module of this folder with a `run()` function, shown in this order
# when present.
SECTIONS = ["matching_demo", "templates_demo", "driver_demo", "mouse_demo", "keyboard_demo",
            "key_combinations_demo", "overlay_demo", "changes_demo",
            "bars_demo", "bar_tracking_demo"]


def main():
    import importlib
    import os
    import sys

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    provide_user32()
    pattern_finder_section()
    for name in SECTIONS:
        if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".py")):
            importlib.import_module(name).run()


if __name__ == "__main__":
    main()
