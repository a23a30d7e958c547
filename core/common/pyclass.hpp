// Building the modules' classes as ordinary Python classes: a class statement's namespace in
// declaration order, created by the metaclass of the first base (as `class X(Base): ...` does).
#pragma once

#include "args.hpp"

#include <utility>
#include <vector>

namespace vireo {

struct Member {
    const char *name;
    nb::object value;
};

// `class name(*bases): <members in order>`, in module `module`. `bases` may be empty.
nb::object make_class(nb::handle module, const char *name, std::vector<nb::handle> bases,
                      const std::vector<Member> &members, const char *doc = nullptr);

struct Field {
    const char *name;
    const char *annotation;       // the declared type as its text
    nb::object def = nb::object();  // no default when null
};

// A record made by the standard `dataclass` decorator (looked up as `decorator`) applied without
// options to a plain class with these annotated fields.
nb::object make_dataclass(nb::handle module, nb::handle decorator, const char *name,
                          const std::vector<Field> &fields, const char *doc);

}  // namespace vireo
