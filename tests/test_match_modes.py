import numpy as np
import pytest

import vireo.core.pattern_finder as pf
from vireo.utils import lingo
from reference.match_modes import numpy_formula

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
    # Colours first met in small batches, scattered and strided, then all of them at once.
    for _ in range(20):
        y, x = rng.integers(0, 4000, 2)
        prepare(img[y:y + 37:3, x:x + 91:2], "perceptual")
    perceptual, color = prepare(img, "perceptual"), prepare(img, "color")
    for y in range(0, 4096, 512):
        ref_p, ref_c = formula(img[y:y + 512])
        np.testing.assert_array_equal(perceptual[y:y + 512], ref_p)
        np.testing.assert_array_equal(color[y:y + 512], ref_c)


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


def test_four_channel_template_is_judged_by_its_colour():
    img = np.zeros((4, 4, 4), np.uint8)
    img[..., 3] = np.arange(16).reshape(4, 4)   # only the alpha channel varies
    assert pf.degenerate_modes(img) == ["grayscale", "perceptual", "color"]
    assert pf.is_unusable_template(img)
