import builtins
import inspect
import logging
import os
import types

import cv2
import numpy as np
import pytest

import vireo.core.delta_watch as dw
from vireo.utils import lingo
from reference.bar_detector import PyBarDeltaWatch

LOGGER = "vireo.core.delta_watch"


# ---- images and helpers ----------------------------------------------------------------------------

def gauge(fill, width=60, height=12, colour=(60, 70, 200), back=(48, 44, 40)):
    """A fill gauge: a dark trough in a gray frame, filled from the left."""
    bar = np.full((height, width, 3), back, np.uint8)
    cv2.rectangle(bar, (0, 0), (width - 1, height - 1), (150, 150, 150), 1)
    bar[3:height - 3, 3:3 + int((width - 6) * fill)] = colour
    return bar


def mp_gauge(fill):
    return gauge(fill, width=40, height=10, colour=(200, 120, 40))


def columns(values, height=4):
    """A BGR image whose column k is the gray value values[k] in every row and channel."""
    row = np.array(values, np.uint8)
    return np.repeat(np.repeat(row[None, :, None], height, 0), 3, 2).copy()


def strip_frame(spans, width=300, height=10, inside=100, outside=200):
    """A frame of `outside` columns with the given [start, stop) column spans at `inside`."""
    values = np.full(width, outside, np.uint8)
    for start, stop in spans:
        values[start:stop] = inside
    return columns(values, height)


def scene(width=320, height=160):
    return np.full((height, width, 3), 230, np.uint8)


def put(frame, image, x, y):
    frame[y:y + image.shape[0], x:x + image.shape[1]] = image
    return frame


@pytest.fixture
def templates(tmp_path):
    """Writes template images into a task folder; returns a function name -> relative path."""
    def write(name, image):
        cv2.imwrite(str(tmp_path / name), image)
        return name
    write.task_dir = str(tmp_path)
    return write


@pytest.fixture
def detector(templates):
    """A detector with the HP gauge (60 x 12, label "hp") and the MP gauge (40 x 10, label "mp")."""
    def make(*configs, **kwargs):
        if not configs:
            configs = [dw.BarTemplateConfig("hp", templates("hp.png", gauge(1.0))),
                       dw.BarTemplateConfig("mp", templates("mp.png", mp_gauge(1.0)))]
        return dw.BarDeltaWatch(list(configs), task_dir=templates.task_dir, **kwargs)
    return make


@pytest.fixture
def records(caplog):
    """The module's log records so far, as (level, format string, args)."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def get():
        return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER]
    get.clear = caplog.clear
    return get


@pytest.fixture
def host_translation(monkeypatch):
    monkeypatch.setattr(builtins, "_", lingo._, raising=False)


def track(label="hp", rect=(0, 0, 30, 10), **fields):
    x, y, w, h = rect
    return dw._BarTrack((label, x + w // 2, y + h // 2), label, rect, **fields)


# ---- set-up ------------------------------------------------------------------------------------------

def test_the_class_and_its_methods(detector):
    assert list(vars(dw))[-1] == "BarDeltaWatch"
    assert [k for k in vars(dw.BarDeltaWatch) if not k.startswith("__")] == [
        "detect", "reset", "_find_matches_with_strategy", "_resolve_orientation", "_measure_value", "_track_matches"]
    assert isinstance(vars(dw.BarDeltaWatch)["_measure_value"], staticmethod)
    assert str(inspect.signature(dw.BarDeltaWatch)) == \
        "(color_configs, orientation='auto', min_change=0.1, match_threshold=0.85, task_dir='')"
    assert str(inspect.signature(dw.BarDeltaWatch._measure_value)) == "(scan_roi, full_w, _dbg=None, tpl_bg=128.0)"
    det = detector()
    assert list(vars(det)) == ["orientation", "min_change", "MATCH_THRESHOLD", "_templates", "_max_width", "_tracks"]

    class Sub(dw.BarDeltaWatch):
        pass

    assert isinstance(Sub([dw.BarTemplateConfig("x")]), dw.BarDeltaWatch)


def test_template_info_holds_the_profile_of_each_template(templates, records):
    tpl = columns([10, 10, 40, 40, 40, 44, 50, 50])
    swatch = (1, 2, 3)
    det = dw.BarDeltaWatch([dw.BarTemplateConfig("hp", templates("a.png", tpl), swatch)],
                           task_dir=templates.task_dir)
    info = det._templates[0]
    assert list(info) == ["label", "template", "tpl_h", "tpl_w", "avg_bgr", "ref_brightness", "color_swatch",
                          "tpl_bg", "bar_left_edge"]
    assert np.array_equal(info["template"], tpl)
    assert (info["label"], info["tpl_h"], info["tpl_w"]) == ("hp", 4, 8)
    assert info["avg_bgr"] == (35, 35, 35) and info["ref_brightness"] == 106.5
    assert info["color_swatch"] is swatch
    assert info["tpl_bg"] == pytest.approx(44.8) and type(info["tpl_bg"]) is float
    assert info["bar_left_edge"] == 2  # the column right of the rise 10 -> 40
    assert det._max_width == 8.0 and type(det._max_width) is float
    assert det._tracks == [] and det.MATCH_THRESHOLD == 0.85 and det.orientation == "auto"
    assert records() == [("DEBUG", "[TPL] %s w=%d h=%d peak=%.0f bg5=%.0f", ("hp", 8, 4, 50.0, 10.0))]


def test_channel_means_truncate_and_their_sum_does_not(templates):
    tpl = np.zeros((2, 5, 3), np.uint8)
    tpl[..., 0] = 12
    tpl[1, 4, 0] = 21  # blue mean 12.9
    tpl[..., 2] = 200
    tpl[0, 0, 2] = 201  # red mean 200.1
    det = dw.BarDeltaWatch([dw.BarTemplateConfig("x", templates("c.png", tpl))], task_dir=templates.task_dir)
    assert det._templates[0]["avg_bgr"] == (12, 0, 200)
    assert det._templates[0]["ref_brightness"] == pytest.approx(213.0)


@pytest.mark.parametrize("values, edge, tpl_bg", [
    ([20, 20, 34, 34, 34, 34], 0, 31.2),  # a rise of 14 is no edge
    ([20, 20, 35, 35, 35, 35], 2, 32.0),  # a rise of 15 is
    ([90, 80, 70, 60, 50, 40], 0, 60.0),  # falls only
    ([30, 60, 90], 1, 60.0),              # narrower than five: all columns; the first of equal rises
])
def test_left_edge_and_background_of_a_template(templates, values, edge, tpl_bg):
    det = dw.BarDeltaWatch([dw.BarTemplateConfig("x", templates("e.png", columns(values)))],
                           task_dir=templates.task_dir)
    assert det._templates[0]["bar_left_edge"] == edge
    assert det._templates[0]["tpl_bg"] == pytest.approx(tpl_bg)


def test_a_single_column_template_fails_in_the_edge_search(templates):
    with pytest.raises(ValueError):
        dw.BarDeltaWatch([dw.BarTemplateConfig("x", templates("one.png", columns([50])))],
                         task_dir=templates.task_dir)


def test_templates_are_ordered_widest_first_keeping_the_order_of_equal_widths(templates):
    cfgs = [dw.BarTemplateConfig(name, templates(f"{name}.png", gauge(1.0, width=w)))
            for name, w in [("a", 20), ("b", 40), ("c", 20), ("d", 40)]]
    det = dw.BarDeltaWatch(cfgs, task_dir=templates.task_dir)
    assert [t["label"] for t in det._templates] == ["b", "d", "a", "c"]
    assert det._max_width == 40.0


def test_configurations_without_a_path_are_skipped():
    det = dw.BarDeltaWatch([dw.BarTemplateConfig("x"), dw.BarTemplateConfig("y", "")])
    assert det._templates == [] and det._max_width == 1.0
    gone, kept = track(out_of_view=True), track(rect=(50, 0, 30, 10))
    det._tracks = old = [gone, kept]
    assert det.detect(scene()) == []
    assert det._tracks == [kept] and det._tracks is not old


def test_template_paths_are_joined_with_the_task_folder_unless_absolute(templates, tmp_path, monkeypatch):
    opened = []
    real = dw._imread_unicode

    def spy(path):
        opened.append(path)
        return real(path)

    monkeypatch.setattr(dw, "_imread_unicode", spy)
    rel = templates("hp.png", gauge(1.0))
    absolute = str(tmp_path / rel)
    dw.BarDeltaWatch([dw.BarTemplateConfig("a", rel), dw.BarTemplateConfig("b", absolute)],
                     task_dir=templates.task_dir)
    dw.BarDeltaWatch([dw.BarTemplateConfig("c", absolute)], task_dir="/nowhere")
    monkeypatch.chdir(tmp_path)
    dw.BarDeltaWatch([dw.BarTemplateConfig("d", rel)])
    assert opened == [os.path.join(templates.task_dir, rel), absolute, absolute, rel]


def test_any_object_with_the_three_attributes_configures_a_template(templates):
    swatch = [9, 9, 9]
    cfg = types.SimpleNamespace(label="hp", template_path=templates("hp.png", gauge(1.0)), color_swatch=swatch)
    det = dw.BarDeltaWatch([cfg], task_dir=templates.task_dir)
    assert det._templates[0]["color_swatch"] is swatch
    with pytest.raises(AttributeError):
        dw.BarDeltaWatch([types.SimpleNamespace(label="hp", template_path=cfg.template_path)],
                         task_dir=templates.task_dir)


@pytest.mark.parametrize("configs, error, source", [
    ([], ValueError, "至少需要配置一个模版"),
    ([dw.BarTemplateConfig("hp", "missing.png")], FileNotFoundError, "找不到模版图片: {path}"),
])
def test_errors_are_translated_before_they_are_filled(templates, host_translation, configs, error, source):
    lingo.install_table({source: "T:" + source})
    with pytest.raises(error) as info:
        dw.BarDeltaWatch(configs, task_dir=templates.task_dir)
    expected = ("T:" + source).format(path=os.path.join(templates.task_dir, "missing.png"))
    assert str(info.value) == expected
    assert lingo.calls == [source]


def test_translation_is_looked_up_in_the_module_then_among_the_builtins(templates, monkeypatch):
    monkeypatch.delattr(builtins, "_", raising=False)
    with pytest.raises(NameError, match="'_'"):
        dw.BarDeltaWatch([])
    with pytest.raises(NameError, match="'_'"):
        dw.BarDeltaWatch([dw.BarTemplateConfig("hp", "missing.png")])
    monkeypatch.setattr(dw, "_", lambda text: "module: " + text, raising=False)
    with pytest.raises(ValueError, match="^module: 至少需要配置一个模版$"):
        dw.BarDeltaWatch([])


def test_construction_stops_at_the_first_unreadable_template(templates, tmp_path, host_translation):
    (tmp_path / "bad.png").write_text("not an image")
    cfgs = [dw.BarTemplateConfig("a", templates("hp.png", gauge(1.0))), dw.BarTemplateConfig("b", "bad.png"),
            dw.BarTemplateConfig("c", "missing.png")]
    with pytest.raises(FileNotFoundError, match="bad.png"):
        dw.BarDeltaWatch(cfgs, task_dir=templates.task_dir)


@pytest.mark.parametrize("kwargs, name", [
    (dict(color_configs=()), "color_configs"),
    (dict(color_configs=None), "color_configs"),
    (dict(color_configs=type("L", (list,), {})()), "color_configs"),
    (dict(color_configs=[], orientation=None), "orientation"),
    (dict(color_configs=[], task_dir=None), "task_dir"),
])
def test_argument_types_are_refused_by_name(kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        dw.BarDeltaWatch(**kwargs)


@pytest.mark.parametrize("kwargs", [dict(min_change="0.1"), dict(min_change=None), dict(match_threshold=None)])
def test_real_arguments_refuse_other_values(kwargs):
    with pytest.raises(TypeError):
        dw.BarDeltaWatch([], **kwargs)


def test_numbers_are_stored_as_floats(templates):
    det = dw.BarDeltaWatch([dw.BarTemplateConfig("hp", templates("hp.png", gauge(1.0)))], "vertical", 1, True,
                           templates.task_dir)
    assert (det.orientation, det.min_change, det.MATCH_THRESHOLD) == ("vertical", 1.0, 1.0)
    assert type(det.min_change) is float and type(det.MATCH_THRESHOLD) is float


def test_reset_empties_the_tracks_in_place(detector):
    det = detector()
    tpls = list(det._templates)
    det.detect(put(put(scene(), gauge(0.7), 20, 20), mp_gauge(0.5), 200, 100))
    tracks = det._tracks
    assert len(tracks) == 2
    assert det.reset() is None
    assert det._tracks is tracks and tracks == [] and det._templates == tpls


@pytest.mark.parametrize("stored, resolved", [
    ("auto", "horizontal"), ("horizontal", "horizontal"), ("vertical", "vertical"), ("AUTO", "AUTO"), (None, None),
])
def test_resolve_orientation(detector, stored, resolved):
    det = detector()
    det.orientation = stored
    assert det._resolve_orientation() == resolved


def test_resolve_orientation_refuses_a_value_that_is_no_text(detector):
    det = detector()
    det.orientation = 5
    with pytest.raises(TypeError):
        det._resolve_orientation()


# ---- strategy matching -----------------------------------------------------------------------------

@pytest.mark.parametrize("width, widths", [(30, (30, 8, 4)), (100, (100, 20, 12)), (6, (6, 8, 4))])
def test_strategies_match_the_single_strategy_search(templates, width, widths):
    tpl = gauge(1.0, width=width, height=10)
    det = dw.BarDeltaWatch([dw.BarTemplateConfig("g", templates("g.png", tpl))], task_dir=templates.task_dir)
    frame = scene(width=400)
    for x, fill in [(10, 0.8), (150, 0.4), (400 - width, 0.9)]:
        put(frame, gauge(fill, width=width, height=10), x, 60)
    put(frame, gauge(1.0, width=width, height=10), 200, 120)
    info = det._templates[0]
    for name, match_w in zip(("full", "1_5", "1_8"), widths):
        found = det._find_matches_with_strategy(frame, info, name, 0.8)
        assert found == dw._run_single_strategy(tpl, frame, match_w, name, 0.8)
        assert all(type(r) is tuple and r[2:] == (width, 10) for r in found)
    assert det._find_matches_with_strategy(frame, info, "full", 0.8)  # the whole copy is found


def test_unknown_strategies_and_small_frames_give_nothing_and_log_nothing(detector, records):
    det = detector()
    info = det._templates[0]
    frame = put(scene(), gauge(1.0), 20, 20)
    records.clear()
    for name in ("Full", "", "1_6", "FULL"):
        assert det._find_matches_with_strategy(frame, info, name, 0.85) == []
    low = frame[:11, :]  # one row lower than the template
    for name in ("full", "1_5", "1_8", "other"):
        assert det._find_matches_with_strategy(low, info, name, 0.85) == []
    assert det._find_matches_with_strategy(scene(), info, "full", 0.85) == []  # no candidate
    assert records() == []


@pytest.mark.parametrize("copy, lines", [
    ([0, 0, 0, 100, 100, 100, 100, 100], []),
    ([120, 120, 120, 220, 220, 220, 220, 220],   # the same shape, far brighter
     [("reject [color dist=%.1f > 100] (%d,%d) strategy=%s", (120 * 3 ** 0.5, 0, 0, "1_5"))]),
    ([45, 45, 45, 55, 55, 55, 55, 55],           # the same shape, a weak edge
     [("reject [no left edge] (%d,%d) strategy=%s max_jump=%.1f edge=%d", (0, 0, "1_5", 10 * 3 ** 0.5, 3))]),
])
def test_rejections_and_closing_lines_are_percent_style(templates, records, copy, lines):
    tpl = columns([0, 0, 0, 100, 100, 100, 100, 100], height=6)
    det = dw.BarDeltaWatch([dw.BarTemplateConfig("bar", templates("t.png", tpl))], task_dir=templates.task_dir)
    frame = columns(copy, 6)  # one position to test
    records.clear()
    found = det._find_matches_with_strategy(frame, det._templates[0], "1_5", 0.9)  # a slice of 8 columns
    assert found == ([(0, 0, 8, 6)] if not lines else [])
    logged = records()
    assert all(level == "DEBUG" for level, _, _ in logged)
    assert [(msg, pytest.approx(args)) for _, msg, args in logged[:-1]] == lines
    closing = ("_find_matches: %s strategy=%s, candidates=%d, passed=%d, best=%.3f", ("bar", "1_5", 1, 1)) \
        if not lines else ("_find_matches: %s strategy=%s, candidates=%d, all rejected, best=%.3f", ("bar", "1_5", 1))
    assert (logged[-1][1], logged[-1][2][:-1]) == closing
    assert logged[-1][2][-1] == pytest.approx(1.0) and type(logged[-1][2][-1]) is float


def test_vertical_rejection(templates, records):
    tpl = np.zeros((6, 8, 3), np.uint8)
    tpl[3:] = 255  # a row brightness range of 255
    tpl[:, 4:] //= 2  # rows of brightness 0 and 191
    det = dw.BarDeltaWatch([dw.BarTemplateConfig("v", templates("v.png", tpl))], task_dir=templates.task_dir)
    frame = put(np.full((30, 40, 3), 128, np.uint8), tpl, 10, 10)
    records.clear()
    assert det._find_matches_with_strategy(frame, det._templates[0], "full", 0.95) == []
    assert ("DEBUG", "reject [vert ptp=%.1f > 150] (%d,%d) strategy=%s", (191.0, 10, 10, "full")) in records()


def test_a_missing_label_fails_only_once_the_search_has_candidates(detector):
    det = detector()
    info = dict(det._templates[0])
    del info["label"]
    frame = put(scene(), gauge(1.0), 20, 20)
    with pytest.raises(KeyError, match="label"):
        det._find_matches_with_strategy(frame, info, "full", 0.85)
    assert det._find_matches_with_strategy(scene(), info, "full", 0.85) == []
    with pytest.raises(KeyError, match="template"):
        det._find_matches_with_strategy(frame, {"label": "hp"}, "full", 0.85)


@pytest.mark.parametrize("args, name", [
    (("frame", [], "full", 0.85), "tpl_info"),
    (("frame", {}, None, 0.85), "strategy_name"),
])
def test_search_argument_types(detector, args, name):
    frame = scene()
    args = tuple(frame if a == "frame" else a for a in args)
    with pytest.raises(TypeError, match=f"'{name}'"):
        detector()._find_matches_with_strategy(*args)


def test_search_threshold_is_required_and_real(detector):
    det = detector()
    with pytest.raises(TypeError):
        det._find_matches_with_strategy(scene(), det._templates[0], "full")
    with pytest.raises(TypeError):
        det._find_matches_with_strategy(scene(), det._templates[0], "full", None)
    frame = put(scene(), gauge(1.0), 20, 20)
    assert det._find_matches_with_strategy(frame=frame, tpl_info=det._templates[0], strategy_name="full",
                                           threshold=1) == [(20, 20, 60, 12)]


# ---- fill measurement ----------------------------------------------------------------------------------

def measure(values, full_w=None, height=4, tpl_bg=100.0, dbg=None):
    strip = columns(values, height)
    return dw.BarDeltaWatch._measure_value(strip, len(values) if full_w is None else full_w, dbg, tpl_bg)


def band(pattern):
    """Columns from a pattern of 1 (in the band around 100) and 0 (far outside it)."""
    return [100 if c == "1" else 200 for c in pattern]


@pytest.mark.parametrize("values, height, tpl_bg, value", [
    ([100] * 3, 4, 100.0, 0.5),                 # three columns: too small
    ([100] * 10, 1, 100.0, 0.5),                # one row: too small
    (band("0110101101"), 4, 100.0, 0.0),        # no run of three
    ([100] * 3 + [200] * 7, 4, 100.0, 0.3),
    ([200] * 7 + [100] * 3, 4, 100.0, 0.3),
    ([70, 70, 70, 130, 130, 130] + [131] * 4, 4, 100.0, 0.6),  # both ends of the band are in it
    ([69, 69, 69, 131, 131, 131, 131, 131, 131, 131], 4, 100.0, 0.0),
])
def test_measured_values(values, height, tpl_bg, value):
    dbg = {"keep": 1}
    assert measure(values, height=height, tpl_bg=tpl_bg, dbg=dbg) == pytest.approx(value)
    if value in (0.5, 0.0):
        assert dbg == {"keep": 1}


def test_a_dark_strip_holds_no_bar():
    strip = columns([50] * 10, 10)
    strip[0] = 49  # every column mean 49.9
    dbg = {}
    assert dw.BarDeltaWatch._measure_value(strip, 10, dbg, 40.0) == 0.0 and dbg == {}
    strip[0, 0] = 50  # one column at 50.0: measured
    assert dw.BarDeltaWatch._measure_value(strip, 10, dbg, 40.0) == 1.0 and dbg["valid_count"] == 10


def test_the_span_runs_from_the_first_run_of_three_to_the_last():
    dbg = {"other": "kept"}
    assert measure(band("0110111011"), dbg=dbg) == pytest.approx(0.3)
    assert dbg == {"other": "kept", "bar_width": 3, "full_w": 10, "left": 4, "right": 6, "tpl_bg": 100.0,
                   "lo": 70.0, "hi": 130.0, "valid_count": 7}
    assert list(dbg)[1:] == ["bar_width", "full_w", "left", "right", "tpl_bg", "lo", "hi", "valid_count"]
    dbg = {}
    assert measure(band("1110000111000"), dbg=dbg) == pytest.approx(10 / 13)  # the gap belongs to the span
    assert (dbg["left"], dbg["right"], dbg["valid_count"]) == (0, 9, 6)


def test_the_value_is_the_span_over_the_scan_width_at_most_one():
    assert measure(band("1" * 20 + "0" * 60), full_w=80) == 0.25
    assert measure(band("1" * 20), full_w=10) == 1.0
    dbg = {}
    assert measure(band("1" * 5), full_w=2.9, tpl_bg=123.456, dbg=dbg) == 1.0
    assert (dbg["full_w"], dbg["tpl_bg"], dbg["lo"], dbg["hi"]) == (2, 123.5, 86.4, 160.5)


def test_a_scan_width_of_zero_fails_after_the_details_are_written():
    dbg = {}
    with pytest.raises(ZeroDivisionError):
        measure(band("1" * 6), full_w=0, dbg=dbg)
    assert dbg["bar_width"] == 6


def test_measure_value_is_static_and_converts_its_arguments(detector):
    det = detector()
    strip = columns(band("1" * 10 + "0" * 10))
    assert det._measure_value(strip, 20) == dw.BarDeltaWatch._measure_value(strip, 20.7, tpl_bg=100) == 0.5
    assert dw.BarDeltaWatch._measure_value(scan_roi=strip, full_w=20, _dbg=None, tpl_bg=100.0) == 0.5
    with pytest.raises(TypeError, match="'_dbg'"):
        dw.BarDeltaWatch._measure_value(strip, 20, ())
    with pytest.raises(TypeError):
        dw.BarDeltaWatch._measure_value(strip, 20, None, "100")
    with pytest.raises(TypeError, match="'full_w'"):
        dw.BarDeltaWatch._measure_value(strip, "20")


def test_strips_of_other_depths_are_measured_the_same():
    strip = columns(band("0001111111100000"))
    assert dw.BarDeltaWatch._measure_value(strip.astype(np.float32), 16, None, 100.0) == \
        dw.BarDeltaWatch._measure_value(strip, 16, None, 100.0) == 0.5


# ---- tracks and events -----------------------------------------------------------------------------

INFO = {"label": "hp", "tpl_bg": 100.0}


@pytest.fixture
def tracker(detector):
    """A detector whose scan width is 100 columns, for strips made by strip_frame."""
    det = detector()
    det._max_width = 100.0
    return det


@pytest.mark.parametrize("x, y, matched", [(59, 0, True), (30, 29, True), (60, 0, False), (30, 30, False)])
def test_a_track_takes_a_rectangle_nearer_than_twice_its_larger_side(tracker, x, y, matched):
    t = track(rect=(0, 0, 30, 10))
    tracker._tracks = [t]
    tracker._track_matches(strip_frame([(0, 300)], height=60), INFO, [(x, y, 30, 10)], "horizontal")
    assert (t.rect == (x, y, 30, 10)) == matched and t.miss_count == (0 if matched else 1)
    assert len(tracker._tracks) == (1 if matched else 2)


def test_earlier_tracks_and_earlier_rectangles_win(tracker, records):
    a, b = track(rect=(0, 0, 30, 10)), track(rect=(20, 0, 30, 10))
    tracker._tracks = [a, b]
    frame = strip_frame([(0, 300)], height=40)
    tracker._track_matches(frame, INFO, [(10, 0, 30, 10)], "horizontal")
    assert a.rect == (10, 0, 30, 10) and b.rect == (20, 0, 30, 10) and b.miss_count == 1
    assert ("DEBUG", "[TRACK] unmatched: %s at (%d,%d)%s matches=%d", ("hp", 20, 0, "", 1)) in records()
    tracker._track_matches(frame, INFO, [(10, 0, 30, 10), (25, 0, 30, 10)], "horizontal")
    assert a.rect == (10, 0, 30, 10) and b.rect == (25, 0, 30, 10) and b.miss_count == 0
    c = track(rect=(100, 0, 30, 10))
    tracker._tracks = [c]
    tracker._track_matches(frame, INFO, [(110, 0, 30, 10), (90, 0, 30, 10)], "horizontal")
    assert c.rect == (110, 0, 30, 10)


def test_tracks_of_other_labels_and_out_of_view_tracks_take_no_part(tracker):
    other, gone = track("mp", rect=(0, 0, 30, 10)), track(rect=(0, 20, 30, 10), out_of_view=True, miss_count=11)
    tracker._tracks = [other, gone]
    assert tracker._track_matches(strip_frame([(0, 300)], height=40), INFO, [], "horizontal") == []
    assert other.miss_count == 0 and gone.miss_count == 11


@pytest.mark.parametrize("frame_width, x, le, moved_to", [
    (300, 10, 5, 10),      # a left edge of 5 stays
    (300, 10, 6, 14),      # 6 moves the strip by 4
    (1000, 990, 6, 920),   # moved left: the strip stays in the frame
    (60, 10, 6, 0),        # a frame narrower than the scan width
])
def test_the_strip_is_aligned_to_the_left_edge_of_the_bar(tracker, records, frame_width, x, le, moved_to):
    tracker._max_width = 80.0
    t = track(rect=(x, 0, 30, 10))
    tracker._tracks = [t]
    frame = strip_frame([(x + le, min(x + le + 30, frame_width))], width=frame_width)
    tracker._track_matches(frame, INFO, [(x, 0, 30, 10)], "horizontal")
    assert t.rect == (moved_to, 0, 30, 10)
    info = [args for level, msg, args in records() if level == "INFO"]
    assert info == [("hp", moved_to, 0, t.last_value)]
    assert records()[-1][1] == "[PROFILE] %s pos=(%d,%d) FIRST value=%.3f peak=%.0f bg5=%.0f"


def test_baseline_then_accumulated_change_makes_an_event(tracker, records):
    t = track(rect=(0, 0, 30, 10))
    tracker._tracks = [t]
    rects = [(0, 0, 30, 10)]
    events = [tracker._track_matches(strip_frame([(0, n)]), INFO, list(rects), "auto") for n in (50, 55, 62)]
    assert events[:2] == [[], []]
    assert t.last_value == 0.5 and (t._base_left, t._base_right) == (0, 49)
    assert events[2] == [dw.BarChange((0, 0, 30, 10), "hp", 0.62, 0.62, 0.62, "auto", "changed", 15, 5)]
    assert t._acc == 0.0 and t._prev_value == 0.62
    assert [args[3] for level, msg, args in records() if level == "INFO"] == [0.5, 0.55, 0.62]


@pytest.mark.parametrize("second, events", [(25, [0.25]), (26, [])])
def test_a_change_of_exactly_min_change_is_reported(tracker, second, events):
    # 0.5 to 0.25 is a change of exactly 0.25 in binary; 0.5 to 0.26 is less.
    tracker.min_change = 0.25
    tracker._tracks = [track(rect=(0, 0, 30, 10))]
    run = lambda n: tracker._track_matches(strip_frame([(0, n)]), INFO, [(0, 0, 30, 10)], "h")  # noqa: E731
    assert run(50) == []
    assert [e.curr_value for e in run(second)] == events


def test_occlusion_that_came_and_went_is_suppressed(tracker, records):
    t = track(rect=(0, 0, 30, 10))
    tracker._tracks = [t]
    rects = [(0, 0, 30, 10)]
    run = lambda spans: tracker._track_matches(strip_frame(spans), INFO, list(rects), "horizontal")  # noqa: E731
    assert run([(0, 50)]) == []
    covered = run([(0, 30)])  # the right part covered: the event carries the covered value
    assert [(e.curr_value, e.state) for e in covered] == [(0.3, "changed")]
    assert run([(0, 50)]) == []  # back at both baseline edges
    assert ("DEBUG", "[TRACK] %s at (%d,%d) occlusion suppressed left=%d right=%d", ("hp", 0, 0, 0, 49)) in records()
    assert t._acc == 0.0
    tracker.min_change = 0.3  # a cover too small to report, then gone: cleared without an event
    assert run([(0, 30)]) == [] and run([(1, 50)]) == [] and t._acc == 0.0


def test_a_baseline_that_ended_early_suppresses_later_early_endings(tracker):
    t = track(rect=(0, 0, 30, 10))
    tracker._tracks = [t]
    run = lambda spans: tracker._track_matches(strip_frame(spans), INFO, [(0, 0, 30, 10)], "h")  # noqa: E731
    assert run([]) == [] and (t.last_value, t._base_left, t._base_right) == (0.0, 0, 0)
    assert [e.curr_value for e in run([(10, 60)])] == [0.5]
    assert run([]) == []  # edges -1 and -1: within one column of 0 and 0


def test_the_low_value_profile_line_is_logged_once(tracker, records):
    t = track(rect=(0, 0, 30, 10))
    tracker._tracks = [t]
    for _ in range(3):
        tracker._track_matches(strip_frame([(0, 30)]), INFO, [(0, 0, 30, 10)], "h")
    low = [args for _, msg, args in records() if msg.startswith("[PROFILE] %s pos=(%d,%d) AT_")]
    assert low == [("hp", 0, 0, 0.3, 200.0, 100.0)] and t._low_logged


@pytest.mark.parametrize("last_value, reference", [(0.456, 0.46), (None, 0.0)])
def test_the_eleventh_miss_reports_the_disappearance(tracker, last_value, reference):
    t = track(rect=(40, 20, 30, 10), last_value=last_value)
    tracker._tracks = [t]
    frame = strip_frame([])
    for _ in range(10):
        assert tracker._track_matches(frame, INFO, [], "horizontal") == []
    [event] = tracker._track_matches(frame, INFO, [], "horizontal")
    assert event == dw.BarChange((40, 20, 30, 10), "hp", 0.0, reference, 0, "horizontal", "disappeared", 55, 25)
    assert type(event.curr_value) is int and type(event.delta) is float
    assert t.out_of_view and t.miss_count == 11
    assert tracker._track_matches(frame, INFO, [], "horizontal") == [] and t.miss_count == 11


def test_unmatched_lines_show_the_distance_to_the_nearest_free_rectangle(tracker, records):
    tracker._tracks = [track(rect=(0, 0, 30, 10))]
    tracker._track_matches(strip_frame([]), INFO, [(75, 0, 30, 10)], "h")
    tracker._track_matches(strip_frame([]), INFO, [], "h")
    unmatched = [args for _, msg, args in records() if msg.startswith("[TRACK] unmatched")]
    assert unmatched == [("hp", 0, 0, " dist=75.0", 1), ("hp", 0, 0, "", 0), ("hp", 75, 0, "", 0)]


@pytest.mark.parametrize("offset, relabelled", [((4, 4), True), ((5, 0), False), ((0, -5), False)])
def test_a_leftover_rectangle_relabels_a_nearby_track_of_another_label(tracker, offset, relabelled):
    other = track("mp", rect=(100, 20, 30, 10), last_value=0.4, _acc=0.05, _low_logged=True, miss_count=3)
    tracker._tracks = [other]
    rect = (100 + offset[0], 20 + offset[1], 30, 10)
    tracker._track_matches(strip_frame([], height=40), INFO, [rect], "h")
    if relabelled:
        assert tracker._tracks == [other]
        assert (other.template_label, other.rect, other.miss_count, other.last_value) == ("hp", rect, 0, None)
        assert (other.uid, other._acc, other._low_logged) == (("mp", 115, 25), 0.05, True)
    else:
        assert len(tracker._tracks) == 2 and other.template_label == "mp"
        assert tracker._tracks[1] == dw._BarTrack(("hp", rect[0] + 15, rect[1] + 5), "hp", rect)


def test_leftover_rectangles_close_together_make_one_track(tracker):
    tracker._tracks = []
    events = tracker._track_matches(strip_frame([], height=40), INFO, [(10, 10, 30, 10), (13, 12, 30, 10)], "h")
    assert events == [] and [t.rect for t in tracker._tracks] == [(10, 10, 30, 10)]


def test_a_rectangle_outside_a_smaller_frame_counts_as_no_rectangle(tracker, records):
    t = track(rect=(200, 0, 30, 10), last_value=0.5)
    tracker._tracks = [t]
    small = strip_frame([(0, 100)], width=120)
    assert tracker._track_matches(small, INFO, [(200, 0, 30, 10)], "h") == []
    assert t.miss_count == 1 and t.rect == (200, 0, 30, 10) and len(tracker._tracks) == 1
    assert records()[-1] == ("DEBUG", "[TRACK] unmatched: %s at (%d,%d)%s matches=%d", ("hp", 200, 0, " dist=0.0", 1))
    t.rect = (100, 0, 30, 10)  # partly inside: measured
    tracker._track_matches(small, INFO, [(100, 0, 30, 10)], "h")
    assert t.miss_count == 0


def test_measurement_goes_through_the_instance_and_values_round_as_python_does(tracker):
    state = {"value": 0.0, "right": 10}
    calls = []

    def fake(*args, **kwargs):
        calls.append((args[0].shape, args[1:], sorted(kwargs), kwargs["tpl_bg"]))
        kwargs["_dbg"].update(left=0, right=state["right"])
        return state["value"]

    t = track(rect=(0, 0, 30, 10))
    tracker._tracks = [t]
    tracker._measure_value = fake
    tracker.min_change = 0.01
    frame = strip_frame([])

    def run(value):
        state["value"] = value
        return tracker._track_matches(frame, {"label": "hp"}, [(0, 0, 30, 10)], "h")

    assert run(0.0) == [] and t.last_value == 0.0
    assert calls == [((10, 100, 3), (100,), ["_dbg", "tpl_bg"], 128.0)]
    state["right"] = 50
    [event] = run(0.125)
    assert (event.delta, event.reference_value, event.curr_value) == (0.125, 0.12, 0.12)
    [event] = run(np.float64(0.37500001))
    assert (event.delta, event.curr_value) == (0.375, 0.38)
    assert type(event.delta) is float and type(event.curr_value) is float
    [event] = run(2.675)
    assert (event.delta, event.curr_value) == (2.675, 2.67)


@pytest.mark.parametrize("args, error", [
    ((scene(), INFO, (), "h"), TypeError),
    ((scene(), INFO, [], None), TypeError),
    ((scene(), [], [], "h"), TypeError),
    ((scene(), {}, [], "h"), KeyError),
    ((scene(), INFO, [(1, 2, 3)], "h"), ValueError),
])
def test_tracker_argument_errors(tracker, args, error):
    with pytest.raises(error):
        tracker._track_matches(*args)


# ---- detection per frame -------------------------------------------------------------------------------

def logged_lines(records):
    return [(level, msg % args if args else msg) for level, msg, args in records()]


class Recording(dw.BarDeltaWatch):
    """Runs every pass through Python, recording the searches and what the tracker is handed."""

    def __init__(self, *args, found=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.searches, self.handed, self.found = [], [], found

    def _find_matches_with_strategy(self, frame, tpl_info, strategy_name, threshold):
        self.searches.append((strategy_name, tpl_info["label"], threshold))
        if self.found is not None:
            return list(self.found.get((strategy_name, tpl_info["label"]), []))
        return super()._find_matches_with_strategy(frame, tpl_info, strategy_name, threshold)

    def _track_matches(self, frame, tpl_info, matches, orientation):
        self.handed.append((tpl_info["label"], list(matches), orientation))
        return super()._track_matches(frame, tpl_info, matches, orientation)


def recording(templates, found=None, labels=("wide", "narrow")):
    cfgs = [dw.BarTemplateConfig(labels[1], templates("n.png", mp_gauge(1.0))),
            dw.BarTemplateConfig(labels[0], templates("w.png", gauge(1.0, width=80)))]
    return Recording(cfgs, task_dir=templates.task_dir, found=found, match_threshold=0.9)


def test_passes_run_strategies_outside_and_templates_widest_first(templates):
    det = recording(templates)
    det.detect(scene())
    assert det.searches == [(s, label, 0.9) for s in ("full", "1_5", "1_8") for label in ("wide", "narrow")]
    assert [h[0] for h in det.handed] == ["wide", "narrow"] * 3 and all(h[2] == "horizontal" for h in det.handed)


def test_matches_are_filtered_by_claims_sorted_and_thinned_with_the_widest_width(templates):
    found = {
        ("full", "wide"): [(100, 50, 80, 12), (150, 50, 80, 12), (10, 40, 80, 12), (50, 20, 80, 12)],
        ("full", "narrow"): [(100, 50, 40, 10), (180, 50, 40, 10), (10, 0, 40, 10), (10, 200, 40, 10)],
        ("1_5", "wide"): [(250, 50, 80, 12), (340, 50, 80, 12)],
    }
    det = recording(templates, found)
    det.detect(scene(width=600, height=300))
    handed = {(i // 2, h[0]): h[1] for i, h in enumerate(det.handed)}
    # sorted by (y, x); (150, 50) lies within 80 columns of the kept (100, 50)
    assert handed[0, "wide"] == [(50, 20, 80, 12), (10, 40, 80, 12), (100, 50, 80, 12)]
    # (100, 50) and (180, 50) are claimed by (100, 50, 80, 12): (180, 50) is not, it touches the claim's edge
    assert handed[0, "narrow"] == [(10, 0, 40, 10), (180, 50, 40, 10), (10, 200, 40, 10)]
    # (250, 50) is claimed by (180, 50, 80, 10); (340, 50) is free
    assert handed[1, "wide"] == [(340, 50, 80, 12)]


def test_the_fallback_hands_a_label_its_unclaimed_track_rectangles(templates):
    found = {("full", "wide"): [(300, 100, 80, 12)]}
    det = recording(templates, found)
    det._tracks = [track("narrow", rect=(10, 10, 40, 10)), track("narrow", rect=(320, 100, 40, 10)),
                   track("narrow", rect=(10, 60, 40, 10), out_of_view=True), track("wide", rect=(300, 100, 80, 12))]
    det.detect(scene(width=600, height=300))
    narrow = [h[1] for h in det.handed if h[0] == "narrow"]
    # dropped out of view first; the track at (320, 100) lies in the area claimed in the first pass
    assert narrow == [[(10, 10, 40, 10)], [], []]
    # the fallback's rectangles are claimed too: the wide passes of 1_5 and 1_8 hand the wide track nothing
    assert [h[1] for h in det.handed if h[0] == "wide"] == [[(300, 100, 80, 12)], [], []]


def test_overlap_is_positive_width_and_height_and_needs_tuples(templates):
    det = recording(templates, {("full", "wide"): [(0, 0, 10, 10)], ("full", "narrow"): [(10, 0, 10, 10)],
                                ("1_5", "wide"): [(9, 9, 10, 10)]})
    det._max_width = 10.0
    det.detect(scene())
    assert [h[1] for h in det.handed[:3]] == [[(0, 0, 10, 10)], [(10, 0, 10, 10)], []]
    for bad in ([0, 0, 10, 10], (0, 0, 10)):
        det = recording(templates, {("full", "wide"): [(0, 0, 10, 10)], ("full", "narrow"): [bad]})
        with pytest.raises((TypeError, ValueError)):
            det.detect(scene())
    det = recording(templates, {("full", "wide"): [[0, 0, 10, 10]]})
    with pytest.raises(TypeError):
        det.detect(scene())


def test_a_visible_bar_is_handed_its_rectangle_once_a_frame_and_counts_no_miss(detector, records):
    det = detector()
    frame = put(put(scene(), gauge(0.7), 20, 20), mp_gauge(0.5), 200, 100)
    for _ in range(6):
        assert det.detect(frame) == []
    assert [(t.template_label, t.miss_count, t.out_of_view) for t in det._tracks] == [("hp", 0, False),
                                                                                      ("mp", 0, False)]
    assert not [m for _, m, _ in records() if m.startswith("[TRACK] unmatched")]


def test_a_bar_of_a_label_with_four_templates_stays_in_view(templates):
    cfgs = [dw.BarTemplateConfig("hp", templates(f"hp{w}.png", gauge(1.0, width=w))) for w in (60, 61, 62, 63)]
    det = dw.BarDeltaWatch(cfgs, task_dir=templates.task_dir)
    frame = put(scene(), gauge(0.7), 20, 20)
    for _ in range(3):
        assert det.detect(frame) == []
    assert [(t.rect[:2], t.miss_count) for t in det._tracks] == [((20, 20), 0)]


def test_a_track_left_out_of_every_pass_disappears_in_the_fourth_frame(detector):
    det = detector()
    det.detect(put(scene(), mp_gauge(0.5), 200, 100))
    [mp] = det._tracks
    covered = put(scene(), gauge(1.0), 190, 100)  # an HP bar over the MP bar's place, 10 columns left of it
    events = [det.detect(covered) for _ in range(4)]
    assert [[e.state for e in f if e.template_label == "mp"] for f in events] == [[], [], [], ["disappeared"]]
    assert mp.miss_count == 11 and mp.out_of_view
    det.detect(covered)
    assert mp not in det._tracks


def test_a_vanished_bar_is_measured_in_place(detector):
    det = detector()
    frame = put(put(scene(), gauge(0.7), 20, 20), mp_gauge(0.5), 200, 100)
    det.detect(frame)
    det.detect(frame)
    mp = det._tracks[1]
    before = mp.last_value
    events = det.detect(put(scene(), gauge(0.7), 20, 20))
    assert [(e.template_label, e.state, e.curr_value) for e in events] == [("mp", "changed", 0.0)]
    assert mp.miss_count == 0 and mp.last_value == before and mp.rect[:2] == (200, 100)


def test_a_smaller_frame_keeps_the_events_of_the_bars_still_in_it(detector):
    det = detector()
    full = put(put(scene(), gauge(0.7), 20, 20), mp_gauge(0.5), 200, 100)
    det.detect(full)
    det.detect(full)
    small = np.ascontiguousarray(put(scene(), gauge(0.3), 20, 20)[:80, :150])
    events = [det.detect(small) for _ in range(4)]
    assert [(e.template_label, e.state) for e in events[0]] == [("hp", "changed")]
    assert [(e.template_label, e.state) for e in events[3]] == [("mp", "disappeared")]
    assert events[1] == events[2] == []


def scenario_frames():
    """Frames of two HP bars and one MP bar: one drains, one is covered for a while, the MP bar
    moves a little and vanishes, a bar of the other kind takes a place, the frame shrinks."""
    frames = []
    for i in range(9):
        frame = scene(width=400, height=200)
        put(frame, gauge(max(0.1, 0.9 - 0.1 * i)), 20, 20)
        put(frame, gauge(0.8), 200, 60)
        if i in (3, 4):
            frame[55:80, 230:270] = 230
        if i < 5:
            put(frame, mp_gauge(0.5), 60 + (i % 2) * 3, 120)
        if i >= 2:
            put(frame, gauge(0.4), 300, 150)
        frames.append(frame if i < 5 else np.ascontiguousarray(frame[:140, :300]))
    return frames


@pytest.mark.parametrize("extra", [[], [("hp", 61), ("hp", 62), ("mp", 41)]])
def test_detection_matches_the_straightforward_version(templates, records, extra):
    cfgs = [dw.BarTemplateConfig("hp", templates("hp.png", gauge(1.0))),
            dw.BarTemplateConfig("mp", templates("mp.png", mp_gauge(1.0)))]
    cfgs += [dw.BarTemplateConfig(label, templates(f"{label}{w}.png", gauge(1.0, width=w))) for label, w in extra]
    ours = dw.BarDeltaWatch(cfgs, task_dir=templates.task_dir)
    ref = PyBarDeltaWatch(cfgs, task_dir=templates.task_dir)
    records.clear()
    ours_events = [ours.detect(f) for f in scenario_frames()]
    ours_lines = logged_lines(records)
    records.clear()
    ref_events = [ref.detect(f) for f in scenario_frames()]
    assert ours_events == ref_events and ours_lines == logged_lines(records)
    assert ours._tracks == ref._tracks
    assert any(e.state == "disappeared" for f in ours_events for e in f)
    assert sum(len(f) for f in ours_events) >= 4


def test_passes_through_python_give_the_same_events_and_lines(detector, records):
    class Through(dw.BarDeltaWatch):
        def _find_matches_with_strategy(self, *args):
            return super()._find_matches_with_strategy(*args)

    native, through = detector(), detector()
    through.__class__ = Through
    records.clear()
    native_events = [native.detect(f) for f in scenario_frames()]
    native_lines = records()
    records.clear()
    through_events = [through.detect(f) for f in scenario_frames()]
    assert native_events == through_events and native_lines == records()


@pytest.mark.parametrize("method", ["_find_matches_with_strategy", "_track_matches", "_measure_value"])
def test_overrides_on_the_instance_take_effect(detector, method):
    det = detector()
    calls = []
    real = getattr(det, method)

    def spy(*args, **kwargs):
        calls.append(method)
        return real(*args, **kwargs)

    setattr(det, method, spy)
    det.detect(put(scene(), gauge(0.7), 20, 20))
    det.detect(put(scene(), gauge(0.7), 20, 20))
    assert calls


def test_an_error_in_a_later_search_keeps_what_the_earlier_passes_did(detector, records):
    def run(det):
        det._templates[1]["template"] = det._templates[1]["template"][..., 0]  # the MP template made gray
        records.clear()
        with pytest.raises(cv2.error):
            det.detect(put(put(scene(), gauge(1.0), 20, 20), mp_gauge(0.5), 200, 100))
        return det._tracks, records()

    class Through(dw.BarDeltaWatch):
        def _find_matches_with_strategy(self, *args):
            return super()._find_matches_with_strategy(*args)

    native = detector()
    through = detector()
    through.__class__ = Through
    native_tracks, native_lines = run(native)
    assert [t.template_label for t in native_tracks] == ["hp"]  # the first pass made its track
    assert native_lines[-1][1] == "_find_matches: %s strategy=%s, candidates=%d, passed=%d, best=%.3f"
    assert all(args[1] == "full" for _, _, args in native_lines if args)
    assert (native_tracks, native_lines) == run(through)


def test_detect_takes_its_frame_by_keyword_and_checks_nothing_else(detector):
    det = detector()
    assert det.detect(frame=scene()) == []
    with pytest.raises(TypeError):
        det.detect()
    with pytest.raises(AttributeError):
        det.detect(frame=[[0]])


def test_a_message_without_placeholders_is_not_formatted(monkeypatch):
    # A translation may carry braces; only texts with placeholders are filled.
    monkeypatch.setattr(dw, "_", lambda text: "{" + text + "}", raising=False)
    with pytest.raises(ValueError, match=r"^\{至少需要配置一个模版\}$"):
        dw.BarDeltaWatch([])
