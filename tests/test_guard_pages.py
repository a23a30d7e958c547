"""Every array entry point on arrays that end where readable memory ends.

Each input is laid out at the end of a mapping whose next page is inaccessible, in each of the
layouts of array_layouts (packed and strided pixels, pixels of a transposed buffer, Fortran
order, reversed, broadcast, padded and unaligned rows, read-only); a read past the array
crashes the process. The call must give what it gives for C-contiguous copies of the same
inputs (the same result, or the same exception type) and leave its inputs as they were.
"""

import cv2
import numpy as np
import pytest

import vireo.core.delta_watch as dw
import vireo.core.pattern_finder as pf
from array_layouts import Layout, arrange, behaves_as_copies, image_layouts, map_layouts, same, same_statistics
from matching_support import reference_diagnostics, reference_max_outside

MODES = ("grayscale", "perceptual", "color")


def check(fn, arrays, layout, compare=same):
    """fn(*arrays) with every array arranged in `layout`, against fn on C-contiguous copies."""
    return behaves_as_copies(fn, [arrange(a, layout) for a in arrays], compare)


def image(h, w, channels, seed=0):
    rng = np.random.default_rng(seed)
    shape = (h, w) if channels == 0 else (h, w, channels)
    return rng.integers(0, 256, shape, dtype=np.uint8)


def image_cases(channel_counts):
    """(channels, layout) for images of these channel counts (0: a 2-D gray image), every layout."""
    cases = []
    for c in channel_counts:
        for name, layout in image_layouts(2 if c == 0 else 3).items():
            cases.append(pytest.param(c, layout, id=("gray" if c == 0 else f"{c}ch") + "-" + name))
    return cases


def layouts_of(ndim):
    return pytest.mark.parametrize("layout", list(image_layouts(ndim).values()), ids=list(image_layouts(ndim)))


# Colour images of wider elements: rows and pixels off the element size too.
IMAGE_LAYOUTS_WITH_UNALIGNED = {**image_layouts(3), "unaligned": Layout(unaligned=True)}
MAP_LAYOUTS = pytest.mark.parametrize("layout", list(map_layouts().values()), ids=list(map_layouts()))


# ---- pattern finder ---------------------------------------------------------------------------------

@pytest.mark.parametrize("channels, layout", image_cases([0, 1, 2, 3, 4]))
def test_prepared_images(layout, channels):
    check(lambda img: [pf.PatternFinder._prepare_match_img(img, mode) for mode in MODES], [image(5, 7, channels)], layout)


@pytest.mark.parametrize("flat", [False, True], ids=["textured", "flat"])
@pytest.mark.parametrize("channels, layout", image_cases([0, 1, 3, 4]))
def test_degenerate_tests(channels, layout, flat):
    img = image(4, 6, channels)
    if flat:
        img[...] = img.reshape(-1, *img.shape[2:])[0]
    check(lambda a: (pf.is_degenerate_template(a), pf.is_unusable_template(a), pf.degenerate_modes(a)), [img], layout)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("layout", list(IMAGE_LAYOUTS_WITH_UNALIGNED.values()), ids=list(IMAGE_LAYOUTS_WITH_UNALIGNED))
def test_prepared_images_of_other_element_types(layout, dtype):
    img = (image(5, 7, 3) * 3).astype(dtype)
    check(lambda a: [pf.PatternFinder._prepare_match_img(a, mode) for mode in MODES], [img], layout)


def response_map(dtype, special):
    rng = np.random.default_rng(3)
    m = rng.uniform(-1, 1, (9, 11)).astype(dtype)
    m[4, 6] = 1.0
    if special:
        m[2, 3], m[7, 1], m[8, 10] = np.nan, np.inf, -np.inf
    return m


@pytest.mark.parametrize("special", [False, True], ids=["finite", "nan-inf"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@MAP_LAYOUTS
def test_response_statistics(layout, dtype, special):
    m = response_map(dtype, special)
    def run(r):
        return (pf._response_diagnostics(r, (3, 4)), pf._response_diagnostics(r, (20, 20)),
                pf._max_outside(r, 2, 6, 3, 9), pf._max_outside(r, 0, 9, 0, 11), pf._max_outside(r, 5, 2, 0, 4))

    view = arrange(m, layout)
    behaves_as_copies(run, [view], same_statistics)
    expected = (reference_diagnostics(view, (3, 4)), reference_diagnostics(view, (20, 20)),
                reference_max_outside(view, 2, 6, 3, 9), reference_max_outside(view, 0, 9, 0, 11),
                reference_max_outside(view, 5, 2, 0, 4))
    assert same(run(view), expected)


def search_scene(channels):
    src = image(30, 40, channels, seed=5)
    return src, src[8:20, 10:26].copy()


@pytest.mark.parametrize("channels, layout", image_cases([0, 3, 4]))
def test_single_and_multiple_matches(channels, layout):
    src, tpl = search_scene(channels)
    finder = pf.PatternFinder()

    def run(s, t):
        out = []
        for mode in MODES:
            out.append(finder.match_template(t, s, match_mode=mode))
            out.append(finder.match_template(t, s, threshold=1.5, match_mode=mode, diagnose=True))
            out.append(finder.match_template(t, s, region=(3, 2, 30, 25), threshold=1.5, diagnose=True,
                                             method=finder.METHOD_TM_SQDIFF_NORMED, match_mode=mode))
            out.append(finder.match_template_multi(t, s, threshold=0.2, max_results=4, min_distance=3, match_mode=mode))
        return out

    check(run, [src, tpl], layout, compare=same_statistics)


@pytest.mark.parametrize("channels, layout", image_cases([0, 1, 3, 4]))
def test_scaling_and_conversion(channels, layout):
    finder = pf.PatternFinder()
    check(lambda a: (finder.scale_template(a, 0.5, 1.5), finder.scale_template(a, 2.0, 1.0),
                     pf.PatternFinder.image_from_array(a)), [image(7, 9, channels)], layout)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.float64])
@MAP_LAYOUTS
def test_scaling_and_conversion_of_other_element_types(layout, dtype):
    finder = pf.PatternFinder()
    img = (image(7, 9, 0) * 3).astype(dtype)
    check(lambda a: (finder.scale_template(a, 0.5, 1.5), pf.PatternFinder.image_from_array(a)), [img], layout)


# ---- grid frame comparison ----------------------------------------------------------------------------

@pytest.mark.parametrize("channels, layout", image_cases([0, 1, 3, 4]))
def test_frame_comparison(channels, layout):
    first = image(40, 50, channels, seed=1)
    second = first.copy()
    second[10:25, 20:45] = 255 - second[10:25, 20:45]

    def run(a, b):
        watch = dw.DeltaWatch(block_size=10, min_change_area=100)
        return watch.detect(a), watch.detect(b), watch._prev_gray

    check(run, [first, second], layout)


# ---- bars -------------------------------------------------------------------------------------------------

def bar(width, height, fill, colour=(60, 70, 200)):
    out = np.full((height, width, 3), (48, 44, 40), np.uint8)
    cv2.rectangle(out, (0, 0), (width - 1, height - 1), (150, 150, 150), 1)
    out[3:height - 3, 3:3 + int((width - 6) * fill)] = colour
    return out


def bar_scene(fill=0.6):
    frame = np.full((50, 90, 3), 225, np.uint8)
    frame[10:22, 8:68] = bar(60, 12, fill)
    frame[30:42, 20:80] = bar(60, 12, 1.0 - fill)
    return frame


@layouts_of(3)
def test_bar_search(layout):
    tpl = bar(60, 12, 1.0)

    def run(t, f):
        lines = []
        return (dw._run_single_strategy(t, f, 60, "full", 0.5, lines), dw._run_single_strategy(t, f, 12, "1_5", 0.5),
                dw.find_similar_bars(t, f, 0.5, lines), dw._detect_expected_edge(t, 60), lines)

    check(run, [tpl, bar_scene()], layout)


@pytest.mark.parametrize("channels, layout", image_cases([3, 4]))
def test_bar_measurement_and_swatch(channels, layout, tmp_path):
    strip = np.dstack([bar(60, 12, 0.4)] + [np.full((12, 60, 1), 9, np.uint8)] * (channels - 3))

    def run(s):
        dbg = {}
        value = dw.BarDeltaWatch._measure_value(s, 60, _dbg=dbg, tpl_bg=45.0)
        return value, dbg, dw.save_bar_template(str(tmp_path), "hp", s)

    check(run, [strip], layout)


@layouts_of(3)
def test_bar_detection(layout, tmp_path):
    cv2.imwrite(str(tmp_path / "hp.png"), bar(60, 12, 1.0))
    frames = [bar_scene(0.6), bar_scene(0.3), bar_scene(0.3)]

    def run(*fs):
        det = dw.BarDeltaWatch([dw.BarTemplateConfig("hp", "hp.png")], task_dir=str(tmp_path), min_change=0.05)
        return [det.detect(f) for f in fs], det._tracks

    check(run, frames, layout)
