// NumPy's float64 summation order, for native scans that must give NumPy's sums bit for bit.
// Plain C++: a kernel file can include it without any Python header.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vireo {

// NumPy's summation of float64 values (np.add.reduce), reproduced exactly.
//
// NumPy adds a run of n values with a pairwise scheme: runs of up to 128 values are summed
// with eight interleaved accumulators, longer runs are split in two (the first half rounded
// down to a multiple of 8) and the two sums added. A whole-array sum of a contiguous float64
// array is one such run over all its elements; when the values must first be cast (a float32
// array summed with dtype=np.float64), NumPy casts them in buffers of np.getbufsize() elements
// (8192 by default) and adds the run sum of each buffer, in order, to an accumulator that
// starts at 0.0. `np.square(a, dtype=np.float64)` squares the float64 value of each element.
// (tests/test_response_statistics.py compares sums made this way with NumPy's own, bit for bit.)
namespace npsum {

constexpr ptrdiff_t kBlock = 128;

// The sum of one leaf run (n <= kBlock) in NumPy's order: the values p[0] .. p[n - 1] of a
// contiguous array, or their squares, each taken as a float64 first.
template <bool Square, typename T> inline double leaf(const T *p, ptrdiff_t n) {
    auto at = [p](ptrdiff_t i) {
        const double v = double(p[i]);
        return Square ? v * v : v;
    };
    if (n < 8) {
        double res = 0.0;
        for (ptrdiff_t i = 0; i < n; ++i) res += at(i);
        return res;
    }
    double r0 = at(0), r1 = at(1), r2 = at(2), r3 = at(3), r4 = at(4), r5 = at(5), r6 = at(6), r7 = at(7);
    ptrdiff_t i = 8;
    for (; i < n - (n % 8); i += 8) {
        const T *q = p + i;
        double v0 = double(q[0]), v1 = double(q[1]), v2 = double(q[2]), v3 = double(q[3]);
        double v4 = double(q[4]), v5 = double(q[5]), v6 = double(q[6]), v7 = double(q[7]);
        if constexpr (Square) {
            v0 *= v0, v1 *= v1, v2 *= v2, v3 *= v3, v4 *= v4, v5 *= v5, v6 *= v6, v7 *= v7;
        }
        r0 += v0, r1 += v1, r2 += v2, r3 += v3, r4 += v4, r5 += v5, r6 += v6, r7 += v7;
    }
    double res = ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7));
    for (; i < n; ++i) res += at(i);
    return res;
}

// NumPy's sum of a contiguous run of n float64 values (np.add.reduce over it), in one thread.
inline double pairwise(const double *p, ptrdiff_t n) {
    if (n <= kBlock) return leaf<false>(p, n);
    ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(p, n2) + pairwise(p + n2, n - n2);
}

// The leaf runs (start, length) of a pairwise sum over [offset, offset + n), in order.
void leaves(ptrdiff_t n, std::vector<std::pair<ptrdiff_t, ptrdiff_t>> &out, ptrdiff_t offset = 0);

// The pairwise sum over n values from the sums of its leaf runs (as `leaves` lists them);
// `next` advances past the leaves used. Leaf sums can so be computed in any order or thread.
double combine(ptrdiff_t n, const double *&next);

}  // namespace npsum

}  // namespace vireo
