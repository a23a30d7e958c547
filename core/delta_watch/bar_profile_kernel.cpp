// The column profile of a gray bar image and the median colour of a crop, over plain views.
#include "bar_profile_kernel.hpp"

#include <cstdint>

namespace vireo::delta_watch::bar_profile {

// Adds each column up exactly in 64-bit integers and rounds only once, in the final division, so
// the order in which pixels are visited cannot change a mean.
std::vector<double> column_means(const Pixels &gray) {
    std::vector<uint64_t> sums(size_t(gray.cols), 0);
    for (ptrdiff_t r = 0; r < gray.rows; ++r) {
        const uint8_t *p = gray.row(r);
        for (ptrdiff_t c = 0; c < gray.cols; ++c, p += gray.col_stride) sums[size_t(c)] += *p;
    }
    std::vector<double> means(sums.size());
    for (size_t c = 0; c < sums.size(); ++c) means[c] = double(sums[c]) / double(gray.rows);
    return means;
}

std::optional<Rise> largest_rise(const std::vector<double> &means) {
    if (means.size() < 2) return std::nullopt;
    Rise best;
    for (size_t i = 0; i + 1 < means.size(); ++i) {
        // The first rise is taken even when it is negative, so a profile that only falls still
        // yields its smallest drop. Means of 10, 40, 35, 65 have rises 30, -5, 30, and the strict
        // comparison keeps index 0.
        const double d = means[i + 1] - means[i];
        if (i == 0 || d > best.value) best = {ptrdiff_t(i), d};
    }
    return best;
}

std::optional<Fill> fill_span(const std::vector<double> &means, double background) {
    Fill fill;
    // Both limits are inclusive: a background of 100 accepts means from 70 to 130.
    fill.lo = background * 0.7;
    fill.hi = background * 1.3;
    const ptrdiff_t n = ptrdiff_t(means.size());
    std::vector<char> in_band(means.size());
    for (ptrdiff_t c = 0; c < n; ++c) {
        in_band[size_t(c)] = fill.lo <= means[size_t(c)] && means[size_t(c)] <= fill.hi;
        fill.in_band += in_band[size_t(c)];
    }

    // A run of three found from the right has one found from the left as well.
    bool found = false;
    // The third column reached is the inner one, so the outer end lies two further on. With
    // columns 4 to 9 in band, this scan stops at 7 and sets right to 9; the scan below stops at 6
    // and sets left to 4. Gaps between the two runs stay inside the span.
    for (ptrdiff_t c = n - 1, run = 0; c >= 0; --c) {
        run = in_band[size_t(c)] ? run + 1 : 0;
        if (run == 3) {
            fill.right = c + 2;
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    for (ptrdiff_t c = 0, run = 0; c < n; ++c) {
        run = in_band[size_t(c)] ? run + 1 : 0;
        if (run == 3) {
            fill.left = c - 2;
            break;
        }
    }
    return fill;
}

std::array<int, 3> channel_medians(const Pixels &image) {
    // Counting values per channel replaces sorting the pixels: a sorted position is found by
    // adding up the counts.
    std::array<std::array<uint64_t, 256>, 3> hist{};
    for (ptrdiff_t r = 0; r < image.rows; ++r) {
        const uint8_t *p = image.row(r);
        for (ptrdiff_t c = 0; c < image.cols; ++c, p += image.col_stride)
            for (int k = 0; k < 3; ++k) ++hist[size_t(k)][p[k * image.channel_stride]];
    }
    const uint64_t n = uint64_t(image.rows) * uint64_t(image.cols);
    // The value at sorted position `pos` of channel k.
    auto at = [&](int k, uint64_t pos) {
        uint64_t seen = 0;
        for (int value = 0; value < 256; ++value) {
            seen += hist[size_t(k)][size_t(value)];
            if (seen > pos) return value;
        }
        return 255;
    };
    std::array<int, 3> medians{};
    // Four pixels use sorted positions 1 and 2; values 10 and 13 there give 11.
    for (int k = 0; k < 3; ++k) medians[size_t(k)] = n % 2 ? at(k, n / 2) : (at(k, n / 2 - 1) + at(k, n / 2)) / 2;
    return medians;
}

}  // namespace vireo::delta_watch::bar_profile
