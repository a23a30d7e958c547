// Match-mode images ("grayscale", "perceptual", "color") and the degenerate-template tests.
//
// The perceptual and colour planes are a fixed function of the BGR value of each pixel. For
// 8-bit images the pixel loop (match_modes_kernel.cpp) evaluates the float64 formula directly,
// without the GIL, from NumPy's sRGB decoding of the 256 channel values; the rare colours whose
// result it cannot be sure of are evaluated by NumPy, as is every other kind of array. Either
// way the results are exactly NumPy's.
#include "internal.hpp"
#include "match_modes_kernel.hpp"
#include "pyops.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace vireo::pattern_finder {

namespace {

// ---- the float64 formula, evaluated by NumPy ----------------------------------------------

constexpr auto srgb_to_linear_sig = args::spec("_srgb_to_linear", {{"c"}});

nb::object srgb_to_linear(nb::handle c) {
    nb::object cond = compare_object(c, pyfloat(0.04045), Py_LE);
    nb::object low = truediv(c, pyfloat(12.92));
    nb::object high = power(truediv(add(c, pyfloat(0.055)), pyfloat(1.055)), pyfloat(2.4));
    return nb::getattr(numpy(), "where")(cond, low, high);
}

constexpr auto bgr_to_oklab_sig = args::spec("_bgr_to_oklab", {{"img"}});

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

// ---- the direct evaluation -------------------------------------------------------------------

namespace kernel = match_modes;

// NumPy's sRGB decoding of v / 255.0 for the 256 channel values, made once (GIL held) and then
// shared by every call; 2 KiB.
const kernel::Decoding &decoding() {
    static std::atomic<const kernel::Decoding *> made{nullptr};
    if (const kernel::Decoding *d = made.load(std::memory_order_acquire)) return *d;
    nb::object values = nb::getattr(numpy(), "arange")(256, nb::arg("dtype") = nb::getattr(numpy(), "uint8"));
    nb::object decoded = nb::getattr(srgb_to_linear(truediv(values, pyfloat(255.0))), "tolist")();
    auto table = std::make_unique<kernel::Decoding>();
    for (size_t v = 0; v < table->size(); ++v) {
        (*table)[v] = as_double(nb::object(decoded[v]));
    }
    const kernel::Decoding *expected = nullptr;
    if (made.compare_exchange_strong(expected, table.get(), std::memory_order_acq_rel)) return *table.release();
    return *expected;  // another thread made the same table first
}

// The "color" values of `keys` by the formula in NumPy, packed as the kernel packs them.
std::vector<uint32_t> exact_values(const std::vector<uint32_t> &keys) {
    ImageView batch_view;
    const ptrdiff_t n = (ptrdiff_t)keys.size();
    nb::object batch = new_u8_array(n, 1, 3, batch_view);
    for (ptrdiff_t i = 0; i < n; ++i) {
        uint8_t *px = batch_view.mutable_row(i);
        px[0] = uint8_t(keys[i]);
        px[1] = uint8_t(keys[i] >> 8);
        px[2] = uint8_t(keys[i] >> 16);
    }
    ImageView out = ImageView::of(prepare_by_formula(batch, true));
    if (!out.ok() || out.rows() != n) raise(PyExc_RuntimeError, "unexpected shape of the exact colour values");
    std::vector<uint32_t> values(keys.size());
    for (ptrdiff_t i = 0; i < n; ++i) {
        const uint8_t *v = out.at(i, 0);
        values[i] = uint32_t(v[0]) | uint32_t(v[out.channel_stride()]) << 8 | uint32_t(v[2 * out.channel_stride()]) << 16;
    }
    return values;
}

// The "perceptual" or "color" image of a uint8 image with at least three channels.
nb::object prepare_directly(const ImageView &in, bool color) {
    ImageView out;
    nb::object result = new_u8_array(in.rows(), in.cols(), color ? 3 : 0, out);
    const kernel::Decoding &lin = decoding();
    const Pixels pixels = in.plain();
    const PixelsOut target = out.plain_out();
    kernel::Undecided undecided;
    {
        nb::gil_scoped_release release;
        undecided = kernel::convert(pixels, target, color, lin);
    }
    if (!undecided.keys.empty()) {
        const std::vector<uint32_t> values = exact_values(undecided.keys);
        nb::gil_scoped_release release;
        kernel::patch(pixels, target, color, undecided, values);
    }
    return result;
}

bool is_u8_colour_image(nb::handle img, ImageView &view) {
    if (!is_ndarray(img)) return false;
    view = ImageView::of(img);
    return view.ok() && view.ndim() == 3 && view.channels() >= 3;
}

// ---- degenerate tests ------------------------------------------------------------------------

// The population deviation of the whole array, or of each channel, is at most 1e-6. For 8-bit
// images this is "constant": any variation gives a deviation of about 1/sqrt(pixels) or more.
bool degenerate_by_formula(nb::handle img) {
    nb::object eps = pyfloat(1e-6);
    if (nb::cast<long>(nb::getattr(img, "ndim")) == 2) {
        return as_double(nb::getattr(img, "std")()) <= 1e-6;
    }
    nb::object shape = nb::getattr(img, "shape");
    nb::object last = shape[nb::int_(-1)];
    nb::object rows = nb::getattr(img, "reshape")(-1, last);
    nb::object per_channel = nb::getattr(rows, "std")(nb::arg("axis") = 0);
    nb::object all = nb::getattr(numpy(), "all")(compare_object(per_channel, eps, Py_LE));
    return truth(all);
}

bool degenerate(nb::handle img, bool first_three_only) {
    if (is_ndarray(img)) {
        ImageView v = ImageView::of(img);
        if (v.ok() && v.channels() > 0) {
            ptrdiff_t channels = v.channels();
            if (first_three_only && v.ndim() == 3 && channels > 3) channels = 3;
            const Pixels pixels = v.plain();
            nb::gil_scoped_release release;
            return kernel::channels_constant(pixels, channels);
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

// ---- the prepared image ------------------------------------------------------------------------

constexpr auto prepare_match_img_sig =
    args::spec("PatternFinder._prepare_match_img", {{"img"}, {"mode", Kind::ExactStr}});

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
        if (is_u8_colour_image(img, view)) return prepare_directly(view, color);
        return prepare_by_formula(img, color);
    }
    nb::object cv2 = globals.get("cv2");
    return nb::getattr(cv2, "cvtColor")(for_opencv(img), nb::getattr(cv2, "COLOR_BGR2GRAY"));
}

constexpr auto is_degenerate_template_sig = args::spec("is_degenerate_template", {{"prepared"}});

bool is_degenerate(nb::handle prepared) { return degenerate(prepared, false); }

constexpr auto is_unusable_template_sig = args::spec("is_unusable_template", {{"img"}});

// Only the first three channels of a colour image count.
bool is_unusable(nb::handle img) { return degenerate(img, true); }

constexpr auto degenerate_modes_sig = args::spec("degenerate_modes", {{"img"}});

// The modes whose prepared image, made by the class attribute PatternFinder._prepare_match_img,
// is degenerate.
nb::list degenerate_modes(nb::handle img) {
    nb::list modes;
    for (const char *mode : {"grayscale", "perceptual", "color"}) {
        nb::object prepare = nb::getattr(globals.get("PatternFinder"), "_prepare_match_img");
        nb::object prepared = prepare(img, nb::str(mode));
        if (degenerate(prepared, false)) modes.append(nb::str(mode));
    }
    return modes;
}

}  // namespace

nb::object make_prepare_match_img(nb::handle module) {
    return args::function<prepare_match_img_sig>(module, prepare_match_img);
}
nb::object make_srgb_to_linear(nb::handle module) { return args::function<srgb_to_linear_sig>(module, srgb_to_linear); }
nb::object make_bgr_to_oklab(nb::handle module) { return args::function<bgr_to_oklab_sig>(module, bgr_to_oklab); }
nb::object make_is_degenerate_template(nb::handle module) {
    return args::function<is_degenerate_template_sig>(module, is_degenerate);
}
nb::object make_is_unusable_template(nb::handle module) {
    return args::function<is_unusable_template_sig>(module, is_unusable);
}
nb::object make_degenerate_modes(nb::handle module) {
    return args::function<degenerate_modes_sig>(module, degenerate_modes);
}

}  // namespace vireo::pattern_finder
