// DeltaWatch: changed regions between consecutive frames on a grid of square blocks.
//
// For 8-bit BGR(A) frames one native pass over the frame makes the gray image (the library's
// fixed-point weights and rounding), compares it with the reference and counts the changed
// pixels of every block, without the GIL; the block map is then closed and labelled by the
// library. Any other input takes the same steps through the library and NumPy, so that their
// results and errors are the library's own.
#include "internal.hpp"
#include "pyops.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define VIREO_DW_SSE2 1
#endif

namespace vireo::delta_watch {

namespace {

// ---- the library's BGR to gray conversion, 8-bit: 15-bit fixed-point weights, rounded ---------

constexpr int kBlue = 3735, kGreen = 19235, kRed = 9798, kShift = 15;

inline uint8_t gray_of(int b, int g, int r) {
    return uint8_t((b * kBlue + g * kGreen + r * kRed + (1 << (kShift - 1))) >> kShift);
}

#ifdef VIREO_DW_SSE2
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

// Pixels [0, n - n % 16) of a packed 3-channel row; returns how many were done.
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
#ifdef VIREO_DW_SSE2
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
#ifdef VIREO_DW_SSE2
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

// What the pass does with the difference: count pixels above t, or every pixel / no pixel
// changes (the library's binary threshold below 0 or from 255 on).
enum class Mode { Count, All, None };

struct Pass {
    const ImageView *frame, *prev;
    const ImageView *gray;
    ptrdiff_t bs = 0, grid_h = 0, grid_w = 0;
    Mode mode = Mode::None;
    uint8_t t = 0;
    std::vector<int64_t> *counts = nullptr;  // grid_h x grid_w, or null for the gray image only
};

template <int C, typename Sum>
void run_rows(const Pass &ps, ptrdiff_t y0, ptrdiff_t y1) {
    const ImageView &f = *ps.frame, &g = *ps.gray;
    const ptrdiff_t w = f.cols(), bs = ps.bs, counted_rows = ps.grid_h * bs, counted_cols = ps.grid_w * bs;
    const bool counting = ps.counts && ps.mode == Mode::Count;
    std::vector<Sum> sums(counting ? counted_cols : 0, Sum(0));
    for (ptrdiff_t y = y0; y < y1; ++y) {
        uint8_t *gr = g.mutable_row(y);
        gray_row<C>(f.row(y), f.col_stride(), f.channel_stride(), gr, w);
        if (!counting || y >= counted_rows) continue;
        count_row(gr, ps.prev->row(y), ps.prev->col_stride(), ps.t, sums.data(), counted_cols);
        if ((y + 1) % bs != 0 && y + 1 != y1) continue;
        // The last row of a block row (or of this range): add the column sums to the blocks.
        int64_t *counts = ps.counts->data() + (y / bs) * ps.grid_w;
        for (ptrdiff_t bc = 0; bc < ps.grid_w; ++bc) {
            int64_t s = 0;
            const Sum *col = sums.data() + bc * bs;
            for (ptrdiff_t k = 0; k < bs; ++k) s += col[k];
            if (s) std::atomic_ref<int64_t>(counts[bc]).fetch_add(s, std::memory_order_relaxed);
        }
        std::fill(sums.begin(), sums.end(), Sum(0));
    }
}

template <int C> void run_pass_c(const Pass &ps) {
    const ptrdiff_t rows = ps.frame->rows();
    const ptrdiff_t min_rows = std::max<ptrdiff_t>(1, (ptrdiff_t(1) << 18) / std::max<ptrdiff_t>(1, ps.frame->cols()));
    parallel_for(rows, min_rows, [&](ptrdiff_t y0, ptrdiff_t y1) {
        if (ps.bs <= 0xFFFF)
            run_rows<C, uint16_t>(ps, y0, y1);
        else
            run_rows<C, uint32_t>(ps, y0, y1);
    });
}

void run_pass(const Pass &ps) {
    nb::gil_scoped_release release;
    const ImageView &f = *ps.frame;
    const bool packed = f.channel_stride() == 1 && f.col_stride() == f.channels();
    if (packed && f.channels() == 3)
        run_pass_c<3>(ps);
    else if (packed && f.channels() == 4)
        run_pass_c<4>(ps);
    else
        run_pass_c<0>(ps);
}

// A frame the native pass takes as the library's conversion would: a non-empty 8-bit NumPy
// array of 3 or 4 channels.
bool native_frame(nb::handle frame, ImageView &view) {
    if (!is_ndarray(frame)) return false;
    view = ImageView::of(frame);
    return view.ok() && view.ndim() == 3 && (view.channels() == 3 || view.channels() == 4) && !view.empty();
}

// The gray image of a frame accepted by native_frame.
nb::object native_gray(const ImageView &frame) {
    ImageView gray_view;
    nb::object gray = new_u8_array(frame.rows(), frame.cols(), 0, gray_view);
    Pass ps;
    ps.frame = &frame;
    ps.gray = &gray_view;
    run_pass(ps);
    return gray;
}

// ---- the steps through the library and NumPy ------------------------------------------------


// `np.zeros((h // bs, w // bs), np.uint8)`: the empty block map.
nb::object zero_block_map(nb::handle h, nb::handle w, nb::handle bs) {
    nb::object np = globals.get("np");
    nb::object shape = nb::make_tuple(floordiv(h, bs), floordiv(w, bs));
    return nb::getattr(np, "zeros")(shape, nb::getattr(np, "uint8"));
}

// A map with no block: nothing in the frame can have changed, and the library refuses such maps.
bool no_blocks(nb::handle block_map) { return !truth(nb::getattr(block_map, "size")); }

// Steps 9 to 12: close the block map, label it, and make the regions of the labels.
nb::object regions_of(nb::handle self, nb::handle block_map, nb::handle bs) {
    nb::object cv2 = globals.get("cv2"), np = globals.get("np");
    nb::object kernel = nb::getattr(np, "ones")(nb::make_tuple(3, 3), nb::getattr(np, "uint8"));
    nb::object closed = nb::getattr(cv2, "morphologyEx")(block_map, nb::getattr(cv2, "MORPH_CLOSE"), kernel);
    nb::object labelled = nb::getattr(cv2, "connectedComponentsWithStats")(closed, nb::arg("connectivity") = 8);
    nb::object num_labels = item(labelled, nb::int_(0));
    nb::object stats = item(labelled, nb::int_(2));
    nb::object left_k = nb::getattr(cv2, "CC_STAT_LEFT"), top_k = nb::getattr(cv2, "CC_STAT_TOP");
    nb::object width_k = nb::getattr(cv2, "CC_STAT_WIDTH"), height_k = nb::getattr(cv2, "CC_STAT_HEIGHT");
    nb::object min_area = nb::getattr(self, "min_change_area");
    nb::object region_type = record_type("ChangedRegion");
    nb::object two = nb::int_(2);

    nb::list regions;
    Py_ssize_t n = PyNumber_AsSsize_t(num_labels.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw_error_already_set();
    for (Py_ssize_t label = 1; label < n; ++label) {
        nb::object id = steal_or_throw(PyLong_FromSsize_t(label));
        nb::object c = item(stats, nb::make_tuple(id, left_k)), r = item(stats, nb::make_tuple(id, top_k));
        nb::object cw = item(stats, nb::make_tuple(id, width_k)), ch = item(stats, nb::make_tuple(id, height_k));
        nb::object px_width = mul(cw, bs), px_height = mul(ch, bs);
        nb::object area = mul(px_width, px_height);
        if (compare(area, min_area, Py_LT)) continue;
        nb::object left = mul(c, bs), top = mul(r, bs);
        nb::object cx = add(left, floordiv(px_width, two)), cy = add(top, floordiv(px_height, two));
        regions.append(region_type(nb::arg("rect") = nb::make_tuple(left, top, px_width, px_height),
                                   nb::arg("center_x") = cx, nb::arg("center_y") = cy, nb::arg("area") = area));
    }
    return regions;
}

// Steps 3 to 12 through the library and NumPy, from the gray image of the frame.
nb::object compare_by_library(nb::handle self, nb::handle gray, nb::handle prev) {
    nb::object cv2 = globals.get("cv2"), np = globals.get("np");
    nb::object diff = nb::getattr(cv2, "absdiff")(gray, prev);
    nb::setattr(self, "_prev_gray", gray);
    nb::object thresh = item(nb::getattr(cv2, "threshold")(diff, nb::getattr(self, "change_threshold"), 255,
                                                            nb::getattr(cv2, "THRESH_BINARY")),
                             nb::int_(1));
    nb::object bs = nb::getattr(self, "block_size");
    nb::object shape = nb::getattr(thresh, "shape");
    nb::object h = item(shape, nb::int_(0)), w = item(shape, nb::int_(1));
    nb::object block_map = zero_block_map(h, w, bs);
    if (no_blocks(block_map)) return nb::list();

    nb::object limit = mul(mul(bs, bs), nb::float_(0.03));
    nb::object count_nonzero = nb::getattr(np, "count_nonzero");
    nb::object one = nb::int_(1);
    nb::object grid_h = item(nb::getattr(block_map, "shape"), nb::int_(0));
    nb::object grid_w = item(nb::getattr(block_map, "shape"), nb::int_(1));
    Py_ssize_t gh = PyNumber_AsSsize_t(grid_h.ptr(), PyExc_OverflowError);
    Py_ssize_t gw = PyNumber_AsSsize_t(grid_w.ptr(), PyExc_OverflowError);
    if (PyErr_Occurred()) throw_error_already_set();
    for (Py_ssize_t row = 0; row < gh; ++row) {
        nb::object r = nb::int_(row);
        nb::object rows = nb::slice(mul(r, bs), mul(add(r, one), bs), nb::none());
        for (Py_ssize_t col = 0; col < gw; ++col) {
            nb::object c = nb::int_(col);
            nb::object cols = nb::slice(mul(c, bs), mul(add(c, one), bs), nb::none());
            nb::object block = item(thresh, nb::make_tuple(rows, cols));
            if (compare(count_nonzero(block), limit, Py_GT))
                if (PyObject_SetItem(block_map.ptr(), nb::make_tuple(r, c).ptr(), one.ptr()) != 0)
                    throw_error_already_set();
        }
    }
    return regions_of(self, block_map, bs);
}

// The value the library's binary threshold compares 8-bit differences with (its floor of the
// threshold, as it reports it), asked of the library itself on one pixel.
long long library_threshold(nb::handle cv2, nb::handle np, nb::handle threshold) {
    static PyObject *pixel = nullptr;
    if (!pixel) pixel = nb::getattr(np, "zeros")(nb::make_tuple(1, 1), nb::getattr(np, "uint8")).release().ptr();
    nb::object used = item(nb::getattr(cv2, "threshold")(nb::handle(pixel), threshold, 255, nb::getattr(cv2, "THRESH_BINARY")),
                           nb::int_(0));
    double t = PyFloat_AsDouble(used.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw_error_already_set();
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) raise(PyExc_ValueError, "unexpected threshold");
    return (long long)t;
}

nb::object detect(nb::handle self, nb::handle frame) {
    ImageView fv;
    if (!native_frame(frame, fv)) {
        // The library converts (or refuses) the frame; the rest follows its result.
        nb::object cv2 = globals.get("cv2");
        nb::object gray = nb::getattr(cv2, "cvtColor")(frame, nb::getattr(cv2, "COLOR_BGR2GRAY"));
        nb::object prev = nb::getattr(self, "_prev_gray");
        if (prev.is_none()) {
            nb::setattr(self, "_prev_gray", gray);
            return nb::list();
        }
        return compare_by_library(self, gray, prev);
    }

    nb::object prev = nb::getattr(self, "_prev_gray");
    if (prev.is_none()) {
        nb::setattr(self, "_prev_gray", native_gray(fv));
        return nb::list();
    }

    // Everything the fused pass needs; whatever is missing or unusual takes the library's way,
    // which also raises each error where the library raises it.
    ImageView pv;
    nb::object bs, block_map;
    ptrdiff_t block = 0;
    long long t = 0;
    bool fused = is_ndarray(prev);
    if (fused) {
        pv = ImageView::of(prev);
        fused = pv.ok() && pv.ndim() == 2 && pv.rows() == fv.rows() && pv.cols() == fv.cols();
    }
    if (fused) {
        try {
            nb::object cv2 = globals.get("cv2"), np = globals.get("np");
            t = library_threshold(cv2, np, nb::getattr(self, "change_threshold"));
            bs = nb::getattr(self, "block_size");
            block_map = zero_block_map(nb::int_(fv.rows()), nb::int_(fv.cols()), bs);
            if (PyIndex_Check(bs.ptr())) {
                block = PyNumber_AsSsize_t(bs.ptr(), nullptr);
                if (block == -1 && PyErr_Occurred()) PyErr_Clear();
            }
            fused = block > 0;
        } catch (nb::python_error &) {
            fused = false;
        }
    }
    if (!fused) return compare_by_library(self, native_gray(fv), prev);

    const bool empty = no_blocks(block_map);
    ImageView map_view;
    if (!empty) {
        // The pass trusts the grid to lie inside the frame.
        map_view = ImageView::of(block_map, true);
        if (!map_view.ok() || map_view.ndim() != 2 || map_view.rows() != fv.rows() / block ||
            map_view.cols() != fv.cols() / block) {
            map_view = ImageView();
            return compare_by_library(self, native_gray(fv), prev);
        }
    }
    ImageView gray_view;
    nb::object gray = new_u8_array(fv.rows(), fv.cols(), 0, gray_view);
    Pass ps;
    ps.frame = &fv;
    ps.prev = &pv;
    ps.gray = &gray_view;
    ps.bs = block;
    ps.grid_h = empty ? 0 : map_view.rows();
    ps.grid_w = empty ? 0 : map_view.cols();
    ps.mode = t < 0 ? Mode::All : (t >= 255 ? Mode::None : Mode::Count);
    ps.t = uint8_t(t < 0 || t >= 255 ? 0 : t);
    std::vector<int64_t> counts(size_t(ps.grid_h * ps.grid_w), 0);
    if (!empty && ps.mode == Mode::Count) ps.counts = &counts;
    run_pass(ps);
    nb::setattr(self, "_prev_gray", gray);
    if (empty) return nb::list();

    const double limit = PyFloat_AsDouble(mul(mul(bs, bs), nb::float_(0.03)).ptr());
    if (limit == -1.0 && PyErr_Occurred()) throw_error_already_set();
    const int64_t all = int64_t(block) * block;
    for (ptrdiff_t row = 0; row < ps.grid_h; ++row) {
        uint8_t *out = map_view.mutable_row(row);
        for (ptrdiff_t col = 0; col < ps.grid_w; ++col) {
            const int64_t n = ps.mode == Mode::All ? all : (ps.mode == Mode::None ? 0 : counts[row * ps.grid_w + col]);
            out[col * map_view.col_stride()] = double(n) > limit ? 1 : 0;
        }
    }
    map_view = ImageView();
    return regions_of(self, block_map, bs);
}

// ---- the class ------------------------------------------------------------------------------

nb::object make_init(nb::handle module) {
    static const Signature sig{"DeltaWatch.__init__",
                               {{"self"},
                                {"block_size", Kind::Int, 50},
                                {"change_threshold", Kind::Real, 30.0},
                                {"min_change_area", Kind::Int, 900}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::handle self = a[0];
        if (compare(a[1], nb::int_(10), Py_LT)) raise(PyExc_ValueError, "block_size must be >= 10");
        nb::setattr(self, "block_size", a[1]);
        nb::setattr(self, "change_threshold", a[2]);
        nb::setattr(self, "min_change_area", a[3]);
        nb::setattr(self, "_prev_gray", nb::none());
        return nb::none();
    });
}

nb::object make_detect(nb::handle module) {
    static const Signature sig{"DeltaWatch.detect", {{"self"}, {"frame"}}};
    return args::function(module, &sig, [](const args::Bound &a) { return detect(a[0], a[1]); });
}

}  // namespace

nb::object make_delta_watch(nb::handle module) {
    return make_class(module, "DeltaWatch", {},
                      {{"__init__", args::method(make_init(module))}, {"detect", args::method(make_detect(module))}},
                      "网格帧差检测器：把每一帧与上一帧比较，返回发生变化的区域。");
}

}  // namespace vireo::delta_watch
