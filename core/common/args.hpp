// The argument layer of the three modules: binding of positional and keyword arguments to a
// fixed parameter list, defaults, the conversions and exact-type tests made on entry, and the
// hand-over of the bound arguments to a C++ function as typed parameters.
//
// Conversions (the Int, Float and Truth kinds) run first, in parameter order; the exact-type
// tests (the Exact kinds) run after them, in parameter order. The first argument that fails
// raises and nothing else runs.
//
// A function is declared with its signature next to it and registered through the signature:
//
//     constexpr auto set_threshold_sig = args::spec("PatternFinder.set_threshold",
//                                                   {{"self"}, {"threshold", Kind::FloatInterpreterError}});
//     nb::object set_threshold(nb::handle self, double threshold) { ... }
//     ...
//     args::function<set_threshold_sig>(module, set_threshold, "doc");
//
// The C++ parameters are checked against the signature when the module is compiled: one per
// parameter (and a trailing nb::tuple for `*args`), each of a type its kind and default can
// be handed over as (see Slot below).
#pragma once

#include "py.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vireo::args {

enum class Kind : uint8_t {
    Object,                 // passed unchanged
    Int,                    // int kept; any other number -> int(value); a non-number: TypeError naming it
    IntOrNone,              // None, or as Int
    Float,                  // any real number -> float; a non-number: TypeError naming the argument
    FloatOrNone,            // None, a float kept, another number -> float(value); otherwise as Float
    FloatInterpreterError,  // any real number -> a new float; otherwise the interpreter's own TypeError
                            // ("must be real number, not str"), which does not name the argument
    Truth,                  // any object -> its truth value (errors of __bool__ pass through)
    ExactStr, ExactStrOrNone,  // an object of exactly that type (subclasses refused), or None
    ExactTuple, ExactTupleOrNone,
    ExactList, ExactListOrNone,
    ExactDict, ExactDictOrNone,
};

// A default value, made into a Python object when the signature is created. Defaults are
// handed over as they are, never converted.
struct Default {
    enum class Tag : uint8_t { Required, None, Int, Float, Str, Bool, Object } tag = Tag::Required;
    long long i = 0;
    double f = 0.0;
    const char *s = nullptr;
    PyObject *obj = nullptr;

    constexpr Default() = default;
    static constexpr Default none() { Default d; d.tag = Tag::None; return d; }
    constexpr Default(int v) : tag(Tag::Int), i(v) {}
    constexpr Default(long long v) : tag(Tag::Int), i(v) {}
    constexpr Default(double v) : tag(Tag::Float), f(v) {}
    constexpr Default(const char *v) : tag(Tag::Str), s(v) {}
    constexpr Default(bool v) : tag(Tag::Bool), i(v) {}
    // An object made at run time: only in a Signature built at run time.
    static Default object(nb::handle o) { Default d; d.tag = Tag::Object; d.obj = o.ptr(); return d; }
};
constexpr Default none() { return Default::none(); }

struct Param {
    const char *name = nullptr;
    Kind kind = Kind::Object;
    Default def = {};
};

// A signature known when the module is compiled: `qualname` is used in error messages
// ("PatternFinder.match_template"); with `varargs`, positional arguments beyond `params` are
// collected under that name and nothing can be passed by keyword to it.
template <size_t N> struct Spec {
    const char *qualname;
    std::array<Param, N> params;
    const char *varargs;
};

template <size_t N>
consteval Spec<N> spec(const char *qualname, const Param (&params)[N], const char *varargs = nullptr) {
    Spec<N> s{qualname, {}, varargs};
    for (size_t i = 0; i < N; ++i) s.params[i] = params[i];
    return s;
}
consteval Spec<0> spec(const char *qualname, const char *varargs = nullptr) { return {qualname, {}, varargs}; }

namespace detail {
struct BoundReader;
}

// The converted arguments of one call, in parameter order, and the extra positional arguments
// of a signature with a `*name` parameter. Only the adapter below reads them, into the typed
// parameters of the function.
class Bound {
  private:
    friend class Signature;
    friend struct detail::BoundReader;
    std::vector<nb::object> values_;
    nb::tuple varargs_;
};

class Signature {
  public:
    Signature(std::string qualname, std::initializer_list<Param> params, const char *varargs = nullptr);
    Signature(std::string qualname, const Param *params, size_t count, const char *varargs);
    template <size_t N>
    explicit Signature(const Spec<N> &s) : Signature(s.qualname, s.params.data(), N, s.varargs) {}

    Bound bind(PyObject *const *args, size_t nargs, PyObject *kwnames) const;
    const std::string &qualname() const { return qualname_; }
    const std::string &name() const { return name_; }
    std::string text_signature() const;

    size_t size() const { return params_.size(); }
    const std::string &param_name(size_t i) const { return params_[i].name; }
    Kind kind(size_t i) const { return params_[i].kind; }
    Default::Tag default_tag(size_t i) const { return params_[i].tag; }
    bool has_varargs() const { return varargs_ != nullptr; }

  private:
    struct Entry {
        std::string name;
        Kind kind;
        Default::Tag tag;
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

// The name of a kind as written in C++ ("FloatInterpreterError"), for messages.
const char *kind_name(Kind kind);

// ---- the C++ type a parameter is handed over as -----------------------------------------------
//
//   nb::handle, nb::object         any kind: the bound object itself
//   long long                      Int (OverflowError beyond its range)
//   std::optional<long long>       IntOrNone
//   double                         Float, FloatInterpreterError
//   std::optional<double>          FloatOrNone
//   bool                           Truth
//   nb::str, nb::tuple, nb::list, nb::dict                      the Exact kinds of that type
//   std::optional<nb::str>, ...<nb::tuple>, <nb::list>, <nb::dict>  their OrNone kinds
//
// A default must be one the type can hold (no None for a `double`, say).
template <typename T> struct Slot;  // no other type can be a parameter

namespace detail {
using Tag = Default::Tag;
constexpr bool one_of(Tag t, std::initializer_list<Tag> tags) {
    for (Tag x : tags)
        if (x == t) return true;
    return false;
}
long long to_long_long(nb::handle v);
}  // namespace detail

template <> struct Slot<nb::handle> {
    static constexpr bool fits(Kind, Default::Tag) { return true; }
    static nb::handle get(nb::handle v) { return v; }
};
template <> struct Slot<nb::object> {
    static constexpr bool fits(Kind, Default::Tag) { return true; }
    static nb::object get(nb::handle v) { return nb::borrow(v); }
};
template <> struct Slot<long long> {
    static constexpr bool fits(Kind k, Default::Tag t) {
        return k == Kind::Int && detail::one_of(t, {detail::Tag::Required, detail::Tag::Int});
    }
    static long long get(nb::handle v) { return detail::to_long_long(v); }
};
template <> struct Slot<std::optional<long long>> {
    static constexpr bool fits(Kind k, Default::Tag t) {
        return k == Kind::IntOrNone && detail::one_of(t, {detail::Tag::Required, detail::Tag::None, detail::Tag::Int});
    }
    static std::optional<long long> get(nb::handle v) {
        if (v.is_none()) return std::nullopt;
        return detail::to_long_long(v);
    }
};
template <> struct Slot<double> {
    static constexpr bool fits(Kind k, Default::Tag t) {
        return (k == Kind::Float || k == Kind::FloatInterpreterError) &&
               detail::one_of(t, {detail::Tag::Required, detail::Tag::Float, detail::Tag::Int});
    }
    static double get(nb::handle v) {
        if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
        const double d = PyFloat_AsDouble(v.ptr());  // an int default
        if (d == -1.0 && PyErr_Occurred()) throw_error_already_set();
        return d;
    }
};
template <> struct Slot<std::optional<double>> {
    static constexpr bool fits(Kind k, Default::Tag t) {
        return k == Kind::FloatOrNone &&
               detail::one_of(t, {detail::Tag::Required, detail::Tag::None, detail::Tag::Float, detail::Tag::Int});
    }
    static std::optional<double> get(nb::handle v) {
        if (v.is_none()) return std::nullopt;
        return Slot<double>::get(v);
    }
};
template <> struct Slot<bool> {
    static constexpr bool fits(Kind k, Default::Tag t) {
        return k == Kind::Truth && detail::one_of(t, {detail::Tag::Required, detail::Tag::Bool});
    }
    static bool get(nb::handle v) { return v.ptr() == Py_True; }
};

namespace detail {
// An exact type `T` of kind `Exact` (or, as std::optional<T>, of kind `OrNone`); only a str
// has defaults of its type.
template <typename T, Kind Exact, Kind OrNone, bool Optional> struct ExactSlot {
    static constexpr bool fits(Kind k, Default::Tag t) {
        const bool str_default = std::is_same_v<T, nb::str> && t == Tag::Str;
        if constexpr (Optional) return k == OrNone && (t == Tag::Required || t == Tag::None || str_default);
        else return k == Exact && (t == Tag::Required || str_default);
    }
    static auto get(nb::handle v) {
        if constexpr (Optional) return v.is_none() ? std::optional<T>() : std::optional<T>(nb::borrow<T>(v));
        else return nb::borrow<T>(v);
    }
};
}  // namespace detail

template <> struct Slot<nb::str> : detail::ExactSlot<nb::str, Kind::ExactStr, Kind::ExactStrOrNone, false> {};
template <> struct Slot<nb::tuple> : detail::ExactSlot<nb::tuple, Kind::ExactTuple, Kind::ExactTupleOrNone, false> {};
template <> struct Slot<nb::list> : detail::ExactSlot<nb::list, Kind::ExactList, Kind::ExactListOrNone, false> {};
template <> struct Slot<nb::dict> : detail::ExactSlot<nb::dict, Kind::ExactDict, Kind::ExactDictOrNone, false> {};
template <>
struct Slot<std::optional<nb::str>> : detail::ExactSlot<nb::str, Kind::ExactStr, Kind::ExactStrOrNone, true> {};
template <>
struct Slot<std::optional<nb::tuple>> : detail::ExactSlot<nb::tuple, Kind::ExactTuple, Kind::ExactTupleOrNone, true> {};
template <>
struct Slot<std::optional<nb::list>> : detail::ExactSlot<nb::list, Kind::ExactList, Kind::ExactListOrNone, true> {};
template <>
struct Slot<std::optional<nb::dict>> : detail::ExactSlot<nb::dict, Kind::ExactDict, Kind::ExactDictOrNone, true> {};

// ---- the callable ------------------------------------------------------------------------------

namespace detail {

using Impl = std::function<nb::object(const Bound &)>;

struct BoundReader {
    static nb::handle value(const Bound &b, size_t i) { return b.values_[i]; }
    static const nb::tuple &varargs(const Bound &b) { return b.varargs_; }
};

// The parameter types and result of a function, a function pointer or a lambda.
template <typename F> struct Callable : Callable<decltype(&F::operator())> {};
template <typename R, typename... A> struct Callable<R (*)(A...)> {
    using Args = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename... A> struct Callable<R(A...)> : Callable<R (*)(A...)> {};
template <typename C, typename R, typename... A> struct Callable<R (C::*)(A...) const> : Callable<R (*)(A...)> {};
template <typename C, typename R, typename... A> struct Callable<R (C::*)(A...)> : Callable<R (*)(A...)> {};

template <typename R> nb::object to_python(R &&r) {
    using T = std::decay_t<R>;
    if constexpr (std::is_same_v<T, bool>) return nb::borrow(r ? Py_True : Py_False);
    else if constexpr (std::is_same_v<T, double>) return steal_or_throw(PyFloat_FromDouble(r));
    else if constexpr (std::is_same_v<T, long long>) return steal_or_throw(PyLong_FromLongLong(r));
    else if constexpr (std::is_same_v<T, nb::handle>) return nb::borrow(r);
    else return nb::object(std::forward<R>(r));
}

// Hands the bound values to `fn` as its typed parameters, read in parameter order; with
// `Varargs`, the last parameter receives the extra positional arguments.
template <bool Varargs, typename Args, typename Fn, size_t... I>
nb::object call_typed(Fn &fn, const Bound &b, std::index_sequence<I...>) {
    auto value = [&b]<size_t K>(std::integral_constant<size_t, K>) -> std::tuple_element_t<K, Args> {
        using T = std::tuple_element_t<K, Args>;
        if constexpr (Varargs && K + 1 == sizeof...(I)) return BoundReader::varargs(b);
        else return Slot<T>::get(BoundReader::value(b, K));
    };
    Args values{value(std::integral_constant<size_t, I>{})...};  // braces: read left to right
    using R = decltype(std::apply(fn, std::move(values)));
    if constexpr (std::is_void_v<R>) {
        std::apply(fn, std::move(values));
        return nb::none();
    } else {
        return to_python(std::apply(fn, std::move(values)));
    }
}

template <typename Args, bool Varargs> nb::object call_typed(auto &fn, const Bound &b) {
    return call_typed<Varargs, Args>(fn, b, std::make_index_sequence<std::tuple_size_v<Args>>{});
}

// The first parameter whose C++ type does not fit its kind and default, or -1.
template <typename Args, size_t N, size_t... I>
constexpr ptrdiff_t first_misfit(const Spec<N> &s, std::index_sequence<I...>) {
    ptrdiff_t bad = -1;
    ((bad < 0 && I < N && !Slot<std::tuple_element_t<I, Args>>::fits(s.params[I].kind, s.params[I].def.tag)
          ? bad = ptrdiff_t(I)
          : 0),
     ...);
    return bad;
}

// Named so that a compile error shows the position of the parameter that does not fit.
template <ptrdiff_t Position> struct parameter_fits_its_kind {
    static_assert(Position < 0, "the C++ type of this parameter (counted from 0) does not fit its kind or "
                                "default in the signature");
    static constexpr bool value = true;
};

// The same tests at registration, for a signature built at run time.
template <typename Args, size_t... I> void check_at_registration(const Signature &sig, std::index_sequence<I...>);
[[noreturn]] void misfit(const Signature &sig, ptrdiff_t position, size_t arity);

nb::object make_function(nb::handle module, const Signature *sig, Impl impl, const char *doc);

}  // namespace detail

// A Python callable that binds its arguments by `S` and calls `fn` with them as typed
// parameters. The C++ exceptions of `fn` reach Python as the error they carry
// (nb::python_error re-raises the Python error). Like a Python function it is a descriptor that
// binds to an instance (some libraries, PySide6 among them, re-bind the function of a bound
// method themselves); class members still go through method() or static_method().
template <const auto &S, typename Fn> nb::object function(nb::handle module, Fn fn, const char *doc = nullptr) {
    using Args = typename detail::Callable<Fn>::Args;
    constexpr size_t n = S.params.size();
    constexpr bool varargs = S.varargs != nullptr;
    static_assert(std::tuple_size_v<Args> == n + (varargs ? 1 : 0),
                  "the function must take one C++ parameter per signature parameter (and a last nb::tuple "
                  "for *args)");
    if constexpr (varargs) {
        static_assert(std::is_same_v<std::tuple_element_t<n, Args>, nb::tuple>, "*args is handed over as nb::tuple");
    }
    static_assert(detail::parameter_fits_its_kind<detail::first_misfit<Args>(S, std::make_index_sequence<n>{})>::value);
    static const Signature sig(S);
    return detail::make_function(module, &sig, [fn = std::move(fn)](const Bound &b) mutable {
        return detail::call_typed<Args, varargs>(fn, b);
    }, doc);
}

// The same for a signature built at run time (one with object defaults, or shared by several
// functions); the parameters are checked when the function is made, which raises TypeError
// naming the parameter that does not fit.
template <typename Fn> nb::object function(nb::handle module, const Signature *sig, Fn fn, const char *doc = nullptr) {
    using Args = typename detail::Callable<Fn>::Args;
    constexpr size_t arity = std::tuple_size_v<Args>;
    constexpr bool last_is_tuple = [] {
        if constexpr (arity > 0) return std::is_same_v<std::tuple_element_t<arity - 1, Args>, nb::tuple>;
        else return false;
    }();
    const bool varargs = sig->has_varargs();
    if (arity != sig->size() + (varargs ? 1 : 0)) detail::misfit(*sig, -1, arity);
    if (varargs && !last_is_tuple) detail::misfit(*sig, ptrdiff_t(arity) - 1, arity);
    detail::check_at_registration<Args>(*sig, std::make_index_sequence<arity>{});
    detail::Impl impl;
    if constexpr (last_is_tuple) {
        impl = [fn = std::move(fn), varargs](const Bound &b) mutable {
            return varargs ? detail::call_typed<Args, true>(fn, b) : detail::call_typed<Args, false>(fn, b);
        };
    } else {
        impl = [fn = std::move(fn)](const Bound &b) mutable { return detail::call_typed<Args, false>(fn, b); };
    }
    return detail::make_function(module, sig, std::move(impl), doc);
}

template <typename Args, size_t... I> void detail::check_at_registration(const Signature &sig, std::index_sequence<I...>) {
    ptrdiff_t bad = -1;
    ((bad < 0 && I < sig.size() && !Slot<std::tuple_element_t<I, Args>>::fits(sig.kind(I), sig.default_tag(I))
          ? bad = ptrdiff_t(I)
          : 0),
     ...);
    if (bad >= 0) misfit(sig, bad, sizeof...(I));
}

// Wraps a callable so that, as a class attribute, it binds to instances like a Python function
// does (a bound `types.MethodType` with the instance as first argument).
nb::object method(nb::handle callable);
nb::object static_method(nb::handle callable);

}  // namespace vireo::args
