import logging
from dataclasses import dataclass

import numpy as np

_logger: logging.Logger

@dataclass
class ChangedRegion:
    rect: tuple
    center_x: int
    center_y: int
    area: int

class DeltaWatch:
    def __init__(self, block_size: int = 50, change_threshold: float = 30.0,
                 min_change_area: int = 900) -> None: ...
    def detect(self, frame: np.ndarray) -> list[ChangedRegion]: ...

@dataclass
class _RegionTrack:
    region: ChangedRegion | None = None
    frame_count: int = 0
    change_count: int = 0
    stable_count: int = 0
    is_cyclic: bool = False
    reported: bool = False

class ChangeTracker:
    def __init__(self, track_frames: int = 10, cyclic_ratio: float = 0.7) -> None: ...
    def _iou(self, a: tuple, b: tuple) -> float: ...
    def _match_track(self, region: ChangedRegion) -> _RegionTrack | None: ...
    def update(self, regions: list[ChangedRegion]) -> None: ...
    def pop_changes(self) -> list[ChangedRegion]: ...

@dataclass
class BarTemplateConfig:
    label: str
    template_path: str = ""
    color_swatch: tuple = (128, 128, 128)

@dataclass
class BarChange:
    rect: tuple
    template_label: str
    delta: float
    reference_value: float
    curr_value: float
    orientation: str
    state: str = "changed"
    center_x: int = 0
    center_y: int = 0

@dataclass
class _BarTrack:
    uid: tuple
    template_label: str
    rect: tuple
    last_value: float | None = None
    out_of_view: bool = False
    miss_count: int = 0
    _acc: float = 0.0
    _prev_value: float = 0.0
    _low_logged: bool = False
    _base_left: int = -1
    _base_right: int = -1

def _imread_unicode(path: str) -> np.ndarray | None: ...
def save_bar_template(task_dir: str, name_id: str, crop_bgr: np.ndarray) -> tuple[str, tuple]: ...
def _detect_expected_edge(match_tpl: np.ndarray, match_w: int) -> int: ...
def _run_single_strategy(template: np.ndarray, frame: np.ndarray, match_w: int, strategy_name: str,
                         threshold: float = 0.85,
                         debug_messages: list[str] | None = None) -> list[tuple[int, int, int, int]]: ...
def find_similar_bars(template: np.ndarray, frame: np.ndarray, threshold: float = 0.85,
                      debug_messages: list[str] | None = None
                      ) -> tuple[list[tuple[int, int, int, int]], np.ndarray]: ...

class BarDeltaWatch:
    def __init__(self, color_configs: list[BarTemplateConfig], orientation: str = "auto",
                 min_change: float = 0.1, match_threshold: float = 0.85,
                 task_dir: str = "") -> None: ...
    def detect(self, frame: np.ndarray) -> list[BarChange]: ...
    def reset(self): ...
    def _find_matches_with_strategy(self, frame: np.ndarray, tpl_info: dict, strategy_name: str,
                                    threshold: float) -> list[tuple[int, int, int, int]]: ...
    def _resolve_orientation(self) -> str: ...
    @staticmethod
    def _measure_value(scan_roi: np.ndarray, full_w: int, _dbg: dict | None = None,
                       tpl_bg: float = 128.0) -> float: ...
    def _track_matches(self, frame: np.ndarray, tpl_info: dict, matches: list[tuple],
                       orientation: str) -> list[BarChange]: ...
