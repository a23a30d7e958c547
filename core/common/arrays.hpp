// Read-only views of 2-D float buffers (response maps of cv2.matchTemplate and the like), and
// (npsum.hpp) NumPy's float64 summation order, for scans that must give NumPy's results bit for
// bit.
#pragma once

#include "npsum.hpp"
#include "plain_view.hpp"
#include "py.hpp"

#include <cstddef>
#include <cstdint>

namespace vireo {

// A view of a 2-D float32 or float64 buffer with any strides, through the buffer protocol (no
// copy; read-only buffers accepted). `ok()` is false for other element types or dimensions and
// for elements off their alignment, and no error is left set.
class FloatView {
  public:
    enum class Type : uint8_t { None, F32, F64 };

    FloatView() = default;
    FloatView(const FloatView &) = delete;
    FloatView &operator=(const FloatView &) = delete;
    FloatView(FloatView &&) noexcept = default;
    FloatView &operator=(FloatView &&) noexcept = default;

    static FloatView of(nb::handle obj);

    bool ok() const { return type_ != Type::None; }
    Type type() const { return type_; }
    ptrdiff_t rows() const { return rows_; }
    ptrdiff_t cols() const { return cols_; }
    ptrdiff_t size() const { return rows_ * cols_; }
    ptrdiff_t row_stride() const { return row_stride_; }  // in bytes
    ptrdiff_t col_stride() const { return col_stride_; }  // in bytes
    // Rows follow one another without gaps and elements within a row are adjacent.
    bool c_contiguous() const;

    const char *row(ptrdiff_t y) const { return data_ + y * row_stride_; }
    template <typename T> T at(ptrdiff_t y, ptrdiff_t x) const {
        return *reinterpret_cast<const T *>(data_ + y * row_stride_ + x * col_stride_);
    }

    // The plain view of the buffer for a native kernel, as elements of T (float for F32,
    // double for F64: the caller picks the type that type() names).
    template <typename T> PlainView<const T> plain() const {
        return {reinterpret_cast<const T *>(data_), rows_, cols_, 1, row_stride_, col_stride_, 0};
    }

  private:
    Buffer buffer_;
    Type type_ = Type::None;
    const char *data_ = nullptr;
    ptrdiff_t rows_ = 0, cols_ = 0, row_stride_ = 0, col_stride_ = 0;
};

}  // namespace vireo
