// The native pass of the grid comparison: the gray image of an 8-bit BGR(A) frame (OpenCV's
// fixed-point BGR-to-gray weights and rounding, bit for bit), and with it the number of pixels
// of every block whose gray value differs from the reference by more than a threshold.
//
// Plain views in and out, no Python: the caller holds the arrays and releases the GIL around
// the call. Every loop is bounded by the sizes of the views it is given.
#pragma once

#include "plain_view.hpp"

#include <cstdint>
#include <vector>

namespace vireo::delta_watch::grid {

// The gray image of `frame` (3 or 4 channels, any strides; the fourth channel is ignored) into
// `gray`, which has the frame's rows and columns.
void gray(const Pixels &frame, const PixelsOut &gray);

// The blocks of a frame: `block` x `block` pixels from the top-left corner, as many whole blocks
// as fit in each direction.
struct Grid {
    ptrdiff_t block = 0, rows = 0, cols = 0;
    static Grid of(ptrdiff_t frame_rows, ptrdiff_t frame_cols, ptrdiff_t block) {
        return {block, frame_rows / block, frame_cols / block};
    }
};

// The gray image of `frame` as `gray` does it, and for every block of Grid::of(frame's size,
// block), row-major, the number of its pixels whose gray value differs from `reference` (a
// gray image of the frame's size) by more than `threshold`. Throws std::invalid_argument when
// the sizes do not fit together.
std::vector<int64_t> gray_and_counts(const Pixels &frame, const Pixels &reference, const PixelsOut &gray,
                                     ptrdiff_t block, uint8_t threshold);

}  // namespace vireo::delta_watch::grid
