import os
import pathlib
import struct
import types

import cv2
import numpy as np
import pytest

import vireo.core.pattern_finder as pf
from vireo.utils import lingo

MISSING = "模板图片不存在: {path}"
UNDECODABLE = "无法加载图片: {path}"


def textured(h=12, w=16, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def write_png(path, img):
    ok, buf = cv2.imencode(".png", img)
    assert ok
    pathlib.Path(path).write_bytes(buf.tobytes())


def bump_mtime(path, seconds=10.0):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + int(seconds * 1e9)))


def fake_os(**path_overrides):
    """A stand-in for the module global `os` whose `os.path` functions can be replaced."""
    names = ("abspath", "exists", "getmtime", "splitext")
    path = types.SimpleNamespace(**{n: getattr(os.path, n) for n in names})
    for name, fn in path_overrides.items():
        setattr(path, name, fn)
    return types.SimpleNamespace(path=path)


class Cv2Spy:
    """The real cv2 module, with `imencode` calls recorded (and its result replaceable)."""

    def __init__(self, result=None):
        self.encodes, self.decodes, self.result = [], 0, result

    def __getattr__(self, name):
        return getattr(cv2, name)

    def imencode(self, ext, img, params):
        self.encodes.append((ext, params))
        return self.result if self.result is not None else cv2.imencode(ext, img, params)

    def imdecode(self, buf, flags):
        self.decodes += 1
        return cv2.imdecode(buf, flags)


@pytest.fixture
def finder():
    return pf.PatternFinder()


@pytest.fixture
def tpl(tmp_path):
    """A PNG template in a folder with a non-ASCII name, and its pixels."""
    folder = tmp_path / "模板 ü"
    folder.mkdir()
    img = textured()
    path = folder / "按钮.png"
    write_png(path, img)
    return str(path), img


# ---- loading and the cache -----------------------------------------------------------------

def test_load_decodes_any_unicode_path_and_caches_by_absolute_path(finder, tpl, monkeypatch):
    path, img = tpl
    first = finder.load_template(path)
    np.testing.assert_array_equal(first, img)
    assert first.dtype == np.uint8 and first.shape == img.shape
    assert list(finder._template_cache) == [path] and finder._template_cache[path] is first
    assert finder._template_mtime == {path: os.path.getmtime(path)}

    # A relative path of the same file shares the entry; the cached array itself comes back.
    monkeypatch.chdir(os.path.dirname(path))
    assert finder.load_template("按钮.png") is first
    assert finder.load_template(os.path.join("..", "模板 ü", ".", "按钮.png")) is first
    assert len(finder._template_cache) == len(finder._template_mtime) == 1

    # The caller holds the cached object: an in-place change shows in the next load.
    first[0, 0] = (1, 2, 3)
    assert tuple(finder.load_template(path)[0, 0]) == (1, 2, 3)


def test_changed_modification_time_reloads_and_replaces_the_entry(finder, tpl):
    path, img = tpl
    first = finder.load_template(path)
    other = textured(seed=1)

    # Only the time counts: new content under the same time is still served from the cache.
    st = os.stat(path)
    write_png(path, other)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert finder.load_template(path) is first

    bump_mtime(path)
    second = finder.load_template(path)
    assert second is not first
    np.testing.assert_array_equal(second, other)
    assert finder._template_cache == {path: second}
    assert finder._template_mtime == {path: os.path.getmtime(path)}
    assert finder.load_template(path) is second


def test_deleted_cached_file_raises_and_leaves_no_entry(finder, tpl):
    path, _ = tpl
    finder.load_template(path)
    os.remove(path)
    with pytest.raises(FileNotFoundError) as info:
        finder.load_template(path)
    assert str(info.value) == MISSING.format(path=path)
    assert finder._template_cache == {} and finder._template_mtime == {}


def test_cached_file_rewritten_with_garbage_is_not_served_stale(finder, tpl):
    path, _ = tpl
    finder.load_template(path)
    pathlib.Path(path).write_bytes(b"not an image")
    bump_mtime(path)
    with pytest.raises(ValueError, match="无法加载图片"):
        finder.load_template(path)
    assert finder._template_cache == {} and finder._template_mtime == {}


@pytest.mark.parametrize("file_kept", [True, False])
def test_entry_without_recorded_time_never_counts_as_unchanged(finder, tpl, monkeypatch, file_kept):
    path, _ = tpl
    real_getmtime = os.path.getmtime
    failures = []

    def getmtime_failing_once(p):
        if not failures:
            failures.append(p)
            raise PermissionError(13, "denied", p)
        return real_getmtime(p)

    # The time read right after the decode fails: the error reaches the caller and the image
    # stays cached without a time.
    monkeypatch.setattr(pf, "os", fake_os(getmtime=getmtime_failing_once))
    with pytest.raises(PermissionError):
        finder.load_template(path)
    stale = finder._template_cache[path]
    assert path not in finder._template_mtime

    if file_kept:
        # Decoded again, and this time its time is recorded.
        again = finder.load_template(path)
        assert again is not stale and finder._template_mtime == {path: real_getmtime(path)}
    else:
        # No time on either side is no match: the stale image is not served.
        os.remove(path)
        with pytest.raises(FileNotFoundError):
            finder.load_template(path)
        assert finder._template_cache == {} and finder._template_mtime == {}


def test_unreadable_time_of_a_cached_file_counts_as_a_change(finder, tpl, monkeypatch):
    path, _ = tpl
    first = finder.load_template(path)
    calls = []

    def getmtime(p):
        calls.append(p)
        if len(calls) == 1:
            raise OSError("time unavailable")
        return os.path.getmtime(p)

    spy = Cv2Spy()
    monkeypatch.setattr(pf, "os", fake_os(getmtime=getmtime))
    monkeypatch.setattr(pf, "cv2", spy)
    second = finder.load_template(path)
    assert second is not first and spy.decodes == 1 and finder._template_cache == {path: second}


def _png_bytes(img):
    return cv2.imencode(".png", img)[1].tobytes()


def _bmp_with_huge_width():
    data = bytearray(cv2.imencode(".bmp", textured(4, 4))[1].tobytes())
    data[18:22] = struct.pack("<i", 1 << 22)  # the header claims 4 million columns
    return bytes(data)


@pytest.mark.parametrize("content", [
    pytest.param(b"", id="empty file"),
    pytest.param(b"hello, not an image", id="text"),
    pytest.param(_png_bytes(textured(30, 30))[:200], id="truncated png"),
    pytest.param(_bmp_with_huge_width(), id="header refused by OpenCV"),
])
def test_undecodable_files_raise_value_error_and_cache_nothing(finder, tmp_path, content):
    path = tmp_path / "坏.png"
    path.write_bytes(content)
    with pytest.raises(ValueError) as info:
        finder.load_template(str(path))
    assert type(info.value) is ValueError
    assert str(info.value) == UNDECODABLE.format(path=str(path))
    assert finder._template_cache == {} and finder._template_mtime == {}


def test_missing_path_and_directory(finder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        finder.load_template("无.png")
    assert str(info.value) == MISSING.format(path=str(tmp_path / "无.png"))
    with pytest.raises(OSError):  # the read of a directory fails with the interpreter's error
        finder.load_template(str(tmp_path))
    assert finder._template_cache == {} and finder._template_mtime == {}


def test_read_errors_propagate_and_cache_nothing(finder, tpl, monkeypatch):
    path, _ = tpl

    def fromfile(*args, **kwargs):
        raise PermissionError(13, "Permission denied", args[0])

    monkeypatch.setattr(pf, "np", types.SimpleNamespace(fromfile=fromfile, uint8=np.uint8))
    with pytest.raises(PermissionError):
        finder.load_template(path)
    assert finder._template_cache == {} and finder._template_mtime == {}


def test_messages_are_translated_before_they_are_filled(finder, tmp_path):
    lingo.install_table({MISSING: "missing template: {path}", UNDECODABLE: "cannot load: {path}"})
    with pytest.raises(FileNotFoundError, match=r"^missing template: .*nope\.png$"):
        finder.load_template(str(tmp_path / "nope.png"))
    (tmp_path / "bad.png").write_bytes(b"")
    with pytest.raises(ValueError, match=r"^cannot load: .*bad\.png$"):
        finder.load_template(str(tmp_path / "bad.png"))
    assert lingo.calls == [MISSING, UNDECODABLE]


def test_files_decode_as_three_channel_bgr(finder, tmp_path):
    gray = textured()[..., 0].copy()
    bgra = np.dstack([textured(), np.full((12, 16), 7, np.uint8)])
    write_png(tmp_path / "g.png", gray)
    write_png(tmp_path / "a.png", bgra)
    g = finder.load_template(str(tmp_path / "g.png"))
    a = finder.load_template(str(tmp_path / "a.png"))
    assert g.shape == a.shape == (12, 16, 3)
    np.testing.assert_array_equal(g, np.dstack([gray] * 3))
    np.testing.assert_array_equal(a, bgra[..., :3])


def test_finders_keep_separate_caches_read_through_the_instance(tpl):
    path, _ = tpl
    f, g = pf.PatternFinder(), pf.PatternFinder()
    assert f.load_template(path) is not g.load_template(path)
    cache, times = {}, {}
    f._template_cache, f._template_mtime = cache, times
    img = f.load_template(path)
    assert cache == {path: img} and list(times) == [path]


def test_clear_template_cache_empties_both_dicts_in_place(finder, tpl):
    path, _ = tpl
    cache, times = finder._template_cache, finder._template_mtime
    first = finder.load_template(path)
    assert finder.clear_template_cache() is None
    assert finder._template_cache is cache and finder._template_mtime is times
    assert cache == {} and times == {}
    assert finder.load_template(path) is not first


# ---- paths with a NUL character --------------------------------------------------------------

def test_load_refuses_a_path_with_a_nul_character(finder, tpl, monkeypatch):
    path, _ = tpl
    with pytest.raises(FileNotFoundError) as info:
        finder.load_template(path + "\0.bak")
    assert str(info.value) == MISSING.format(path=path + "\0.bak")  # the message keeps it whole

    # Even where the existence test says yes, the cut-short name is never read.
    reads = []
    np_spy = types.SimpleNamespace(fromfile=lambda *a, **k: reads.append(a) or np.fromfile(*a, **k),
                                   uint8=np.uint8)
    monkeypatch.setattr(pf, "os", fake_os(exists=lambda p: True))
    monkeypatch.setattr(pf, "np", np_spy)
    with pytest.raises(ValueError, match="null"):
        finder.load_template(path + "\0.bak")
    assert reads == [] and finder._template_cache == {}


def test_save_refuses_a_path_with_a_nul_character(finder, tmp_path, monkeypatch):
    spy = Cv2Spy()
    monkeypatch.setattr(pf, "cv2", spy)
    target = tmp_path / "t.png"
    with pytest.raises(ValueError, match="null"):
        finder.save_template(textured(), str(target) + "\0.jpg")
    assert spy.encodes == [] and list(tmp_path.iterdir()) == []


# ---- saving ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name, ext, flag", [
    ("a.png", ".png", cv2.IMWRITE_PNG_COMPRESSION),
    ("按钮.PNG", ".PNG", cv2.IMWRITE_PNG_COMPRESSION),
    ("a.Png", ".Png", cv2.IMWRITE_PNG_COMPRESSION),
    ("a.jpg", ".jpg", cv2.IMWRITE_JPEG_QUALITY),
    ("a.JPEG", ".JPEG", cv2.IMWRITE_JPEG_QUALITY),
    ("a.bmp", ".bmp", cv2.IMWRITE_JPEG_QUALITY),
    ("dir.png/a.jpg", ".jpg", cv2.IMWRITE_JPEG_QUALITY),
])
def test_save_picks_encoder_parameters_from_the_extension(finder, tmp_path, monkeypatch, name, ext, flag):
    spy = Cv2Spy()
    monkeypatch.setattr(pf, "cv2", spy)
    target = tmp_path / name
    target.parent.mkdir(exist_ok=True)
    img = textured()
    assert finder.save_template(img, str(target)) is None
    assert spy.encodes == [(ext, [flag, 95])]
    expected = cv2.imencode(ext, img, [flag, 95])[1].tobytes()
    assert target.read_bytes() == expected


def test_saved_png_round_trips_and_replaces_the_old_file(finder, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "图.PNG").write_bytes(b"old content, much longer than nothing at all" * 100)
    img = textured()
    finder.save_template(img, "图.PNG")  # a relative path is written where it points
    data = (tmp_path / "图.PNG").read_bytes()
    assert data.startswith(b"\x89PNG")
    np.testing.assert_array_equal(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR), img)
    assert finder._template_cache == {}


def test_save_leaves_the_cache_alone(finder, tpl):
    path, _ = tpl
    first = finder.load_template(path)
    finder.save_template(textured(seed=3), path)
    assert finder._template_cache == {path: first}


def test_encoder_reporting_failure_writes_nothing(finder, tmp_path, monkeypatch):
    monkeypatch.setattr(pf, "cv2", Cv2Spy(result=(False, np.frombuffer(b"junk", np.uint8))))
    assert finder.save_template(textured(), str(tmp_path / "a.png")) is None
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["noext", "a.unknownformat"])
def test_encoder_errors_propagate_and_write_nothing(finder, tmp_path, name):
    with pytest.raises(cv2.error):
        finder.save_template(textured(), str(tmp_path / name))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("call", [
    lambda f, p: f.load_template(None),
    lambda f, p: f.load_template(pathlib.Path(p)),
    lambda f, p: f.load_template(filepath=b"a.png"),
    lambda f, p: f.save_template(textured(), pathlib.Path(p)),
    lambda f, p: f.save_template(textured(), None),
    lambda f, p: f.save_template(textured()),
    lambda f, p: f.load_template(p, p),
])
def test_path_arguments_must_be_str(finder, tmp_path, call):
    with pytest.raises(TypeError):
        call(finder, str(tmp_path / "a.png"))
    assert list(tmp_path.iterdir()) == []


def test_path_subclass_is_refused_with_a_note(finder):
    class P(str):
        pass

    with pytest.raises(TypeError, match="'filepath'") as info:
        finder.load_template(P("a.png"))
    assert info.value.__notes__


# ---- scaling and gray arrays -------------------------------------------------------------------

@pytest.mark.parametrize("sx, sy", [(1.0, 1.0), (1, 1), (np.float64(1.0), True)])
def test_scale_by_one_returns_the_argument_itself(finder, sx, sy):
    img = textured()
    assert finder.scale_template(img, sx, sy) is img


@pytest.mark.parametrize("shape, sx, sy, size", [
    ((12, 16, 3), 1.0, 0.5, (16, 6)),
    ((4, 5, 3), 0.5, 1.0, (2, 4)),     # 2.5 rounds to the even 2
    ((4, 7, 3), 0.5, 1.0, (4, 4)),     # 3.5 rounds to the even 4
    ((10, 10, 3), 0.01, 0.01, (1, 1)),
    ((10, 10, 3), 0, -2.0, (1, 1)),
    ((6, 9), 2, 1.5, (18, 9)),         # a gray template, integer factors
])
def test_scale_sizes(finder, shape, sx, sy, size):
    img = np.random.default_rng(5).integers(0, 256, shape, dtype=np.uint8)
    out = finder.scale_template(img, sx, sy)
    assert (out.shape[1], out.shape[0]) == size
    np.testing.assert_array_equal(out, cv2.resize(img, size, interpolation=cv2.INTER_CUBIC))


@pytest.mark.parametrize("sx, exc", [
    (None, TypeError), ("0.5", TypeError), ([0.5], TypeError),
    (float("nan"), ValueError), (float("inf"), OverflowError),
])
def test_scale_factor_errors(finder, sx, exc):
    with pytest.raises(exc):
        finder.scale_template(textured(), 0.5, sx)


def test_image_from_array(finder):
    assert pf.PatternFinder.image_from_array(None) is None
    gray = textured()[..., 1].copy()
    bgr = finder.image_from_array(gray)
    assert bgr.shape == (12, 16, 3)
    for c in range(3):
        np.testing.assert_array_equal(bgr[..., c], gray)
    for arr in (np.zeros((3, 4, 4), np.uint8), np.zeros((3, 4, 1), np.uint8), textured()):
        assert pf.PatternFinder.image_from_array(arr) is arr


# ---- arrays handed to OpenCV ---------------------------------------------------------------------

_BASE = np.random.default_rng(8).integers(0, 256, 4096, dtype=np.uint8)

# Layouts whose elements overlap in memory, which OpenCV misreads: handed over packed.
OVERLAPPING = {
    "one value broadcast to a column": lambda: np.broadcast_to(_BASE[:1], (5, 1)),
    "one value broadcast to a block": lambda: np.broadcast_to(_BASE[:1], (6, 4)),
    "a row broadcast down": lambda: np.broadcast_to(_BASE[:7], (5, 7)),
    "sliding windows (rows overlap)": lambda: np.lib.stride_tricks.sliding_window_view(_BASE[:40], 6),
    "colour rows that overlap": lambda: np.lib.stride_tricks.as_strided(_BASE, (5, 4, 3), (6, 3, 1)),
}
# Layouts OpenCV reads as they are: handed over unchanged.
DISTINCT = {
    "packed": lambda: _BASE[:60].reshape(5, 4, 3),
    "every other row and column": lambda: _BASE[:400].reshape(20, 20)[::2, ::3],
    "flipped": lambda: _BASE[:60].reshape(5, 4, 3)[::-1, ::-1],
    "transposed": lambda: _BASE[:20].reshape(4, 5).T,
    "one column": lambda: _BASE[:5].reshape(5, 1),
}


class RecordingCv2:
    """The module's `cv2`, noting the array that resize, cvtColor and imencode are handed."""

    def __init__(self):
        self.handed = []

    def __getattr__(self, attr):
        real = getattr(cv2, attr)
        if attr not in ("resize", "cvtColor", "imencode"):
            return real

        def record(*args, **kwargs):
            self.handed.append(args[1] if attr == "imencode" else args[0])
            return real(*args, **kwargs)
        return record


@pytest.mark.parametrize("name", list(OVERLAPPING) + list(DISTINCT))
def test_arrays_reach_opencv_packed_only_when_their_elements_overlap(finder, tmp_path, monkeypatch, name):
    view = {**OVERLAPPING, **DISTINCT}[name]()
    before, packed = view.copy(), np.ascontiguousarray(view)
    recording = RecordingCv2()
    monkeypatch.setattr(pf, "cv2", recording)
    scaled = finder.scale_template(view, 1.5, 2.0)
    finder.save_template(view, str(tmp_path / "t.png"))
    converted = finder.image_from_array(view) if view.ndim == 2 else None
    monkeypatch.setattr(pf, "cv2", cv2)

    # OpenCV gives what it gives for the packed copy, and the caller's array is as it was.
    np.testing.assert_array_equal(scaled, finder.scale_template(packed, 1.5, 2.0))
    np.testing.assert_array_equal(cv2.imread(str(tmp_path / "t.png"), cv2.IMREAD_UNCHANGED), packed)
    if converted is not None:
        np.testing.assert_array_equal(converted, finder.image_from_array(packed))
    np.testing.assert_array_equal(view, before)
    assert len(recording.handed) == (3 if view.ndim == 2 else 2)
    for arr in recording.handed:
        if name in OVERLAPPING:
            assert arr is not view and arr.flags.c_contiguous and np.array_equal(arr, view)
        else:
            assert arr is view
