// Python's operators and conversions on objects, as a Python expression would apply them
// (the operands' own methods, the interpreter's errors raised as C++ exceptions).
#pragma once

#include "py.hpp"

#include <array>
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

namespace vireo {

inline nb::object add(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
inline nb::object sub(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object mul(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object truediv(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline nb::object floordiv(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
inline nb::object power(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline nb::object item(nb::handle seq, nb::handle key) { return steal_or_throw(PyObject_GetItem(seq.ptr(), key.ptr())); }

// `a <op> b` for a rich comparison (Py_LT, Py_LE, Py_EQ, ...), as a truth value / as an object.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_error_already_set();
    return r != 0;
}
inline nb::object compare_object(nb::handle a, nb::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `bool(v)`.
inline bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw_error_already_set();
    return r != 0;
}

// `float(v)` of a real number, as a double; `float` and `int` objects.
inline double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw_error_already_set();
    return d;
}
// `value == literal` as the interpreter compares them (a str's own comparison for exact strs).
inline bool equals(nb::handle value, const char *literal) {
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_CompareWithASCIIString(value.ptr(), literal) == 0;
    return compare(value, nb::str(literal), Py_EQ);
}

// The interpreter's one-argument `round(value)`: halves to the even neighbour, an int result;
// ValueError for NaN and OverflowError for an infinity, as round() raises them.
inline nb::object round_half_even(nb::handle value) {
    if (PyFloat_CheckExact(value.ptr()))
        return steal_or_throw(PyLong_FromDouble(std::nearbyint(PyFloat_AS_DOUBLE(value.ptr()))));
    PyObject *round = PyDict_GetItemString(PyEval_GetBuiltins(), "round");  // borrowed
    if (!round) raise(PyExc_NameError, "name 'round' is not defined");
    return nb::handle(round)(value);
}

// The builtins max(a, b) and min(a, b): the first argument unless the second lies beyond it.
inline nb::object py_max(nb::handle a, nb::handle b) { return nb::borrow(compare(b, a, Py_GT) ? b : a); }
inline nb::object py_min(nb::handle a, nb::handle b) { return nb::borrow(compare(b, a, Py_LT) ? b : a); }

// `abs(v)`, `int(v)` and `float(v)`.
inline nb::object absolute(nb::handle v) { return steal_or_throw(PyNumber_Absolute(v.ptr())); }
inline nb::object int_of(nb::handle v) { return steal_or_throw(PyNumber_Long(v.ptr())); }
inline nb::object float_of(nb::handle v) { return steal_or_throw(PyNumber_Float(v.ptr())); }

// The interpreter's two-argument `round(value, digits)`: the value's own `__round__` (for a float,
// the decimal rounding of its exact binary value, halves to even).
inline nb::object round_digits(nb::handle value, int digits) {
    return nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))), "__round__")(value, digits);
}

// `a & b`, `a | b`, `a << b`.
inline nb::object bit_and(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_And(a.ptr(), b.ptr())); }
inline nb::object bit_or(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Or(a.ptr(), b.ptr())); }
inline nb::object lshift(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Lshift(a.ptr(), b.ptr())); }

// `operator.index(v)` as a long long: the interpreter's TypeError for a value that is not an
// integer, OverflowError beyond the range.
inline long long index_value(nb::handle v) {
    nb::object index = steal_or_throw(PyNumber_Index(v.ptr()));
    long long r = PyLong_AsLongLong(index.ptr());
    if (r == -1 && PyErr_Occurred()) throw_error_already_set();
    return r;
}

// A Python int clamped to [lo, hi] (any size of int; values beyond a long long clamped too).
inline long long clamped_int(nb::handle v, long long lo = LLONG_MIN, long long hi = LLONG_MAX) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw_error_already_set();
    if (overflow) return overflow > 0 ? hi : lo;
    return x < lo ? lo : (x > hi ? hi : x);
}

// The slice `start:stop` (None for an open end).
inline nb::object slice(nb::handle start, nb::handle stop) {
    return steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

// `h, w = obj.shape[:2]`, with the interpreter's errors for a shape of fewer entries.
inline std::array<nb::object, 2> shape2(nb::handle obj) {
    nb::object head = item(nb::getattr(obj, "shape"), slice(nb::none(), nb::int_(2)));
    std::vector<nb::object> hw = unpack(head, 2);
    return {std::move(hw[0]), std::move(hw[1])};
}
// The same as integers (`operator.index` of each).
inline std::pair<long long, long long> shape2_values(nb::handle obj) {
    const auto [h, w] = shape2(obj);
    return {index_value(h), index_value(w)};
}

inline nb::object pyfloat(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }
inline nb::object pyint(long long v) { return steal_or_throw(PyLong_FromLongLong(v)); }

}  // namespace vireo
