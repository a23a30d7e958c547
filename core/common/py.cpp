/*
 * Wraps C API calls so that failures surface as C++ exceptions, and reproduces a few interpreter
 * operations by hand: name lookup, relative import, unpacking and formatting. A function that
 * fails sets a Python error first and then throws it, so callers need no null checks.
 * Globals::bind must run before get, translated or import_from, which all read the dict it stores.
 * The GIL must be held throughout.
 */
#include "py.hpp"

namespace vireo {

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw_error_already_set();
}

void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw_error_already_set();
}

std::string type_name_of(nb::handle obj) {
    PyObject *name = PyType_GetName(Py_TYPE(obj.ptr()));
    if (!name) {
        // The fallback still yields a name, so the pending error is dropped; tp_name may carry a
        // module prefix that __name__ lacks.
        PyErr_Clear();
        return Py_TYPE(obj.ptr())->tp_name;
    }
    // Owns the string until the return has copied its characters, which c_str() only points at.
    nb::str held = nb::steal<nb::str>(name);
    return held.c_str();
}

nb::str format(nb::handle value, const char *spec) {
    nb::object s = nb::steal(PyUnicode_FromString(spec));
    return nb::steal<nb::str>(steal_or_throw(PyObject_Format(value.ptr(), s.ptr())).release());
}

void Globals::bind(nb::handle module) {
    module_ = module.ptr();
    dict_ = PyModule_GetDict(module_);  // borrowed; the module outlives every call
}

nb::object Globals::get(const char *name) const {
    PyObject *value = PyDict_GetItemString(dict_, name);  // borrowed, no error set
    if (value) return nb::borrow(value);
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        value = PyDict_GetItemString(builtins, name);
        if (value) return nb::borrow(value);
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_error_already_set();
}

nb::object translated(const Globals &globals, const char *text,
                      std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    nb::object message = globals.get("_")(nb::str(text));
    if (fields.size() == 0) return message;
    nb::dict kwargs;
    for (const auto &[key, value] : fields) kwargs[key] = value;
    nb::object format = nb::getattr(message, "format");
    // PyObject_Call requires a tuple even with no positional arguments; a null there is not
    // allowed.
    return steal_or_throw(PyObject_Call(format.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

nb::object import_from(const Globals &globals, const char *relative_module, const char *name) {
    // Count the leading dots: the import level, as the interpreter's relative import does.
    int level = 0;
    while (relative_module[level] == '.') ++level;
    nb::object fromlist = nb::make_tuple(nb::str(name));
    // "..utils.lingo" gives level 2 and the name "utils.lingo". The non-empty fromlist makes the
    // call return lingo itself rather than the utils package.
    nb::object module = steal_or_throw(PyImport_ImportModuleLevel(relative_module + level, globals.dict().ptr(),
                                                                  nullptr, fromlist.ptr(), level));
    PyObject *attr = PyObject_GetAttrString(module.ptr(), name);
    if (!attr) {
        // The interpreter's wording for `from x import missing`.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // Cleared before the next attribute lookup, which must not run with an error pending.
            PyErr_Clear();
            nb::object modname = nb::getattr(module, "__name__", nb::str("?"));
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name,
                         nb::str(modname).c_str());
        }
        throw_error_already_set();
    }
    return nb::steal(attr);
}

std::vector<nb::object> unpack(nb::handle obj, size_t n) {
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        PyTypeObject *tp = Py_TYPE(obj.ptr());
        // A TypeError raised inside the object's own __iter__ fails this test and passes on
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !tp->tp_iter && !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name_of(obj) + " object");
        }
        throw_error_already_set();
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> values;
    values.reserve(n);
    for (;;) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            // A null item means either exhaustion or an error; only the error indicator tells them
            // apart.
            if (PyErr_Occurred()) throw_error_already_set();
            break;
        }
        // With n = 2, a third item stops the loop here, so even an endless iterator is read at
        // most n + 1 times.
        if (values.size() == n) {
            // No holder owns the item yet, and raise does not return.
            Py_DECREF(item);
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        values.push_back(nb::steal(item));
    }
    if (values.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(values.size()) + ")");
    return values;
}

}  // namespace vireo
