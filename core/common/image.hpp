// Read-only and writable views of 8-bit NumPy arrays through the buffer protocol: no copy of
// the caller's data, any row stride, read-only arrays accepted.
#pragma once

#include "plain_view.hpp"
#include "py.hpp"

#include <cstddef>
#include <cstdint>

namespace vireo {

class ImageView {
  public:
    ImageView() = default;
    ImageView(const ImageView &) = delete;
    ImageView &operator=(const ImageView &) = delete;
    ImageView(ImageView &&) noexcept = default;
    ImageView &operator=(ImageView &&) noexcept = default;

    // A view of `obj` when it exposes an 8-bit unsigned buffer of 2 or 3 dimensions
    // (height x width, or height x width x channels); an empty view otherwise (no error set).
    // With `writable`, only writable buffers are taken.
    static ImageView of(nb::handle obj, bool writable = false);

    bool ok() const { return ok_; }
    int ndim() const { return ndim_; }
    ptrdiff_t rows() const { return rows_; }
    ptrdiff_t cols() const { return cols_; }
    ptrdiff_t channels() const { return channels_; }  // 1 for a 2-D array
    ptrdiff_t row_stride() const { return row_stride_; }
    ptrdiff_t col_stride() const { return col_stride_; }
    ptrdiff_t channel_stride() const { return channel_stride_; }
    bool empty() const { return rows_ == 0 || cols_ == 0 || channels_ == 0; }

    const uint8_t *row(ptrdiff_t y) const { return data_ + y * row_stride_; }
    uint8_t *mutable_row(ptrdiff_t y) const { return data_ + y * row_stride_; }
    const uint8_t *at(ptrdiff_t y, ptrdiff_t x) const { return data_ + y * row_stride_ + x * col_stride_; }

    // The plain view of the buffer for a native kernel (an empty one for an empty view).
    Pixels plain() const { return {data_, rows_, cols_, channels_, row_stride_, col_stride_, channel_stride_}; }
    // The same for writing: for a view taken as writable.
    PixelsOut plain_out() const { return {data_, rows_, cols_, channels_, row_stride_, col_stride_, channel_stride_}; }

  private:
    Buffer buffer_;
    bool ok_ = false;
    uint8_t *data_ = nullptr;
    int ndim_ = 0;
    ptrdiff_t rows_ = 0, cols_ = 0, channels_ = 1;
    ptrdiff_t row_stride_ = 0, col_stride_ = 0, channel_stride_ = 1;
};

// Whether `obj` is a NumPy array (an instance of numpy.ndarray or of a subclass).
bool is_ndarray(nb::handle obj);

// A new C-contiguous uint8 NumPy array of (rows, cols) or, with channels > 0, (rows, cols,
// channels), created through NumPy; its data is written through `view`.
nb::object new_u8_array(ptrdiff_t rows, ptrdiff_t cols, ptrdiff_t channels, ImageView &view);

}  // namespace vireo
