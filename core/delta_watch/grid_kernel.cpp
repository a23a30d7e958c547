// The gray conversion and block counts of the grid comparison, one pass over the frame split by
// rows over the worker threads. Packed 3- and 4-channel rows take SSE2 paths that compute the
// same integers as the scalar formula.
#include "grid_kernel.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define VIREO_GRID_SSE2 1
#endif

namespace vireo::delta_watch::grid {

namespace {

// ---- OpenCV's BGR to gray conversion, 8-bit: 15-bit fixed-point weights, rounded ------------

constexpr int kBlue = 3735, kGreen = 19235, kRed = 9798, kShift = 15;

inline uint8_t gray_of(int b, int g, int r) {
    return uint8_t((b * kBlue + g * kGreen + r * kRed + (1 << (kShift - 1))) >> kShift);
}

#ifdef VIREO_GRID_SSE2
// Gray values of 16 pixels from their planes (16-bit lanes of each half): the same integer
// formula as gray_of, four pixels per 32-bit multiply-add.
inline __m128i gray_half(__m128i b16, __m128i g16, __m128i r16) {
    const __m128i bg_w = _mm_set1_epi32(kGreen << 16 | kBlue);
    const __m128i r_w = _mm_set1_epi32((1 << (kShift - 1)) << 16 | kRed);
    const __m128i one = _mm_set1_epi16(1);
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b16, g16), bg_w),
                               _mm_madd_epi16(_mm_unpacklo_epi16(r16, one), r_w));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(b16, g16), bg_w),
                               _mm_madd_epi16(_mm_unpackhi_epi16(r16, one), r_w));
    return _mm_packs_epi32(_mm_srli_epi32(lo, kShift), _mm_srli_epi32(hi, kShift));
}

inline __m128i gray16(__m128i b, __m128i g, __m128i r) {
    const __m128i z = _mm_setzero_si128();
    __m128i lo = gray_half(_mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(g, z), _mm_unpacklo_epi8(r, z));
    __m128i hi = gray_half(_mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(g, z), _mm_unpackhi_epi8(r, z));
    return _mm_packus_epi16(lo, hi);
}

// One step of splitting 48 interleaved bytes into their three planes; four steps give the planes
// in pixel order.
inline void split_step(__m128i &t0, __m128i &t1, __m128i &t2) {
    __m128i a = _mm_unpacklo_epi8(t0, _mm_unpackhi_epi64(t1, t1));
    __m128i b = _mm_unpacklo_epi8(_mm_unpackhi_epi64(t0, t0), t2);
    __m128i c = _mm_unpacklo_epi8(t1, _mm_unpackhi_epi64(t2, t2));
    t0 = a;
    t1 = b;
    t2 = c;
}

// Pixels [0, n - n % 16) of a packed 3-channel row (16 pixels are the 48 bytes read at a time);
// returns how many were done.
ptrdiff_t gray_row3_simd(const uint8_t *f, uint8_t *g, ptrdiff_t n) {
    ptrdiff_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const uint8_t *p = f + 3 * x;
        __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        __m128i t2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
        for (int k = 0; k < 4; ++k) split_step(t0, t1, t2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(g + x), gray16(t0, t1, t2));
    }
    return x;
}

// The same for packed 4-channel pixels (the fourth channel is ignored).
ptrdiff_t gray_row4_simd(const uint8_t *f, uint8_t *g, ptrdiff_t n) {
    const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i br_w = _mm_set1_epi32(kRed << 16 | kBlue);
    const __m128i g_w = _mm_set1_epi32(kGreen);
    const __m128i round = _mm_set1_epi32(1 << (kShift - 1));
    auto four = [&](const uint8_t *p) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i br = _mm_and_si128(v, low_bytes);   // 16-bit lanes: blue, red
        __m128i ga = _mm_srli_epi16(v, 8);          // 16-bit lanes: green, fourth channel
        __m128i s = _mm_add_epi32(_mm_madd_epi16(br, br_w), _mm_madd_epi16(ga, g_w));
        return _mm_srli_epi32(_mm_add_epi32(s, round), kShift);
    };
    ptrdiff_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const uint8_t *p = f + 4 * x;
        __m128i lo = _mm_packs_epi32(four(p), four(p + 16));
        __m128i hi = _mm_packs_epi32(four(p + 32), four(p + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(g + x), _mm_packus_epi16(lo, hi));
    }
    return x;
}

// sums[x] += |g[x] - p[x]| > t for x in [0, n - n % 16); returns how many were done.
ptrdiff_t count_row_simd(const uint8_t *g, const uint8_t *p, uint8_t t, uint16_t *sums, ptrdiff_t n) {
    const __m128i tv = _mm_set1_epi8(char(t)), z = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    ptrdiff_t x = 0;
    for (; x + 16 <= n; x += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + x));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x));
        __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
        __m128i not_above = _mm_cmpeq_epi8(_mm_subs_epu8(d, tv), z);
        __m128i inc = _mm_andnot_si128(not_above, one);
        __m128i *s = reinterpret_cast<__m128i *>(sums + x);
        _mm_storeu_si128(s, _mm_add_epi16(_mm_loadu_si128(s), _mm_unpacklo_epi8(inc, z)));
        _mm_storeu_si128(s + 1, _mm_add_epi16(_mm_loadu_si128(s + 1), _mm_unpackhi_epi8(inc, z)));
    }
    return x;
}
#endif

// Gray values of one row of `n` pixels; `C` channels packed per pixel, or (C == 0) any strides.
template <int C>
void gray_row(const uint8_t *f, ptrdiff_t cs, ptrdiff_t ch, uint8_t *g, ptrdiff_t n) {
    if constexpr (C > 0) {
        (void)cs;
        (void)ch;
        ptrdiff_t x = 0;
#ifdef VIREO_GRID_SSE2
        x = C == 3 ? gray_row3_simd(f, g, n) : gray_row4_simd(f, g, n);
#endif
        for (; x < n; ++x) g[x] = gray_of(f[C * x], f[C * x + 1], f[C * x + 2]);
    } else {
        for (ptrdiff_t x = 0; x < n; ++x, f += cs) g[x] = gray_of(f[0], f[ch], f[2 * ch]);
    }
}

// sums[x] += |g[x] - p[x]| > t, for a threshold t from 0 to 254.
template <typename Sum>
void count_row(const uint8_t *g, const uint8_t *p, ptrdiff_t ps, uint8_t t, Sum *sums, ptrdiff_t n) {
    if (ps == 1) {
        ptrdiff_t x = 0;
#ifdef VIREO_GRID_SSE2
        if constexpr (sizeof(Sum) == 2) x = count_row_simd(g, p, t, sums, n);
#endif
        for (; x < n; ++x) {
            const uint8_t a = g[x], b = p[x];
            const uint8_t d = a > b ? uint8_t(a - b) : uint8_t(b - a);
            sums[x] += Sum(d > t);
        }
    } else {
        for (ptrdiff_t x = 0; x < n; ++x, p += ps) {
            const uint8_t a = g[x], b = *p;
            const uint8_t d = a > b ? uint8_t(a - b) : uint8_t(b - a);
            sums[x] += Sum(d > t);
        }
    }
}

// One pass: the gray image, and with `counts` the block counts of the grid.
struct Pass {
    Pixels frame, reference;
    PixelsOut gray;
    Grid grid;
    uint8_t threshold = 0;
    int64_t *counts = nullptr;  // grid.rows x grid.cols, or null for the gray image only
};

// Rows [y0, y1). The column sums of a block row are `Sum`s: a block column adds at most
// `block` ones per column.
template <int C, typename Sum>
void run_rows(const Pass &ps, ptrdiff_t y0, ptrdiff_t y1) {
    const Pixels &f = ps.frame;
    const ptrdiff_t w = f.cols, bs = ps.grid.block;
    const ptrdiff_t counted_rows = ps.grid.rows * bs, counted_cols = ps.grid.cols * bs;
    std::vector<Sum> sums(ps.counts ? counted_cols : 0, Sum(0));
    for (ptrdiff_t y = y0; y < y1; ++y) {
        uint8_t *gr = ps.gray.row(y);
        gray_row<C>(f.row(y), f.col_stride, f.channel_stride, gr, w);
        if (!ps.counts || y >= counted_rows) continue;
        count_row(gr, ps.reference.row(y), ps.reference.col_stride, ps.threshold, sums.data(), counted_cols);
        if ((y + 1) % bs != 0 && y + 1 != y1) continue;
        // The last row of a block row (or of this range): add the column sums to the blocks.
        int64_t *counts = ps.counts + (y / bs) * ps.grid.cols;
        for (ptrdiff_t bc = 0; bc < ps.grid.cols; ++bc) {
            int64_t s = 0;
            const Sum *col = sums.data() + bc * bs;
            for (ptrdiff_t k = 0; k < bs; ++k) s += col[k];
            if (s) std::atomic_ref<int64_t>(counts[bc]).fetch_add(s, std::memory_order_relaxed);
        }
        std::fill(sums.begin(), sums.end(), Sum(0));
    }
}

template <int C> void run_pass_c(const Pass &ps) {
    const ptrdiff_t rows = ps.frame.rows;
    const ptrdiff_t min_rows = std::max<ptrdiff_t>(1, (ptrdiff_t(1) << 18) / std::max<ptrdiff_t>(1, ps.frame.cols));
    parallel_for(rows, min_rows, [&](ptrdiff_t y0, ptrdiff_t y1) {
        if (ps.grid.block <= 0xFFFF)
            run_rows<C, uint16_t>(ps, y0, y1);
        else
            run_rows<C, uint32_t>(ps, y0, y1);
    });
}

void run_pass(const Pass &ps) {
    const Pixels &f = ps.frame;
    if (f.channels != 3 && f.channels != 4) throw std::invalid_argument("the frame must have 3 or 4 channels");
    if (ps.gray.rows != f.rows || ps.gray.cols != f.cols)
        throw std::invalid_argument("the gray image must have the frame's size");
    const bool packed = f.channel_stride == 1 && f.col_stride == f.channels;
    if (packed && f.channels == 3)
        run_pass_c<3>(ps);
    else if (packed && f.channels == 4)
        run_pass_c<4>(ps);
    else
        run_pass_c<0>(ps);
}

}  // namespace

void gray(const Pixels &frame, const PixelsOut &gray) {
    Pass ps;
    ps.frame = frame;
    ps.gray = gray;
    run_pass(ps);
}

std::vector<int64_t> gray_and_counts(const Pixels &frame, const Pixels &reference, const PixelsOut &gray,
                                     ptrdiff_t block, uint8_t threshold) {
    if (block <= 0) throw std::invalid_argument("the block size must be positive");
    if (reference.rows != frame.rows || reference.cols != frame.cols || reference.channels != 1)
        throw std::invalid_argument("the reference must be a gray image of the frame's size");
    Pass ps;
    ps.frame = frame;
    ps.reference = reference;
    ps.gray = gray;
    ps.grid = Grid::of(frame.rows, frame.cols, block);
    ps.threshold = threshold;
    std::vector<int64_t> counts(size_t(ps.grid.rows * ps.grid.cols), 0);
    if (!counts.empty()) ps.counts = counts.data();
    run_pass(ps);
    return counts;
}

}  // namespace vireo::delta_watch::grid
