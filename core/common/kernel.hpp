// What the native kernels share: plain numeric helpers that need no Python header, so that a
// kernel file includes this and the standard library only.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>

namespace vireo {

// A double rounded to the nearest float, as NumPy converts it (and as a float32 array compares
// with a Python float): NaN stays NaN, values beyond the float range by half a unit or more
// become infinite, the rest round to the nearest float (at most FLT_MAX).
inline float to_float32(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    const double limit = double(FLT_MAX) + std::ldexp(1.0, 103);  // half a unit above FLT_MAX
    if (v >= limit) return std::numeric_limits<float>::infinity();
    if (v <= -limit) return -std::numeric_limits<float>::infinity();
    if (v > double(FLT_MAX)) return FLT_MAX;
    if (v < -double(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(v);
}

}  // namespace vireo
