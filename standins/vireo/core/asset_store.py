"""Stand-in for the host's task resource store: bar templates as PNG files."""

import os

import cv2
import numpy as np

saved = []


class AssetStore:
    @staticmethod
    def save_bar_template(task_dir, safe_name, crop_bgr):
        folder = os.path.join(task_dir, "resources", "bar_templates")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, safe_name + ".png")
        ok, data = cv2.imencode(".png", crop_bgr)
        if not ok:
            raise ValueError("could not encode the bar template")
        np.asarray(data).tofile(path)
        saved.append((task_dir, safe_name, path))
        return path


def reset():
    saved.clear()
