/*
 * Opens 8-bit image buffers as views on the caller's memory and creates NumPy arrays to be filled
 * from C++. new_u8_array() passes its own result through ImageView::of(), so new and foreign
 * arrays are reached in the same way.
 */
#include "image.hpp"

#include <cstring>
#include <utility>

namespace vireo {

static bool is_u8_format(const char *fmt) {
    if (!fmt) return true;  // no format means unsigned bytes
    // A byte-order prefix makes no difference to one-byte items.
    if (*fmt == '@' || *fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') ++fmt;
    return std::strcmp(fmt, "B") == 0;
}

ImageView ImageView::of(nb::handle obj, bool writable) {
    ImageView v;
    if (!v.buffer_.acquire(obj, PyBUF_RECORDS_RO | (writable ? PyBUF_WRITABLE : 0))) return v;
    const Py_buffer &b = v.buffer_.view();
    if (b.itemsize != 1 || !is_u8_format(b.format) || (b.ndim != 2 && b.ndim != 3)) return v;
    v.ndim_ = b.ndim;
    v.rows_ = b.shape[0];
    v.cols_ = b.shape[1];
    v.row_stride_ = b.strides[0];
    v.col_stride_ = b.strides[1];
    // A 2-D buffer keeps the defaults of one channel and channel stride 1.
    if (b.ndim == 3) {
        v.channels_ = b.shape[2];
        v.channel_stride_ = b.strides[2];
    }
    v.data_ = static_cast<uint8_t *>(b.buf);
    v.ok_ = true;
    return v;
}

bool is_ndarray(nb::handle obj) {
    // Looked up once; the released reference keeps the class alive for the static pointer.
    static PyObject *ndarray = nb::getattr(nb::module_::import_("numpy"), "ndarray").release().ptr();
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(ndarray));
}

nb::object new_u8_array(ptrdiff_t rows, ptrdiff_t cols, ptrdiff_t channels, ImageView &view) {
    static PyObject *empty = nullptr, *uint8 = nullptr;
    if (!empty) {
        nb::object np = nb::module_::import_("numpy");
        empty = nb::getattr(np, "empty").release().ptr();
        uint8 = nb::getattr(np, "uint8").release().ptr();
    }
    nb::object shape = channels > 0 ? nb::object(nb::make_tuple(rows, cols, channels)) : nb::object(nb::make_tuple(rows, cols));
    // numpy.empty leaves the contents undefined, so the caller has to write every element.
    nb::object arr = nb::handle(empty)(shape, nb::handle(uint8));
    view = ImageView::of(arr, true);
    if (!view.ok()) raise(PyExc_RuntimeError, "could not write a new uint8 array");
    return arr;
}

}  // namespace vireo
