// Plain views of the buffers the native kernels read and write: a data pointer, the sizes and
// the byte strides. They own nothing and need no Python header; the image and float views hand
// them out (ImageView::plain, FloatView::plain), and the code that calls a kernel keeps the
// arrays alive while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vireo {

// rows x cols x channels elements of type T (const T for a read-only view); a 2-D buffer has
// one channel.
template <typename T> struct PlainView {
    T *data = nullptr;
    ptrdiff_t rows = 0, cols = 0, channels = 1;
    ptrdiff_t row_stride = 0, col_stride = 0, channel_stride = 0;  // in bytes

    using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;

    T *row(ptrdiff_t y) const { return reinterpret_cast<T *>(reinterpret_cast<Byte *>(data) + y * row_stride); }
    T *at(ptrdiff_t y, ptrdiff_t x) const {
        return reinterpret_cast<T *>(reinterpret_cast<Byte *>(data) + y * row_stride + x * col_stride);
    }
    bool empty() const { return rows <= 0 || cols <= 0 || channels <= 0; }
};

using Pixels = PlainView<const uint8_t>;  // an 8-bit image, read only
using PixelsOut = PlainView<uint8_t>;     // an 8-bit image a kernel writes
using FloatMap = PlainView<const float>;    // a map of float32 values (a response map), read only
using DoubleMap = PlainView<const double>;  // a map of float64 values, read only

}  // namespace vireo
