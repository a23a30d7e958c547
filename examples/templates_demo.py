"""Template files: saving, loading through the cache, a changed file reloaded, scaling."""

import os
import tempfile
from contextlib import contextmanager

import cv2
import numpy as np

import vireo.core.pattern_finder as pf


def button(label, colour):
    img = np.full((40, 120, 3), colour, np.uint8)
    cv2.rectangle(img, (2, 2), (117, 37), (255, 255, 255), 1)
    cv2.putText(img, label, (14, 27), cv2.FONT_HERSHEY_SIMPLEX, 0.7, (255, 255, 255), 2)
    return img


@contextmanager
def png_level_warning_quieted():
    """The finder saves every format with the quality value 95, for a PNG as its compression
    level; OpenCV takes its highest level, 9, and logs a warning at each save, quieted here."""
    level = cv2.utils.logging.getLogLevel()
    cv2.utils.logging.setLogLevel(cv2.utils.logging.LOG_LEVEL_ERROR)
    try:
        yield
    finally:
        cv2.utils.logging.setLogLevel(level)


def run():
    print("== pattern_finder: template files")
    finder = pf.PatternFinder()
    with tempfile.TemporaryDirectory() as tmp, png_level_warning_quieted():
        folder = os.path.join(tmp, "模板")
        os.makedirs(folder)
        path = os.path.join(folder, "确定按钮.png")

        original = button("OK", (200, 120, 50))
        finder.save_template(original, path)
        print(f"  saved {os.path.basename(path)}: {os.path.getsize(path)} bytes (PNG compression"
              " level 95 asked for, OpenCV's highest, 9, used; its warning is quieted here)")

        first = finder.load_template(path)
        again = finder.load_template(os.path.join(folder, ".", "确定按钮.png"))
        print("  loaded an image of shape", first.shape, "- second load served from the cache:",
              again is first, "- pixels kept exactly:", bool((first == original).all()))

        finder.save_template(button("Apply", (40, 140, 60)), path)
        stat = os.stat(path)
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 2_000_000_000))
        changed = finder.load_template(path)
        print("  after the file changed: reloaded:", changed is not first,
              "- entries in the cache:", len(finder._template_cache))

        try:
            finder.load_template(os.path.join(folder, "不存在.png"))
        except FileNotFoundError as error:
            print("  a missing file:", type(error).__name__, os.path.basename(str(error)))

        half = finder.scale_template(changed, 0.5, 0.5)
        wide = finder.scale_template(changed, 1.25, 1.0)
        print("  scaled 0.5 x 0.5: shape", half.shape, "- 1.25 x 1.0: shape", wide.shape,
              "- 1.0 x 1.0 is the template itself:", finder.scale_template(changed, 1.0, 1.0) is changed)

        gray = cv2.cvtColor(changed, cv2.COLOR_BGR2GRAY)
        print("  a gray array as a BGR image of shape", pf.PatternFinder.image_from_array(gray).shape)
        finder.clear_template_cache()
        print("  cache cleared:", finder._template_cache == {} and finder._template_mtime == {})


if __name__ == "__main__":
    run()
