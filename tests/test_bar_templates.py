import os
import pathlib
import sys
import types

import cv2
import numpy as np
import pytest

import vireo.core.delta_watch as dw
from vireo.core import asset_store


@pytest.fixture(autouse=True)
def _fresh_store():
    asset_store.reset()
    yield
    asset_store.reset()


def crop(h=4, w=6, bgr=(10, 20, 30)):
    return np.full((h, w, 3), bgr, np.uint8)


# ---- save_bar_template ----------------------------------------------------------------------------

@pytest.mark.parametrize("name_id, safe", [
    ("HP bar #1!", "HP bar 1"),
    ("", "bar"),
    ("...", "bar"),
    ("#!?", "bar"),
    ("血条", "血条"),
    ("mp-bar_2", "mp-bar_2"),
    ("  lead and trail  ", "  lead and trail  "),   # spaces stay
    ("a/b\\c:d*e.f", "abcdef"),                      # nothing of a path survives
    ("x²½٣", "x²½٣"),                                 # digits and numerics of any script
    ("e\u0301te\u0300\tok\n", "eteok"),               # combining marks and control characters drop
    ("\ud800ok", "ok"),                               # a lone surrogate drops
])
def test_name_is_cleaned_per_code_point(tmp_path, name_id, safe):
    rel, _ = dw.save_bar_template(str(tmp_path), name_id, crop())
    assert rel == f"resources/bar_templates/{safe}.png"
    assert asset_store.saved[-1][:2] == (str(tmp_path), safe)
    assert (tmp_path / "resources" / "bar_templates" / f"{safe}.png").is_file()


def test_cleaning_follows_the_interpreters_character_properties(monkeypatch):
    # Every code point of the Basic Multilingual Plane and the first supplementary ones.
    chars = "".join(chr(c) for c in range(0x20000) if not 0xD800 <= c < 0xE000)
    expected = "".join(c for c in chars if c.isalnum() or c in " -_")
    calls = []
    fake_store(monkeypatch, calls)
    rel, _ = dw.save_bar_template("task", chars, crop(1, 1))
    assert rel == f"resources/bar_templates/{expected}.png" and calls[0][0][1] == expected


@pytest.mark.parametrize("name_id, safe", [
    ("CON", "CON_"), ("con", "con_"), ("Prn", "Prn_"), ("aux", "aux_"), ("NUL", "NUL_"),
    ("COM1", "COM1_"), ("com9", "com9_"), ("LPT1", "LPT1_"), ("lPt9", "lPt9_"),
    ("C.O.N!", "CON_"),                         # the cleaned name is what the store sees
    ("COM0", "COM0"), ("COM10", "COM10"), ("CONSOLE", "CONSOLE"), ("NULL", "NULL"), ("LPT", "LPT"),
])
def test_windows_device_names_get_an_underscore(tmp_path, name_id, safe):
    rel, _ = dw.save_bar_template(str(tmp_path), name_id, crop())
    assert rel == f"resources/bar_templates/{safe}.png" and asset_store.saved[-1][1] == safe


def test_names_that_clean_alike_address_one_file(tmp_path):
    first = dw.save_bar_template(str(tmp_path), "hp!", crop(bgr=(1, 2, 3)))[0]
    second = dw.save_bar_template(str(tmp_path), "h#p", crop(bgr=(7, 8, 9)))[0]
    assert first == second == "resources/bar_templates/hp.png"
    assert dw._imread_unicode(str(tmp_path / first))[0, 0].tolist() == [7, 8, 9]


@pytest.mark.parametrize("pixels, swatch", [
    ([(10, 20, 30), (11, 21, 31)], (30, 20, 10)),                     # even count: mean of the middle two, truncated
    ([(0, 0, 0), (10, 100, 200), (20, 200, 250)], (200, 100, 10)),
    ([(255, 0, 7)], (7, 0, 255)),
])
def test_swatch_is_the_median_in_rgb_order(tmp_path, pixels, swatch):
    img = np.array([pixels], np.uint8)
    rel, result = dw.save_bar_template(str(tmp_path), "hp", img)
    assert result == swatch and all(type(v) is int for v in result)
    assert type(rel) is str


@pytest.mark.parametrize("make", [
    lambda a: a,
    lambda a: a[::2, 1::3],                       # strided view
    lambda a: np.ascontiguousarray(a[:, :, ::-1]),
    lambda a: a.astype(np.uint16) * 200,          # another element type: NumPy's median
])
def test_swatch_of_any_crop_equals_numpys_median(tmp_path, make):
    img = make(np.random.default_rng(4).integers(0, 256, (37, 52, 3), np.uint8))
    img.flags.writeable = img.dtype != np.uint8
    expected = np.median(img.reshape(-1, 3), axis=0).astype(int)
    _, swatch = dw.save_bar_template(str(tmp_path), "hp", img)
    assert swatch == (int(expected[2]), int(expected[1]), int(expected[0]))


@pytest.mark.parametrize("bad", [
    np.zeros((4, 6), np.uint8),        # gray
    np.zeros((2, 3, 4), np.uint8),     # four channels, 24 values: a multiple of 3
    np.zeros((0, 5, 3), np.uint8),
    np.zeros((5, 0, 3), np.uint8),
    np.zeros((2, 2, 3, 1), np.uint8),
    [[[1, 2, 3]]],
    None,
])
def test_unusable_crop_is_refused_before_anything_is_stored(tmp_path, bad):
    with pytest.raises(ValueError, match="crop_bgr"):
        dw.save_bar_template(str(tmp_path), "hp", bad)
    assert asset_store.saved == [] and not (tmp_path / "resources").exists()


@pytest.mark.parametrize("args", [(None, "hp", crop()), ("d", None, crop()), (pathlib.Path("d"), "hp", crop())])
def test_directory_and_name_must_be_str(args):
    with pytest.raises(TypeError):
        dw.save_bar_template(*args)
    assert asset_store.saved == []


def fake_store(monkeypatch, calls, error=None):
    class AssetStore:
        @staticmethod
        def save_bar_template(*args, **kwargs):
            calls.append((args, kwargs))
            if error:
                raise error
            return "ignored"

    module = types.ModuleType("vireo.core.asset_store")
    module.AssetStore = AssetStore
    monkeypatch.setitem(sys.modules, "vireo.core.asset_store", module)


def test_store_is_imported_at_every_call_and_called_on_the_class(monkeypatch):
    first, second = [], []
    image = crop()
    fake_store(monkeypatch, first)
    assert dw.save_bar_template("task", "hp", image) == ("resources/bar_templates/hp.png", (30, 20, 10))
    fake_store(monkeypatch, second)
    dw.save_bar_template("task", "mp", image)
    assert first == [(("task", "hp", image), {})] and first[0][0][2] is image
    assert second == [(("task", "mp", image), {})]


def test_store_errors_and_a_missing_store_reach_the_caller(monkeypatch):
    calls = []
    fake_store(monkeypatch, calls, OSError("disk full"))
    with pytest.raises(OSError, match="disk full"):
        dw.save_bar_template("task", "hp", crop())
    monkeypatch.setitem(sys.modules, "vireo.core.asset_store", None)
    with pytest.raises(ImportError):
        dw.save_bar_template("task", "hp", crop())
    assert len(calls) == 1


def test_saved_template_reads_back(tmp_path):
    img = np.random.default_rng(9).integers(0, 256, (12, 40, 3), np.uint8)
    rel, _ = dw.save_bar_template(str(tmp_path), "gauge", img)
    assert np.array_equal(dw._imread_unicode(os.path.join(str(tmp_path), rel)), img)


# ---- _imread_unicode ------------------------------------------------------------------------------

def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return str(path)


def png(img):
    return cv2.imencode(".png", img)[1].tobytes()


def test_unreadable_files_give_none(tmp_path):
    assert dw._imread_unicode(str(tmp_path / "missing.png")) is None
    assert dw._imread_unicode(str(tmp_path)) is None
    assert dw._imread_unicode(write(tmp_path / "a.txt", b"not an image")) is None
    assert dw._imread_unicode(write(tmp_path / "empty.png", b"")) is None
    assert dw._imread_unicode(write(tmp_path / "cut.png", png(crop(8, 8))[:40])) is None


@pytest.mark.parametrize("stored, expected", [
    (np.dstack([crop(3, 5, (10, 20, 30)), np.full((3, 5), 77, np.uint8)]), crop(3, 5, (10, 20, 30))),  # alpha dropped
    (np.full((3, 5), 99, np.uint8), crop(3, 5, (99, 99, 99))),                                           # gray expanded
])
def test_images_are_read_as_three_channel_bgr(tmp_path, stored, expected):
    img = dw._imread_unicode(write(tmp_path / "t.png", png(stored)))
    assert img.dtype == np.uint8 and np.array_equal(img, expected)


def test_non_ascii_paths_are_read(tmp_path):
    img = np.random.default_rng(1).integers(0, 256, (6, 9, 3), np.uint8)
    path = write(tmp_path / "任务 目录" / "血条 ✓.png", png(img))
    assert np.array_equal(dw._imread_unicode(path), img)


@pytest.mark.parametrize("path", [None, b"/tmp/x.png", pathlib.Path("/tmp/x.png")])
def test_path_must_be_str(path):
    with pytest.raises(TypeError, match="'path'"):
        dw._imread_unicode(path)


def test_ordinary_errors_give_none_and_interrupts_pass(monkeypatch, tmp_path):
    path = write(tmp_path / "t.png", png(crop()))

    def failing(error):
        def fake_open(*args):
            raise error
        return fake_open

    monkeypatch.setattr(dw, "open", failing(RuntimeError("odd")), raising=False)
    assert dw._imread_unicode(path) is None
    monkeypatch.setattr(dw, "open", failing(KeyboardInterrupt()), raising=False)
    with pytest.raises(KeyboardInterrupt):
        dw._imread_unicode(path)
