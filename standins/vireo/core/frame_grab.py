"""Stand-in for the host's screen capture and DPI scaling.

`FrameGrab().capture_full_screen()` returns the frame set with `set_screen` (or None), and
`get_dpi_scale()` the scale set with `set_dpi_scale` (1.0 at start). Captures are counted.
"""

_screen = None
_scale = 1.0
capture_count = 0


class FrameGrab:
    def capture_full_screen(self):
        global capture_count
        capture_count += 1
        return _screen


def get_dpi_scale():
    return _scale


def set_screen(frame):
    global _screen
    _screen = frame


def set_dpi_scale(scale):
    global _scale
    _scale = scale


def reset():
    global _screen, _scale, capture_count
    _screen = None
    _scale = 1.0
    capture_count = 0
