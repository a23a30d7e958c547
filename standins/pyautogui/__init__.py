"""Recording stand-in for the foreground input library, for tests on Linux.

The functions have the names, parameters and defaults of the real library.  Each call is
recorded as `Call(name, args)`, `args` being the bound arguments with the defaults filled in
(`hotkey` keeps its keys under "args"), in call order; `calls()` returns the record.  Mouse
functions move the cursor of desktop_sim's current desktop (clipped to its screen); clicks, wheel
turns and keys are only recorded (they do not reach the desktop's key-event log).  Nothing
sleeps: durations, intervals and PAUSE are recorded, not waited for, and FAILSAFE is not acted on.

`fail_on(name, error)` makes the next calls of a function record themselves and then raise
`error` without any effect (`times=n` for the next n calls only); `reset()` clears the record and
the failures and restores the module constants.
"""

import functools
import inspect
import threading
from collections import namedtuple

import desktop_sim

IS_STANDIN = True

FAILSAFE = True
PAUSE = 0.1
MINIMUM_DURATION = 0.1
PRIMARY = "primary"
SECONDARY = "secondary"
LEFT = "left"
MIDDLE = "middle"
RIGHT = "right"

_DEFAULTS = {"FAILSAFE": FAILSAFE, "PAUSE": PAUSE, "MINIMUM_DURATION": MINIMUM_DURATION}

Point = namedtuple("Point", "x y")
Call = namedtuple("Call", "name args")


class PyAutoGUIException(Exception):
    pass


class FailSafeException(PyAutoGUIException):
    pass


def linear(n):
    return n


_lock = threading.Lock()
_calls = []
_failures = {}


def _recorded(func):
    signature = inspect.signature(func)
    name = func.__name__

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        with _lock:
            _calls.append(Call(name, dict(bound.arguments)))
            failure = _failures.get(name)
            if failure is not None:
                error, times = failure
                if times is not None:
                    if times <= 1:
                        del _failures[name]
                    else:
                        _failures[name] = (error, times - 1)
        if failure is not None:
            raise failure[0]
        return func(*args, **kwargs)

    _RECORDED.add(name)
    return wrapper


_RECORDED = set()


def _move(x, y):
    """Move the cursor to (x, y); a None coordinate keeps the current one."""
    if x is None and y is None:
        return
    desktop = desktop_sim.current()
    cx, cy = desktop.cursor
    desktop.move_cursor(cx if x is None else round(x), cy if y is None else round(y))


# ----- mouse ----------------------------------------------------------------------------

@_recorded
def position(x=None, y=None):
    cx, cy = desktop_sim.current().cursor
    return Point(cx if x is None else int(x), cy if y is None else int(y))


@_recorded
def moveTo(x=None, y=None, duration=0.0, tween=linear, logScreenshot=False, _pause=True):
    _move(x, y)


@_recorded
def click(x=None, y=None, clicks=1, interval=0.0, button=PRIMARY, duration=0.0,
          tween=linear, logScreenshot=None, _pause=True):
    _move(x, y)


@_recorded
def mouseDown(x=None, y=None, button=PRIMARY, duration=0.0, tween=linear,
              logScreenshot=None, _pause=True):
    _move(x, y)


@_recorded
def mouseUp(x=None, y=None, button=PRIMARY, duration=0.0, tween=linear,
            logScreenshot=None, _pause=True):
    _move(x, y)


@_recorded
def scroll(clicks, x=None, y=None, logScreenshot=None, _pause=True):
    _move(x, y)


@_recorded
def drag(xOffset=0, yOffset=0, duration=0.0, tween=linear, button=PRIMARY,
         logScreenshot=None, _pause=True, mouseDownUp=True):
    cx, cy = desktop_sim.current().cursor
    _move(cx + round(xOffset or 0), cy + round(yOffset or 0))


# ----- keyboard -------------------------------------------------------------------------

@_recorded
def typewrite(message, interval=0.0, logScreenshot=None, _pause=True):
    pass


@_recorded
def write(message, interval=0.0, logScreenshot=None, _pause=True):
    pass


@_recorded
def press(keys, presses=1, interval=0.0, logScreenshot=None, _pause=True):
    pass


@_recorded
def keyDown(key, logScreenshot=None, _pause=True):
    pass


@_recorded
def keyUp(key, logScreenshot=None, _pause=True):
    pass


@_recorded
def hotkey(*args, logScreenshot=None, interval=0.0, _pause=True):
    pass


# ----- test controls --------------------------------------------------------------------

def calls(name=None):
    """The recorded calls, in order, optionally only those of one function."""
    with _lock:
        return [c for c in _calls if name is None or c.name == name]


def fail_on(name, error, times=None):
    """Make calls of `name` raise `error` (after being recorded), the next `times` ones only."""
    if name not in _RECORDED:
        raise ValueError(f"{name!r} is not a recorded function")
    if times is not None and times < 1:
        raise ValueError("times must be at least 1")
    with _lock:
        _failures[name] = (error, times)


def reset():
    """Clear the record and the failures and restore FAILSAFE, PAUSE and MINIMUM_DURATION."""
    with _lock:
        _calls.clear()
        _failures.clear()
    globals().update(_DEFAULTS)
