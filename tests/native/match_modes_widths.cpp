// Checks that every evaluation width of the match-mode kernel that this processor runs gives
// the same "perceptual" and "color" images of all 2^24 colours, and reports the same colours
// as undecided, as the evaluation of one colour at a time. Exit status 0 when they all agree.
//
// The tests hold the widest evaluation against NumPy's formula, colour by colour; with this
// check every other width is held to the same results.
#include "match_modes_kernel.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace vireo::pattern_finder::match_modes;
using vireo::Pixels;
using vireo::PixelsOut;

int main() {
    Decoding lin;  // the sRGB decoding; any table serves to compare the widths with each other
    for (int v = 0; v < 256; ++v) {
        const double c = v / 255.0;
        lin[v] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    const ptrdiff_t side = 4096;  // 4096 x 4096 pixels: every colour once
    std::vector<uint8_t> colours(size_t(side * side * 3));
    for (uint32_t key = 0; key < (1u << 24); ++key) {
        colours[3 * size_t(key)] = uint8_t(key);
        colours[3 * size_t(key) + 1] = uint8_t(key >> 8);
        colours[3 * size_t(key) + 2] = uint8_t(key >> 16);
    }
    const Pixels in{colours.data(), side, side, 3, side * 3, 3, 1};
    int failures = 0;
    for (const bool color : {false, true}) {
        const ptrdiff_t channels = color ? 3 : 1;
        auto image = [&](Width width, std::vector<uint8_t> &pixels) {
            pixels.assign(size_t(side * side * channels), 0);
            const PixelsOut out{pixels.data(), side, side, channels, side * channels, channels, 1};
            return convert(in, out, color, lin, width);
        };
        std::vector<uint8_t> expected, got;
        const Undecided expected_undecided = image(Width::kOne, expected);
        for (const Width width : {Width::kTwo, Width::kFour, Width::kWidest}) {
            if (!width_runs(width)) continue;
            const Undecided undecided = image(width, got);
            const char *name = width == Width::kTwo ? "two" : width == Width::kFour ? "four" : "widest";
            if (undecided.keys != expected_undecided.keys || undecided.rows != expected_undecided.rows) {
                std::printf("%s, %s lanes: other undecided colours than one at a time\n", color ? "color" : "perceptual",
                            name);
                ++failures;
            }
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] == expected[i]) continue;
                std::printf("%s, %s lanes: colour %06zx gives %d, one at a time %d\n", color ? "color" : "perceptual",
                            name, i / size_t(channels), got[i], expected[i]);
                ++failures;
                break;
            }
        }
    }
    return failures ? 1 : 0;
}
