import dataclasses
import logging
import subprocess
import sys

import numpy as np
import pytest

import vireo.core.delta_watch as dw


def test_module_namespace_in_order():
    names = [k for k in vars(dw) if not k.startswith("__")]
    assert names[:13] == [
        "logging", "os", "dataclass", "cv2", "np", "_logger", "ChangedRegion", "DeltaWatch",
        "_RegionTrack", "ChangeTracker", "BarTemplateConfig", "BarChange", "_BarTrack",
    ]
    import cv2
    import os

    assert dw.logging is logging and dw.os is os and dw.cv2 is cv2 and dw.np is np
    assert dw.dataclass is dataclasses.dataclass


def test_import_touches_no_host_module_and_starts_no_thread():
    code = (
        "import sys, threading\n"
        "import vireo.core.delta_watch\n"
        "host = [m for m in ('vireo.core.asset_store', 'vireo.core.frame_grab', 'vireo.utils.lingo')"
        " if m in sys.modules]\n"
        "print(host, threading.active_count())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["[]", "1"]


def test_logger_is_the_module_logger_untouched():
    logger = dw._logger
    assert logger is logging.getLogger("vireo.core.delta_watch")
    assert logger.handlers == [] and logger.filters == [] and logger.level == logging.NOTSET


REQUIRED = dataclasses.MISSING

RECORDS = {
    "ChangedRegion": [("rect", "tuple", REQUIRED), ("center_x", "int", REQUIRED),
                      ("center_y", "int", REQUIRED), ("area", "int", REQUIRED)],
    "_RegionTrack": [("region", "ChangedRegion | None", None), ("frame_count", "int", 0),
                     ("change_count", "int", 0), ("stable_count", "int", 0),
                     ("is_cyclic", "bool", False), ("reported", "bool", False)],
    "BarTemplateConfig": [("label", "str", REQUIRED), ("template_path", "str", ""),
                          ("color_swatch", "tuple", (128, 128, 128))],
    "BarChange": [("rect", "tuple", REQUIRED), ("template_label", "str", REQUIRED),
                  ("delta", "float", REQUIRED), ("reference_value", "float", REQUIRED),
                  ("curr_value", "float", REQUIRED), ("orientation", "str", REQUIRED),
                  ("state", "str", "changed"), ("center_x", "int", 0), ("center_y", "int", 0)],
    "_BarTrack": [("uid", "tuple", REQUIRED), ("template_label", "str", REQUIRED),
                  ("rect", "tuple", REQUIRED), ("last_value", "float | None", None),
                  ("out_of_view", "bool", False), ("miss_count", "int", 0), ("_acc", "float", 0.0),
                  ("_prev_value", "float", 0.0), ("_low_logged", "bool", False),
                  ("_base_left", "int", -1), ("_base_right", "int", -1)],
}


@pytest.mark.parametrize("name", list(RECORDS))
def test_record_is_a_plain_dataclass_with_its_fields(name):
    cls = getattr(dw, name)
    assert dataclasses.is_dataclass(cls) and cls.__bases__ == (object,)
    assert cls.__module__ == "vireo.core.delta_watch" and cls.__qualname__ == name
    assert cls.__doc__ and not cls.__doc__.startswith(name + "(")  # its own docstring
    fields = [(f.name, f.type, f.default) for f in dataclasses.fields(cls)]
    assert fields == RECORDS[name]
    assert all(f.default_factory is dataclasses.MISSING for f in dataclasses.fields(cls))
    params = cls.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == \
        (True, True, True, False, False, False)
    assert cls.__hash__ is None and not hasattr(cls, "__slots__")
    for default_type in (type(d) for _, _, d in RECORDS[name] if d is not REQUIRED):
        assert default_type in (type(None), int, float, bool, str, tuple)
    for (_, _, want), field in zip(RECORDS[name], dataclasses.fields(cls)):
        if want is not REQUIRED:
            assert type(field.default) is type(want)  # 0.0 stays a float, False a bool


def test_record_constructor_repr_equality_and_mutability():
    with pytest.raises(TypeError):
        dw.ChangedRegion()
    a = dw.ChangedRegion((0, 0, 50, 50), 25, 25, 2500)
    b = dw.ChangedRegion(rect=(0, 0, 50, 50), center_x=25, center_y=25, area=2500)
    assert a == b and a is not b
    assert repr(a) == "ChangedRegion(rect=(0, 0, 50, 50), center_x=25, center_y=25, area=2500)"
    with pytest.raises(TypeError):
        {a}
    a.area = 1
    assert a != b
    # Equality is between records of the same type only.
    assert dw.ChangedRegion("r", 1, 2, 3) != dw._RegionTrack("r", 1, 2, 3)
    # No conversion or check of the values.
    odd = dw.ChangedRegion([1], "x", None, 2.5)
    assert odd.rect == [1] and odd.center_x == "x"


def test_record_defaults():
    track = dw._RegionTrack()
    assert (track.region, track.frame_count, track.change_count, track.stable_count,
            track.is_cyclic, track.reported) == (None, 0, 0, 0, False, False)
    change = dw.BarChange((0, 0, 10, 4), "hp", 0.5, 0.5, 0.5, "horizontal")
    assert (change.state, change.center_x, change.center_y) == ("changed", 0, 0)
    assert dw.BarTemplateConfig("a").color_swatch is dw.BarTemplateConfig("b").color_swatch
    bar = dw._BarTrack(("hp", 1, 2), "hp", (0, 0, 10, 4))
    assert (bar.last_value, bar.out_of_view, bar.miss_count, bar._acc, bar._prev_value,
            bar._low_logged, bar._base_left, bar._base_right) == (None, False, 0, 0.0, 0.0, False, -1, -1)


@pytest.mark.parametrize("func, text", [
    (dw.DeltaWatch.__init__, "(self, block_size=50, change_threshold=30.0, min_change_area=900)"),
    (dw.DeltaWatch.detect, "(self, frame)"),
    (dw.ChangeTracker.__init__, "(self, track_frames=10, cyclic_ratio=0.7)"),
    (dw.ChangeTracker._iou, "(self, a, b)"),
    (dw.ChangeTracker._match_track, "(self, region)"),
    (dw.ChangeTracker.update, "(self, regions)"),
    (dw.ChangeTracker.pop_changes, "(self)"),
])
def test_argument_names_and_defaults(func, text):
    assert func.__text_signature__ == text


def test_classes_are_plain_and_keep_state_in_instances():
    for cls in (dw.DeltaWatch, dw.ChangeTracker):
        assert cls.__bases__ == (object,) and cls.__module__ == "vireo.core.delta_watch"
        assert cls.__doc__
        own = {k for k in vars(cls) if not k.startswith("__")}
        assert own == ({"detect"} if cls is dw.DeltaWatch else {"_iou", "_match_track", "update", "pop_changes"})
    watch = dw.DeltaWatch()
    assert list(vars(watch)) == ["block_size", "change_threshold", "min_change_area", "_prev_gray"]
    assert (watch.block_size, watch.change_threshold, watch.min_change_area, watch._prev_gray) == (50, 30.0, 900, None)
    assert type(watch.change_threshold) is float
    tracker = dw.ChangeTracker()
    assert list(vars(tracker)) == ["track_frames", "cyclic_ratio", "_tracks"]
    assert (tracker.track_frames, tracker.cyclic_ratio, tracker._tracks) == (10, 0.7, [])
    assert dw.ChangeTracker()._tracks is not tracker._tracks


@pytest.mark.parametrize("kwargs, attr, value, kind", [
    ({"block_size": 50.9}, "block_size", 50, int),
    ({"block_size": np.int16(12)}, "block_size", 12, int),
    ({"block_size": np.float64(10.5)}, "block_size", 10, int),
    ({"change_threshold": 25}, "change_threshold", 25.0, float),
    ({"change_threshold": np.uint8(7)}, "change_threshold", 7.0, float),
    ({"min_change_area": 899.99}, "min_change_area", 899, int),
    ({"min_change_area": -3.7}, "min_change_area", -3, int),
])
def test_delta_watch_conversions(kwargs, attr, value, kind):
    watch = dw.DeltaWatch(**kwargs)
    assert getattr(watch, attr) == value and type(getattr(watch, attr)) is kind


@pytest.mark.parametrize("kwargs, attr, value, kind", [
    ({"track_frames": 4.9}, "track_frames", 4, int),
    ({"track_frames": -1}, "track_frames", -1, int),
    ({"cyclic_ratio": 1}, "cyclic_ratio", 1.0, float),
    ({"cyclic_ratio": np.float32(0.5)}, "cyclic_ratio", 0.5, float),
])
def test_change_tracker_conversions(kwargs, attr, value, kind):
    tracker = dw.ChangeTracker(**kwargs)
    assert getattr(tracker, attr) == value and type(getattr(tracker, attr)) is kind


@pytest.mark.parametrize("call, error, text", [
    (lambda: dw.DeltaWatch(block_size="50"), TypeError, "'block_size'"),
    (lambda: dw.DeltaWatch(block_size=None), TypeError, "'block_size'"),
    (lambda: dw.DeltaWatch(min_change_area="9"), TypeError, "'min_change_area'"),
    (lambda: dw.DeltaWatch(change_threshold="30"), TypeError, "real number"),  # the interpreter's own
    (lambda: dw.DeltaWatch(change_threshold=None), TypeError, "real number"),
    (lambda: dw.DeltaWatch(block_size=float("inf")), OverflowError, "infinity"),
    (lambda: dw.ChangeTracker(track_frames="10"), TypeError, "'track_frames'"),
    (lambda: dw.ChangeTracker(cyclic_ratio=None), TypeError, "real number"),
    (lambda: dw.ChangeTracker()._iou([0, 0, 1, 1], (0, 0, 1, 1)), TypeError, "'a'"),
    (lambda: dw.ChangeTracker()._iou((0, 0, 1, 1), None), TypeError, "'b'"),
    (lambda: dw.ChangeTracker().update(()), TypeError, "'regions'"),
    (lambda: dw.ChangeTracker().update(None), TypeError, "'regions'"),
    (lambda: dw.DeltaWatch(1, 2, 3, 4), TypeError, "positional"),
    (lambda: dw.DeltaWatch(nope=1), TypeError, "nope"),
    (lambda: dw.DeltaWatch().detect(), TypeError, "frame"),
    (lambda: dw.ChangeTracker().pop_changes(1), TypeError, "positional"),
    (lambda: dw.ChangeTracker(10, track_frames=10), TypeError, "multiple values"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_refused_subclasses_get_a_note():
    class Regions(list):
        pass

    class Rect(tuple):
        pass

    tracker = dw.ChangeTracker()
    for call in (lambda: tracker.update(Regions()), lambda: tracker._iou(Rect((0, 0, 1, 1)), (0, 0, 1, 1))):
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.__notes__


def test_conversions_come_before_the_body():
    # A refused argument leaves nothing behind; the block-size check follows the conversion.
    with pytest.raises(ValueError, match="^block_size must be >= 10$"):
        dw.DeltaWatch(block_size=9.9)
    with pytest.raises(TypeError, match="'min_change_area'"):
        dw.DeltaWatch(block_size=5, min_change_area="x")  # conversions first, then the check
    tracker = dw.ChangeTracker()
    tracker.update([dw.ChangedRegion((0, 0, 50, 50), 25, 25, 2500)])
    before = repr(tracker._tracks)
    with pytest.raises(TypeError):
        tracker.update((dw.ChangedRegion((0, 0, 50, 50), 25, 25, 2500),))
    assert repr(tracker._tracks) == before
