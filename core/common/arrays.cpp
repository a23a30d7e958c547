#include "arrays.hpp"

#include <cstring>

namespace vireo {

bool FloatView::c_contiguous() const {
    const ptrdiff_t item = type_ == Type::F32 ? 4 : 8;
    // A stride along a dimension of length 0 or 1 is never stepped over, so its value does not
    // matter.
    return ok() && (cols_ <= 1 || col_stride_ == item) && (rows_ <= 1 || row_stride_ == cols_ * item);
}

namespace {
// 'f' or 'd' in native byte order.
FloatView::Type float_format(const char *fmt, Py_ssize_t itemsize) {
    if (!fmt) return FloatView::Type::None;
    if (*fmt == '@' || *fmt == '=') ++fmt;
#if PY_LITTLE_ENDIAN
    else if (*fmt == '<') ++fmt;
#else
    else if (*fmt == '>' || *fmt == '!') ++fmt;
#endif
    if (std::strcmp(fmt, "f") == 0 && itemsize == 4) return FloatView::Type::F32;
    if (std::strcmp(fmt, "d") == 0 && itemsize == 8) return FloatView::Type::F64;
    return FloatView::Type::None;
}
}  // namespace

FloatView FloatView::of(nb::handle obj) {
    FloatView v;
    if (!v.buffer_.acquire(obj, PyBUF_RECORDS_RO)) return v;
    const Py_buffer &b = v.buffer_.view();
    Type t = float_format(b.format, b.itemsize);
    if (t == Type::None || b.ndim != 2) return v;
    // The kernels read whole elements: a buffer whose elements are off their alignment (NumPy
    // allows them) is no view of this kind, and its callers take NumPy's way.
    const ptrdiff_t align = b.itemsize;
    if (reinterpret_cast<uintptr_t>(b.buf) % align != 0 || b.strides[0] % align != 0 || b.strides[1] % align != 0)
        return v;
    v.rows_ = b.shape[0];
    v.cols_ = b.shape[1];
    v.row_stride_ = b.strides[0];
    v.col_stride_ = b.strides[1];
    v.data_ = static_cast<const char *>(b.buf);
    v.type_ = t;
    return v;
}

namespace npsum {

void leaves(ptrdiff_t n, std::vector<std::pair<ptrdiff_t, ptrdiff_t>> &out, ptrdiff_t offset) {
    if (n <= kBlock) {
        out.emplace_back(offset, n);
        return;
    }
    ptrdiff_t n2 = n / 2;
    // For n = 300 the half, 150, drops to 144, and the recursion ends in the runs (0, 72), (72,
    // 72), (144, 72) and (216, 84).
    n2 -= n2 % 8;
    leaves(n2, out, offset);
    leaves(n - n2, out, offset + n2);
}

double combine(ptrdiff_t n, const double *&next) {
    if (n <= kBlock) return *next++;
    ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    double a = combine(n2, next);
    double b = combine(n - n2, next);
    return a + b;
}

}  // namespace npsum

}  // namespace vireo
