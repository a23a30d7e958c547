// Match-mode images ("grayscale", "perceptual", "color") and the degenerate-template tests.
//
// The perceptual and colour planes are a fixed function of the BGR value of each pixel. The
// float64 formula is evaluated with NumPy, so its results are exactly NumPy's; each colour
// met is evaluated once per process and memoised in a 2^24-entry table, which the pixel loop
// then reads without the GIL.
#include "internal.hpp"
#include "parallel.hpp"
#include "pyops.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vireo::pattern_finder {

namespace {

// ---- the float64 formula, evaluated by NumPy ----------------------------------------------


nb::object srgb_to_linear(nb::handle c) {
    nb::object cond = compare_object(c, pyfloat(0.04045), Py_LE);
    nb::object low = truediv(c, pyfloat(12.92));
    nb::object high = power(truediv(add(c, pyfloat(0.055)), pyfloat(1.055)), pyfloat(2.4));
    return nb::getattr(numpy(), "where")(cond, low, high);
}

// (L, a, b_out) of an image whose last axis holds blue, green, red.
nb::object bgr_to_oklab(nb::handle img) {
    auto channel = [&](int k) {
        nb::object key = nb::make_tuple(nb::ellipsis(), k);
        return truediv(img[key], pyfloat(255.0));
    };
    nb::object b = channel(0), g = channel(1), r = channel(2);
    r = srgb_to_linear(r);
    g = srgb_to_linear(g);
    b = srgb_to_linear(b);

    auto row = [&](double cr, double cg, double cb) {
        return add(add(mul(pyfloat(cr), r), mul(pyfloat(cg), g)), mul(pyfloat(cb), b));
    };
    nb::object l = row(0.4122214708, 0.5113395, 0.07693208);
    nb::object m = row(0.1077106, 0.2119096, 0.6802222);
    nb::object s = row(0.02251808, 0.310596, 0.08830246);

    nb::handle cbrt = nb::getattr(numpy(), "cbrt");
    nb::object lc = cbrt(l), mc = cbrt(m), sc = cbrt(s);

    nb::object L = sub(add(mul(pyfloat(0.210454255), lc), mul(pyfloat(0.7936178), mc)), mul(pyfloat(0.004072047), sc));
    nb::object a = sub(sub(mul(pyfloat(1.577998), lc), mul(pyfloat(0.329074), mc)), mul(pyfloat(0.248924), sc));
    nb::object b_out = sub(add(mul(pyfloat(-0.025904), lc), mul(pyfloat(0.676773), mc)), mul(pyfloat(0.702625), sc));
    return nb::make_tuple(L, a, b_out);
}

nb::object clip255(nb::handle x) { return nb::getattr(x, "clip")(0, 255); }

// The "perceptual" or "color" image by the formula, all in NumPy.
nb::object prepare_by_formula(nb::handle img, bool color) {
    nb::object lab = bgr_to_oklab(img);
    nb::object L = lab[0];
    nb::object uint8 = nb::getattr(numpy(), "uint8");
    nb::object k255 = nb::int_(255);
    if (!color) return nb::getattr(clip255(mul(L, k255)), "astype")(uint8);
    nb::object half = pyfloat(0.5);
    nb::object c0 = clip255(mul(L, k255));
    nb::object c1 = clip255(mul(add(lab[1], half), k255));
    nb::object c2 = clip255(mul(add(lab[2], half), k255));
    nb::object stacked = nb::getattr(numpy(), "stack")(nb::make_tuple(c0, c1, c2), nb::arg("axis") = -1);
    return nb::getattr(stacked, "astype")(uint8);
}

// ---- the memo table --------------------------------------------------------------------------
//
// Entry of colour key = R << 16 | G << 8 | B: bits 0-7, 8-15, 16-23 hold the three "color"
// channels (channel 0 is also the "perceptual" value); bit 24 marks the entry as filled.

constexpr uint32_t kFilled = 1u << 24;
constexpr size_t kColours = size_t(1) << 24;
uint32_t *g_table = nullptr;  // allocated under the GIL, never freed

uint32_t *table() {
    if (!g_table) {
        g_table = static_cast<uint32_t *>(std::calloc(kColours, sizeof(uint32_t)));
        if (!g_table) throw std::bad_alloc();
    }
    return g_table;
}

inline uint32_t load(const uint32_t *t, uint32_t key) {
    return std::atomic_ref<const uint32_t>(t[key]).load(std::memory_order_relaxed);
}

// Evaluates the formula for `keys` (GIL held) and stores the results.
void fill(uint32_t *t, const std::vector<uint32_t> &keys) {
    ImageView batch_view;
    const ptrdiff_t n = (ptrdiff_t)keys.size();
    nb::object batch = new_u8_array(n, 1, 3, batch_view);
    for (ptrdiff_t i = 0; i < n; ++i) {
        uint8_t *px = batch_view.mutable_row(i);
        px[0] = uint8_t(keys[i]);
        px[1] = uint8_t(keys[i] >> 8);
        px[2] = uint8_t(keys[i] >> 16);
    }
    nb::object prepared = prepare_by_formula(batch, true);
    ImageView out = ImageView::of(prepared);
    if (!out.ok() || out.rows() != n) raise(PyExc_RuntimeError, "unexpected colour table batch");
    for (ptrdiff_t i = 0; i < n; ++i) {
        const uint8_t *v = out.at(i, 0);
        uint32_t entry = kFilled | uint32_t(v[0]) | uint32_t(v[out.channel_stride()]) << 8 |
                         uint32_t(v[2 * out.channel_stride()]) << 16;
        std::atomic_ref<uint32_t>(t[keys[i]]).store(entry, std::memory_order_relaxed);
    }
}

// Converts rows [y0, y1) of `in` into `out`. Rows with colours that are not in the table yet
// are left unfinished (row_ok stays 0) and those colours' keys are added to `missing`.
// The colour key of the pixel at `p`: R << 16 | G << 8 | B. With `Packed`, the pixel's bytes
// are adjacent (blue first) and may be read as one little-endian word; the caller guarantees
// that four bytes are readable there.
template <bool Packed> inline uint32_t colour_key(const uint8_t *p, ptrdiff_t ch) {
    if constexpr (Packed) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        return word & 0xFFFFFFu;
    } else {
        return uint32_t(p[2 * ch]) << 16 | uint32_t(p[ch]) << 8 | p[0];
    }
}

// Converts rows [y0, y1) of `in` into `out`. Rows with colours that are not in the table yet
// are left unfinished (row_ok stays 0) and those colours' keys are added to `missing`.
template <bool Color, bool Packed>
void convert_rows(const uint32_t *t, const ImageView &in, const ImageView &out, ptrdiff_t y0, ptrdiff_t y1,
                  std::vector<uint32_t> &missing, std::vector<uint8_t> &row_ok) {
    const ptrdiff_t cols = in.cols(), cs = in.col_stride(), ch = in.channel_stride();
    const ptrdiff_t ocs = out.col_stride(), och = out.channel_stride();
    // A 3-byte pixel read as a word overreads one byte: the last pixel of a row is read bytewise.
    const ptrdiff_t word_cols = Packed && cs < 4 ? cols - 1 : cols;
    for (ptrdiff_t y = y0; y < y1; ++y) {
        if (row_ok[y]) continue;
        const uint8_t *p = in.row(y);
        uint8_t *o = out.mutable_row(y);
        uint32_t last_key = 0xFFFFFFFFu, value = 0;
        bool ok = true;
        for (ptrdiff_t x = 0; x < cols; ++x, p += cs, o += ocs) {
            const uint32_t key = x < word_cols ? colour_key<Packed>(p, ch) : colour_key<false>(p, ch);
            if (key != last_key) {
                value = load(t, key);
                last_key = key;
                if (!(value & kFilled)) {
                    ok = false;
                    missing.push_back(key);
                }
            }
            o[0] = uint8_t(value);
            if constexpr (Color) {
                o[och] = uint8_t(value >> 8);
                o[2 * och] = uint8_t(value >> 16);
            }
        }
        row_ok[y] = ok;
    }
}

template <bool Color>
void convert_rows_any(const uint32_t *t, const ImageView &in, const ImageView &out, ptrdiff_t y0, ptrdiff_t y1,
                      std::vector<uint32_t> &missing, std::vector<uint8_t> &row_ok) {
    if (in.channel_stride() == 1 && in.col_stride() >= 3)
        convert_rows<Color, true>(t, in, out, y0, y1, missing, row_ok);
    else
        convert_rows<Color, false>(t, in, out, y0, y1, missing, row_ok);
}

// The "perceptual" or "color" image of a uint8 image with at least three channels: one pass
// over the pixels when every colour is known, else a second pass over the rows that met new
// colours once the formula has been evaluated for them.
nb::object prepare_from_table(const ImageView &in, bool color) {
    ImageView out;
    nb::object result = new_u8_array(in.rows(), in.cols(), color ? 3 : 0, out);
    uint32_t *t = table();
    const ptrdiff_t rows = in.rows();
    const ptrdiff_t rows_per_thread = std::max<ptrdiff_t>(1, (1 << 18) / std::max<ptrdiff_t>(1, in.cols()));
    std::vector<uint8_t> row_ok(rows, 0);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::vector<uint32_t>> missing(worker_count());
        std::atomic<unsigned> next_slot{0};
        {
            nb::gil_scoped_release release;
            parallel_for(rows, rows_per_thread, [&](ptrdiff_t y0, ptrdiff_t y1) {
                auto &mine = missing[next_slot.fetch_add(1)];
                if (color)
                    convert_rows_any<true>(t, in, out, y0, y1, mine, row_ok);
                else
                    convert_rows_any<false>(t, in, out, y0, y1, mine, row_ok);
            });
        }
        std::vector<uint32_t> keys;
        for (auto &m : missing) keys.insert(keys.end(), m.begin(), m.end());
        if (keys.empty()) break;
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        fill(t, keys);
    }
    return result;
}

bool is_u8_colour_image(nb::handle img, ImageView &view) {
    if (!is_ndarray(img)) return false;
    view = ImageView::of(img);
    return view.ok() && view.ndim() == 3 && view.channels() >= 3;
}

// ---- degenerate tests ------------------------------------------------------------------------

// Whether every one of the first `channels` channels of `v` is constant. An image without pixels
// has no defined deviation and is not constant.
bool channels_constant(const ImageView &v, ptrdiff_t channels) {
    if (v.rows() == 0 || v.cols() == 0) return false;
    nb::gil_scoped_release release;
    const uint8_t *first = v.at(0, 0);
    for (ptrdiff_t y = 0; y < v.rows(); ++y) {
        const uint8_t *p = v.row(y);
        for (ptrdiff_t x = 0; x < v.cols(); ++x, p += v.col_stride())
            for (ptrdiff_t c = 0; c < channels; ++c)
                if (p[c * v.channel_stride()] != first[c * v.channel_stride()]) return false;
    }
    return true;
}

// The population deviation of the whole array, or of each channel, is at most 1e-6. For 8-bit
// images this is "constant": any variation gives a deviation of about 1/sqrt(pixels) or more.
bool degenerate_by_formula(nb::handle img) {
    nb::object eps = pyfloat(1e-6);
    if (nb::cast<long>(nb::getattr(img, "ndim")) == 2) {
        double sd = PyFloat_AsDouble(nb::getattr(img, "std")().ptr());
        if (sd == -1.0 && PyErr_Occurred()) throw_error_already_set();
        return sd <= 1e-6;
    }
    nb::object shape = nb::getattr(img, "shape");
    nb::object last = shape[nb::int_(-1)];
    nb::object rows = nb::getattr(img, "reshape")(-1, last);
    nb::object per_channel = nb::getattr(rows, "std")(nb::arg("axis") = 0);
    nb::object all = nb::getattr(numpy(), "all")(compare_object(per_channel, eps, Py_LE));
    int t = PyObject_IsTrue(all.ptr());
    if (t < 0) throw_error_already_set();
    return t != 0;
}

bool degenerate(nb::handle img, bool first_three_only) {
    if (is_ndarray(img)) {
        ImageView v = ImageView::of(img);
        if (v.ok() && v.channels() > 0) {
            ptrdiff_t channels = v.channels();
            if (first_three_only && v.ndim() == 3 && channels > 3) channels = 3;
            return channels_constant(v, channels);
        }
    }
    if (first_three_only) {
        nb::object shape = nb::getattr(img, "shape");
        if (nb::len(shape) == 3 && nb::cast<long>(shape[2]) > 3) {
            nb::object key = nb::make_tuple(nb::ellipsis(), nb::slice(nb::none(), nb::int_(3), nb::none()));
            return degenerate_by_formula(img[key]);
        }
    }
    return degenerate_by_formula(img);
}

}  // namespace

// ---- the prepared image ------------------------------------------------------------------------

nb::object prepare_match_img(nb::handle img, nb::handle mode) {
    if (nb::len(nb::getattr(img, "shape")) == 2) return nb::borrow(img);
    int known = PySequence_Contains(globals.get("_VALID_MATCH_MODES").ptr(), mode.ptr());
    if (known < 0) throw_error_already_set();
    if (!known) {
        nb::object message = translated("不支持的匹配模式: {mode}，仅支持 grayscale、perceptual、color", {{"mode", mode}});
        raise(PyExc_ValueError, message);
    }
    const bool perceptual = PyUnicode_CompareWithASCIIString(mode.ptr(), "perceptual") == 0;
    const bool color = !perceptual && PyUnicode_CompareWithASCIIString(mode.ptr(), "color") == 0;
    if (perceptual || color) {
        ImageView view;
        if (is_u8_colour_image(img, view)) return prepare_from_table(view, color);
        return prepare_by_formula(img, color);
    }
    nb::object cv2 = globals.get("cv2");
    return nb::getattr(cv2, "cvtColor")(img, nb::getattr(cv2, "COLOR_BGR2GRAY"));
}

bool is_degenerate(nb::handle prepared) { return degenerate(prepared, false); }

nb::object make_prepare_match_img(nb::handle module) {
    static const Signature sig{"PatternFinder._prepare_match_img", {{"img"}, {"mode", Kind::Str}}};
    return args::function(module, &sig, [](const args::Bound &a) { return prepare_match_img(a[0], a[1]); });
}

nb::object make_srgb_to_linear(nb::handle module) {
    static const Signature sig{"_srgb_to_linear", {{"c"}}};
    return args::function(module, &sig, [](const args::Bound &a) { return srgb_to_linear(a[0]); });
}

nb::object make_bgr_to_oklab(nb::handle module) {
    static const Signature sig{"_bgr_to_oklab", {{"img"}}};
    return args::function(module, &sig, [](const args::Bound &a) { return bgr_to_oklab(a[0]); });
}

nb::object make_is_degenerate_template(nb::handle module) {
    static const Signature sig{"is_degenerate_template", {{"prepared"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        return nb::bool_(degenerate(a[0], false));
    });
}

nb::object make_is_unusable_template(nb::handle module) {
    static const Signature sig{"is_unusable_template", {{"img"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        return nb::bool_(degenerate(a[0], true));
    });
}

nb::object make_degenerate_modes(nb::handle module) {
    static const Signature sig{"degenerate_modes", {{"img"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::list modes;
        for (const char *mode : {"grayscale", "perceptual", "color"}) {
            nb::object prepare = nb::getattr(globals.get("PatternFinder"), "_prepare_match_img");
            nb::object prepared = prepare(a[0], nb::str(mode));
            if (degenerate(prepared, false)) modes.append(nb::str(mode));
        }
        return modes;
    });
}

}  // namespace vireo::pattern_finder
