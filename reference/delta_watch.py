"""The grid frame comparison written step by step with cv2 and NumPy."""

import cv2
import numpy as np

import vireo.core.delta_watch as dw


class Straightforward:
    """The comparison written out step by step with cv2 and NumPy (the tests hold the module against it)."""

    def __init__(self, block_size=50, change_threshold=30.0, min_change_area=900):
        self.block_size, self.change_threshold, self.min_change_area = block_size, change_threshold, min_change_area
        self.prev = None

    def detect(self, frame):
        gray = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
        if self.prev is None:
            self.prev = gray
            return []
        diff = cv2.absdiff(gray, self.prev)
        self.prev = gray
        _, thresh = cv2.threshold(diff, self.change_threshold, 255, cv2.THRESH_BINARY)
        bs = self.block_size
        h, w = thresh.shape[:2]
        block_map = np.zeros((h // bs, w // bs), np.uint8)
        if block_map.size == 0:
            return []
        for row in range(h // bs):
            for col in range(w // bs):
                if np.count_nonzero(thresh[row * bs:(row + 1) * bs, col * bs:(col + 1) * bs]) > bs * bs * 0.03:
                    block_map[row, col] = 1
        block_map = cv2.morphologyEx(block_map, cv2.MORPH_CLOSE, np.ones((3, 3), np.uint8))
        n, _, stats, _ = cv2.connectedComponentsWithStats(block_map, connectivity=8)
        regions = []
        for i in range(1, n):
            c, r = stats[i, cv2.CC_STAT_LEFT], stats[i, cv2.CC_STAT_TOP]
            cw, ch = stats[i, cv2.CC_STAT_WIDTH], stats[i, cv2.CC_STAT_HEIGHT]
            pw, ph = cw * bs, ch * bs
            area = pw * ph
            if area < self.min_change_area:
                continue
            left, top = c * bs, r * bs
            regions.append(dw.ChangedRegion(rect=(left, top, pw, ph), center_x=left + pw // 2,
                                             center_y=top + ph // 2, area=area))
        return regions
