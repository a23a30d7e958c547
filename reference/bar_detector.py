"""The bar detector written directly with cv2 and NumPy: set-up, search pass, measurement,
tracker pass, detection."""

import concurrent.futures
import os

import cv2
import numpy as np

import vireo.core.delta_watch as dw

from reference.bar_search import candidates, decisions, py_detect_expected_edge, window_checks


def _log():
    return dw._logger


_pool = None


def _workers():
    """Threads for the response maps, one a core (cv2.matchTemplate releases the GIL)."""
    global _pool
    if _pool is None:
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        _pool = concurrent.futures.ThreadPoolExecutor(max_workers=cores or 1)
    return _pool


class PyBarDeltaWatch:
    """The bar detector in Python: set-up, search pass, measurement, tracker pass, detection.

    A track that an earlier pass of the frame handed a rectangle (matched, created, relabelled)
    counts no miss in the frame's later passes, and a rectangle whose strip lies outside the
    frame counts as no rectangle, as in the native detector.
    """

    def __init__(self, color_configs, orientation="auto", min_change=0.1, match_threshold=0.85, task_dir=""):
        if not color_configs:
            raise ValueError(_("至少需要配置一个模版"))  # noqa: F821
        self.orientation = orientation
        self.min_change = float(min_change)
        self.MATCH_THRESHOLD = float(match_threshold)
        self._templates = []
        for cfg in color_configs:
            tpl_path = cfg.template_path
            if not tpl_path:
                continue
            if not os.path.isabs(tpl_path):
                tpl_path = os.path.join(task_dir, tpl_path)
            tpl = dw._imread_unicode(tpl_path)
            if tpl is None:
                raise FileNotFoundError(_("找不到模版图片: {path}").format(path=tpl_path))  # noqa: F821
            avg = np.mean(tpl.reshape(-1, 3), axis=0)
            col = np.mean(cv2.cvtColor(tpl, cv2.COLOR_BGR2GRAY), axis=0)
            tpl_bg = float(np.mean(col[-5:]))
            rises = np.diff(col)
            edge = int(np.argmax(rises)) + 1
            if edge <= 0 or edge >= tpl.shape[1] or rises[edge - 1] < 15:
                edge = 0
            self._templates.append({
                "label": cfg.label, "template": tpl, "tpl_h": tpl.shape[0], "tpl_w": tpl.shape[1],
                "avg_bgr": tuple(int(v) for v in avg), "ref_brightness": float(np.sum(avg)),
                "color_swatch": cfg.color_swatch, "tpl_bg": tpl_bg, "bar_left_edge": edge,
            })
            _log().debug("[TPL] %s w=%d h=%d peak=%.0f bg5=%.0f", cfg.label, tpl.shape[1], tpl.shape[0],
                         np.max(col), np.percentile(col, 5))
        self._templates.sort(key=lambda t: -t["tpl_w"])
        self._max_width = float(self._templates[0]["tpl_w"]) if self._templates else 1.0
        self._tracks = []
        self._given = set()
        self._maps, self._maps_frame = {}, None

    def reset(self):
        self._tracks.clear()

    def _resolve_orientation(self):
        return "horizontal" if self.orientation == "auto" else self.orientation

    @staticmethod
    def _match_width(frame, tpl, strategy_name):
        """The width of the template slice a strategy matches, or None when it matches nothing."""
        full_h, full_w = tpl.shape[:2]
        fh, fw = frame.shape[:2]
        if fh < full_h or fw < full_w:
            return None
        return {"full": full_w, "1_5": max(full_w // 5, 8), "1_8": max(full_w // 8, 4)}.get(strategy_name)

    def _start_response_maps(self, frame):
        """Starts the response maps of every pass of the frame on the worker threads."""
        self._maps = {}
        for strategy_name in ("full", "1_5", "1_8"):
            for tpl_info in self._templates:
                tpl = tpl_info["template"]
                match_w = self._match_width(frame, tpl, strategy_name)
                if match_w is not None and (id(tpl), match_w) not in self._maps:
                    self._maps[id(tpl), match_w] = _workers().submit(
                        cv2.matchTemplate, frame, tpl[:, :match_w], cv2.TM_CCOEFF_NORMED)
        self._maps_frame = frame

    def _response_map(self, frame, tpl, match_w):
        started = self._maps.get((id(tpl), match_w)) if frame is self._maps_frame else None
        if started is not None:
            return started.result()
        return cv2.matchTemplate(frame, tpl[:, :match_w], cv2.TM_CCOEFF_NORMED)

    def _find_matches_with_strategy(self, frame, tpl_info, strategy_name, threshold):
        tpl = tpl_info["template"]
        full_h, full_w = tpl.shape[:2]
        match_w = self._match_width(frame, tpl, strategy_name)
        if match_w is None:
            return []
        match_tpl = tpl[:, :match_w]
        expected_edge = py_detect_expected_edge(match_tpl, match_w)
        result = self._response_map(frame, tpl, match_w)
        xs, ys, scores, order = candidates(result, threshold)
        if len(xs) == 0:
            return []
        tpl_avg_bgr = match_tpl.reshape(-1, 3).mean(axis=0)
        matches = []
        for x, y, _ in decisions(result, xs, ys, scores, order, full_w, full_h):
            failed, color_dist, ptp, max_jump = window_checks(frame, x, y, full_h, match_w, tpl_avg_bgr, expected_edge)
            if failed == "color":
                _log().debug("reject [color dist=%.1f > 100] (%d,%d) strategy=%s", color_dist, x, y, strategy_name)
            elif failed == "vertical":
                _log().debug("reject [vert ptp=%.1f > 150] (%d,%d) strategy=%s", ptp, x, y, strategy_name)
            elif failed == "edge":
                _log().debug("reject [no left edge] (%d,%d) strategy=%s max_jump=%.1f edge=%d",
                             x, y, strategy_name, max_jump, expected_edge)
            else:
                matches.append((x, y, full_w, full_h))
        if matches:
            _log().debug("_find_matches: %s strategy=%s, candidates=%d, passed=%d, best=%.3f",
                         tpl_info["label"], strategy_name, len(xs), len(matches), float(scores.max()))
        else:
            _log().debug("_find_matches: %s strategy=%s, candidates=%d, all rejected, best=%.3f",
                         tpl_info["label"], strategy_name, len(xs), float(scores.max()))
        return matches

    @staticmethod
    def _measure_value(scan_roi, full_w, _dbg=None, tpl_bg=128.0):
        if scan_roi.shape[1] < 4 or scan_roi.shape[0] < 2:
            return 0.5
        col = np.mean(cv2.cvtColor(scan_roi, cv2.COLOR_BGR2GRAY), axis=0).astype(float)
        if col.max() < 50.0:
            return 0.0
        lo, hi = tpl_bg * 0.7, tpl_bg * 1.3
        mask = (col >= lo) & (col <= hi)
        n = len(col)
        right_edge = left_edge = None
        run = 0
        for i in range(n - 1, -1, -1):
            run = run + 1 if mask[i] else 0
            if run == 3:
                right_edge = i + 2
                break
        if right_edge is None:
            return 0.0
        run = 0
        for i in range(n):
            run = run + 1 if mask[i] else 0
            if run == 3:
                left_edge = i - 2
                break
        if left_edge is None:
            return 0.0
        bar_width = right_edge - left_edge + 1
        if _dbg is not None:
            _dbg.update({"bar_width": int(bar_width), "full_w": full_w, "left": left_edge, "right": right_edge,
                         "tpl_bg": round(tpl_bg, 1), "lo": round(lo, 1), "hi": round(hi, 1),
                         "valid_count": int(np.count_nonzero(mask))})
        return min(bar_width / full_w, 1.0)

    def _track_matches(self, frame, tpl_info, matches, orientation):
        changes = []
        label = tpl_info["label"]
        tpl_bg = tpl_info.get("tpl_bg", 128.0)
        taken = set()
        for track in self._tracks:
            if track.template_label != label or track.out_of_view:
                continue
            tx, ty, tw_, th_ = track.rect
            best_rect, best_dist = None, 999999
            for m in matches:
                mx, my, mw, mh = m
                if (mx, my, mw, mh) in taken:
                    continue
                dist = abs(mx - tx) + abs(my - ty)
                if dist < best_dist:
                    best_dist, best_rect = dist, (mx, my, mw, mh)
            full_w = int(self._max_width)
            if best_rect is not None and best_dist < 2 * max(tw_, th_):
                mx, my, mw, mh = best_rect
                scan_roi = frame[my:my + mh, mx:mx + full_w]
                if scan_roi.shape[0] and scan_roi.shape[1]:
                    taken.add(best_rect)
                    track.miss_count = 0
                    track.rect = best_rect
                    self._given.add(id(track))
                    self._measure_track(frame, track, label, tpl_bg, scan_roi, best_rect, full_w, orientation,
                                        changes)
                    continue
            if id(track) in self._given:
                continue
            dist_text = f" dist={best_dist:.1f}" if best_rect is not None else ""
            _log().debug("[TRACK] unmatched: %s at (%d,%d)%s matches=%d", label, tx, ty, dist_text, len(matches))
            track.miss_count += 1
            if track.miss_count > 10 and not track.out_of_view:
                x, y, w, h = track.rect
                ref = round(float(track.last_value), 2) if track.last_value is not None else 0.0
                changes.append(dw.BarChange(track.rect, label, 0.0, ref, 0, orientation, "disappeared",
                                            x + w // 2, y + h // 2))
                track.out_of_view = True
        for m in matches:
            mx, my, mw, mh = m
            if (mx, my, mw, mh) in taken:
                continue
            existing = None
            for t in self._tracks:
                if t.out_of_view:
                    continue
                if abs(t.rect[0] - mx) < 5 and abs(t.rect[1] - my) < 5:
                    existing = t
                    break
            if existing is not None:
                if existing.template_label != label:
                    existing.template_label = label
                    existing.rect = (mx, my, mw, mh)
                    existing.miss_count = 0
                    existing.last_value = None
                    self._given.add(id(existing))
                continue
            track = dw._BarTrack((label, mx + mw // 2, my + mh // 2), label, (mx, my, mw, mh))
            self._tracks.append(track)
            self._given.add(id(track))
        return changes

    def _measure_track(self, frame, track, label, tpl_bg, scan_roi, rect, full_w, orientation, changes):
        mx, my, mw, mh = rect
        dbg = {}
        curr_value = self._measure_value(scan_roi, full_w, _dbg=dbg, tpl_bg=tpl_bg)
        le = dbg.get("left", 0)
        if le > 5:
            new_mx = max(0, min(mx + le - 2, frame.shape[1] - full_w))
            if new_mx != mx:
                mx = new_mx
                track.rect = (mx, my, mw, mh)
                scan_roi = frame[my:my + mh, mx:mx + full_w]
                dbg = {}
                curr_value = self._measure_value(scan_roi, full_w, _dbg=dbg, tpl_bg=tpl_bg)
        _log().info("[TRACK] %s at (%d,%d) value=%.3f", label, mx, my, curr_value)

        def profile():
            col = np.mean(cv2.cvtColor(scan_roi, cv2.COLOR_BGR2GRAY), axis=0)
            return np.max(col), np.percentile(col, 5)

        if track.last_value is None:
            track.last_value = curr_value
            track._prev_value = curr_value
            track._base_left = dbg.get("left", 0)
            track._base_right = dbg.get("right", 0)
            _log().debug("[PROFILE] %s pos=(%d,%d) FIRST value=%.3f peak=%.0f bg5=%.0f", label, mx, my, curr_value,
                         *profile())
            return
        if curr_value < 0.5 and not track._low_logged:
            track._low_logged = True
            _log().debug("[PROFILE] %s pos=(%d,%d) AT_%.3f peak=%.0f bg5=%.0f", label, mx, my, curr_value, *profile())
        track._acc += abs(curr_value - track._prev_value)
        track._prev_value = curr_value
        if track._acc >= self.min_change:
            vdbg = {}
            self._measure_value(scan_roi, full_w, _dbg=vdbg, tpl_bg=tpl_bg)
            v_left, v_right = vdbg.get("left", -1), vdbg.get("right", -1)
            track._acc = 0.0
            if (track._base_left >= 0 and track._base_right >= 0 and abs(v_left - track._base_left) <= 1
                    and abs(v_right - track._base_right) <= 1):
                _log().debug("[TRACK] %s at (%d,%d) occlusion suppressed left=%d right=%d", label, mx, my,
                             v_left, v_right)
                return
            x, y, w, h = track.rect
            value = float(curr_value)
            changes.append(dw.BarChange(track.rect, label, round(value, 4), round(value, 2), round(value, 2),
                                        orientation, "changed", x + w // 2, y + h // 2))

    def detect(self, frame):
        self._start_response_maps(frame)
        try:
            return self._detect(frame)
        finally:
            self._maps, self._maps_frame = {}, None

    def _detect(self, frame):
        changes = []
        self._tracks = [t for t in self._tracks if not t.out_of_view]
        claimed = []
        orientation = self._resolve_orientation()
        max_w = int(self._max_width)
        self._given = set()

        def _rects_overlap(a, b):
            ax, ay, aw, ah = a
            bx, by, bw, bh = b
            ox = max(0, min(ax + aw, bx + bw) - max(ax, bx))
            oy = max(0, min(ay + ah, by + bh) - max(ay, by))
            return ox > 0 and oy > 0

        def _is_claimed(m):
            return any(_rects_overlap(m, c) for c in claimed)

        for strategy_name in ("full", "1_5", "1_8"):
            for tpl_info in self._templates:
                label = tpl_info.get("label", "")
                matches = self._find_matches_with_strategy(frame, tpl_info, strategy_name, self.MATCH_THRESHOLD)
                matches = sorted((m for m in matches if not _is_claimed(m)), key=lambda m: (m[1], m[0]))
                thinned = []
                for m in matches:
                    if not any(_rects_overlap(m, (k[0], k[1], max_w, k[3])) for k in thinned):
                        thinned.append(m)
                matches = thinned
                if not matches:
                    matches = [t.rect for t in self._tracks if t.template_label == label and not t.out_of_view
                               and not _is_claimed(t.rect)]
                changes.extend(self._track_matches(frame, tpl_info, matches, orientation))
                for x, y, w, h in matches:
                    claimed.append((x, y, max_w, h))
        return changes
