// The column profile of a gray bar image (the mean of each column, the largest rise between
// neighbouring means, the span of a bar's fill) and the median colour of a crop: the native
// scans that the bar templates, the bar search and the bar detector's measurement share.
//
// Plain views in, plain values out, no Python: the caller holds the arrays and releases the GIL
// around the scans of whole images. Every loop is bounded by the sizes of the views it is given.
#pragma once

#include "plain_view.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace vireo::delta_watch::bar_profile {

// The mean of every column of an 8-bit gray image (one channel), as np.mean(gray, axis=0) gives
// it in float64: the integer column sum divided by the row count.
std::vector<double> column_means(const Pixels &gray);

// The largest rise between neighbouring values (the first of equal rises): the index of the
// value before it, and the rise. None for fewer than two values.
struct Rise {
    ptrdiff_t index = 0;
    double value = 0.0;
};
std::optional<Rise> largest_rise(const std::vector<double> &means);

// The fill of a bar from its column means: the columns within 30% of the background
// brightness `background` are in band; the fill runs from the outer end of the first run of
// three in-band columns to the outer end of the last such run. None without such a run.
struct Fill {
    ptrdiff_t left = 0, right = 0;  // first and last column of the fill
    ptrdiff_t in_band = 0;          // how many columns are in band
    double lo = 0.0, hi = 0.0;      // the band
};
std::optional<Fill> fill_span(const std::vector<double> &means, double background);

// The median of each channel of a BGR image over its pixels (the mean of the two middle values,
// truncated, for an even count), in channel order. The image must have a pixel.
std::array<int, 3> channel_medians(const Pixels &image);

}  // namespace vireo::delta_watch::bar_profile
