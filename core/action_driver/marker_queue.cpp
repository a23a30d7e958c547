// The click-marker queue of ActionDriver: add_marker, clear_expired, and the copy of the list
// that the overlay paints.
//
// The marker list `_markers` is appended to by script threads (add_marker), copied by the GUI
// thread for painting and replaced by a new list in clear_expired. One mutex guards these list
// operations for every driver. It is held only across C-API steps that run no Python code and do
// not release the GIL (reading and binding the attribute of an ordinary instance, appending,
// copying item pointers); reading the clock, comparing expiry times, requesting the repaint and
// every other call into Python happen outside it. So no thread ever waits for the guard while
// holding it or while Python code of another thread needs it, and a marker appended to the old
// list while clear_expired filters it is carried over into the new one.
#include "internal.hpp"

#include <mutex>

namespace vireo::action_driver {

namespace {

std::mutex marker_guard;

PyObject *markers_name() {
    static PyObject *name = nullptr;  // set once under the GIL
    if (!name) name = steal_or_throw(PyUnicode_InternFromString("_markers")).release().ptr();
    return name;
}

// Whether reading and binding `obj._markers` stays inside the interpreter's generic attribute
// code (no __getattribute__, __getattr__ or __setattr__ of the class, no class attribute or
// property of that name): then it runs no Python code and can be done under the guard.
bool plain_marker_attribute(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    return tp->tp_getattro == PyObject_GenericGetAttr && tp->tp_setattro == PyObject_GenericSetAttr &&
           _PyType_Lookup(tp, markers_name()) == nullptr;
}

// Item references of a list, taken without allocating Python objects.
std::vector<nb::object> items_of(PyObject *list, Py_ssize_t from = 0) {
    std::vector<nb::object> out;
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n > from) out.reserve((size_t)(n - from));
    for (Py_ssize_t i = from; i < n; ++i) out.push_back(nb::borrow(PyList_GET_ITEM(list, i)));
    return out;
}

// The list bound to `obj._markers` read under the guard. `found` false: no such attribute (the
// caller raises the AttributeError outside the guard).
struct Lookup {
    nb::object value;
    bool found = false;
};

Lookup lookup_markers(PyObject *obj) {
    PyObject *value = nullptr;
    int r = _PyObject_LookupAttr(obj, markers_name(), &value);
    Lookup out;
    if (r > 0) {
        out.value = nb::steal(value);
        out.found = true;
    }
    return out;  // r < 0 leaves the error set; checked by the caller after the guard
}

[[noreturn]] void raise_missing_markers(PyObject *obj) {
    if (!PyErr_Occurred()) steal_or_throw(PyObject_GetAttr(obj, markers_name()));
    throw_error_already_set();
}

// The object bound to `obj._markers` and, when it is a list, its items into `items`, both read
// under the guard; a missing attribute is raised after the guard is let go.
nb::object guarded_markers(PyObject *obj, std::vector<nb::object> &items) {
    Lookup list;
    {
        std::lock_guard<std::mutex> hold(marker_guard);
        list = lookup_markers(obj);
        if (list.found && PyList_CheckExact(list.value.ptr())) items = items_of(list.value.ptr());
    }
    if (!list.found) raise_missing_markers(obj);
    return std::move(list.value);
}

void append_marker(nb::handle self, nb::handle marker) {
    PyObject *obj = self.ptr();
    if (plain_marker_attribute(obj)) {
        Lookup list;
        bool appended = false, failed = false;
        {
            std::lock_guard<std::mutex> hold(marker_guard);
            list = lookup_markers(obj);
            if (list.found && PyList_CheckExact(list.value.ptr())) {
                appended = true;
                failed = PyList_Append(list.value.ptr(), marker.ptr()) != 0;
            }
        }
        if (failed) throw_error_already_set();
        if (appended) return;
        if (!list.found) raise_missing_markers(obj);
        nb::getattr(list.value, "append")(marker);  // not a list: its own append
        return;
    }
    nb::getattr(nb::getattr(self, "_markers"), "append")(marker);
}

// `m[3] > now` for one marker.
bool still_alive(nb::handle marker, nb::handle now) {
    PyObject *m = marker.ptr();
    if (PyTuple_CheckExact(m) && PyTuple_GET_SIZE(m) >= 4) {
        PyObject *expire = PyTuple_GET_ITEM(m, 3);
        if (PyFloat_CheckExact(expire) && PyFloat_CheckExact(now.ptr()))
            return PyFloat_AS_DOUBLE(expire) > PyFloat_AS_DOUBLE(now.ptr());
        return compare(expire, now, Py_GT);
    }
    return compare(item(marker, pyint(3)), now, Py_GT);
}

nb::list alive_list(const std::vector<nb::object> &markers, nb::handle now) {
    nb::list out;
    for (const nb::object &m : markers)
        if (still_alive(m, now)) out.append(m);
    return out;
}

// clear_expired's rebuild; returns the remembered length and the new list.
std::pair<Py_ssize_t, nb::list> rebuild_markers(nb::handle self, nb::handle now) {
    PyObject *obj = self.ptr();
    while (plain_marker_attribute(obj)) {
        std::vector<nb::object> items;
        nb::object old = guarded_markers(obj, items);
        if (!PyList_CheckExact(old.ptr())) break;  // some other sequence: the general path

        Py_ssize_t remembered = (Py_ssize_t)items.size();
        nb::list fresh = alive_list(items, now);  // Python comparisons: outside the guard
        items.clear();

        // Bind the new list, with the markers appended to the old one meanwhile, unless another
        // thread has bound a list of its own since (then start again from that one).
        bool bound = false, failed = false;
        Lookup current;
        {
            std::lock_guard<std::mutex> hold(marker_guard);
            current = lookup_markers(obj);
            if (current.found && current.value.ptr() == old.ptr()) {
                Py_ssize_t n = PyList_GET_SIZE(old.ptr());
                for (Py_ssize_t i = remembered; i < n && !failed; ++i)
                    failed = PyList_Append(fresh.ptr(), PyList_GET_ITEM(old.ptr(), i)) != 0;
                // The old list stays referenced here, so rebinding frees nothing under the guard.
                if (!failed) failed = PyObject_SetAttr(obj, markers_name(), fresh.ptr()) != 0;
                bound = true;
            }
        }
        if (failed) throw_error_already_set();
        if (!current.found) raise_missing_markers(obj);
        if (bound) return {remembered, fresh};
    }

    // An instance whose attribute access is customised, or markers held in another sequence:
    // the same steps through the interpreter, unguarded.
    nb::object old = nb::getattr(self, "_markers");
    Py_ssize_t remembered = PyObject_Size(old.ptr());
    if (remembered < 0) throw_error_already_set();
    nb::list fresh;
    for (const nb::object &m : iterate(old))
        if (still_alive(m, now)) fresh.append(m);
    nb::setattr(self, "_markers", fresh);
    return {remembered, fresh};
}

// The repaint request of add_marker. A Qt object is updated in its own thread: directly when that
// is the calling thread, otherwise queued to it (its `update` looked up now and run there by the
// object's event loop). Any other object's update() is called directly.
void request_repaint(nb::handle overlay) {
    if (PyObject_IsInstance(overlay.ptr(), qtcore.QObject.ptr()) == 1) {
        nb::object own = nb::getattr(overlay, "thread")();
        nb::object here = nb::getattr(qtcore.QThread, "currentThread")();
        if (!truth(compare_object(own, here, Py_EQ))) {
            nb::getattr(qtcore.QTimer, "singleShot")(0, overlay, nb::getattr(overlay, "update"));
            return;
        }
    } else if (PyErr_Occurred()) {
        throw_error_already_set();
    }
    nb::getattr(overlay, "update")();
}

}  // namespace

std::vector<nb::object> marker_snapshot(nb::handle owner) {
    PyObject *obj = owner.ptr();
    if (plain_marker_attribute(obj)) {
        std::vector<nb::object> items;
        nb::object list = guarded_markers(obj, items);
        if (PyList_CheckExact(list.ptr())) return items;
        nb::object copy = steal_or_throw(PySequence_List(list.ptr()));
        return items_of(copy.ptr());
    }
    nb::object copy = steal_or_throw(PySequence_List(nb::getattr(owner, "_markers").ptr()));
    return items_of(copy.ptr());
}

// ---- marker queue ---------------------------------------------------------------------------

namespace {

constexpr auto add_marker_sig = args::spec(
    "ActionDriver.add_marker", {{"self"}, {"x", Kind::Int}, {"y", Kind::Int}, {"duration", Kind::Float, 0.0}});

// `x` and `y` are kept as the converted int objects (any size); `duration` as given when it is
// the life used.
void add_marker_method(nb::handle self, nb::handle x, nb::handle y, nb::handle duration) {
    // An explicit positive life is used as given; zero, negative or NaN take the default.
    nb::object life = as_double(duration) > 0.0 ? nb::borrow(duration) : nb::getattr(self, "_marker_duration");
    nb::object now = time_now();
    append_marker(self, nb::make_tuple(x, y, now, add(now, life)));

    nb::object overlay = nb::getattr(self, "_marker_overlay");
    if (!overlay.is_none()) {
        try {
            request_repaint(overlay);
        } catch (nb::python_error &e) {
            // A deleted or failing overlay does not undo the marker.
            if (!is_ordinary(e)) throw;
        }
    }
}

constexpr auto clear_expired_sig = args::spec("ActionDriver.clear_expired", {{"self"}});

bool clear_expired(nb::handle self) {
    nb::object now = time_now();
    auto [remembered, fresh] = rebuild_markers(self, now);
    Py_ssize_t n = PyList_GET_SIZE(fresh.ptr());
    // True while there is something to paint or something to erase.
    return n != remembered || n > 0;
}

}  // namespace

nb::object make_add_marker(nb::handle module) { return args::function<add_marker_sig>(module, add_marker_method); }
nb::object make_clear_expired(nb::handle module) { return args::function<clear_expired_sig>(module, clear_expired); }

}  // namespace vireo::action_driver
