"""A binding of the scene's user32 that takes arguments as ctypes does on 64-bit Windows.

`WinDLL(scene, "user32", use_last_error=True)` gives what `ctypes.WinDLL("user32",
use_last_error=True)` gives on Windows: attribute access by name yields a foreign function (cached,
with settable `argtypes`, `restype` and `errcheck`) whose call runs the user32 function of that
name in the scene's process, in a thread of the scene that stands for the calling Python thread.

Arguments without `argtypes` are converted by the rules of ctypes on 64-bit Windows:
- an int travels as a 32-bit C int; a value that fits neither 32 signed nor 32 unsigned bits
  raises `ctypes.ArgumentError` (OverflowError) before the call. Like libffi, the 32 bits are
  zero-extended into the 64-bit register;
- ctypes scalars travel with their own size (c_long and c_ulong with the 4 bytes they have on
  Windows, c_void_p with 8), None as a null pointer;
- a structure or union by value travels in a register when it is 1, 2, 4 or 8 bytes (a POINT),
  otherwise as a pointer to a copy, as the 64-bit calling convention passes it;
- `byref(obj)`, a ctypes pointer and an array travel as a pointer to the object, whose bytes are
  sent, and copied back after the call;
- a str travels as a NUL-terminated UTF-16 string, bytes as a NUL-terminated byte string;
- a wide-character array (`create_unicode_buffer`) travels as UTF-16: each element is one UTF-16
  code unit (4 bytes an element here, 2 on the wire); after the call each unit comes back into
  its element, so a character above U+FFFF reads back as its two surrogates.
With `argtypes`, each argument goes through the type's `from_param` first (its error becomes
`ctypes.ArgumentError`, as in ctypes) and is then converted for that type: a pointer-width int for
c_void_p, a wide string for c_wchar_p, a pointer for POINTER(T) (a T instance is passed by
reference); the number of arguments must match. The result is converted by `restype` (c_int by
default: the low 32 bits of the register, signed; None gives None; c_void_p gives an int or None;
any other callable is called with the c_int result), then passed through `errcheck(result, func,
args)` when one is set.

What cannot cross to the scene raises `ctypes.ArgumentError` (or TypeError for a result type)
instead of being passed wrong: c_float and c_double values, `byref` with an offset, string results,
and structures whose layout here differs from the one on Windows (fields of c_long, c_ulong or
c_wchar, which are wider here; `wintypes.DWORD` and `wintypes.LONG` are such types).

The last error: with `use_last_error=True` the calling thread's private copy (`get_last_error()`,
`set_last_error()`, which the lane's fixtures also put in place of ctypes' own functions) is set
as the scene thread's last error before the call and replaced by its last error afterwards, as
ctypes does on Windows.
"""

import ctypes
import threading

import desktop_sim
# The reading of ctypes' argument rules that the simulated desktop's binding follows too.
from desktop_sim import _INT_CODES, _MASK32, _MASK64, _CData, _default_kind, _from_param

__all__ = ["WinDLL", "get_last_error", "set_last_error", "POINT", "RECT", "GUITHREADINFO"]

_tls = threading.local()


def get_last_error():
    """The calling thread's copy of the last error, kept by bindings with use_last_error=True."""
    return getattr(_tls, "last_error", 0)


def set_last_error(value):
    """Set the calling thread's copy of the last error; returns the previous value."""
    old = get_last_error()
    _tls.last_error = value & 0xFFFFFFFF
    return old


class POINT(ctypes.Structure):
    """POINT with the layout it has on Windows (wintypes.POINT is wider here)."""
    _fields_ = [("x", ctypes.c_int32), ("y", ctypes.c_int32)]


class RECT(ctypes.Structure):
    """RECT with the layout it has on Windows."""
    _fields_ = [("left", ctypes.c_int32), ("top", ctypes.c_int32),
                ("right", ctypes.c_int32), ("bottom", ctypes.c_int32)]


class GUITHREADINFO(ctypes.Structure):
    """GUITHREADINFO with the layout it has on Windows."""
    _fields_ = [("cbSize", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("hwndActive", ctypes.c_void_p), ("hwndFocus", ctypes.c_void_p),
                ("hwndCapture", ctypes.c_void_p), ("hwndMenuOwner", ctypes.c_void_p),
                ("hwndMoveSize", ctypes.c_void_p), ("hwndCaret", ctypes.c_void_p),
                ("rcCaret", RECT)]



_SIGNED = frozenset("bhilq")
# Sizes that differ on 64-bit Windows.
_WINDOWS_SIZES = {"l": 4, "L": 4, "u": 2}
# Types whose layout here differs from Windows'.
_WIDER_HERE = frozenset(t for t in (ctypes.c_long, ctypes.c_ulong, ctypes.c_wchar)
                        if ctypes.sizeof(t) != _WINDOWS_SIZES[t._type_])


class _Arg:
    """One argument as it crosses: a register value, or a buffer passed by pointer.

    `target` is the object whose bytes are copied back after the call (None: not copied)."""

    __slots__ = ("value", "data", "target", "wide")

    def __init__(self, value=0, data=None, target=None, wide=False):
        self.value, self.data, self.target, self.wide = value, data, target, wide

    def word(self):
        return f"v{self.value & _MASK64:x}" if self.data is None else "b" + self.data.hex()


def _scalar_size(code, obj_type):
    return _WINDOWS_SIZES.get(code, ctypes.sizeof(obj_type))


def _check_layout(ctype, index, outer=None):
    """Refuse a structure whose layout here is not the one it has on 64-bit Windows."""
    outer = outer or ctype
    seen = ctype
    while issubclass(seen, ctypes.Array):
        seen = seen._type_
    if seen in _WIDER_HERE:
        raise ctypes.ArgumentError(
            f"argument {index}: {outer.__name__} has a field of {seen.__name__}, which is wider here "
            "than on 64-bit Windows; use a fixed-width type")
    if issubclass(seen, (ctypes.Structure, ctypes.Union)):
        for field in seen._fields_:
            _check_layout(field[1], index, outer)


def _wide_array(obj):
    return isinstance(obj, ctypes.Array) and obj._type_ is ctypes.c_wchar


def _utf16(text):
    return text.encode("utf-16-le", errors="surrogatepass") + b"\0\0"


def _buffer(obj, index, copy_back=True):
    """The bytes of an object passed by pointer."""
    if _wide_array(obj):
        units = []
        for i, ch in enumerate(obj):
            code = ord(ch)
            if code > 0xFFFF:
                raise ctypes.ArgumentError(
                    f"argument {index}: element {i} of the wide-character buffer holds U+{code:X},"
                    " which is not one UTF-16 code unit")
            units.append(code)
        data = b"".join(u.to_bytes(2, "little") for u in units)
        return _Arg(data=data, target=obj if copy_back else None, wide=True)
    _check_layout(type(obj), index)
    return _Arg(data=ctypes.string_at(ctypes.addressof(obj), ctypes.sizeof(obj)),
                target=obj if copy_back else None)


def _by_value(obj, index):
    _check_layout(type(obj), index)
    size = ctypes.sizeof(obj)
    data = ctypes.string_at(ctypes.addressof(obj), size)
    if size in (1, 2, 4, 8):
        return _Arg(int.from_bytes(data, "little"))
    return _Arg(data=data)                # a pointer to a copy, as the calling convention says


def _simple(obj, index):
    code = type(obj)._type_
    if code in _INT_CODES:
        raw = ctypes.string_at(ctypes.addressof(obj), ctypes.sizeof(obj))
        size = _scalar_size(code, type(obj))
        return _Arg(int.from_bytes(raw[:size], "little"))
    if code == "P":
        return _Arg(obj.value or 0)
    if code == "Z":
        return _Arg() if obj.value is None else _Arg(data=_utf16(obj.value))
    if code == "z":
        return _Arg() if obj.value is None else _Arg(data=obj.value + b"\0")
    if code == "c":
        return _Arg(obj.value[0])
    if code == "u":
        return _Arg(ord(obj.value) & 0xFFFF)
    raise ctypes.ArgumentError(f"argument {index}: floating-point values are not carried to the scene")


def _byref_target(ref, index):
    obj = ref._obj
    # The repr of a reference shows the address it points to; an offset would show in it.
    if f"{ctypes.addressof(obj):x}" not in repr(ref).lower():
        raise ctypes.ArgumentError(f"argument {index}: byref with an offset is not carried to the scene")
    return obj


def _default(arg, index):
    """Convert an argument as ctypes does without argtypes on 64-bit Windows."""
    kind, value = _default_kind(arg, index)
    if kind == "byref":
        return _buffer(_byref_target(value, index), index)
    if kind == "ref":
        return _buffer(value, index)
    if kind == "simple":
        return _simple(value, index)
    if kind == "struct":
        return _by_value(value, index)
    if kind == "null":
        return _Arg()
    if kind == "int":
        return _Arg(value & _MASK32)               # zero-extended, as libffi does
    return _Arg(data=_utf16(value) if kind == "str" else value + b"\0")


def _with_argtype(argtype, arg, index):
    """Convert an argument through its declared type, as ctypes does."""
    converted, arg = _from_param(argtype, arg, index)
    if isinstance(argtype, type) and issubclass(argtype, ctypes._SimpleCData):
        if isinstance(arg, argtype):
            return _simple(arg, index)
        code = argtype._type_
        if code in _INT_CODES or code in "cu":
            return _simple(argtype(arg), index)
        if code == "P":
            return _Arg(arg & _MASK64) if isinstance(arg, int) else _default(arg, index)
        if code in "Zz":
            return _buffer(arg, index) if isinstance(arg, ctypes.Array) else _default(arg, index)
        return _default(arg, index)
    if isinstance(argtype, type) and issubclass(argtype, (ctypes.Structure, ctypes.Union)):
        return _by_value(arg, index)
    if isinstance(argtype, type) and issubclass(argtype, ctypes._Pointer):
        if isinstance(arg, argtype._type_):
            return _buffer(arg, index)                # passed by reference, as ctypes does
        return _default(arg, index)
    return _default(converted, index)


def _copy_back(arg, data, index):
    target = arg.target
    if arg.wide:
        for i in range(len(target)):
            target[i] = chr(int.from_bytes(data[2 * i:2 * i + 2], "little"))
        return
    if len(data) != ctypes.sizeof(target):
        raise RuntimeError(f"argument {index}: the scene sent back {len(data)} bytes")
    ctypes.memmove(ctypes.addressof(target), data, len(data))


def _carried_result(restype):
    """Refuse, before the call, a result type that cannot come back from the scene."""
    if isinstance(restype, type) and issubclass(restype, _CData):
        code = getattr(restype, "_type_", None)
        if not (issubclass(restype, ctypes._SimpleCData) and (code in _INT_CODES or code in "cuP")):
            raise TypeError(f"result type {restype.__name__} is not carried from the scene")


def _result(restype, rax):
    if restype is None:
        return None
    if isinstance(restype, type) and issubclass(restype, ctypes._SimpleCData):
        code = restype._type_
        if code in _INT_CODES:
            bits = 8 * _scalar_size(code, restype)
            value = rax & ((1 << bits) - 1)
            if code in _SIGNED and value >> (bits - 1):
                value -= 1 << bits
            if code == "?":
                value = bool(value)
        elif code == "c":
            value = bytes([rax & 0xFF])
        elif code == "u":
            value = chr(rax & 0xFFFF)
        else:
            value = rax & _MASK64 or None
        # Fundamental types give their value; subclasses of them give the instance, as in ctypes.
        return value if ctypes._SimpleCData in restype.__bases__ else restype(value)
    return restype(ctypes.c_int32(rax & _MASK32).value)


class _Function(desktop_sim._Function):
    """A foreign function of the binding: argtypes, restype and errcheck as the simulated
    desktop's functions keep them; the call goes to the scene."""

    def __call__(self, *args, **kwargs):
        if kwargs:
            raise TypeError(f"{self.__name__}: foreign functions take no keyword arguments")
        types = self._argtypes
        if types is not None:
            if len(types) != len(args):
                n = len(types)
                raise TypeError(f"this function takes {n} argument{'s' if n != 1 else ''}"
                                f" ({len(args)} given)")
            converted = [_with_argtype(t, a, i) for i, (t, a) in enumerate(zip(types, args), 1)]
        else:
            converted = [_default(a, i) for i, a in enumerate(args, 1)]
        _carried_result(self._restype)
        binding = self._binding
        error = f"{get_last_error():x}" if binding._use_last_error else "-"
        answer = binding._scene.request("call", self.__name__, error, *(a.word() for a in converted))
        rax, last_error, buffers = int(answer[0], 16), int(answer[1], 16), answer[2:]
        if binding._use_last_error:
            set_last_error(last_error)
        back = iter(buffers)
        for i, arg in enumerate(converted, 1):
            if arg.data is not None:
                data = bytes.fromhex(next(back)[1:])
                if arg.target is not None:
                    _copy_back(arg, data, i)
        result = _result(self._restype, rax)
        if self.errcheck is not None:
            return self.errcheck(result, self, args)
        return result


class WinDLL(desktop_sim._User32):
    """The scene's user32, as ctypes.WinDLL("user32", ...) binds it on Windows (attributes looked
    up and cached as the simulated desktop's binding does)."""

    def __init__(self, scene, name="user32", mode=0, handle=None, use_errno=False,
                 use_last_error=False, winmode=None):
        base = name.replace("\\", "/").rsplit("/", 1)[-1].lower()
        if base not in ("user32", "user32.dll"):
            raise FileNotFoundError(f"Could not find module '{name}' (or one of its dependencies)."
                                    " The Wine scene serves user32 only.")
        self._scene = scene
        self._name = name
        self._use_last_error = use_last_error

    def __getitem__(self, name):
        if self._scene.request("has", name) != ["1"]:
            raise AttributeError(f"function '{name}' not found")
        return _Function(self, name)

    def __repr__(self):
        return f"<WinDLL '{self._name}' of the Wine scene>"
