// The pixel loops of the match modes: the "perceptual" and "color" images of 8-bit BGR pixels
// evaluated directly in double precision, and the constant-channel test of the degenerate
// templates.
//
// Plain views in and out, no Python: the caller holds the arrays, hands in the sRGB decoding
// that NumPy gives for the 256 channel values, and releases the GIL around the calls. Every loop
// is bounded by the sizes of the views it is given, and no byte outside a view is read.
#pragma once

#include "plain_view.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vireo::pattern_finder::match_modes {

// The colour key of a pixel: red << 16 | green << 8 | blue.
inline uint32_t colour_key(uint32_t blue, uint32_t green, uint32_t red) { return red << 16 | green << 8 | blue; }

// The sRGB decoding of the channel values v / 255.0 for v = 0..255, as the formula computes it.
using Decoding = std::array<double, 256>;

// Colours whose 8-bit result the direct evaluation cannot be sure of (one of their planes lies
// too close to a step of the truncation), sorted, and the rows of the image that hold them.
struct Undecided {
    std::vector<uint32_t> keys;
    std::vector<uint8_t> rows;  // one flag a row
};

// How many colours the evaluation takes at once: the most this processor supports, or one, two
// (x86-64) or four (x86-64 with AVX2 and FMA). Every width gives the same images.
enum class Width { kWidest, kOne, kTwo, kFour };
bool width_runs(Width width);  // whether this processor runs `width`

// The "perceptual" image (out: rows x cols) or the "color" image (out: rows x cols x 3, the
// channels of a pixel adjacent) of `in` (3 or more channels, blue, green, red first; further
// channels are ignored). Pixels of the colours in the result get a value that may be one step
// off; `patch` writes their exact values. `width` must run here.
Undecided convert(const Pixels &in, const PixelsOut &out, bool color, const Decoding &decoding,
                  Width width = Width::kWidest);

// Writes values[k] (channel 0 in bits 0-7, channel 1 in bits 8-15, channel 2 in bits 16-23)
// to every pixel of the flagged rows whose colour is undecided.keys[k].
void patch(const Pixels &in, const PixelsOut &out, bool color, const Undecided &undecided,
           const std::vector<uint32_t> &values);

// Whether each of the first `channels` channels of `image` is constant; an image without
// pixels is not.
bool channels_constant(const Pixels &image, ptrdiff_t channels);

}  // namespace vireo::pattern_finder::match_modes
