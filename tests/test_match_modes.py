import pathlib
import subprocess

import numpy as np
import pytest

import vireo.core.pattern_finder as pf
from vireo.utils import lingo
from array_layouts import guarded_bytes
from reference.match_modes import numpy_formula, scaled_planes

prepare = pf.PatternFinder._prepare_match_img


def formula(img):
    """The colour transform written directly in NumPy: (perceptual, color) images."""
    return numpy_formula(img, False), numpy_formula(img, True)


def all_colours():
    keys = np.arange(1 << 24, dtype=np.uint32)
    img = np.empty((4096, 4096, 3), np.uint8)
    flat = img.reshape(-1, 3)
    flat[:, 0], flat[:, 1], flat[:, 2] = keys & 255, (keys >> 8) & 255, keys >> 16
    return img


def test_every_colour_matches_the_float64_formula():
    img = all_colours()
    rng = np.random.default_rng(7)
    # Small scattered and strided views first, then all the colours at once.
    for _ in range(20):
        y, x = rng.integers(0, 4000, 2)
        view = img[y:y + 37:3, x:x + 91:2]
        np.testing.assert_array_equal(prepare(view, "perceptual"), formula(view)[0])
    perceptual, color = prepare(img, "perceptual"), prepare(img, "color")
    for y in range(0, 4096, 512):
        ref_p, ref_c = formula(img[y:y + 512])
        np.testing.assert_array_equal(perceptual[y:y + 512], ref_p)
        np.testing.assert_array_equal(color[y:y + 512], ref_c)


@pytest.fixture(scope="module")
def closest_to_a_step():
    """The 24 colours one of whose scaled planes lies closest to a step of the 8-bit result (an
    integer from 1 to 255): where a last-bit difference in the cube roots would change it."""
    keys, gaps = [], []
    img = all_colours().reshape(-1, 1, 3)
    for start in range(0, 1 << 24, 1 << 21):
        gap = np.full(1 << 21, np.inf)
        for plane in scaled_planes(img[start:start + (1 << 21)]):
            plane = plane[:, 0]
            step = np.rint(plane)
            gap = np.minimum(gap, np.where((step >= 1) & (step <= 255), np.abs(plane - step), np.inf))
        best = np.argsort(gap)[:24]
        keys += list(start + best)
        gaps += list(gap[best])
    order = np.argsort(gaps)[:24]
    chosen = np.array(keys)[order]
    return np.stack([chosen & 255, (chosen >> 8) & 255, chosen >> 16], axis=-1).astype(np.uint8)


def test_colours_closest_to_a_step_match_the_formula_wherever_they_lie(closest_to_a_step):
    colours = closest_to_a_step
    rng = np.random.default_rng(11)
    img = rng.integers(0, 256, (48, 70, 4), np.uint8)
    # Alone among other colours, at the start and the end of rows, in long runs, and one
    # after another.
    for i, colour in enumerate(colours):
        img[i, rng.integers(1, 69), :3] = colour
        img[i + 24, 0, :3] = colour
        img[i, 69, :3] = colour
    img[30, 5:60, :3] = colours[0]
    img[31, :len(colours), :3] = colours
    img[40:, :, :3] = colours[rng.integers(0, len(colours), (8, 70))]
    for view in (img[..., :3], img, img[::-1, ::2], np.ascontiguousarray(img[..., :3])):
        ref_p, ref_c = formula(view)
        np.testing.assert_array_equal(prepare(view, "perceptual"), ref_p)
        np.testing.assert_array_equal(prepare(view, "color"), ref_c)


def test_every_evaluation_width_gives_the_same_images():
    # The native check built beside the modules: build/native/ for build/python/vireo/core/.
    check = pathlib.Path(pf.__file__).resolve().parents[3] / "native" / "match_modes_widths"
    if not check.exists():
        pytest.skip("the native check is built only with the modules in the source tree")
    run = subprocess.run([str(check)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def packed(img):
    out = guarded_bytes(img.size).reshape(img.shape)
    out[...] = img
    return out


def pixels_apart(img):
    """np.ascontiguousarray(img.swapaxes(0, 1)).swapaxes(0, 1): channels adjacent, pixels a
    column apart, the last pixel last in the buffer."""
    out = guarded_bytes(img.size).reshape(img.shape[1], img.shape[0], img.shape[2])
    out[...] = img.swapaxes(0, 1)
    return out.swapaxes(0, 1)


def every_other_column(img):
    wide = np.zeros((img.shape[0], 2 * img.shape[1] - 1, img.shape[2]), np.uint8)
    wide[:, ::2] = img
    return packed(wide)[:, ::2]


@pytest.mark.parametrize("layout", [packed, pixels_apart, every_other_column])
@pytest.mark.parametrize("channels", [3, 4])
def test_nothing_is_read_past_the_last_pixel(layout, channels):
    img = np.random.default_rng(channels).integers(0, 256, (9, 13, channels), np.uint8)
    view = layout(img)
    assert np.array_equal(view, img)
    ref_p, ref_c = formula(img)
    np.testing.assert_array_equal(prepare(view, "perceptual"), ref_p)
    np.testing.assert_array_equal(prepare(view, "color"), ref_c)
    assert pf.degenerate_modes(view) == [] and not pf.is_unusable_template(view)


@pytest.mark.parametrize("bgr, perceptual, color", [
    ((0, 0, 0), 0, (0, 127, 127)),
    ((255, 255, 255), 255, (255, 255, 159)),
    ((128, 128, 128), 153, (153, 255, 146)),
    ((255, 0, 0), 200, (200, 196, 196)),
    ((0, 255, 0), 162, (162, 255, 103)),
    ((0, 0, 255), 135, (135, 255, 154)),
])
def test_worked_pixels(bgr, perceptual, color):
    img = np.array([[bgr]], np.uint8)
    assert prepare(img, "perceptual")[0, 0] == perceptual
    assert tuple(prepare(img, "color")[0, 0]) == color


def test_views_four_channels_and_read_only_input():
    rng = np.random.default_rng(1)
    base = rng.integers(0, 256, (40, 60, 4), np.uint8)
    view = base[5:35:2, ::-3]          # strided, reversed columns, four channels
    view.flags.writeable = False
    ref_p, ref_c = formula(view)
    for mode, ref in (("perceptual", ref_p), ("color", ref_c)):
        out = prepare(view, mode)
        assert out.dtype == np.uint8 and out.flags.c_contiguous
        np.testing.assert_array_equal(out, ref)
    np.testing.assert_array_equal(prepare(view, "grayscale"),
                                  pf.cv2.cvtColor(np.ascontiguousarray(view), pf.cv2.COLOR_BGRA2GRAY))


@pytest.mark.parametrize("channels", [3, 4])
def test_runs_of_every_length(channels):
    # Runs of 1 to 13 pixels of one colour, each followed by 1 to 3 pixels of a colour that
    # differs from it in one channel only (the fourth channel too, which does not count), in
    # rows starting at every offset.
    base = np.random.default_rng(channels).integers(0, 256, channels).astype(np.uint8)
    others = []
    for k in range(channels):
        other = base.copy()
        other[k] ^= 0x80
        others.append(other)
    row = np.array([colour for n in range(1, 14) for m in (1, 2, 3) for other in others
                    for colour in [base] * n + [other] * m])
    img = np.stack([np.roll(row, k, axis=0) for k in range(7)])
    ref_p, ref_c = formula(img)
    np.testing.assert_array_equal(prepare(img, "perceptual"), ref_p)
    np.testing.assert_array_equal(prepare(img, "color"), ref_c)


def test_non_uint8_images_follow_the_formula():
    img = np.random.default_rng(2).random((5, 6, 3)) * 255
    ref_p, ref_c = formula(img)
    np.testing.assert_array_equal(prepare(img, "perceptual"), ref_p)
    np.testing.assert_array_equal(prepare(img, "color"), ref_c)


def test_gray_passes_through_unchanged_and_mode_is_tested_first():
    gray = np.zeros((4, 4), np.uint8)
    assert prepare(gray, "not a mode") is gray
    with pytest.raises(TypeError):
        prepare(gray, None)
    with pytest.raises(TypeError):
        prepare(img=gray)


def test_unknown_mode_message_is_translated_then_filled():
    img = np.zeros((2, 2, 3), np.uint8)
    lingo.install_table({"不支持的匹配模式: {mode}，仅支持 grayscale、perceptual、color": "bad mode <{mode}>"})
    with pytest.raises(ValueError, match=r"^bad mode <Color>$"):
        prepare(img, "Color")


def test_mode_table_is_read_when_the_call_runs(monkeypatch):
    img = np.zeros((2, 2, 3), np.uint8)
    monkeypatch.setattr(pf, "_VALID_MATCH_MODES", ("grayscale",))
    with pytest.raises(ValueError):
        prepare(img, "color")


@pytest.mark.parametrize("img, exc", [
    (np.zeros((3, 3, 2), np.uint8), IndexError),     # too few channels for the colour modes
])
def test_library_errors_reach_the_caller(img, exc):
    with pytest.raises(exc):
        prepare(img, "perceptual")
    with pytest.raises(pf.cv2.error):
        prepare(img, "grayscale")


def test_srgb_and_oklab_helpers_follow_the_formula():
    c = np.linspace(0, 1, 101)
    expected = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    np.testing.assert_array_equal(pf._srgb_to_linear(c), expected)
    L, a, b = pf._bgr_to_oklab(np.array([[[255, 255, 255, 9]]], np.uint8))
    assert L.dtype == np.float64 and L.shape == (1, 1)
    assert L[0, 0] > 1.0 and a[0, 0] > 0.5


def test_degenerate_tests():
    assert pf.is_unusable_template(np.full((6, 6, 3), (0, 0, 255), np.uint8))

    # Colours that differ but share one gray value: degenerate in grayscale only.
    gray_twins = np.zeros((2, 2, 3), np.uint8)
    gray_twins[0] = (0, 150, 0)
    gray_twins[1] = (0, 0, 0)
    twins_gray = pf.cv2.cvtColor(gray_twins, pf.cv2.COLOR_BGR2GRAY)
    g = int(twins_gray[0, 0])
    gray_twins[1] = (g, g, g)
    assert pf.cv2.cvtColor(gray_twins, pf.cv2.COLOR_BGR2GRAY).std() == 0
    assert pf.degenerate_modes(gray_twins) == ["grayscale"]
    assert not pf.is_unusable_template(gray_twins)

    assert pf.degenerate_modes(np.full((1, 1, 3), 9, np.uint8)) == ["grayscale", "perceptual", "color"]
    assert pf.degenerate_modes(np.arange(16, dtype=np.uint8).reshape(4, 4)) == []
    assert pf.degenerate_modes(np.full((4, 4), 3, np.uint8)) == ["grayscale", "perceptual", "color"]

    color_img = np.zeros((3, 3, 3), np.uint8)
    color_img[..., 0] = np.arange(9).reshape(3, 3)
    assert not pf.is_degenerate_template(color_img)  # one textured channel is enough

    assert pf.is_degenerate_template(np.full((3, 3), 5.0))
    assert not pf.is_degenerate_template(np.zeros((0, 5), np.uint8))   # no pixels: not a number
    assert not pf.is_unusable_template(np.zeros((0, 5, 3), np.uint8))
    assert type(pf.is_degenerate_template(color_img)) is bool


def test_deviation_threshold_is_inclusive():
    # Population deviation of exactly 1e-6 counts as constant; a larger one does not.
    img = np.array([[0.0, 2e-6]])
    assert img.std() == 1e-6 and pf.is_degenerate_template(img)
    assert not pf.is_degenerate_template(np.array([[0.0, 2.2e-6]]))


def test_degenerate_modes_prepares_through_the_class_attribute(monkeypatch):
    img = np.arange(48, dtype=np.uint8).reshape(4, 4, 3)
    calls = []

    def host_preparation(image, mode):
        calls.append((image, mode))
        return np.zeros((2, 2), np.uint8) if mode == "perceptual" else prepare(image, mode)

    monkeypatch.setattr(pf.PatternFinder, "_prepare_match_img", staticmethod(host_preparation))
    assert pf.degenerate_modes(img) == ["perceptual"]
    assert [mode for _, mode in calls] == ["grayscale", "perceptual", "color"]
    assert all(image is img for image, _ in calls)


def test_four_channel_template_is_judged_by_its_colour():
    img = np.zeros((4, 4, 4), np.uint8)
    img[..., 3] = np.arange(16).reshape(4, 4)   # only the alpha channel varies
    assert pf.degenerate_modes(img) == ["grayscale", "perceptual", "color"]
    assert pf.is_unusable_template(img)
