// Small helpers over the Python C API and nanobind shared by the three modules.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vireo {

namespace nb = nanobind;

// Throws the Python error that is currently set.
[[noreturn]] inline void throw_error_already_set() { throw nb::python_error(); }

// Checks a new reference from the C API and takes ownership of it.
inline nb::object steal_or_throw(PyObject *obj) {
    if (!obj) throw_error_already_set();
    return nb::steal(obj);
}

// Sets a Python exception of `type` with `message` and throws it.
[[noreturn]] void raise(PyObject *type, const std::string &message);
// The same with `message` as a Python object (a str kept whole, a NUL character in it included).
[[noreturn]] void raise(PyObject *type, nb::handle message);

// The name of the type of `obj` (as `type(obj).__name__`).
std::string type_name_of(nb::handle obj);

// `format(value, spec)`.
nb::str format(nb::handle value, const char *spec);

// A buffer taken from an object through the buffer protocol, released when the holder goes.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&other) noexcept : view_(other.view_), held_(other.held_) { other.held_ = false; }
    Buffer &operator=(Buffer &&other) noexcept {
        if (this != &other) {
            release();
            view_ = other.view_;
            held_ = other.held_;
            other.held_ = false;
        }
        return *this;
    }
    ~Buffer() { release(); }

    // Takes the buffer of `obj` with `flags`; false (and no error set) when it has none.
    bool acquire(nb::handle obj, int flags) {
        release();
        if (!PyObject_CheckBuffer(obj.ptr())) return false;
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) {
            PyErr_Clear();
            return false;
        }
        return held_ = true;
    }
    const Py_buffer &view() const { return view_; }

  private:
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    Py_buffer view_{};
    bool held_ = false;
};

// A module's globals, looked up at each use the way a Python function body looks up a name:
// the module dict first, then the builtins; NameError when neither has it.
class Globals {
  public:
    void bind(nb::handle module);
    nb::object get(const char *name) const;
    nb::handle module() const { return module_; }
    nb::handle dict() const { return dict_; }

  private:
    PyObject *module_ = nullptr;
    PyObject *dict_ = nullptr;
};

// A translated message: `text` passed through the module global `_` (looked up now), then,
// for a text with placeholders, filled with `.format(**fields)`. A text without fields is the
// translation itself, never formatted (so braces in a translation stay as they are).
nb::object translated(const Globals &globals, const char *text,
                      std::initializer_list<std::pair<const char *, nb::handle>> fields = {});

// `from <package-relative module> import name`, resolved against `package` (the module's
// `__package__`), e.g. import_from(globals, "..utils.lingo", "_").
nb::object import_from(const Globals &globals, const char *relative_module, const char *name);

// The values of `a, b, ... = obj` for `n` targets, with the interpreter's errors: TypeError for
// a non-iterable, ValueError "not enough values to unpack (expected n, got k)" or "too many
// values to unpack (expected n)".
std::vector<nb::object> unpack(nb::handle obj, size_t n);

// The items of an iterable as `for item in iterable` takes them, one at a time; an error of the
// iterator is raised when it occurs:
//     for (const nb::object &item : iterate(obj)) ...
class Iteration {
  public:
    explicit Iteration(nb::handle iterable) : it_(steal_or_throw(PyObject_GetIter(iterable.ptr()))) {}

    class iterator {
      public:
        explicit iterator(nb::handle it) : it_(it) { advance(); }
        const nb::object &operator*() const { return current_; }
        iterator &operator++() {
            advance();
            return *this;
        }
        bool operator!=(std::default_sentinel_t) const { return current_.is_valid(); }

      private:
        void advance() {
            PyObject *raw = PyIter_Next(it_.ptr());
            if (!raw && PyErr_Occurred()) throw_error_already_set();
            current_ = nb::steal(raw);
        }
        nb::handle it_;
        nb::object current_;
    };
    iterator begin() { return iterator(it_); }
    std::default_sentinel_t end() { return {}; }

  private:
    nb::object it_;
};
inline Iteration iterate(nb::handle iterable) { return Iteration(iterable); }

// A set of objects by identity (as `id(obj)` tells them apart, whatever their equality says).
// Each object is held while it is in the set, so that no identity is reused meanwhile.
class IdentitySet {
  public:
    // Whether `obj` was new to the set.
    bool add(nb::handle obj) {
        if (!ids_.insert(obj.ptr()).second) return false;
        held_.push_back(nb::borrow(obj));
        return true;
    }
    bool contains(nb::handle obj) const { return ids_.count(obj.ptr()) != 0; }
    size_t size() const { return held_.size(); }

  private:
    std::unordered_set<PyObject *> ids_;
    std::vector<nb::object> held_;
};

// Calls `callable(*args)` through the vectorcall protocol.
template <typename... Args> nb::object call(nb::handle callable, Args &&...args) {
    return callable(std::forward<Args>(args)...);
}

}  // namespace vireo
