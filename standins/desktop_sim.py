"""Simulated Windows desktop and user32 binding, for running the action driver on Linux.

A `Desktop` holds windows (handle, class name, title, parent, owner, visibility, screen
rectangle, client origin, z-order, alive flag), the cursor, the foreground window and a
virtual-key to scan-code table.  `WinDLL("user32", use_last_error=True)` returns an object that
behaves like the ctypes binding of user32 on 64-bit Windows, bound to the current desktop:
arguments are converted by the ctypes rules of that platform and every call, every message that
reaches a window and every global key event is logged.

Building a scene::

    d = Desktop()
    install(d)                      # the fixture `desktop` of sim_fixtures does this
    top = d.add_window("Notepad", "Untitled", rect=(100, 100, 800, 600),
                       client_origin=(108, 131))
    edit = d.add_window("Edit", parent=top, rect=(108, 131, 784, 561))
    d.activate(top)

Rectangles are `(x, y, w, h)` in screen pixels, for children too (moving a parent does not move
its children).  The client origin is the screen point of the client area's top-left corner; it
defaults to the rectangle's top-left corner.  A window is an `int` whose value is its handle, so it
can be compared with handles and passed wherever a handle is expected.

WindowFromPoint: the deepest visible window under the point, passing over hidden windows and
disabled child windows; a disabled top-level window is found but not searched for children; the
desktop window where no other window is, and 0 only for a point outside the screen.

Z-order: a new top-level window goes on top of the others; a new child goes below its existing
siblings (so the first child created is the first one `FindWindowExW` returns and the one
`WindowFromPoint` prefers where siblings overlap).  `bring_to_top` and `send_to_bottom` reorder.

Handles have 32 significant bits.  Functions without a prototype return a 32-bit signed int, so
a window created with `handle=0x80000010` comes back from `WindowFromPoint` as -2147483632
(`Window.signed`).  Every function accepts any form of a handle whose low 32 bits are right.
`FindWindowExW` with its pointer-width prototype returns the handle zero-extended (the window's
own int value), or None.

Message log: `messages(hwnd)` gives `(msg, wparam, lparam)` as the window receives them in the low
32 bits of its parameters: wParam as an unsigned 32-bit value, lParam as a signed 32-bit value
(`words()` splits either into its two 16-bit halves).  `message_log()` gives the full records.
Only messages that reached a window (or the thread queue, for a post to handle 0) are logged;
`calls()` logs every user32 call with its converted arguments and its result.

Keyboard: `key_events()` gives the global key events (keybd_event) in order with their scan codes
and flags, and `keys_down()` the keyboard's key state, the keys those events left pressed.  A
modifier is held under its generic code and under the code of the side the event's extended-key
flag names, whichever of its codes was sent: keybd_event(VK_SHIFT, 0, 0, 0) holds VK_SHIFT and
VK_LSHIFT, keybd_event(VK_RMENU, 0, 0, 0) VK_MENU and VK_LMENU, keybd_event(VK_CONTROL, 0,
KEYEVENTF_EXTENDEDKEY, 0) VK_CONTROL and VK_RCONTROL; a release lets go of that side, and of the
generic code once neither side is held.

Threads: every window belongs to a GUI thread (`Window.gui_thread`).  A top-level window that no
window owns starts a thread of its own (an application); its children and the windows it owns
share it.  A global key event goes to the thread of the foreground window, which holds its own
key state (`thread_keys_down(hwnd)`): the keys it took as they went down, released by the releases
it took.  Other threads keep theirs as they were; a thread that comes to the front later has not
seen the keys pressed before.  The key event reaches that thread's focus window (`focus`): what
`set_focus` named for the foreground window, else the foreground window itself.

A window of class "Edit" applies the character and key messages it receives, and the global key
events that reach it as the focus window, to its text as an edit control does (`text(hwnd)`; see
the section on edit controls below), so a test can read what text a window ended up with.

Failures on request: `d.fail_on("GetCursorPos", result=0)` makes the next calls return 0 without
doing anything; `d.fail_on("IsWindow", error=OSError("boom"))` makes them raise.  `times=n` limits
it to the next n calls; `clear_failures()` ends it.

Wrong use of a function (a POINT by reference where Windows takes it by value, a missing argument,
a buffer shorter than the length passed, ...) raises `SimulationError` and is recorded in
`Desktop.misuse`, so that a caller which swallows the exception is still caught (the `desktop`
fixture fails the test at teardown when `misuse` is not empty).

All state is guarded by one re-entrant lock; `on_message` hooks run under it, in the calling
thread, so they must not wait for other threads.
"""

import ctypes
import threading
import time
from collections import namedtuple

__all__ = [
    "Desktop", "Window", "SimulationError", "Call", "Message", "KeyEvent", "Ref",
    "WinDLL", "install", "current", "get_last_error", "set_last_error", "words",
    "SCAN_CODES", "GA_PARENT", "GA_ROOT", "GA_ROOTOWNER", "GW_HWNDFIRST", "GW_HWNDLAST",
    "GW_HWNDNEXT", "GW_HWNDPREV", "GW_OWNER", "GW_CHILD", "MAPVK_VK_TO_VSC",
    "ERROR_INVALID_PARAMETER", "ERROR_NOACCESS", "ERROR_INVALID_WINDOW_HANDLE",
    "ERROR_INSUFFICIENT_BUFFER",
]

GA_PARENT = 1
GA_ROOT = 2
GA_ROOTOWNER = 3

GW_HWNDFIRST = 0
GW_HWNDLAST = 1
GW_HWNDNEXT = 2
GW_HWNDPREV = 3
GW_OWNER = 4
GW_CHILD = 5
_GW_ENABLEDPOPUP = 6  # valid in Win32, not modelled here

MAPVK_VK_TO_VSC = 0

ERROR_INVALID_PARAMETER = 87
ERROR_INSUFFICIENT_BUFFER = 122
ERROR_NOACCESS = 998
ERROR_INVALID_WINDOW_HANDLE = 1400

_MASK32 = 0xFFFFFFFF
_MASK64 = (1 << 64) - 1
_HWND_BROADCAST = 0xFFFF


def _s32(value):
    value &= _MASK32
    return value - (1 << 32) if value & 0x80000000 else value


def _s16(value):
    value &= 0xFFFF
    return value - (1 << 16) if value & 0x8000 else value


def words(value, signed=True):
    """Split the low 32 bits of a message parameter into (low word, high word).

    With `signed` each half is read as a signed 16-bit number (GET_X_LPARAM / GET_Y_LPARAM,
    GET_WHEEL_DELTA_WPARAM); otherwise as unsigned (LOWORD / HIWORD).
    """
    lo, hi = value & 0xFFFF, (value >> 16) & 0xFFFF
    return (_s16(lo), _s16(hi)) if signed else (lo, hi)


def _us_scan_codes():
    """Scan codes of MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) for the US keyboard layout.

    Extended keys (arrows, navigation block, Windows keys) map to their scan code without the
    0xE0 prefix, as MAPVK_VK_TO_VSC gives them.
    """
    table = {}
    for keys, first in (("1234567890", 0x02), ("QWERTYUIOP", 0x10),
                        ("ASDFGHJKL", 0x1E), ("ZXCVBNM", 0x2C)):
        for i, ch in enumerate(keys):
            table[ord(ch)] = first + i
    for i in range(10):
        table[0x70 + i] = 0x3B + i                      # F1 .. F10
    table[0x7A] = 0x57                                  # F11
    table[0x7B] = 0x58                                  # F12
    for vk, scan in enumerate((0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49)):
        table[0x60 + vk] = scan                         # numpad 0 .. 9
    table.update({
        0x08: 0x0E,                                     # backspace
        0x09: 0x0F,                                     # tab
        0x0D: 0x1C,                                     # enter
        0x10: 0x2A, 0xA0: 0x2A, 0xA1: 0x36,             # shift, left shift, right shift
        0x11: 0x1D, 0xA2: 0x1D, 0xA3: 0x1D,             # ctrl, left ctrl, right ctrl
        0x12: 0x38, 0xA4: 0x38, 0xA5: 0x38,             # alt, left alt, right alt
        0x13: 0x45,                                     # pause
        0x14: 0x3A,                                     # caps lock
        0x1B: 0x01,                                     # esc
        0x20: 0x39,                                     # space
        0x21: 0x49, 0x22: 0x51, 0x23: 0x4F, 0x24: 0x47,  # page up, page down, end, home
        0x25: 0x4B, 0x26: 0x48, 0x27: 0x4D, 0x28: 0x50,  # left, up, right, down
        0x2C: 0x54,                                     # print screen
        0x2D: 0x52, 0x2E: 0x53,                         # insert, delete
        0x5B: 0x5B, 0x5C: 0x5C, 0x5D: 0x5D,             # left win, right win, apps
        0x6A: 0x37, 0x6B: 0x4E, 0x6D: 0x4A, 0x6E: 0x53, 0x6F: 0x35,  # numpad * + - . /
        0x90: 0x45, 0x91: 0x46,                         # num lock, scroll lock
        0xBA: 0x27, 0xBB: 0x0D, 0xBC: 0x33, 0xBD: 0x0C,  # ; = , -
        0xBE: 0x34, 0xBF: 0x35, 0xC0: 0x29,              # . / `
        0xDB: 0x1A, 0xDC: 0x2B, 0xDD: 0x1B, 0xDE: 0x28,  # [ \ ] '
    })
    return table


SCAN_CODES = _us_scan_codes()


class SimulationError(Exception):
    """A user32 function was called in a way the real one would not handle as intended."""


class _Misuse(Exception):
    pass


Call = namedtuple("Call", "seq name args result error thread t")
Call.__doc__ = """One user32 call: converted arguments, the result as returned to Python, or the
exception raised (`error`), the calling thread's ident and a monotonic time stamp."""

Message = namedtuple("Message", "seq hwnd msg wparam lparam posted thread t")
Message.__doc__ = """A message as the window receives it: `hwnd` the window's handle (0 for the
thread queue), `wparam` unsigned 32-bit, `lparam` signed 32-bit; `posted` false for SendMessageW."""

KeyEvent = namedtuple("KeyEvent", "seq vk scan flags extra foreground thread t")
KeyEvent.__doc__ = """A global key event: the BYTE vk and scan, the DWORD flags and the extra
information as keybd_event receives them, and the foreground window's handle (0 for none) then."""


class Ref:
    """A pointer argument in the call log; `obj` is the object it points to."""

    __slots__ = ("obj",)

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return isinstance(other, Ref) and other.obj is self.obj

    __hash__ = None

    def __repr__(self):
        return f"Ref({self.obj!r})"


class Window(int):
    """A simulated window.  Its int value is its handle (unsigned, 32 significant bits).

    Attributes may be changed by tests: `class_name`, `title`, `visible`, `enabled`, `rect`
    (x, y, w, h), `client_origin` (x, y), `multiline`, `on_message`.  `parent`, `owner`,
    `gui_thread` (the number of the GUI thread the window belongs to) and `alive` are kept by the
    desktop.  An edit control's text is its `title` (its window text, as in Win32).
    """

    def __new__(cls, handle, *args, **kwargs):
        return int.__new__(cls, handle)

    def __init__(self, handle, desktop, class_name, title, parent, owner, rect,
                 client_origin, visible, on_message, multiline=False, enabled=True, gui_thread=0):
        self.desktop = desktop
        self.class_name = class_name
        self.title = title
        self.parent = parent
        self.owner = owner
        self.rect = tuple(rect)
        self.client_origin = tuple(client_origin) if client_origin is not None else None
        self.visible = visible
        self.enabled = enabled
        self.on_message = on_message
        self.multiline = multiline
        self.alive = True
        self.gui_thread = gui_thread
        self._children = []            # z-order, topmost first
        self._last_active_popup = None
        self._focus = None             # a top-level window's focus window while it is in front
        self._after_caret = 0          # an edit control's UTF-16 units after its caret

    @property
    def handle(self):
        return int(self)

    @property
    def signed(self):
        """The handle as a function without a prototype returns it (32-bit signed)."""
        return _s32(self)

    def _client_origin(self):
        return self.client_origin if self.client_origin is not None else self.rect[:2]

    def contains(self, x, y):
        rx, ry, rw, rh = self.rect
        return rx <= x < rx + rw and ry <= y < ry + rh

    def __repr__(self):
        state = "" if self.alive else " dead"
        return f"<Window 0x{int(self):08X} {self.class_name!r} {self.title!r}{state}>"

    __str__ = int.__repr__      # str() gives the plain number, as for any handle


class _Failure:
    __slots__ = ("result", "error", "times")

    def __init__(self, result, error, times):
        self.result, self.error, self.times = result, error, times


_tls = threading.local()


def get_last_error():
    """The calling thread's last-error copy kept by bindings made with use_last_error=True."""
    return getattr(_tls, "last_error", 0)


def set_last_error(value):
    """Set the calling thread's last-error copy; returns the previous value."""
    old = get_last_error()
    _tls.last_error = value
    return old


class Desktop:
    """A simulated desktop: windows, cursor, foreground window, scan codes and the logs."""

    _FIRST_HANDLE = 0x00020A14
    _HANDLE_STEP = 0x10

    def __init__(self, screen=(1920, 1080), cursor=(0, 0)):
        self._lock = threading.RLock()
        self._windows = {}
        self._next_handle = self._FIRST_HANDLE
        self._seq = 0
        self._calls = []
        self._messages = []
        self._key_events = []
        self._keys_down = set()
        self._thread_keys = {}          # GUI thread number: the key state it holds
        self._gui_threads = 0
        self._failures = {}
        self.misuse = []
        self.scan_codes = dict(SCAN_CODES)
        self.screen = tuple(screen)
        self._cursor = tuple(cursor)
        self._foreground = None
        self.desktop_window = Window(0x00010010, self, "#32769", "", None, None,
                                     (0, 0) + self.screen, (0, 0), True, None)
        self._windows[0x00010010] = self.desktop_window

    # ----- scene building -------------------------------------------------------------

    def add_window(self, class_name, title="", *, parent=None, owner=None,
                   rect=(0, 0, 100, 100), client_origin=None, visible=True, enabled=True,
                   handle=None, on_message=None, multiline=False):
        """Create a window and return it.

        `parent` makes a child window (below its existing siblings); without it the window is
        top-level (on top of the others), optionally owned by the top-level window of `owner`.
        A child or an owned window belongs to the GUI thread of its parent or owner; any other
        window to a new one.
        `handle` picks the handle (1 to 2**32 - 1, unused); otherwise a small one is given.
        `on_message(message)` is called for each message that reaches the window; for
        SendMessageW a result other than None becomes the call's result.  A window of class
        "Edit" is an edit control (see `Desktop.text`); `multiline` gives it the multi-line style.
        """
        if not isinstance(class_name, str) or not 0 < len(class_name) <= 256:
            raise ValueError("class_name must be a str of 1 to 256 characters")
        if parent is not None and owner is not None:
            raise ValueError("a child window has a parent, not an owner")
        if len(tuple(rect)) != 4:
            raise ValueError("rect is (x, y, w, h)")
        with self._lock:
            parent_w = self._require(parent) if parent is not None else None
            owner_w = self._root(self._require(owner)) if owner is not None else None
            if handle is None:
                while self._next_handle in self._windows:
                    self._next_handle += self._HANDLE_STEP
                handle = self._next_handle
                self._next_handle += self._HANDLE_STEP
            elif not 0 < handle <= _MASK32 or handle == _HWND_BROADCAST:
                raise ValueError("handle must be a 32-bit value other than 0 and 0xFFFF")
            elif handle in self._windows:
                raise ValueError(f"handle 0x{handle:X} is in use")
            above = parent_w or owner_w
            if above is None:
                self._gui_threads += 1
            w = Window(handle, self, class_name, title, parent_w, owner_w, rect,
                       client_origin, visible, on_message, multiline, enabled,
                       above.gui_thread if above is not None else self._gui_threads)
            self._windows[handle] = w
            if parent_w is not None:
                parent_w._children.append(w)
            else:
                self.desktop_window._children.insert(0, w)
            return w

    def window(self, hwnd):
        """The live window with this handle (any form: Window, signed, unsigned), or None."""
        with self._lock:
            return self._lookup(hwnd)

    def destroy(self, hwnd):
        """Destroy a window with its children and the windows it owns."""
        with self._lock:
            w = self._require(hwnd)
            if w is self.desktop_window:
                raise ValueError("the desktop window cannot be destroyed")
            self._destroy(w)

    def bring_to_top(self, hwnd):
        """Put a window on top of its siblings (a top-level one below the windows it owns)."""
        with self._lock:
            w = self._require(hwnd)
            if w.parent is None:
                self._raise_top_level(w)
            else:
                siblings = w.parent._children
                siblings.remove(w)
                siblings.insert(0, w)

    def send_to_bottom(self, hwnd):
        with self._lock:
            w = self._require(hwnd)
            siblings = self._siblings(w)
            siblings.remove(w)
            siblings.append(w)

    def activate(self, hwnd):
        """Make the top-level window of `hwnd` the foreground window (SetForegroundWindow itself
        refuses a child window)."""
        with self._lock:
            self._activate(self._require(hwnd))

    def set_focus(self, hwnd):
        """Make `hwnd` its top-level window's focus window: the one that has the keyboard focus
        while that top-level window is in front (SetFocus, or what an application's window does
        on activation, as an editor passes the focus to its edit control)."""
        with self._lock:
            w = self._require(hwnd)
            self._root(w)._focus = w

    @property
    def focus(self):
        """The window with the keyboard focus, which global key events reach: the foreground
        window's focus window (the window itself unless `set_focus` named another), or None
        while nothing is in front."""
        with self._lock:
            return self._focus_window()

    def set_last_active_popup(self, owner, popup):
        """Set what GetLastActivePopup(owner) returns (None: the owner itself)."""
        with self._lock:
            self._require(owner)._last_active_popup = (
                self._require(popup) if popup is not None else None)

    def children(self, hwnd=None):
        """Direct children in z-order, topmost first; the top-level windows for None."""
        with self._lock:
            w = self._require(hwnd) if hwnd is not None else self.desktop_window
            return list(w._children)

    def window_at(self, x, y):
        """The window WindowFromPoint finds at a screen point: None outside the screen, the
        desktop window where no other window is."""
        with self._lock:
            return self._window_at(x, y)

    @property
    def foreground(self):
        with self._lock:
            fg = self._foreground
            return fg if fg is not None and fg.alive else None

    @property
    def cursor(self):
        with self._lock:
            return self._cursor

    @cursor.setter
    def cursor(self, point):
        x, y = point
        with self._lock:
            self._cursor = (int(x), int(y))

    def move_cursor(self, x, y):
        """Move the cursor as the system does, clipped to the screen."""
        with self._lock:
            w, h = self.screen
            self._cursor = (min(max(int(x), 0), w - 1), min(max(int(y), 0), h - 1))

    # ----- logs -----------------------------------------------------------------------

    def calls(self, name=None):
        """Logged user32 calls, in order, optionally only those of one function."""
        with self._lock:
            return [c for c in self._calls if name is None or c.name == name]

    def messages(self, hwnd):
        """(msg, wparam, lparam) of every message that reached `hwnd`, in order."""
        key = _low32(hwnd)
        with self._lock:
            return [(m.msg, m.wparam, m.lparam) for m in self._messages if m.hwnd == key]

    def message_log(self, hwnd=None):
        """Full `Message` records, of one window or of all."""
        key = None if hwnd is None else _low32(hwnd)
        with self._lock:
            return [m for m in self._messages if key is None or m.hwnd == key]

    def key_events(self):
        """(vk, scan, flags, extra) of every global key event, in order."""
        with self._lock:
            return [(k.vk, k.scan, k.flags, k.extra) for k in self._key_events]

    def key_event_log(self):
        with self._lock:
            return list(self._key_events)

    def keys_down(self):
        """The keyboard's key state (GetAsyncKeyState): the virtual-key codes that global key
        events pressed and did not release, a modifier under its generic and its sided code,
        sorted."""
        with self._lock:
            return sorted(self._keys_down)

    def thread_keys_down(self, hwnd):
        """The key state of the GUI thread of `hwnd` (GetKeyState in that thread), sorted."""
        with self._lock:
            return sorted(self._thread_keys.get(self._require(hwnd).gui_thread, ()))

    def text(self, hwnd):
        """A window's text; for an edit control what the messages it received made of it.

        A valid UTF-16 surrogate pair is one character; a lone surrogate stays in the text as the
        code point it is.  Line breaks of a multi-line edit control are "\r\n"."""
        with self._lock:
            return self._require(hwnd).title

    def set_text(self, hwnd, text):
        """Set a window's text (an edit control's caret goes to its end)."""
        with self._lock:
            w = self._require(hwnd)
            w.title = text
            w._after_caret = 0

    def clear_logs(self):
        with self._lock:
            self._calls.clear()
            self._messages.clear()
            self._key_events.clear()

    # ----- failures on request --------------------------------------------------------

    def fail_on(self, name, *, result=None, error=None, times=None):
        """Make calls of a user32 function return `result` or raise `error` without acting.

        Exactly one of `result` and `error` is given; `times` limits it to that many calls.
        """
        if name not in _FUNCTIONS:
            raise ValueError(f"{name!r} is not a simulated user32 function")
        if (result is None) == (error is None):
            raise ValueError("give exactly one of result and error")
        if times is not None and times < 1:
            raise ValueError("times must be at least 1")
        with self._lock:
            self._failures[name] = _Failure(result, error, times)

    def clear_failures(self, name=None):
        with self._lock:
            if name is None:
                self._failures.clear()
            else:
                self._failures.pop(name, None)

    # ----- internals ------------------------------------------------------------------

    def _lookup(self, hwnd):
        if hwnd is None:
            return None
        w = self._windows.get(_low32(hwnd))
        return w if w is not None and w.alive else None

    def _require(self, hwnd):
        w = self._lookup(hwnd)
        if w is None:
            raise ValueError(f"no live window {hwnd!r}")
        return w

    def _siblings(self, w):
        return (w.parent or self.desktop_window)._children

    def _root(self, w):
        while w.parent is not None:
            w = w.parent
        return w

    def _is_owned_by(self, w, owner):
        o = w.owner
        while o is not None:
            if o is owner:
                return True
            o = o.owner
        return False

    def _raise_top_level(self, w):
        tops = self.desktop_window._children
        owned = [t for t in tops if self._is_owned_by(t, w)]
        rest = [t for t in tops if t is not w and t not in owned]
        tops[:] = owned + [w] + rest

    def _activate(self, w):
        root = self._root(w) if w is not self.desktop_window else w
        if root is self.desktop_window:
            return
        self._foreground = root
        self._raise_top_level(root)
        root_owner = root
        while root_owner.owner is not None:
            root_owner = root_owner.owner
        root_owner._last_active_popup = root

    def _focus_window(self):
        fg = self._foreground
        if fg is None or not fg.alive:
            return None
        focus = fg._focus
        return focus if focus is not None and focus.alive else fg

    def _destroy(self, w):
        for owned in [t for t in self.desktop_window._children if t.owner is w]:
            self._destroy(owned)
        for child in list(w._children):
            self._destroy(child)
        self._siblings(w).remove(w)
        w.alive = False
        if self._foreground is w:
            self._foreground = None

    def _visible(self, w):
        while w is not None:
            if not w.visible:
                return False
            w = w.parent
        return True

    def _window_at(self, x, y):
        # Hidden windows and disabled child windows are passed over (with what lies inside
        # them); a disabled top-level window is found, but not searched for children.
        found = self.desktop_window
        if not found.contains(x, y):
            return None
        level = found._children
        while True:
            hit = next((w for w in level if w.visible and (w.enabled or w.parent is None)
                        and w.contains(x, y)), None)
            if hit is None:
                return found
            found = hit
            if not hit.enabled:
                return found
            level = hit._children

    def _next_seq(self):
        self._seq += 1
        return self._seq

    def _record_message(self, w, hwnd, msg, wparam, lparam, posted):
        m = Message(self._next_seq(), hwnd, msg & _MASK32, wparam & _MASK32, _s32(lparam),
                    posted, threading.get_ident(), time.monotonic())
        self._messages.append(m)
        if w is not None and w.class_name.casefold() == "edit":
            _edit_receive(self, w, m)
        if w is not None and w.on_message is not None:
            return w.on_message(m)
        return None

    def _call(self, binding, name, params, restype):
        impl, slots = _FUNCTIONS[name]
        with self._lock:
            error = None
            result = None
            try:
                try:
                    args = _decode(name, slots, params)
                except _Misuse as exc:
                    self.misuse.append(str(exc))
                    raise SimulationError(str(exc)) from None
                failure = self._failures.get(name)
                if failure is not None:
                    if failure.times is not None:
                        failure.times -= 1
                        if failure.times == 0:
                            del self._failures[name]
                    if failure.error is not None:
                        raise failure.error
                    reg, last_error = failure.result, None
                else:
                    try:
                        reg, last_error = impl(self, *args)
                    except _Misuse as exc:
                        self.misuse.append(str(exc))
                        raise SimulationError(str(exc)) from None
                if last_error is not None and binding._use_last_error:
                    _tls.last_error = last_error
                try:
                    result = _convert_result(restype, reg)
                except _Misuse as exc:
                    self.misuse.append(str(exc))
                    raise SimulationError(str(exc)) from None
                return result
            except BaseException as exc:
                error = exc
                raise
            finally:
                self._calls.append(Call(self._next_seq(), name,
                                        tuple(p.shown for p in params), result, error,
                                        threading.get_ident(), time.monotonic()))


def _low32(hwnd):
    return int(hwnd) & _MASK32


# ----- argument conversion --------------------------------------------------------------

_CArgObject = type(ctypes.byref(ctypes.c_int()))
_CData = ctypes.c_int.__mro__[-2]          # the base of every ctypes type
_INT_CODES = frozenset("bBhHiIlLqQ?")
_FLOAT_CODES = frozenset("fdg")


class _Param:
    """One converted argument.  kind: int, null, ptr, wstr, bytes, struct or float."""

    __slots__ = ("kind", "value", "obj", "shown")

    def __init__(self, kind, value=0, obj=None, shown=None):
        self.kind, self.value, self.obj, self.shown = kind, value, obj, shown

    def describe(self):
        return {"int": "an integer", "null": "NULL", "ptr": "a pointer",
                "wstr": "a wide string", "bytes": "a byte string",
                "struct": "a structure by value", "float": "a floating-point value"}[self.kind]


def _int_param(value):
    return _Param("int", value, shown=value)


def _ptr_param(obj):
    return _Param("ptr", ctypes.addressof(obj), obj, Ref(obj))


def _struct_param(obj):
    fields = {f[0]: getattr(obj, f[0]) for f in type(obj)._fields_}
    return _Param("struct", 0, fields, fields)


def _simple_param(obj):
    code = type(obj)._type_
    if code in _INT_CODES:
        return _int_param(int(obj.value))
    if code == "P":
        return _int_param(obj.value) if obj.value else _Param("null")
    if code == "Z":
        return _Param("wstr", obj=obj.value, shown=obj.value) if obj.value is not None \
            else _Param("null")
    if code == "z":
        return _Param("bytes", obj=obj.value, shown=obj.value) if obj.value is not None \
            else _Param("null")
    if code in ("c", "u"):
        return _int_param(ord(obj.value))
    return _Param("float", obj=obj.value, shown=obj.value)


def _argument_error(index, exc):
    return ctypes.ArgumentError(f"argument {index}: {type(exc).__name__}: {exc}")


def _default_kind(arg, index):
    """What an argument is to ctypes without argtypes on 64-bit Windows: (kind, value) with kind
    "byref" (a ctypes.byref reference), "ref" (the object a pointer or an array stands for),
    "simple" (a ctypes scalar), "struct" (a structure or union by value), "null", "int" (a C int:
    every value that fits 32 signed or unsigned bits, others refused), "bytes" or "str"."""
    while True:
        if isinstance(arg, _CArgObject):
            return "byref", arg
        if isinstance(arg, ctypes._SimpleCData):
            return "simple", arg
        if isinstance(arg, (ctypes.Structure, ctypes.Union)):
            return "struct", arg
        if isinstance(arg, ctypes.Array):
            return "ref", arg
        if isinstance(arg, ctypes._Pointer):
            return ("ref", arg.contents) if arg else ("null", None)
        if arg is None:
            return "null", None
        if isinstance(arg, int):
            if not -(1 << 31) <= arg <= _MASK32:
                raise _argument_error(index, OverflowError("int too long to convert"))
            return "int", arg
        if isinstance(arg, bytes):
            return "bytes", arg
        if isinstance(arg, str):
            return "str", arg
        arg = getattr(arg, "_as_parameter_", None)
        if arg is None:
            raise _argument_error(index, TypeError(f"Don't know how to convert parameter {index}"))


def _param_default(arg, index):
    """Convert an argument as ctypes does when the function has no argtypes (64-bit Windows)."""
    kind, value = _default_kind(arg, index)
    if kind == "byref":
        return _ptr_param(value._obj)
    if kind == "ref":
        return _ptr_param(value)
    if kind == "simple":
        return _simple_param(value)
    if kind == "struct":
        return _struct_param(value)
    if kind == "null":
        return _Param("null")
    if kind == "int":
        return _int_param(_s32(value))
    return _Param("bytes" if kind == "bytes" else "wstr", obj=value, shown=value)


def _from_param(argtype, arg, index):
    """Check an argument with its declared type's from_param, as ctypes does (its error becomes
    an ArgumentError); returns what from_param gave and the argument behind its _as_parameter_."""
    try:
        converted = argtype.from_param(arg)
    except Exception as exc:
        raise _argument_error(index, exc) from None
    while not isinstance(arg, (_CData, _CArgObject, int, str, bytes, type(None))) \
            and hasattr(arg, "_as_parameter_"):
        arg = arg._as_parameter_
    return converted, arg


def _param_from_argtype(argtype, arg, index):
    """Convert an argument through a declared argument type, as ctypes does."""
    _, arg = _from_param(argtype, arg, index)
    code = getattr(argtype, "_type_", None)
    if isinstance(argtype, type) and issubclass(argtype, ctypes._SimpleCData):
        if code in _INT_CODES:
            value = arg.value if isinstance(arg, argtype) else argtype(arg).value
            return _int_param(int(value))
        if code == "P":
            if isinstance(arg, int):
                return _int_param(arg & _MASK64) if arg & _MASK64 else _Param("null")
            return _param_default(arg, index)
        if code == "Z":
            if isinstance(arg, ctypes.Array):
                return _Param("wstr", obj=arg.value, shown=arg.value)
            return _param_default(arg, index)
        return _param_default(arg, index)
    if isinstance(argtype, type) and issubclass(argtype, (ctypes.Structure, ctypes.Union)):
        return _struct_param(arg)
    if isinstance(argtype, type) and issubclass(argtype, ctypes._Pointer):
        if isinstance(arg, argtype._type_):
            return _ptr_param(arg)
        return _param_default(arg, index)
    raise _Misuse(f"argument {index}: argument type {argtype!r} is not modelled")


def _convert_result(restype, reg):
    if restype is None:
        return None
    if isinstance(restype, type) and issubclass(restype, ctypes._SimpleCData):
        code = restype._type_
        bits = 8 * ctypes.sizeof(restype)
        if code in _INT_CODES:
            return restype(reg & ((1 << bits) - 1)).value
        if code == "P":
            return (reg & _MASK64) or None
        raise _Misuse(f"result type {restype.__name__} is not modelled")
    if isinstance(restype, type) and issubclass(restype, _CData):
        raise _Misuse(f"result type {restype.__name__} is not modelled")
    return restype(_s32(reg))


# ----- decoding of the arguments of each function ---------------------------------------

def _need_int(fn, i, p, what):
    if p.kind == "null":
        return 0
    if p.kind == "int":
        return p.value
    raise _Misuse(f"{fn}: argument {i} must be {what}, got {p.describe()} ({p.shown!r})")


def _dec_hwnd(fn, i, p):
    return _need_int(fn, i, p, "a window handle") & _MASK32


def _dec_uint(fn, i, p):
    return _need_int(fn, i, p, "an integer") & _MASK32


def _dec_int(fn, i, p):
    return _s32(_need_int(fn, i, p, "an integer"))


def _dec_byte(fn, i, p):
    return _need_int(fn, i, p, "an integer") & 0xFF


def _has_xy(obj):
    return isinstance(obj, ctypes.Structure) and {"x", "y"} <= {f[0] for f in obj._fields_}


def _dec_point(fn, i, p):
    if p.kind == "struct" and {"x", "y"} <= set(p.obj):
        return _s32(p.obj["x"]), _s32(p.obj["y"])
    how = " (pass the structure itself, not a reference)" if p.kind == "ptr" else ""
    raise _Misuse(f"{fn}: argument {i} must be a POINT by value{how}, got {p.describe()}")


def _dec_lppoint(fn, i, p):
    if p.kind == "null":
        return None
    if p.kind == "ptr" and _has_xy(p.obj):
        return p.obj
    how = " (use ctypes.byref)" if p.kind == "struct" else ""
    raise _Misuse(f"{fn}: argument {i} must be a pointer to a POINT{how}, got {p.describe()}")


def _dec_outbuf(fn, i, p):
    if p.kind == "null":
        return None
    if p.kind == "ptr" and isinstance(p.obj, ctypes.Array) \
            and getattr(p.obj, "_type_", None) in (ctypes.c_wchar, ctypes.c_char):
        return p.obj
    raise _Misuse(f"{fn}: argument {i} must be a character buffer, got {p.describe()}")


def _dec_wstr(fn, i, p):
    if p.kind == "null":
        return None
    if p.kind == "wstr":
        return p.obj
    if p.kind == "bytes":
        # A byte string read as UTF-16, as the W function does.
        raw = p.obj[: len(p.obj) & ~1].decode("utf-16-le", errors="replace")
        return raw.split("\0", 1)[0]
    if p.kind == "ptr" and isinstance(p.obj, ctypes.Array) \
            and getattr(p.obj, "_type_", None) is ctypes.c_wchar:
        return p.obj.value
    raise _Misuse(f"{fn}: argument {i} must be a wide string or NULL, got {p.describe()}"
                  " (class atoms are not modelled)")


_DECODERS = {
    "hwnd": _dec_hwnd, "uint": _dec_uint, "int": _dec_int, "byte": _dec_byte,
    "wparam": _dec_uint, "lparam": _dec_uint, "point": _dec_point, "lppoint": _dec_lppoint,
    "outbuf": _dec_outbuf, "wstr": _dec_wstr,
}


def _decode(fn, slots, params):
    if len(params) != len(slots):
        raise _Misuse(f"{fn} takes {len(slots)} argument(s), got {len(params)}")
    return [_DECODERS[s](fn, i, p) for i, (s, p) in enumerate(zip(slots, params), 1)]


# ----- the functions --------------------------------------------------------------------
# Each takes the desktop and the decoded arguments and returns (return register, last error
# or None).  A handle result is the handle's value (32 significant bits).

def _hwnd_result(w):
    return (int(w), None) if w is not None else (0, None)


def _WindowFromPoint(d, point):
    return _hwnd_result(d._window_at(*point))


def _ScreenToClient(d, hwnd, pt):
    w = d._lookup(hwnd)
    if w is None:
        return 0, ERROR_INVALID_WINDOW_HANDLE
    if pt is None:
        return 0, ERROR_NOACCESS
    ox, oy = w._client_origin()
    pt.x = _s32(pt.x - ox)
    pt.y = _s32(pt.y - oy)
    return 1, None


def _GetCursorPos(d, pt):
    if pt is None:
        return 0, ERROR_NOACCESS
    pt.x, pt.y = d._cursor
    return 1, None


def _IsWindow(d, hwnd):
    return (1 if d._lookup(hwnd) is not None else 0), None


def _IsWindowVisible(d, hwnd):
    w = d._lookup(hwnd)
    return (1 if w is not None and d._visible(w) else 0), None


def _GetClassNameW(d, hwnd, buf, size):
    w = d._lookup(hwnd)
    if w is None:
        return 0, ERROR_INVALID_WINDOW_HANDLE
    if buf is None:
        return 0, ERROR_NOACCESS
    if size <= 0:
        return 0, ERROR_INSUFFICIENT_BUFFER
    text = w.class_name[: size - 1]
    wide = buf._type_ is ctypes.c_wchar
    capacity = len(buf) if wide else len(buf) // 2
    if len(text) + 1 > capacity:
        raise _Misuse(f"GetClassNameW: nMaxCount {size} overruns a buffer of {capacity}"
                      " characters")
    if wide:
        buf.value = text
    else:
        # A byte buffer receives UTF-16 code units, as the W function writes them.
        data = (text + "\0").encode("utf-16-le")
        ctypes.memmove(buf, data, len(data))
    if not text:
        return 0, ERROR_INSUFFICIENT_BUFFER     # room for the terminator alone
    return len(text), None


def _GetAncestor(d, hwnd, flags):
    w = d._lookup(hwnd)
    if w is None:
        return 0, ERROR_INVALID_WINDOW_HANDLE
    if w is d.desktop_window:
        return 0, None                          # no parent, root or owner, whatever is asked
    if flags == GA_PARENT:
        return _hwnd_result(w.parent or d.desktop_window)
    if flags == GA_ROOT:
        return _hwnd_result(d._root(w))
    if flags == GA_ROOTOWNER:
        root = d._root(w)
        while root.owner is not None:
            root = root.owner
        return _hwnd_result(root)
    return 0, ERROR_INVALID_PARAMETER


def _GetWindow(d, hwnd, cmd):
    w = d._lookup(hwnd)
    if w is None:
        return 0, ERROR_INVALID_WINDOW_HANDLE
    if cmd == GW_OWNER:
        return _hwnd_result(w.owner if w.parent is None else None)
    if cmd == GW_CHILD:
        return _hwnd_result(w._children[0] if w._children else None)
    if cmd == _GW_ENABLEDPOPUP:
        raise _Misuse("GetWindow: GW_ENABLEDPOPUP is not modelled")
    if cmd > _GW_ENABLEDPOPUP or w is d.desktop_window:
        return 0, ERROR_INVALID_PARAMETER
    siblings = d._siblings(w)
    pos = siblings.index(w)
    pick = {GW_HWNDFIRST: 0, GW_HWNDLAST: len(siblings) - 1,
            GW_HWNDNEXT: pos + 1, GW_HWNDPREV: pos - 1}[cmd]
    return _hwnd_result(siblings[pick] if 0 <= pick < len(siblings) else None)


def _GetLastActivePopup(d, hwnd):
    w = d._lookup(hwnd)
    if w is None:
        return 0, ERROR_INVALID_WINDOW_HANDLE
    popup = w._last_active_popup
    return _hwnd_result(popup if popup is not None and popup.alive else w)


def _GetForegroundWindow(d):
    fg = d._foreground
    return _hwnd_result(fg if fg is not None and fg.alive else None)


def _FindWindowExW(d, parent, after, class_name, title):
    if parent:
        p = d._lookup(parent)
        if p is None:
            return 0, ERROR_INVALID_WINDOW_HANDLE
    else:
        p = d.desktop_window
    children = p._children
    start = 0
    if after:
        a = d._lookup(after)
        if a is None or a not in children:
            return 0, ERROR_INVALID_WINDOW_HANDLE
        start = children.index(a) + 1
    for w in children[start:]:
        if class_name is not None and w.class_name.casefold() != class_name.casefold():
            continue
        if title is not None and w.title.casefold() != title.casefold():
            continue
        return int(w), None
    return 0, None


def _PostMessageW(d, hwnd, msg, wparam, lparam):
    if hwnd == 0:
        d._record_message(None, 0, msg, wparam, lparam, True)
        return 1, None
    w = d._lookup(hwnd)
    if w is None:
        return 0, ERROR_INVALID_WINDOW_HANDLE
    d._record_message(w, int(w), msg, wparam, lparam, True)
    return 1, None


def _SendMessageW(d, hwnd, msg, wparam, lparam):
    w = d._lookup(hwnd)
    if w is None:
        return 0, ERROR_INVALID_WINDOW_HANDLE
    reply = d._record_message(w, int(w), msg, wparam, lparam, False)
    return (1 if reply is None else int(reply)), None


def _keybd_event(d, vk, scan, flags, extra):
    fg = d.foreground
    d._key_events.append(KeyEvent(d._next_seq(), vk, scan, flags, extra,
                                  int(fg) if fg is not None else 0,
                                  threading.get_ident(), time.monotonic()))
    _hold_key(d._keys_down, vk, flags)
    if fg is not None:
        held = d._thread_keys.setdefault(fg.gui_thread, set())
        _hold_key(held, vk, flags)
        focus = d._focus_window()
        if focus.class_name.casefold() == "edit" and not flags & KEYEVENTF_KEYUP:
            _edit_key_down(focus, _GENERIC.get(vk, vk), held, True)
    return 0, None  # void: the register holds no result


def _MapVirtualKeyW(d, code, map_type):
    if map_type == MAPVK_VK_TO_VSC:
        return d.scan_codes.get(code, 0), None
    if map_type <= 4:
        raise _Misuse(f"MapVirtualKeyW: map type {map_type} is not modelled")
    return 0, None


def _SetForegroundWindow(d, hwnd):
    w = d._lookup(hwnd)
    if w is None or w is d.desktop_window or w.parent is not None:
        return 0, ERROR_INVALID_WINDOW_HANDLE   # a child window is refused and nothing changes
    d._activate(w)
    return 1, None


_FUNCTIONS = {
    "WindowFromPoint": (_WindowFromPoint, ("point",)),
    "ScreenToClient": (_ScreenToClient, ("hwnd", "lppoint")),
    "GetCursorPos": (_GetCursorPos, ("lppoint",)),
    "IsWindow": (_IsWindow, ("hwnd",)),
    "IsWindowVisible": (_IsWindowVisible, ("hwnd",)),
    "GetClassNameW": (_GetClassNameW, ("hwnd", "outbuf", "int")),
    "GetAncestor": (_GetAncestor, ("hwnd", "uint")),
    "GetWindow": (_GetWindow, ("hwnd", "uint")),
    "GetLastActivePopup": (_GetLastActivePopup, ("hwnd",)),
    "GetForegroundWindow": (_GetForegroundWindow, ()),
    "FindWindowExW": (_FindWindowExW, ("hwnd", "hwnd", "wstr", "wstr")),
    "PostMessageW": (_PostMessageW, ("hwnd", "uint", "wparam", "lparam")),
    "SendMessageW": (_SendMessageW, ("hwnd", "uint", "wparam", "lparam")),
    "keybd_event": (_keybd_event, ("byte", "byte", "uint", "uint")),
    "MapVirtualKeyW": (_MapVirtualKeyW, ("uint", "uint")),
    "SetForegroundWindow": (_SetForegroundWindow, ("hwnd",)),
}


# ----- edit controls --------------------------------------------------------------------
# A window of class "Edit" keeps its text as an edit control does: a posted key-down, and a
# global key-down that reaches it as the focus window, passes through its thread's message loop,
# which makes a character of it (TranslateMessage, US layout) that the control then receives as
# WM_CHAR; a sent key-down is not translated.  The character made is applied to the text but not
# logged: the log holds what was posted or sent.  The modifiers that count are those of the key
# state of the window's GUI thread.  A posted key-down makes its plain character while Alt is
# held (Shift still counts), none with Ctrl and Alt (the US layout has no AltGr characters), a
# control character with Ctrl.  A global key-down while Alt is held without Ctrl is a system key
# (WM_SYSKEYDOWN), which the control leaves alone.  The text is a sequence of UTF-16 code units
# with a caret (at the end unless moved): WM_CHAR inserts its unit, backspace removes the
# character before the caret (a surrogate pair, or a line break, as a whole), Enter and Tab
# insert "\r\n" and "\t" in a multi-line control only, other control characters are ignored; the
# key-down messages of Left, Right, Home, End (of the line in a multi-line control) and Delete
# move the caret or remove the character after it.

WM_KEYDOWN, WM_KEYUP, WM_CHAR = 0x100, 0x101, 0x102
KEYEVENTF_EXTENDEDKEY, KEYEVENTF_KEYUP = 1, 2
VK_BACK, VK_TAB, VK_RETURN, VK_ESCAPE, VK_SPACE = 0x08, 0x09, 0x0D, 0x1B, 0x20
VK_END, VK_HOME, VK_LEFT, VK_RIGHT, VK_DELETE = 0x23, 0x24, 0x25, 0x27, 0x2E
VK_SHIFT, VK_CONTROL, VK_MENU = 0x10, 0x11, 0x12
# The left- and right-hand codes of each modifier, and the generic code of each of its codes.
_SIDES = {VK_SHIFT: (0xA0, 0xA1), VK_CONTROL: (0xA2, 0xA3), VK_MENU: (0xA4, 0xA5)}
_GENERIC = {code: generic for generic, sides in _SIDES.items() for code in (generic,) + sides}


def _hold_key(held, vk, flags):
    """Apply a key event to a key state: a modifier's code, generic or sided, stands for the side
    that the extended-key flag names, and the generic code is held while either side is."""
    generic = _GENERIC.get(vk)
    if generic is None:
        codes = (vk,)
    else:
        left, right = _SIDES[generic]
        side = right if flags & KEYEVENTF_EXTENDEDKEY else left
        codes = (side, generic)
    if not flags & KEYEVENTF_KEYUP:
        held.update(codes)
        return
    held.discard(codes[0])
    if generic is not None and not held & set(_SIDES[generic]):
        held.discard(generic)


_SHIFTED_DIGITS = ")!@#$%^&*("
_OEM_CHARS = {0xBA: ";:", 0xBB: "=+", 0xBC: ",<", 0xBD: "-_", 0xBE: ".>", 0xBF: "/?",
              0xC0: "`~", 0xDB: "[{", 0xDC: "\\|", 0xDD: "]}", 0xDE: "'\""}
_NUMPAD_CHARS = {0x6A: "*", 0x6B: "+", 0x6D: "-", 0x6E: ".", 0x6F: "/"}
_PLAIN_CHARS = {VK_BACK: 8, VK_TAB: 9, VK_RETURN: 13, VK_ESCAPE: 27, VK_SPACE: 32}


def _key_char(vk, shift, ctrl, alt=False):
    """The UTF-16 unit that TranslateMessage makes of a key-down on the US layout, or None."""
    if ctrl and alt:
        return None
    if ctrl:
        if 0x41 <= vk <= 0x5A:
            return vk - 0x40
        return {VK_BACK: 0x7F, VK_RETURN: 0x0A}.get(vk)
    if 0x41 <= vk <= 0x5A:
        return vk if shift else vk + 0x20
    if 0x30 <= vk <= 0x39:
        return ord(_SHIFTED_DIGITS[vk - 0x30]) if shift else vk
    if 0x60 <= vk <= 0x69:
        return vk - 0x30
    if vk in _NUMPAD_CHARS:
        return ord(_NUMPAD_CHARS[vk])
    if vk in _OEM_CHARS:
        return ord(_OEM_CHARS[vk][shift])
    return _PLAIN_CHARS.get(vk)


class _EditText:
    """An edit control's text as UTF-16 code units with the caret, written back by `store`."""

    def __init__(self, w):
        self.w = w
        data = w.title.encode("utf-16-le", "surrogatepass")
        self.units = [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]
        self.caret = len(self.units) - min(max(w._after_caret, 0), len(self.units))

    def store(self):
        self.w.title = b"".join(u.to_bytes(2, "little") for u in self.units) \
            .decode("utf-16-le", "surrogatepass")
        self.w._after_caret = len(self.units) - self.caret

    def _pair_at(self, i):
        u = self.units[i:i + 2]
        if len(u) < 2:
            return False
        return (0xD800 <= u[0] < 0xDC00 and 0xDC00 <= u[1] < 0xE000) or \
            (self.w.multiline and u == [13, 10])

    def before(self):
        """Units of the character before the caret."""
        if self.caret == 0:
            return 0
        return 2 if self.caret >= 2 and self._pair_at(self.caret - 2) else 1

    def after(self):
        if self.caret == len(self.units):
            return 0
        return 2 if self._pair_at(self.caret) else 1

    def insert(self, units):
        self.units[self.caret:self.caret] = units
        self.caret += len(units)

    def line_start(self):
        i = self.caret
        while i > 0 and not (self.w.multiline and i >= 2 and self.units[i - 2:i] == [13, 10]):
            i -= 1
        return i

    def line_end(self):
        i = self.caret
        while i < len(self.units) and not (self.w.multiline and self.units[i:i + 2] == [13, 10]):
            i += 1
        return i


def _edit_char(w, unit):
    t = _EditText(w)
    if unit == VK_BACK:
        n = t.before()
        del t.units[t.caret - n:t.caret]
        t.caret -= n
    elif unit == VK_RETURN:
        if w.multiline:
            t.insert([13, 10])
    elif unit == VK_TAB:
        if w.multiline:
            t.insert([9])
    elif unit < 0x20 or unit == 0x7F:
        return
    else:
        t.insert([unit])
    t.store()


def _edit_key(w, vk):
    t = _EditText(w)
    if vk == VK_LEFT:
        t.caret -= t.before()
    elif vk == VK_RIGHT:
        t.caret += t.after()
    elif vk == VK_HOME:
        t.caret = t.line_start()
    elif vk == VK_END:
        t.caret = t.line_end()
    elif vk == VK_DELETE:
        del t.units[t.caret:t.caret + t.after()]
    else:
        return
    t.store()


def _edit_key_down(w, vk, held, from_input):
    """A key-down that an edit control's thread takes out of its queue, translated with the key
    state `held` of that thread: posted, or from the keyboard (`from_input`)."""
    shift, ctrl, alt = (generic in held for generic in (VK_SHIFT, VK_CONTROL, VK_MENU))
    if from_input and alt and not ctrl:
        return                              # WM_SYSKEYDOWN, then WM_SYSCHAR
    _edit_key(w, vk)
    unit = _key_char(vk, shift, ctrl, alt)
    if unit is not None:
        _edit_char(w, unit)


def _edit_receive(d, w, m):
    if m.msg == WM_CHAR:
        _edit_char(w, m.wparam & 0xFFFF)     # a window's WM_CHAR carries one UTF-16 unit
    elif m.msg == WM_KEYDOWN:
        if m.posted:
            _edit_key_down(w, m.wparam, d._thread_keys.get(w.gui_thread, ()), False)
        else:
            _edit_key(w, m.wparam)


# ----- the binding ----------------------------------------------------------------------

class _Function:
    """A foreign function of the binding, with settable argtypes, restype and errcheck."""

    def __init__(self, binding, name):
        self._binding = binding
        self.__name__ = name
        self._argtypes = None
        self._restype = ctypes.c_int
        self.errcheck = None

    @property
    def argtypes(self):
        return self._argtypes

    @argtypes.setter
    def argtypes(self, types):
        if types is None:
            self._argtypes = None
            return
        types = tuple(types)
        for i, t in enumerate(types, 1):
            if not hasattr(t, "from_param"):
                raise TypeError(f"item {i} in _argtypes_ has no from_param method")
        self._argtypes = types

    @argtypes.deleter
    def argtypes(self):
        self._argtypes = None

    @property
    def restype(self):
        return self._restype

    @restype.setter
    def restype(self, restype):
        if restype is not None and not isinstance(restype, type) and not callable(restype):
            raise TypeError("restype must be a type, a callable, or None")
        self._restype = restype

    def __call__(self, *args, **kwargs):
        name = self.__name__
        desktop = self._binding._desktop
        if kwargs:
            msg = f"{name}: keyword arguments {sorted(kwargs)} are dropped by ctypes"
            with desktop._lock:
                desktop.misuse.append(msg)
            raise SimulationError(msg)
        types = self._argtypes
        if types is not None:
            if len(types) != len(args):
                n = len(types)
                raise TypeError(f"this function takes {n} argument{'s' if n != 1 else ''}"
                                f" ({len(args)} given)")
            params = [_param_from_argtype(t, a, i)
                      for i, (t, a) in enumerate(zip(types, args), 1)]
        else:
            params = [_param_default(a, i) for i, a in enumerate(args, 1)]
        result = desktop._call(self._binding, name, params, self._restype)
        if self.errcheck is not None:
            return self.errcheck(result, self, args)
        return result

    def __repr__(self):
        return f"<_FuncPtr object {self.__name__!r} of {self._binding!r}>"


class _User32:
    """What ctypes.WinDLL("user32") gives on 64-bit Windows, bound to one Desktop."""

    def __init__(self, desktop, name, use_last_error):
        self._desktop = desktop
        self._name = name
        self._use_last_error = use_last_error
        self._handle = 0x7FFB_2A3B_0000

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        func = self[name]
        setattr(self, name, func)   # cached, as ctypes does
        return func

    def __getitem__(self, name):
        if name not in _FUNCTIONS:
            raise AttributeError(f"function {name!r} not found (desktop_sim does not simulate it)")
        return _Function(self, name)

    def __repr__(self):
        return f"<WinDLL '{self._name}', handle {self._handle:x} at desktop_sim>"


_current_lock = threading.Lock()
_current = None


def install(desktop):
    """Make `desktop` the current desktop (None: a fresh one on next use); returns the old one."""
    global _current
    with _current_lock:
        old, _current = _current, desktop
        return old


def current():
    """The current desktop, created on first use."""
    global _current
    with _current_lock:
        if _current is None:
            _current = Desktop()
        return _current


def WinDLL(name, mode=0, handle=None, use_errno=False, use_last_error=False, winmode=None):
    """Bind user32 of the current desktop, with the signature of ctypes.WinDLL."""
    base = name.replace("\\", "/").rsplit("/", 1)[-1].lower()
    if base not in ("user32", "user32.dll"):
        raise FileNotFoundError(f"Could not find module '{name}' (or one of its dependencies)."
                                " desktop_sim simulates user32 only.")
    return _User32(current(), name, use_last_error)
