"""The click-marker overlay as the host shows it: a driver's markers at several ages, on the screen
and beyond its edges, painted by Qt and laid over a screen-like frame in
examples/out/click_markers.png."""

import os
import sys
import time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import cv2
import numpy as np
from PySide6.QtCore import Qt, qFormatLogMessage, qInstallMessageHandler
from PySide6.QtGui import QImage
from PySide6.QtWidgets import QApplication

import vireo.core.action_driver as ad

from walkthrough import provide_user32, screen_like_frame

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out", "click_markers.png")
LIFE = 10.0

# (x, y, share of the life already over); the frame is 640 x 400.
MARKERS = [
    (70, 200, 0.0), (140, 200, 0.2), (210, 200, 0.4), (280, 200, 0.5),
    (350, 200, 0.7), (420, 200, 0.9), (490, 200, 1.0),           # the last one has expired
    (-30, 120, 0.0),                                              # left of the screen
    (700, 260, 0.3),                                              # right
    (320, -15, 0.1),                                              # above
    (560, 450, 0.6),                                              # below
    (-20, -20, 0.0),                                              # beyond the top left corner
    (660, 420, 0.5),                                              # beyond the bottom right corner
]


# What Qt's offscreen platform, which cannot raise a window, says each time the overlay is raised
# above the other windows.
NOT_RAISED = "This plugin does not support raise()"


def quiet_raise_warning():
    """Install a Qt message handler that drops NOT_RAISED and passes every other message on;
    returns the handler it replaced (None: Qt's own)."""
    previous = None

    def handler(mode, context, message):
        if message == NOT_RAISED:
            return
        if previous is not None:
            previous(mode, context, message)
        else:
            sys.stderr.write(qFormatLogMessage(mode, context, message) + "\n")

    previous = qInstallMessageHandler(handler)
    return previous


def overlay_image(overlay):
    """The overlay painted by Qt into a transparent image, as an array of (B, G, R, A)."""
    image = QImage(overlay.size(), QImage.Format.Format_ARGB32)
    image.fill(0)
    overlay.render(image)
    raw = np.frombuffer(image.constBits(), np.uint8).reshape(image.height(), image.bytesPerLine())
    return raw[:, :image.width() * 4].reshape(image.height(), image.width(), 4).copy()


def run():
    print("== action_driver: the click-marker overlay")
    previous_handler = quiet_raise_warning()
    app = QApplication.instance() or QApplication([])
    frame = screen_like_frame()
    height, width = frame.shape[:2]

    driver = ad.ActionDriver()
    overlay = ad.ClickMarkerOverlay(driver)
    driver.set_marker_overlay(overlay)
    try:
        overlay.resize(width, height)                 # the overlay covers this screen
        flags = [name for name in ("FramelessWindowHint", "WindowStaysOnTopHint", "Tool",
                                   "WindowTransparentForInput")
                 if overlay.windowFlags() & getattr(Qt.WindowType, name)]
        print(f"  overlay {overlay.width()} x {overlay.height()}, visible {overlay.isVisible()},"
              f" window flags {', '.join(flags)}")
        now = time.time()
        for x, y, over in MARKERS:
            born = now - over * LIFE
            driver._markers.append((x, y, born, born + LIFE))
        driver.add_marker(460, 320, LIFE)             # a click on "Apply" just now

        shown = overlay_image(overlay)
        for x, y, born, expire in driver._markers:
            inside = 0 <= x < width and 0 <= y < height
            at = (x, y) if inside else (max(0, min(x, width - 1)), max(0, min(y, height - 1)))
            share = max(0.0, (now - born) / (expire - born))
            print(f"  marker at ({x}, {y}), {share:.0%} of its life:"
                  f" {'red' if inside else 'orange, pinned at ' + str(at)}")

        alpha = shown[..., 3:4] / 255.0
        picture = (frame * (1.0 - alpha) + shown[..., :3] * alpha).round().astype(np.uint8)
        os.makedirs(os.path.dirname(OUT), exist_ok=True)
        cv2.imwrite(OUT, picture)
        print(f"  wrote {OUT}: the markers over the screen")
    finally:
        driver.set_marker_overlay(None)               # closes (and so deletes) the overlay
        app.processEvents()
        qInstallMessageHandler(previous_handler)


if __name__ == "__main__":
    provide_user32()
    run()
