"""scripts/system-packages.sh on a machine whose package manager is replaced by recorders: it
installs what is missing, a C++ compiler only when none is found, and nothing on a complete one."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "system-packages.sh"


def fake_machine(tmp_path, installed_all, compilers):
    """A PATH with the tools the script needs, a dpkg-query answering for every package, an
    apt-get that records its arguments, a sudo that runs them, and the named compilers."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "grep", "id"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    status = "install ok installed" if installed_all else "unknown ok not-installed"
    scripts = {
        "dpkg-query": f"#!{shutil.which('bash')}\nprintf '%s' '{status}'\n",
        "apt-get": f"#!{shutil.which('bash')}\necho \"$*\" >> {tmp_path / 'apt.log'}\n",
        "sudo": f"#!{shutil.which('bash')}\nexec \"$@\"\n",   # when the tests do not run as root
    }
    for name in compilers:
        scripts[name] = f"#!{shutil.which('bash')}\nexit 0\n"
    for name, text in scripts.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    return bin_dir


@pytest.mark.parametrize("installed_all, compilers, cxx, expect_compiler, expect_apt", [
    (True, ["g++"], None, False, False),
    (True, ["c++"], None, False, False),
    (True, ["clang++"], None, False, False),
    (True, ["my-cxx"], "my-cxx", False, False),
    (True, [], None, True, True),
    (True, [], "my-cxx", True, True),      # CXX names a compiler that is not there
    (False, ["g++"], None, False, True),
    (False, [], None, True, True),
])
def test_what_the_script_installs(tmp_path, installed_all, compilers, cxx, expect_compiler,
                                  expect_apt):
    bin_dir = fake_machine(tmp_path, installed_all, compilers)
    env = {"PATH": str(bin_dir), "HOME": str(tmp_path)}
    if cxx:
        env["CXX"] = cxx
    subprocess.run([shutil.which("bash"), str(SCRIPT)], env=env, check=True)
    log = tmp_path / "apt.log"
    lines = log.read_text().splitlines() if log.exists() else []
    assert bool(lines) == expect_apt
    if expect_apt:
        update, install = lines
        assert update.split()[0] == "update"
        assert install.split()[:2] == ["install", "-y"]
        packages = [w for w in install.split() if not w.startswith("-") and w != "install"]
        assert ("g++" in packages) == expect_compiler
        assert ("libgl1" in packages) == (not installed_all)
