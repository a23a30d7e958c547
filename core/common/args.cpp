#include "args.hpp"

#include <structmember.h>

#include <new>

namespace vireo::args {

namespace {

const char *expected_name(Kind kind) {
    switch (kind) {
        case Kind::Int: case Kind::IntOrNone: return "int";
        case Kind::FloatInterpreterError: case Kind::Float: case Kind::FloatOrNone: return "float";
        case Kind::ExactStr: case Kind::ExactStrOrNone: return "str";
        case Kind::ExactTuple: case Kind::ExactTupleOrNone: return "tuple";
        case Kind::ExactList: case Kind::ExactListOrNone: return "list";
        case Kind::ExactDict: case Kind::ExactDictOrNone: return "dict";
        default: return "object";
    }
}

bool accepts_none(Kind kind) {
    switch (kind) {
        case Kind::IntOrNone: case Kind::FloatOrNone: case Kind::ExactStrOrNone: case Kind::ExactTupleOrNone:
        case Kind::ExactListOrNone: case Kind::ExactDictOrNone: case Kind::Object: case Kind::Truth:
            return true;
        default:
            return false;
    }
}

PyTypeObject *exact_type(Kind kind) {
    switch (kind) {
        case Kind::ExactStr: case Kind::ExactStrOrNone: return &PyUnicode_Type;
        case Kind::ExactTuple: case Kind::ExactTupleOrNone: return &PyTuple_Type;
        case Kind::ExactList: case Kind::ExactListOrNone: return &PyList_Type;
        case Kind::ExactDict: case Kind::ExactDictOrNone: return &PyDict_Type;
        default: return nullptr;
    }
}

bool is_conversion(Kind kind) {
    switch (kind) {
        case Kind::Int: case Kind::IntOrNone: case Kind::FloatInterpreterError: case Kind::Float: case Kind::FloatOrNone:
        case Kind::Truth:
            return true;
        default:
            return false;
    }
}

// A number in the sense of the argument rules: an object with an integer, index or float
// conversion, or a complex number (which then fails in int() with the interpreter's error).
// Strings and bytes are never numbers.
bool is_number(PyObject *v) { return PyNumber_Check(v) != 0; }

// A real number: an object that converts to float by its float or index conversion.
bool is_real(PyObject *v) {
    PyNumberMethods *nm = Py_TYPE(v)->tp_as_number;
    // PyFloat_AsDouble relies on the same two slots, yet can still raise after this test passes:
    // an int beyond the range of a double gives OverflowError.
    return nm && (nm->nb_float || nm->nb_index);
}

[[noreturn]] void type_error(const std::string &func, const char *what, Kind kind, PyObject *value) {
    std::string expected = expected_name(kind);
    if (accepts_none(kind) && kind != Kind::Object) expected += " or None";
    std::string message = func + "() argument '" + what + "' must be " + expected + ", not " +
                          type_name_of(nb::handle(value));
    PyErr_SetString(PyExc_TypeError, message.c_str());
    PyTypeObject *exact = exact_type(kind);
    if (exact && PyObject_TypeCheck(value, exact)) {
        // A subclass of the expected type: say why it is refused.
        nb::object exc = nb::steal(PyErr_GetRaisedException());
        std::string note = "an object of exactly type " + std::string(expected_name(kind)) + " is required; " +
                           "subclasses such as " + type_name_of(nb::handle(value)) + " are not accepted";
        nb::object r = nb::steal(PyObject_CallMethod(exc.ptr(), "add_note", "s", note.c_str()));
        if (!r) PyErr_Clear();
        PyErr_SetRaisedException(exc.release().ptr());
    }
    throw_error_already_set();
}

}  // namespace

nb::object convert(Kind kind, nb::handle value, const std::string &func, const char *what) {
    PyObject *v = value.ptr();
    switch (kind) {
        case Kind::Object:
            return nb::borrow(v);
        case Kind::IntOrNone:
            if (v == Py_None) return nb::none();
            [[fallthrough]];
        case Kind::Int:
            if (PyLong_CheckExact(v)) return nb::borrow(v);
            if (!is_number(v)) type_error(func, what, kind, v);
            return steal_or_throw(PyNumber_Long(v));
        case Kind::FloatInterpreterError: {
            double d = PyFloat_AsDouble(v);  // the interpreter's own error for a non-number
            if (d == -1.0 && PyErr_Occurred()) throw_error_already_set();
            return steal_or_throw(PyFloat_FromDouble(d));
        }
        case Kind::FloatOrNone:
            if (v == Py_None) return nb::none();
            if (PyFloat_CheckExact(v)) return nb::borrow(v);
            [[fallthrough]];
        case Kind::Float: {
            if (PyFloat_CheckExact(v)) return nb::borrow(v);
            if (!is_real(v)) type_error(func, what, kind, v);
            double d = PyFloat_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) throw_error_already_set();
            return steal_or_throw(PyFloat_FromDouble(d));
        }
        case Kind::Truth: {
            int t = PyObject_IsTrue(v);
            if (t < 0) throw_error_already_set();
            return nb::borrow(t ? Py_True : Py_False);
        }
        default: {
            if (v == Py_None && accepts_none(kind)) return nb::none();
            if (Py_TYPE(v) != exact_type(kind)) type_error(func, what, kind, v);
            return nb::borrow(v);
        }
    }
}

long long detail::to_long_long(nb::handle v) {
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw_error_already_set();
    return r;
}

const char *kind_name(Kind kind) {
    switch (kind) {
        case Kind::Object: return "Object";
        case Kind::Int: return "Int";
        case Kind::IntOrNone: return "IntOrNone";
        case Kind::Float: return "Float";
        case Kind::FloatOrNone: return "FloatOrNone";
        case Kind::FloatInterpreterError: return "FloatInterpreterError";
        case Kind::Truth: return "Truth";
        case Kind::ExactStr: return "ExactStr";
        case Kind::ExactStrOrNone: return "ExactStrOrNone";
        case Kind::ExactTuple: return "ExactTuple";
        case Kind::ExactTupleOrNone: return "ExactTupleOrNone";
        case Kind::ExactList: return "ExactList";
        case Kind::ExactListOrNone: return "ExactListOrNone";
        case Kind::ExactDict: return "ExactDict";
        case Kind::ExactDictOrNone: return "ExactDictOrNone";
    }
    return "?";
}

void detail::misfit(const Signature &sig, ptrdiff_t position, size_t arity) {
    std::string message = sig.qualname() + ": ";
    if (position < 0) {
        message += "the C++ function takes " + std::to_string(arity) + " parameters, the signature has " +
                   std::to_string(sig.size()) + (sig.has_varargs() ? " and *args" : "");
    } else if (size_t(position) >= sig.size()) {
        message += "*args is handed over as nb::tuple (C++ parameter " + std::to_string(position) + ")";
    } else {
        message += "the C++ type of parameter " + std::to_string(position) + " ('" + sig.param_name(size_t(position)) +
                   "') does not fit its kind " + kind_name(sig.kind(size_t(position))) + " or its default";
    }
    raise(PyExc_TypeError, message);
}

namespace {
// A null object stands for "required", which keeps it distinct from a default of None, a real
// object.
nb::object make_default(const Default &d) {
    switch (d.tag) {
        case Default::Tag::Required: return nb::object();
        case Default::Tag::None: return nb::none();
        case Default::Tag::Int: return steal_or_throw(PyLong_FromLongLong(d.i));
        case Default::Tag::Float: return steal_or_throw(PyFloat_FromDouble(d.f));
        case Default::Tag::Str: return nb::str(d.s);
        case Default::Tag::Bool: return nb::borrow(d.i ? Py_True : Py_False);
        // Takes a reference of its own, so the caller's object need only live until the signature
        // is built.
        case Default::Tag::Object: return nb::borrow(d.obj);
    }
    return nb::object();
}
}  // namespace

Signature::Signature(std::string qualname, std::initializer_list<Param> params, const char *varargs)
    : Signature(std::move(qualname), params.begin(), params.size(), varargs) {}

Signature::Signature(std::string qualname, const Param *params, size_t count, const char *varargs)
    : qualname_(std::move(qualname)), varargs_(varargs) {
    size_t dot = qualname_.rfind('.');
    name_ = dot == std::string::npos ? qualname_ : qualname_.substr(dot + 1);
    for (size_t i = 0; i < count; ++i) {
        const Param &p = params[i];
        params_.push_back(Entry{p.name, p.kind, p.def.tag, make_default(p.def).release().ptr()});
        if (!params_.back().def) ++required_;
    }
}

void Signature::missing(const std::vector<size_t> &which) const {
    std::string names;
    for (size_t k = 0; k < which.size(); ++k) {
        // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
        if (k) names += which.size() == 2 ? " and " : (k + 1 == which.size() ? ", and " : ", ");
        names += "'" + params_[which[k]].name + "'";
    }
    std::string message = qualname_ + "() missing " + std::to_string(which.size()) + " required " +
                          (which.size() == 1 ? "positional argument: " : "positional arguments: ") + names;
    raise(PyExc_TypeError, message);
}

Bound Signature::bind(PyObject *const *args, size_t nargs, PyObject *kwnames) const {
    const size_t n = params_.size();
    Bound out;
    out.values_.resize(n);
    std::vector<PyObject *> given(n, nullptr);

    size_t npos = nargs;
    if (nargs > n) {
        if (!varargs_) {
            std::string takes;
            if (required_ == n)
                takes = std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
            else
                takes = "from " + std::to_string(required_) + " to " + std::to_string(n) + " positional arguments";
            raise(PyExc_TypeError, qualname_ + "() takes " + takes + " but " + std::to_string(nargs) +
                                       (nargs == 1 ? " was given" : " were given"));
        }
        npos = n;
    }
    for (size_t i = 0; i < npos; ++i) given[i] = args[i];
    if (varargs_) {
        size_t extra = nargs > n ? nargs - n : 0;
        PyObject *t = PyTuple_New((Py_ssize_t)extra);
        if (!t) throw_error_already_set();
        for (size_t k = 0; k < extra; ++k) PyTuple_SET_ITEM(t, (Py_ssize_t)k, Py_NewRef(args[n + k]));
        out.varargs_ = nb::steal<nb::tuple>(t);
    }

    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            const char *kname = PyUnicode_AsUTF8(key);
            if (!kname) throw_error_already_set();
            size_t idx = n;
            for (size_t i = 0; i < n; ++i)
                if (params_[i].name == kname) { idx = i; break; }
            if (idx == n)
                raise(PyExc_TypeError, qualname_ + "() got an unexpected keyword argument '" + kname + "'");
            if (given[idx])
                raise(PyExc_TypeError, qualname_ + "() got multiple values for argument '" + kname + "'");
            given[idx] = args[nargs + (size_t)k];
        }
    }

    std::vector<size_t> absent;
    for (size_t i = 0; i < n; ++i)
        if (!given[i] && !params_[i].def) absent.push_back(i);
    if (!absent.empty()) missing(absent);

    // Defaults are stored as they are; given values are converted, conversions first.
    for (size_t i = 0; i < n; ++i)
        if (!given[i]) out.values_[i] = nb::borrow(params_[i].def);
    for (int phase = 0; phase < 2; ++phase) {
        for (size_t i = 0; i < n; ++i) {
            if (!given[i]) continue;
            const Entry &e = params_[i];
            bool conv = is_conversion(e.kind) || e.kind == Kind::Object;
            if ((phase == 0) != conv) continue;
            out.values_[i] = convert(e.kind, given[i], qualname_, e.name.c_str());
        }
    }
    return out;
}

// A required a, b with default 1 and varargs "rest" give "(a, b=1, *rest)". Defaults appear by
// their repr, which may raise.
std::string Signature::text_signature() const {
    std::string s = "(";
    for (size_t i = 0; i < params_.size(); ++i) {
        if (i) s += ", ";
        s += params_[i].name;
        if (params_[i].def) {
            nb::object r = steal_or_throw(PyObject_Repr(params_[i].def));
            s += '=';
            s += nb::str(r).c_str();
        }
    }
    if (varargs_) {
        s += params_.empty() ? "*" : ", *";
        s += varargs_;
    }
    s += ')';
    return s;
}

// ---------------------------------------------------------------------------------------------
// The callable type.

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Signature *sig;
    detail::Impl *impl;
    PyObject *name, *qualname, *module, *doc, *text_signature;
};

// No C++ exception may pass into the interpreter, so each one caught is turned into a pending
// Python error and a null return. The specific handlers stand before std::exception, their base,
// which would otherwise take them all.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    try {
        // PyVectorcall_NARGS strips the flag bit that a caller may set in nargsf.
        Bound bound = f->sig->bind(args, PyVectorcall_NARGS(nargsf), kwnames);
        nb::object result = (*f->impl)(bound);
        // An Impl may return an empty object to mean None.
        return result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    (void)arg;
    // Instances of a heap type own a reference to their type, which the collector has to be shown.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Untracked first, so that a collection started by the releases below does not visit a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    delete f->impl;
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->text_signature);
    // The type is read before the memory is freed and released last, since the instance holds a
    // reference to it.
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<built-in function %U>", f->qualname);
}

// As a Python function does: bound to an instance as a method. Class members are wrapped by
// method() anyway; this serves code that takes the function out of a bound method and binds it
// again itself, as PySide6 does when it dispatches a virtual method (paintEvent) to Python.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    (void)type;
    // Access through the class passes a null obj and gives the function itself.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// The module that made the function. Not a member of the type: a `__module__` entry in the
// type's dict would stand for the type's own module name (`type(f).__module__`), which tools such
// as stub generators and pickle read.
bool is_module_attribute(PyObject *name) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject *function_getattro(PyObject *self, PyObject *name) {
    if (is_module_attribute(name)) return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->module);
    return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (!is_module_attribute(name)) return PyObject_GenericSetAttr(self, name, value);
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_XSETREF(f->module, Py_NewRef(value ? value : Py_None));
    return 0;
}

// Pickled by reference, as Python functions are: the name under which its module holds it.
PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), 0, nullptr},
    {"__text_signature__", Py_T_OBJECT_EX, offsetof(FunctionObject, text_signature), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, (void *)function_dealloc},
    {Py_tp_traverse, (void *)function_traverse},
    {Py_tp_repr, (void *)function_repr},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_descr_get, (void *)function_descr_get},
    {Py_tp_getattro, (void *)function_getattro},
    {Py_tp_setattro, (void *)function_setattro},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "vireo_native.function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// The static is initialized once; if creation throws, it stays unset and the next call tries
// again.
PyTypeObject *function_type() {
    // One type per extension module (each module links its own copy of this layer).
    static PyTypeObject *type = [] {
        PyObject *t = PyType_FromSpec(&function_spec);
        if (!t) throw_error_already_set();
        return reinterpret_cast<PyTypeObject *>(t);
    }();
    return type;
}

}  // namespace

nb::object detail::make_function(nb::handle module, const Signature *sig, Impl impl, const char *doc) {
    PyTypeObject *tp = function_type();
    auto *f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw_error_already_set();
    f->vectorcall = function_vectorcall;
    f->sig = sig;
    f->impl = new detail::Impl(std::move(impl));
    f->name = PyUnicode_FromString(sig->name().c_str());
    f->qualname = PyUnicode_FromString(sig->qualname().c_str());
    f->module = module.is_valid() ? Py_NewRef(nb::getattr(module, "__name__").ptr()) : Py_NewRef(Py_None);
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    f->text_signature = PyUnicode_FromString(sig->text_signature().c_str());
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    if (!f->name || !f->qualname || !f->doc || !f->text_signature) {
        Py_DECREF(f);
        throw_error_already_set();
    }
    return nb::steal(reinterpret_cast<PyObject *>(f));
}

nb::object method(nb::handle callable) { return steal_or_throw(PyInstanceMethod_New(callable.ptr())); }

// The wrapper hands the callable back unbound, where function_descr_get() would bind it to the
// instance.
nb::object static_method(nb::handle callable) { return steal_or_throw(PyStaticMethod_New(callable.ptr())); }

}  // namespace vireo::args
