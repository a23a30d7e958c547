"""The modules as a host installs them: the install tree (what the wheel holds: the modules and
their stubs), copied into a host's own regular `vireo` package, imported and used by an
interpreter that sees that host and the host's libraries only, not the stand-ins."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import cv2
import numpy
import pytest
import PySide6
import shiboken6

import vireo.core.pattern_finder as pf

MODULES = ("pattern_finder", "action_driver", "delta_watch")
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


@pytest.fixture(scope="module")
def install_tree(tmp_path_factory):
    """`cmake --install` of the build the tests import the modules from: the files a wheel of
    that build holds, in their places."""
    build = Path(pf.__file__).resolve().parents[3]
    if not (build / "CMakeCache.txt").exists():
        pytest.skip(f"the modules do not come from a CMake build: {pf.__file__}")
    cmake = shutil.which("cmake") or str(Path(sys.executable).with_name("cmake"))
    prefix = tmp_path_factory.mktemp("install")
    subprocess.run([cmake, "--install", str(build), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    return prefix


def test_the_install_tree_holds_the_modules_and_their_stubs_only(install_tree):
    files = sorted(p.relative_to(install_tree).as_posix() for p in install_tree.rglob("*")
                   if p.is_file())
    assert files == sorted([f"vireo/core/{m}{SUFFIX}" for m in MODULES]
                           + [f"vireo/core/{m}.pyi" for m in MODULES])


STANDINS = Path(__file__).resolve().parent.parent / "standins"
# The host's services are the stand-ins' files, here in a regular package of the host's own.
HOST_FILES = {
    "vireo/__init__.py": None,
    "vireo/core/__init__.py": None,
    "vireo/utils/__init__.py": None,
    "vireo/utils/lingo.py": STANDINS / "vireo/utils/lingo.py",
    "vireo/core/frame_grab.py": STANDINS / "vireo/core/frame_grab.py",
    "vireo/core/asset_store.py": STANDINS / "vireo/core/asset_store.py",
}

# Runs in the fresh interpreter, with the host and the libraries' folders first on its path.
USE_ALL_THREE = '''
    import builtins, os, sys
    host = sys.argv[1]
    core = os.path.join(host, "vireo", "core")
    for name in ("desktop_sim", "pyautogui", "sim_fixtures"):
        try:
            __import__(name)
        except ModuleNotFoundError:
            pass
        else:
            raise AssertionError(name + " is importable")

    import numpy as np
    import vireo.core.pattern_finder as pf
    import vireo.core.action_driver as ad
    import vireo.core.delta_watch as dw
    from vireo.core import asset_store, frame_grab
    from vireo.utils import lingo

    assert sys.modules["vireo"].__file__ == os.path.join(host, "vireo", "__init__.py")
    for m in (pf, ad, dw, frame_grab, asset_store, lingo):
        assert m.__file__.startswith(host + os.sep), m.__file__
    for m in (pf, ad, dw):
        assert os.path.dirname(m.__file__) == core, m.__file__
    assert pf._ is lingo._ and ad._ is lingo._
    builtins._ = lingo._                     # where the host installs it for delta_watch
    lingo.install_table({"不支持的匹配模式: {mode}，仅支持 grayscale、perceptual、color": "bad mode {mode}",
                         "至少需要配置一个模版": "no templates"})

    screen = np.zeros((120, 160, 3), np.uint8)
    screen[40:60, 70:100] = (30, 140, 220)
    screen[48:52, 78:92] = (250, 250, 250)
    frame_grab.set_screen(screen)
    finder = pf.PatternFinder()
    found = finder.match_template(screen[36:64, 66:104].copy())
    assert found.success and found.rect == (66, 36, 38, 28), found
    assert frame_grab.capture_count == 1
    try:
        finder._prepare_match_img(screen, "hsv")
    except ValueError as e:
        assert str(e) == "bad mode hsv", str(e)
    else:
        raise AssertionError("no ValueError")

    assert ad._make_lparam(100, 200).value == (200 << 16) | 100
    assert ad.ClickMarkerOverlay._RING_MAX_R == 20
    import ctypes
    if not hasattr(ctypes, "WinDLL"):
        try:
            ad.ActionDriver()
        except AttributeError as e:
            assert str(e) == "module 'ctypes' has no attribute 'WinDLL'", str(e)
        else:
            raise AssertionError("a driver made without ctypes.WinDLL")

    class Function:
        def __init__(self, log, name):
            self.log, self.name, self.argtypes, self.restype = log, name, None, None

        def __call__(self, *args):
            self.log.append((self.name,) + args)
            return 1

    class User32:
        """What the platform's ctypes.WinDLL gives, recording the calls."""

        def __init__(self, name, use_last_error=False):
            self.made, self.log = (name, use_last_error), []

        def __getattr__(self, name):
            setattr(self, name, Function(self.log, name))
            return getattr(self, name)

    ctypes.WinDLL = User32
    driver = ad.ActionDriver()
    assert driver._user32.made == ("user32", True)
    assert driver._user32.FindWindowExW.restype is ctypes.c_void_p
    assert driver.post_message(5, ad.WM_CHAR, 65, 0) == 1
    assert driver._user32.log == [("PostMessageW", 5, ad.WM_CHAR, 65, 0)]
    frame_grab.set_dpi_scale(1.5)
    assert driver._logical_to_physical(101, 99) == (152, 148)

    watch = dw.DeltaWatch(block_size=10, min_change_area=100)
    before = np.zeros((100, 100, 3), np.uint8)
    after = before.copy()
    after[20:40, 30:60] = 255
    assert watch.detect(before) == []
    assert [r.rect for r in watch.detect(after)] == [(30, 20, 30, 20)]
    task = os.path.join(host, "task")
    rel, swatch = dw.save_bar_template(task, "hp", screen[40:60, 70:100].copy())
    assert [s[1] for s in asset_store.saved] == ["hp"] and os.path.exists(os.path.join(task, rel))
    assert swatch == (220, 140, 30), swatch
    try:
        dw.BarDeltaWatch([])
    except ValueError as e:
        assert str(e) == "no templates", str(e)
    else:
        raise AssertionError("no ValueError")
    print("host ok")
'''


def library_folders():
    """The folders the host's own libraries (NumPy, OpenCV, PySide6) are imported from."""
    folders = []
    for package in (numpy, cv2, PySide6, shiboken6):
        folder = str(Path(package.__file__).resolve().parents[1])
        if folder not in folders:
            folders.append(folder)
    return folders


def test_a_host_with_its_own_vireo_package_imports_and_uses_the_copied_modules(install_tree,
                                                                               tmp_path):
    host = tmp_path / "host"
    for name, source in HOST_FILES.items():
        (host / name).parent.mkdir(parents=True, exist_ok=True)
        if source is None:
            (host / name).touch()
        else:
            shutil.copy2(source, host / name)
    for built in (install_tree / "vireo" / "core").iterdir():
        shutil.copy2(built, host / "vireo" / "core" / built.name)

    # -I: no PYTHON* variables, no user site, no script folder on the path; -S: no site-packages,
    # so no path file of the development venv (the stand-ins, the build folder) takes effect.
    path_setup = f"import sys; sys.path[:0] = {[str(host)] + library_folders()!r}\n"
    code = path_setup + textwrap.dedent(USE_ALL_THREE)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    done = subprocess.run([sys.executable, "-I", "-S", "-c", code, str(host)], env=env,
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "host ok\n"
