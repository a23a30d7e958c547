"""Start-up and shut-down of the Wine test lane: tools, scene program, prefix, X server, scene.

`Lane.start()` gives a running lane or raises `Unavailable` with the reason (a missing tool, a
Wine that does not start); `Lane.stop()` ends the scene, every process of the lane's prefix and
its X server, and tells what, if anything, was left running.

Cache folder (`$VIREO_WINE_CACHE`, else `$XDG_CACHE_HOME/vireo-wine`, else `~/.cache/vireo-wine`):
- `scene-<hash>.exe`: the compiled scene, named by the hash of its source and the compiler's
  version, so it is compiled once per content;
- `prefix-<wine version>-<settings>`: a Wine prefix made once (wineboot and the lane's settings)
  and kept between runs;
- `logs/<pid>-xvfb.log`, `logs/<pid>-scene.log`: what Xvfb and the scene's Wine wrote (the
  logs of runs that have ended are removed by the next run);
- `sessions/<pid>-<n>`: the prefix of one running lane. Each lane has a prefix of its own, and so
  a wineserver of its own, so that lanes of several test runs on one machine never meet. It is
  the cached prefix with its large binaries hard-linked and every other file copied: Wine writes
  its registry files and settings in place when they have several links, and so those are copies.
"""

import ctypes
import fcntl
import hashlib
import os
import select
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

SCENE_SOURCE = Path(__file__).with_name("scene.c")
COMPILE_FLAGS = ("-O2", "-Wall", "-Wextra")
LIBRARIES = ("-lgdi32",)
SCREEN = (1280, 1024)
REPLY_TIMEOUT = 30.0

# Files of a prefix that Wine only reads once it is made: shared with the cached prefix by hard
# links. Everything else (registry, settings, time stamps) is copied.
_LINKED_SUFFIXES = frozenset({".dll", ".exe", ".drv", ".sys", ".ocx", ".cpl", ".acm", ".ax", ".tlb",
                              ".nls", ".msstyles", ".ds", ".com", ".ttf", ".fon"})

# Settings made once in a new prefix. Windows are not left to a window manager (there is none on
# Xvfb; Wine would wait two seconds for one whenever a window is hidden or destroyed).
_PREFIX_SETTINGS = (
    ("reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f"),
)

_LOADERS = ("/usr/lib/wine/wine64", "/usr/lib/x86_64-linux-gnu/wine/wine64", "/usr/bin/wine64")
_SERVERS = ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver",
            "/usr/lib/x86_64-linux-gnu/wine/wineserver", "/usr/bin/wineserver")


class Unavailable(Exception):
    """Wine cannot run here; the message says why."""


class SceneError(Exception):
    """The scene answered a request with an error."""


def cache_dir():
    explicit = os.environ.get("VIREO_WINE_CACHE")
    if explicit:
        return Path(explicit)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "vireo-wine"


def _first(paths, name):
    for p in paths:
        if os.access(p, os.X_OK):
            return p
    return shutil.which(name)


class Tools:
    """The programs the lane needs; `Unavailable` names the first that is missing."""

    def __init__(self):
        self.wine = _first(_LOADERS, "wine64")
        self.wineserver = _first(_SERVERS, "wineserver")
        self.gcc = shutil.which("x86_64-w64-mingw32-gcc")
        self.xvfb = shutil.which("Xvfb")
        missing = [what for what, path in (("wine64 (Debian packages wine, wine64)", self.wine),
                                           ("wineserver", self.wineserver),
                                           ("x86_64-w64-mingw32-gcc (gcc-mingw-w64-x86-64-win32)",
                                            self.gcc),
                                           ("Xvfb (xvfb)", self.xvfb)) if path is None]
        if missing:
            raise Unavailable("not installed: " + ", ".join(missing)
                              + " (scripts/wine-packages.sh installs them)")

    def version(self, program):
        try:
            out = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=30,
                                 env=_child_env())
        except (OSError, subprocess.TimeoutExpired) as exc:
            raise Unavailable(f"{program} --version failed: {exc}") from None
        text = (out.stdout or out.stderr).strip().splitlines()
        if out.returncode != 0 or not text:
            raise Unavailable(f"{program} --version failed: {out.stderr.strip()}")
        return text[0]


def _child_env(**extra):
    """The environment of the lane's programs: the test process's, without what is meant for the
    test process alone (a preloaded sanitizer runtime) and without another Wine's settings."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("WINE", "WAYLAND")) and k != "LD_PRELOAD"}
    env.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    env.update(extra)
    return env


_PR_SET_PDEATHSIG = 1


def _end_with_this_process():
    """In a child before it runs its program: end it (SIGTERM) when the thread that started it
    ends, so that a test process killed without its clean-up leaves no X server or scene behind.
    The lane starts its programs from the test process's main thread."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


class _Locked:
    """An exclusive lock on a file, held for the `with` block."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def compile_scene(tools, cache):
    """The scene program for this source and compiler, compiled unless the cache has it.
    Returns (path, whether it was compiled now)."""
    digest = hashlib.sha256()
    digest.update(SCENE_SOURCE.read_bytes())
    digest.update(tools.version(tools.gcc).encode())
    digest.update(" ".join(COMPILE_FLAGS + LIBRARIES).encode())
    exe = cache / f"scene-{digest.hexdigest()[:16]}.exe"
    if exe.exists():
        return exe, False
    cache.mkdir(parents=True, exist_ok=True)
    partial = exe.with_suffix(f".{os.getpid()}.tmp")
    out = subprocess.run([tools.gcc, *COMPILE_FLAGS, "-o", str(partial), str(SCENE_SOURCE), *LIBRARIES],
                         capture_output=True, text=True, env=_child_env())
    if out.returncode != 0:
        partial.unlink(missing_ok=True)
        raise RuntimeError(f"the scene does not compile:\n{out.stderr}")
    os.replace(partial, exe)
    return exe, True


class XServer:
    """An Xvfb on a display number it picks itself among the free ones."""

    def __init__(self, xvfb, log_path):
        read_end, write_end = os.pipe()
        self._log = open(log_path, "wb")
        try:
            self.process = subprocess.Popen(
                [xvfb, "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=self._log,
                stderr=subprocess.STDOUT, start_new_session=True, env=_child_env(),
                preexec_fn=_end_with_this_process)
        finally:
            os.close(write_end)
        try:
            number = _read_until_newline(read_end, 20.0)
        finally:
            os.close(read_end)
        if not number.strip().isdigit():
            self.stop()
            raise Unavailable(f"Xvfb did not start (see {log_path})")
        self.display = ":" + number.strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


def _read_until_newline(fd, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 64)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")


def _make_prefix(tools, path, env):
    """Make a Wine prefix at `path` with wineboot."""
    shutil.rmtree(path, ignore_errors=True)
    env = dict(env, WINEPREFIX=str(path), WINEARCH="win64")
    try:
        subprocess.run([tools.wine, "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300, check=True)
        for command in _PREFIX_SETTINGS:
            subprocess.run([tools.wine, *command], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120, check=True)
        subprocess.run([tools.wineserver, "-w"], env=env, timeout=120, check=True)
    except (OSError, subprocess.SubprocessError) as exc:
        shutil.rmtree(path, ignore_errors=True)
        raise Unavailable(f"wineboot could not make a prefix: {exc}") from None
    if not (path / "system.reg").exists():
        shutil.rmtree(path, ignore_errors=True)
        raise Unavailable("wineboot made no registry")


def cached_prefix(tools, cache, env):
    """The cached prefix of this Wine version, made now if missing. Returns (path, made now)."""
    version = tools.version(tools.wine).replace(" ", "_").replace("/", "_")
    settings = hashlib.sha256(repr(_PREFIX_SETTINGS).encode()).hexdigest()[:8]
    path = cache / f"prefix-{version}-{settings}"
    with _Locked(cache / "prefix.lock"):
        if (path / "system.reg").exists():
            return path, False
        partial = cache / f"prefix-making-{os.getpid()}"
        _make_prefix(tools, partial, env)
        os.replace(partial, path)
        return path, True


def _copy_prefix(source, target):
    for root, dirs, files in os.walk(source):
        rel = os.path.relpath(root, source)
        dest = os.path.join(target, rel) if rel != "." else target
        os.makedirs(dest, exist_ok=True)
        for name in dirs:
            src = os.path.join(root, name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), os.path.join(dest, name))
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(root, d))]
        for name in files:
            src, dst = os.path.join(root, name), os.path.join(dest, name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            elif os.path.splitext(name)[1].lower() in _LINKED_SUFFIXES:
                os.link(src, dst)
            else:
                shutil.copy2(src, dst)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_stale(folder):
    """Remove the entries `<pid>-...` of runs whose process is gone."""
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        pid = old.name.split("-", 1)[0]
        if pid.isdigit() and int(pid) != os.getpid() and not _pid_alive(int(pid)):
            if old.is_dir():
                shutil.rmtree(old, ignore_errors=True)
            else:
                old.unlink(missing_ok=True)


def _session_prefix(cache, template):
    sessions = cache / "sessions"
    _remove_stale(sessions)
    n = 0
    while (sessions / f"{os.getpid()}-{n}").exists():
        n += 1
    path = sessions / f"{os.getpid()}-{n}"
    _copy_prefix(template, path)
    return path


def processes_with_prefix(prefix):
    """Pids of the processes whose environment names this Wine prefix."""
    needle = b"WINEPREFIX=" + os.fsencode(str(prefix)) + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read() + b"\0":
                    found.append(int(entry))
        except OSError:
            continue
    return found


def _handles(words):
    return {name: int(value, 16) for name, _, value in (w.partition("=") for w in words)}


class Scene:
    """The running scene program and its line protocol."""

    def __init__(self, tools, exe, env, log_path):
        self._log = open(log_path, "wb")
        self.process = subprocess.Popen([tools.wine, str(exe)], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self._log, cwd=str(exe.parent),
                                        preexec_fn=_end_with_this_process)
        self._out = self.process.stdout.fileno()
        self._pending = b""
        self._lock = threading.Lock()
        first = self._line(REPLY_TIMEOUT)
        if first != "ready":
            self.kill()
            raise Unavailable(f"the scene did not start ({first or 'no answer'}; see {log_path})")

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._out], [], [], left)[0]:
                raise SceneError(f"no answer within {timeout} s")
            chunk = os.read(self._out, 1 << 16)
            if not chunk:
                raise SceneError("the scene ended")
            self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return line.decode()

    def request(self, *words):
        """Send one request in the calling thread's name; the answer's words after "ok"."""
        line = " ".join((f"t{threading.get_ident():x}",) + words) + "\n"
        with self._lock:
            self.process.stdin.write(line.encode())
            self.process.stdin.flush()
            answer = self._line(REPLY_TIMEOUT)
        status, _, rest = answer.partition(" ")
        if status != "ok":
            raise SceneError(rest or answer)
        return rest.split()

    def windows(self):
        """{name: handle} of the scene's windows that are up."""
        return _handles(self.request("scene"))

    def open_dialog(self):
        """Open the login dialog; the scene's windows with it."""
        return _handles(self.request("dialog"))

    def close_dialog(self):
        self.request("enddialog")

    def log(self):
        """Every recorded message: (seq, hwnd, msg, wparam, lparam, source)."""
        records = []
        for item in self.request("log"):
            if item == "full":
                raise SceneError("the message log overflowed")
            seq, hwnd, msg, wp, lp, source = item.split(":")
            records.append((int(seq, 16), int(hwnd, 16), int(msg, 16), int(wp, 16), int(lp, 16), source))
        return records

    def build(self, class_name, rect, *, thread=1, parent=0, owner=0, title="", multiline=False,
              with_edit=False, hidden=False):
        """Make a window in the scene's GUI thread number `thread` (1 to 8; see `build` in scene.c);
        `rect` is (x, y, w, h) on the screen for a top-level window, in the parent's client area for
        a child. Returns its handle, and for a combo box with an edit (`with_edit`) the pair (combo,
        edit)."""
        flags = "".join(f for f, on in (("m", multiline), ("d", with_edit), ("h", hidden)) if on) or "-"
        words = self.request("build", f"{thread:x}", class_name, f"{parent or 0:x}", f"{owner or 0:x}",
                             *(f"{v & 0xFFFFFFFF:x}" for v in rect), flags,
                             title.encode().hex() or "-")
        handles = [int(w, 16) for w in words]
        return tuple(handles) if with_edit else handles[0]

    def unbuild(self):
        """Destroy every window made by `build`, and end their threads."""
        self.request("unbuild")

    def keys_down(self):
        """The virtual-key codes that are down on the keyboard (GetAsyncKeyState), ascending."""
        return [int(w, 16) for w in self.request("keys")]

    def text(self, hwnd):
        (data,) = self.request("text", f"{hwnd:x}") or ("",)
        return bytes.fromhex(data).decode("utf-16-le", errors="surrogatepass")

    def quit(self, timeout=10.0):
        if self.process.poll() is None:
            try:
                self.request("quit")
            except (SceneError, OSError):
                pass
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        self._log.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Lane:
    """Xvfb, a Wine prefix of its own and the scene, with the times each took."""

    def __init__(self):
        self.times = {}
        self.notes = []
        self.xserver = self.scene = self.prefix = None
        self.tools = None

    def _timed(self, name, fn, *args):
        t = time.perf_counter()
        result = fn(*args)
        self.times[name] = time.perf_counter() - t
        return result

    def start(self):
        self.tools = Tools()
        cache = cache_dir()
        cache.mkdir(parents=True, exist_ok=True)
        exe, compiled = self._timed("compile", compile_scene, self.tools, cache)
        self.notes.append("scene compiled" if compiled else "scene from the cache")
        logs = cache / "logs"
        _remove_stale(logs)
        self.xserver = self._timed("xvfb", XServer, self.tools.xvfb, logs / f"{os.getpid()}-xvfb.log")
        try:
            env = _child_env(DISPLAY=self.xserver.display)
            template, made = self._timed("prefix", cached_prefix, self.tools, cache, env)
            self.notes.append("prefix made" if made else "prefix from the cache")
            self.prefix = self._timed("copy", _session_prefix, cache, template)
            self.env = dict(env, WINEPREFIX=str(self.prefix))
            self.scene = self._timed("scene", Scene, self.tools, exe, self.env,
                                     logs / f"{os.getpid()}-scene.log")
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Stop everything; returns the descriptions of processes still running afterwards."""
        t = time.perf_counter()
        if self.scene is not None:
            self.scene.quit()
        left = []
        if self.prefix is not None:
            try:
                subprocess.run([self.tools.wineserver, "-k"], env=self.env, timeout=30,
                               capture_output=True)
                subprocess.run([self.tools.wineserver, "-w"], env=self.env, timeout=30,
                               capture_output=True)
            except (OSError, subprocess.TimeoutExpired):
                pass
            deadline = time.monotonic() + 10
            while (pids := processes_with_prefix(self.prefix)) and time.monotonic() < deadline:
                time.sleep(0.05)
            for pid in pids:
                left.append(f"pid {pid} of the prefix {self.prefix}")
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            shutil.rmtree(self.prefix, ignore_errors=True)
        if self.xserver is not None:
            self.xserver.stop()
            if self.xserver.process.poll() is None:
                left.append(f"Xvfb pid {self.xserver.process.pid}")
        self.times["stop"] = time.perf_counter() - t
        return left
