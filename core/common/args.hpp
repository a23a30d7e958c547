// The argument layer of the three modules: binding of positional and keyword arguments to a
// fixed parameter list, defaults, and the conversions and exact-type tests made on entry.
//
// Conversions (int, int or None, real, float, float or None, truth value) run first, in
// parameter order; the exact-type tests (str, tuple, list, dict, with or without None) run
// after them, in parameter order. The first argument that fails raises and nothing else runs.
#pragma once

#include "py.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vireo::args {

enum class Kind : uint8_t {
    Any,          // passed unchanged
    Int,          // int kept; any other number -> int(value); non-number -> TypeError naming it
    IntOrNone,    // None, or as Int
    Real,         // any real number -> a new float; otherwise the interpreter's own TypeError
    Float,        // any real number -> float; a non-number -> TypeError naming the argument
    FloatOrNone,  // None, a float kept, another number -> float(value); otherwise as Float
    Bool,         // truth value
    Str, StrOrNone,
    Tuple, TupleOrNone,
    List, ListOrNone,
    Dict, DictOrNone,
};

// A default value, made into a Python object when the signature is created.
struct Default {
    enum class Tag : uint8_t { Required, None, Int, Float, Str, Bool, Object } tag = Tag::Required;
    long long i = 0;
    double f = 0.0;
    const char *s = nullptr;
    PyObject *obj = nullptr;

    Default() = default;
    static Default none() { Default d; d.tag = Tag::None; return d; }
    Default(int v) : tag(Tag::Int), i(v) {}
    Default(long long v) : tag(Tag::Int), i(v) {}
    Default(double v) : tag(Tag::Float), f(v) {}
    Default(const char *v) : tag(Tag::Str), s(v) {}
    Default(bool v) : tag(Tag::Bool), i(v) {}
    static Default object(nb::handle o) { Default d; d.tag = Tag::Object; d.obj = o.ptr(); return d; }
};
inline Default none() { return Default::none(); }

struct Param {
    const char *name;
    Kind kind = Kind::Any;
    Default def = {};
};

// The converted arguments of one call, in parameter order.
class Bound {
  public:
    nb::handle operator[](size_t i) const { return values_[i]; }
    nb::object obj(size_t i) const { return values_[i]; }
    bool is_none(size_t i) const { return values_[i].is_none(); }
    long long i64(size_t i) const;  // for Int arguments (overflow -> OverflowError)
    double f64(size_t i) const { return PyFloat_AS_DOUBLE(values_[i].ptr()); }  // Real/Float
    bool flag(size_t i) const { return values_[i].ptr() == Py_True; }          // Bool
    // The extra positional arguments of a signature with a `*name` parameter.
    nb::tuple varargs() const { return varargs_; }
    size_t size() const { return values_.size(); }

  private:
    friend class Signature;
    std::vector<nb::object> values_;
    nb::tuple varargs_;
};

class Signature {
  public:
    // `qualname` is used in error messages ("PatternFinder.match_template"). When `varargs`
    // is given, positional arguments beyond `params` are collected under that name and
    // nothing can be passed by keyword to it.
    Signature(std::string qualname, std::initializer_list<Param> params, const char *varargs = nullptr);

    Bound bind(PyObject *const *args, size_t nargs, PyObject *kwnames) const;
    const std::string &qualname() const { return qualname_; }
    const std::string &name() const { return name_; }
    std::string text_signature() const;

  private:
    struct Entry {
        std::string name;
        Kind kind;
        PyObject *def;  // null when required; a reference kept for the life of the process
                        // (signatures are static and must not release objects after the
                        // interpreter has finalized)
    };
    std::string qualname_, name_;
    std::vector<Entry> params_;
    const char *varargs_;
    size_t required_ = 0;

    [[noreturn]] void missing(const std::vector<size_t> &which) const;
};

// Conversions usable outside a signature (for instance on attributes read back from an
// instance). `what` names the value in the TypeError.
nb::object convert(Kind kind, nb::handle value, const std::string &func, const char *what);

using Impl = std::function<nb::object(const Bound &)>;

// A Python callable that binds its arguments by `sig` and runs `impl`. The C++ exceptions of
// `impl` reach Python as the error they carry (nb::python_error re-raises the Python error).
// Like a Python function it is a descriptor that binds to an instance (some libraries, PySide6
// among them, re-bind the function of a bound method themselves); class members still go
// through method() or static_method().
nb::object function(nb::handle module, const Signature *sig, Impl impl, const char *doc = nullptr);

// Wraps a callable so that, as a class attribute, it binds to instances like a Python function
// does (a bound `types.MethodType` with the instance as first argument).
nb::object method(nb::handle callable);
nb::object static_method(nb::handle callable);

}  // namespace vireo::args
