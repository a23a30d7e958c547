"""Arrays in every memory layout NumPy allows, for the tests of the modules' array entry points.

`arrange(values, layout)` returns an array equal to `values` whose elements lie in memory the
way `layout` says: any order of the axes in memory (C, Fortran or mixed), steps between
elements, reversed (negative-stride) axes, zero-stride (broadcast) axes, rows whose byte stride
is not a multiple of the element size (unaligned elements), read-only, and either in an
ordinary heap buffer or at the very end of an anonymous mapping whose next page is
inaccessible (a guard page): there the last element of the buffer is the last readable byte, so
a read past the array crashes the process in any build, and AddressSanitizer reports one in the
heap case.

`behaves_as_copies(fn, views)` holds an entry point to the rule for every layout: on the views
it gives what it gives on C-contiguous copies of them (an equal result, or an exception of the
same type, one of the clear kinds in CLEAR_ERRORS), and it leaves the views as they were.
`same(a, b)` compares two results (arrays, numbers with NaN, records, containers).
"""

import ctypes
import dataclasses
import math
import mmap

import cv2
import numpy as np

PAGE = mmap.PAGESIZE

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.mprotect.restype = ctypes.c_int
_PROT_NONE = 0


def guarded_bytes(nbytes):
    """A writable uint8 array of `nbytes` whose last byte is followed by an inaccessible page.

    The mapping lives as long as any array made from it (the array holds the buffer, the buffer
    the mapping)."""
    pages = -(-max(nbytes, 1) // PAGE) + 1
    area = mmap.mmap(-1, pages * PAGE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS,
                     prot=mmap.PROT_READ | mmap.PROT_WRITE)
    start = ctypes.addressof(ctypes.c_char.from_buffer(area))
    guard = start + (pages - 1) * PAGE
    if _libc.mprotect(guard, PAGE, _PROT_NONE) != 0:
        raise OSError(ctypes.get_errno(), "mprotect failed")
    end = (pages - 1) * PAGE
    return np.frombuffer(memoryview(area)[end - nbytes:end], np.uint8)


@dataclasses.dataclass(frozen=True)
class Layout:
    """Where the elements of an array lie. Axis lists refer to the array's own axes."""
    order: tuple = ()          # axes from the outermost in memory to the innermost; () is C order
    steps: tuple = ()          # per axis, elements of storage per element of the array (>= 1)
    reversed: tuple = ()       # axes that run backwards through memory
    broadcast: tuple = ()      # axes of stride 0 (every index the same element)
    pad: tuple = ()            # per axis, bytes added to its stride (not to the innermost axis's)
    unaligned: bool = False    # a stray byte after each outer block: elements off their alignment
    readonly: bool = False
    guard: bool = True         # at the end of a guarded mapping (else an ordinary heap buffer)

    def describe(self):
        parts = []
        if self.order:
            parts.append("order=" + "".join(map(str, self.order)))
        if any(s > 1 for s in self.steps):
            parts.append("steps=" + "".join(map(str, self.steps)))
        if any(self.pad):
            parts.append("pad=" + "".join(map(str, self.pad)))
        if self.reversed:
            parts.append("rev=" + "".join(map(str, self.reversed)))
        if self.broadcast:
            parts.append("bcast=" + "".join(map(str, self.broadcast)))
        parts += [name for name in ("unaligned", "readonly") if getattr(self, name)]
        parts.append("guard" if self.guard else "heap")
        return ",".join(parts)


def arrange(values, layout):
    """An array equal to `values` (for broadcast axes: to `values`' first element along them)
    laid out as `layout` says. The last byte of the storage belongs to the array's last element
    in memory, so nothing after the array is readable when `layout.guard` is set."""
    values = np.asarray(values)
    shape, dtype, ndim = values.shape, values.dtype, values.ndim
    item = dtype.itemsize
    order = tuple(layout.order) or tuple(range(ndim))
    steps = tuple(layout.steps) or (1,) * ndim
    assert sorted(order) == list(range(ndim)) and len(steps) == ndim

    # Byte strides from the innermost axis out; each block is as long as the last element it
    # holds, so the array ends exactly where its storage does.
    strides = [0] * ndim
    extent, innermost = item, True
    for axis in reversed(order):
        if axis in layout.broadcast:
            continue
        if innermost:
            strides[axis] = item * steps[axis]
            innermost = False
        else:
            strides[axis] = extent * steps[axis] + (layout.pad[axis] if layout.pad else 0)
            strides[axis] += 1 if layout.unaligned and item > 1 else 0
        extent += (max(shape[axis], 1) - 1) * strides[axis]
    span = extent if all(shape) else 0
    storage = guarded_bytes(span) if layout.guard else np.empty(max(span, 1), np.uint8)[:span]

    offset = 0
    final = list(strides)
    for axis in layout.reversed:
        if shape[axis] > 1 and axis not in layout.broadcast:
            offset += (shape[axis] - 1) * strides[axis]
            final[axis] = -strides[axis]
    if span == 0:
        out = np.ndarray(shape, dtype, buffer=np.empty(item, np.uint8), offset=0, strides=(0,) * ndim)
    else:
        out = np.ndarray(shape, dtype, buffer=storage, offset=offset, strides=tuple(final))
    fill = values
    if layout.broadcast and values.size:
        first = tuple(slice(0, 1) if a in layout.broadcast else slice(None) for a in range(ndim))
        fill = np.broadcast_to(values[first], shape)
    out[...] = fill
    if layout.readonly:
        out.flags.writeable = False
    return out


def end_of(arr):
    """The address one past the highest byte of `arr`."""
    if arr.size == 0:
        return None
    base = arr.__array_interface__["data"][0]
    top = base + sum((n - 1) * s for n, s in zip(arr.shape, arr.strides) if s > 0)
    return top + arr.itemsize


# ---- layouts that end at the guard page, for the explicit tables ------------------------------------

def image_layouts(ndim):
    """Named layouts of a 2-D or 3-D image that reach the end of the guarded storage: packed and
    strided pixels, the pixels of a transposed buffer, Fortran order, reversed axes, padded
    pixels and rows, unaligned, read-only and broadcast."""
    cases = {
        "packed": Layout(),
        "readonly": Layout(readonly=True),
        "fortran": Layout(order=tuple(reversed(range(ndim)))),
        "columns-first": Layout(order=(1, 0) + tuple(range(2, ndim))),
        "rows-reversed": Layout(reversed=(0,)),
        "all-reversed": Layout(reversed=tuple(range(ndim))),
        "every-second-column": Layout(steps=(1, 2) + (1,) * (ndim - 2)),
        "every-second-row": Layout(steps=(2,) + (1,) * (ndim - 1)),
        "padded-rows": Layout(pad=(3,) + (0,) * (ndim - 1)),
        "broadcast-row": Layout(broadcast=(0,)),
        "heap": Layout(guard=False),
    }
    if ndim == 3:
        cases["padded-pixels"] = Layout(pad=(0, 1, 0))
        cases["spaced-channels"] = Layout(steps=(1, 1, 2))
        cases["channels-reversed"] = Layout(reversed=(2,))
        cases["channels-outermost"] = Layout(order=(2, 0, 1))
    return cases


def map_layouts():
    """Named layouts of a 2-D float map (the element size matters: unaligned rows too)."""
    cases = image_layouts(2)
    cases["padded-rows"] = Layout(pad=(8, 0))
    cases["unaligned"] = Layout(unaligned=True)
    cases["unaligned-fortran"] = Layout(order=(1, 0), unaligned=True)
    return cases


# ---- the rule for every layout -------------------------------------------------------------------------

# What a call may raise for an input it cannot take: the errors the interfaces name, or a clear
# refusal by the argument rules, the array library or the image library.
CLEAR_ERRORS = (TypeError, ValueError, IndexError, OverflowError, ZeroDivisionError, cv2.error)


def outcome(fn, args):
    try:
        return "returned", fn(*args)
    except Exception as error:  # the type is compared; a crash or a hang is what this catches
        return "raised", type(error)


def behaves_as_copies(fn, views, compare=None):
    """fn(*views) against fn on C-contiguous copies of the views; returns the outcome."""
    copies = [np.array(v, order="C", copy=True) for v in views]
    before = [snapshot(v) for v in views]
    expected = outcome(fn, copies)
    actual = outcome(fn, views)
    assert all(unchanged(v, s) for v, s in zip(views, before)), "an input was changed"
    assert (compare or same)(actual, expected), (actual, expected)
    if actual[0] == "raised":
        assert issubclass(actual[1], CLEAR_ERRORS), actual
    return actual


# ---- comparison of results ----------------------------------------------------------------------------

def same(a, b, skip=()):
    """Whether two results are equal in type and value (arrays bit for bit, NaN equal to NaN),
    leaving out the dictionary entries under the keys `skip`."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)):
            return False
        if a.shape != b.shape or a.dtype != b.dtype:
            return False
        if a.tobytes() == b.tobytes():
            return True
        return a.dtype.kind in "fc" and bool(np.array_equal(a, b, equal_nan=True))
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, np.floating, complex, np.complexfloating)):
        return a == b or (a != a and b != b) or (cmath_nan(a) and cmath_nan(b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k], skip) for k in a if k not in skip)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y, skip) for x, y in zip(a, b))
    if dataclasses.is_dataclass(a):
        return all(same(getattr(a, f.name), getattr(b, f.name), skip) for f in dataclasses.fields(a))
    if hasattr(a, "__dict__") and not isinstance(a, type):
        return same(vars(a), vars(b), skip)
    return a == b


def same_statistics(a, b):
    """Equal, but for the background mean and deviation of diagnostics: NumPy sums the map in
    memory order, so their last bits (and more, where the background is small against the whole
    map) follow the layout; the tests hold them to NumPy's formula on the array itself."""
    return same(a, b, skip=("bg_mean", "bg_std"))


def cmath_nan(z):
    return isinstance(z, (complex, np.complexfloating)) and (math.isnan(z.real) or math.isnan(z.imag))


def snapshot(arr):
    """What an array holds, to check afterwards that a call left it as it was."""
    return np.array(arr, copy=True), arr.__array_interface__["data"][0], arr.strides, arr.flags.writeable


def unchanged(arr, snap):
    values, data, strides, writeable = snap
    return (arr.__array_interface__["data"][0] == data and arr.strides == strides
            and arr.flags.writeable == writeable and arr.tobytes() == values.tobytes())
