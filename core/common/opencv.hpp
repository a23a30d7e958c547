// Handing NumPy arrays to OpenCV in a layout it reads correctly.
//
// OpenCV takes a NumPy array's buffer as it is when its strides look like those of an image,
// and copies it otherwise; but it misreads arrays whose elements overlap in memory: a view
// broadcast to more rows with every stride zero (np.broadcast_to(row, (5, 1))) is read from
// beyond its one element (wrong results, or a crash), and rows that lie closer together than a
// row is wide (np.lib.stride_tricks.sliding_window_view) give wrong results or an error; and it
// refuses ("Image step is wrong") rows whose byte stride is not a whole number of elements, as
// NumPy allows for elements off their alignment. Such arrays are handed over as a packed copy;
// every other object goes as it is.
#pragma once

#include "py.hpp"

namespace vireo {

// `obj` itself, or a C-contiguous copy of it (numpy.ascontiguousarray) when it is a NumPy array
// of at least one dimension whose elements overlap in memory or whose steps are not whole
// elements. The caller's array is never
// changed; OpenCV's result for what this returns equals its result for a packed copy.
nb::object for_opencv(nb::handle obj);

// Whether two different positions of an array with these sizes and byte strides share a byte:
// a zero stride on an axis of more than one element, or an axis whose step does not clear the
// extent of the axes within it (taken from the largest step to the smallest).
bool elements_overlap(int ndim, const Py_ssize_t *shape, const Py_ssize_t *strides, Py_ssize_t itemsize);

// Whether an axis of more than one element has a byte stride that is not a multiple of the
// element size.
bool steps_off_element_size(int ndim, const Py_ssize_t *shape, const Py_ssize_t *strides, Py_ssize_t itemsize);

}  // namespace vireo
