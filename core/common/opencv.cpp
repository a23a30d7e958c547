#include "opencv.hpp"

#include "image.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vireo {

bool elements_overlap(int ndim, const Py_ssize_t *shape, const Py_ssize_t *strides, Py_ssize_t itemsize) {
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> axes;  // (|stride|, size) of axes with more than one element
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] == 0) return false;  // no elements at all
        if (shape[i] > 1) axes.emplace_back(std::llabs(strides[i]), shape[i]);
    }
    std::sort(axes.begin(), axes.end());
    Py_ssize_t extent = itemsize;  // bytes spanned by one element of the axes seen so far
    for (const auto &[step, size] : axes) {
        if (step < extent) return true;
        extent += step * (size - 1);
    }
    return false;
}

bool steps_off_element_size(int ndim, const Py_ssize_t *shape, const Py_ssize_t *strides, Py_ssize_t itemsize) {
    for (int i = 0; i < ndim; ++i)
        if (shape[i] > 1 && strides[i] % itemsize != 0) return true;
    return false;
}

nb::object for_opencv(nb::handle obj) {
    if (!is_ndarray(obj)) return nb::borrow(obj);
    Buffer buffer;
    if (!buffer.acquire(obj, PyBUF_STRIDES)) return nb::borrow(obj);  // a dtype without a buffer
    const Py_buffer &b = buffer.view();
    if (b.ndim < 1 || !(elements_overlap(b.ndim, b.shape, b.strides, b.itemsize) ||
                        steps_off_element_size(b.ndim, b.shape, b.strides, b.itemsize)))
        return nb::borrow(obj);
    static PyObject *packed = nb::getattr(nb::module_::import_("numpy"), "ascontiguousarray").release().ptr();
    return nb::handle(packed)(obj);
}

}  // namespace vireo
