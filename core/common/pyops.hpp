// Python's operators and conversions on objects, as a Python expression would apply them
// (the operands' own methods, the interpreter's errors raised as C++ exceptions).
#pragma once

#include "py.hpp"

#include <cmath>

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

inline nb::object pyfloat(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }
inline nb::object pyint(long long v) { return steal_or_throw(PyLong_FromLongLong(v)); }

}  // namespace vireo
