"""The Wine lane's set-up: what it needs, and the prefix each lane gets of its own."""

import os

import pytest

from win32 import lane


def test_missing_programs_are_named(monkeypatch):
    monkeypatch.setattr(lane, "_LOADERS", ())
    monkeypatch.setattr(lane, "_SERVERS", ())
    monkeypatch.setattr(lane.shutil, "which", lambda name: None)
    with pytest.raises(lane.Unavailable) as err:
        lane.Tools()
    for package in ("wine64", "wineserver", "gcc-mingw-w64-x86-64-win32", "xvfb"):
        assert package in str(err.value)


def test_a_lane_s_prefix_shares_only_the_binaries_with_the_cached_one(tmp_path):
    # Wine rewrites its registry in place when the file has several links: a linked registry
    # would change the cached prefix under every other lane.
    template = tmp_path / "prefix"
    system32 = template / "drive_c" / "windows" / "system32"
    system32.mkdir(parents=True)
    (template / "dosdevices").mkdir()
    os.symlink("../drive_c", template / "dosdevices" / "c:")
    for name in ("system.reg", "user.reg", ".update-timestamp", "drive_c/windows/win.ini",
                 "drive_c/windows/system32/user32.dll", "drive_c/windows/system32/notepad.EXE",
                 "drive_c/windows/system32/l_intl.nls"):
        (template / name).write_text(name)

    copy = tmp_path / "session"
    lane._copy_prefix(template, copy)

    linked = {p.relative_to(copy).as_posix() for p in copy.rglob("*")
              if p.is_file() and not p.is_symlink() and os.path.samefile(p, template / p.relative_to(copy))}
    assert linked == {"drive_c/windows/system32/user32.dll", "drive_c/windows/system32/notepad.EXE",
                      "drive_c/windows/system32/l_intl.nls"}
    assert (copy / "system.reg").read_text() == "system.reg"
    assert (copy / ".update-timestamp").exists() and (copy / "drive_c/windows/win.ini").exists()
    assert os.readlink(copy / "dosdevices" / "c:") == "../drive_c"


def test_the_scene_is_compiled_once_per_content(tmp_path, monkeypatch):
    calls = []

    class Tools:
        gcc = "gcc"

        def version(self, program):
            return "x86_64-w64-mingw32-gcc 12"

    def run(command, **kwargs):
        calls.append(command)
        out = command[command.index("-o") + 1]
        open(out, "wb").close()
        return lane.subprocess.CompletedProcess(command, 0, "", "")

    monkeypatch.setattr(lane.subprocess, "run", run)
    source = tmp_path / "scene.c"
    source.write_text("int main(void) { return 0; }")
    monkeypatch.setattr(lane, "SCENE_SOURCE", source)
    first, compiled = lane.compile_scene(Tools(), tmp_path / "cache")
    assert compiled and first.exists()
    assert lane.compile_scene(Tools(), tmp_path / "cache") == (first, False)
    source.write_text("int main(void) { return 1; }")
    second, compiled = lane.compile_scene(Tools(), tmp_path / "cache")
    assert compiled and second != first and len(calls) == 2
