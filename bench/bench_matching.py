"""Template matching on a 1920x1080 frame with a 64x64 template, against the same library calls
written directly in Python with cv2 and NumPy, each pair checked for the same result first.

Run it on two cores, as the target machine has: taskset -c 0,1 python bench/bench_matching.py
"""

import cv2
import numpy as np

from common import compare, rounds, screen_like_frame

import vireo.core.pattern_finder as pf
from reference.multi_match import straightforward_selection

W, H, T = 1920, 1080, 64


def smooth_frame(seed=0, sigma=8):
    rng = np.random.default_rng(seed)
    return cv2.GaussianBlur(rng.integers(0, 256, (H, W, 3), np.uint8), (0, 0), sigma)


def direct_single(template, frame):
    g = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    t = cv2.cvtColor(template, cv2.COLOR_BGR2GRAY)
    return cv2.minMaxLoc(cv2.matchTemplate(g, t, cv2.TM_CCOEFF_NORMED))


class AnsweringCv2:
    """The module's `cv2` with matchTemplate answering a response computed beforehand, so that a
    call times the selection alone."""

    def __init__(self, response):
        self.response = response

    def matchTemplate(self, *args):
        return self.response

    def __getattr__(self, name):
        return getattr(cv2, name)


def main():
    finder = pf.PatternFinder()
    print(f"frame {W}x{H}, template {T}x{T}, cv2 threads {cv2.getNumThreads()}")

    frame = smooth_frame(sigma=3)
    template = frame[500:500 + T, 900:900 + T].copy()
    found, (_, best, _, at) = finder.match_template(template, frame), direct_single(template, frame)
    assert (found.x, found.y) == at and abs(found.confidence - best) < 1e-6, "the matches differ"
    times = rounds([lambda: finder.match_template(template, frame), lambda: direct_single(template, frame)], 15)
    compare("match_template, grayscale", [("ours", times[0]), ("cvtColor x2, matchTemplate, minMaxLoc", times[1])])

    screen = screen_like_frame()
    button = screen[360:360 + T, 310:310 + T].copy()   # an "Apply" button's corner on its panel
    gray, perceptual = finder.match_template(button, screen), finder.match_template(button, screen,
                                                                                    match_mode="perceptual")
    assert gray.success and perceptual.success and gray.rect == perceptual.rect, "the matches differ"
    times = rounds([lambda: finder.match_template(button, screen, match_mode="perceptual"),
                    lambda: finder.match_template(button, screen)], 15)
    compare("match_template on a screen-like frame, perceptual against our grayscale",
            [("perceptual", times[0]), ("grayscale", times[1])])

    absent = smooth_frame(seed=7, sigma=3)[:T, :T].copy()
    plain, diagnosed = finder.match_template(absent, frame), finder.match_template(absent, frame, diagnose=True)
    assert not plain.success and diagnosed.diagnostics is not None and plain.rect == diagnosed.rect
    times = rounds([lambda: finder.match_template(absent, frame, diagnose=True),
                    lambda: finder.match_template(absent, frame)], 15)
    compare("match_template, a failed match with and without diagnostics",
            [("diagnose=True", times[0]), ("without", times[1])])

    smooth = smooth_frame(seed=3, sigma=8)
    tpl = smooth[400:400 + T, 700:700 + T].copy()
    g, tg = cv2.cvtColor(smooth, cv2.COLOR_BGR2GRAY), cv2.cvtColor(tpl, cv2.COLOR_BGR2GRAY)
    response = cv2.matchTemplate(g, tg, cv2.TM_CCOEFF_NORMED)
    threshold = -0.9
    candidates = int(np.count_nonzero(response >= threshold))
    times = rounds([lambda: finder.match_template_multi(tpl, smooth, threshold=threshold),
                    lambda: cv2.matchTemplate(g, tg, cv2.TM_CCOEFF_NORMED)], 15)
    compare("match_template_multi against the matchTemplate call alone",
            [("ours", times[0]), ("matchTemplate", times[1])],
            note=f"{candidates} of {response.size} positions at or above {threshold}")

    saved = pf.cv2
    pf.cv2 = AnsweringCv2(response)
    try:
        expected = straightforward_selection(response, np.float32(threshold))
        got = [(r.x, r.y, r.confidence) for r in finder.match_template_multi(tg, g, threshold=threshold)]
        assert got == expected, (got, expected)
        times = rounds([lambda: finder.match_template_multi(tg, g, threshold=threshold),
                        lambda: straightforward_selection(response, np.float32(threshold))], 5)
    finally:
        pf.cv2 = saved
    compare("the selection of match_template_multi alone",
            [("ours", times[0]), ("NumPy where, argsort and a greedy pass", times[1])])


if __name__ == "__main__":
    main()
