/*
 * Creates classes at run time by filling a namespace dict and calling a metaclass with it.
 * Dataclasses take the same route, with annotations and defaults as members, before the decorator
 * is applied.
 */
#include "pyclass.hpp"

namespace vireo {

nb::object make_class(nb::handle module, const char *name, std::vector<nb::handle> bases,
                      const std::vector<Member> &members, const char *doc) {
    nb::dict ns;
    ns["__module__"] = nb::getattr(module, "__name__");
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    for (const Member &m : members) ns[m.name] = m.value;

    nb::object base_tuple = steal_or_throw(PyTuple_New((Py_ssize_t)bases.size()));
    // PyTuple_SET_ITEM steals a reference, so each base gets a new one first.
    for (size_t i = 0; i < bases.size(); ++i)
        PyTuple_SET_ITEM(base_tuple.ptr(), (Py_ssize_t)i, Py_NewRef(bases[i].ptr()));
    nb::handle meta = bases.empty() ? nb::handle((PyObject *)&PyType_Type) : nb::handle((PyObject *)Py_TYPE(bases[0].ptr()));
    return meta(nb::str(name), base_tuple, ns);
}

nb::object make_dataclass(nb::handle module, nb::handle decorator, const char *name,
                          const std::vector<Field> &fields, const char *doc) {
    nb::dict annotations;
    std::vector<Member> members;
    for (const Field &f : fields) {
        annotations[f.name] = nb::str(f.annotation);
        // A default becomes a class attribute, where dataclass looks for it; a field without one
        // appears only in the annotations, whose order sets the field order.
        if (f.def.is_valid()) members.push_back({f.name, f.def});
    }
    members.insert(members.begin(), Member{"__annotations__", annotations});
    nb::object cls = make_class(module, name, {}, members, doc);
    return decorator(cls);
}

}  // namespace vireo
