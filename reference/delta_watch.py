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
        block_map = self.changed_blocks(thresh)
        if block_map.size == 0:
            return []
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

    def changed_blocks(self, thresh):
        """1 for each whole block of which more than 3 % of the pixels changed, else 0."""
        bs = self.block_size
        rows, cols = thresh.shape[0] // bs, thresh.shape[1] // bs
        # The thresholded pixels are 0 or 255: a block's sum over 255 counts its changed pixels.
        sums = thresh[:rows * bs, :cols * bs].reshape(rows, bs, cols, bs).sum(axis=(1, 3), dtype=np.int64)
        return (sums // 255 > bs * bs * 0.03).astype(np.uint8)
