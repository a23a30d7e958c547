// The statistics of a response map: the largest value outside a rectangle (`_max_outside`) and
// the diagnostics of a failed match (`_response_diagnostics`): peak, second peak, and the mean
// and deviation of the background outside the peak's lobe.
//
// A float map that NumPy holds is scanned in C++ over its buffer (response_statistics_kernel),
// without the GIL; sums follow NumPy's float64 summation order, so they equal the values NumPy
// gives for the same formulas. Any other map goes through NumPy step by step.
#include "arrays.hpp"
#include "internal.hpp"
#include "pyops.hpp"
#include "response_statistics_kernel.hpp"

#include <cmath>
#include <functional>

namespace vireo::pattern_finder {

namespace {

namespace kernel = response_statistics;
using kernel::kNegInf;
using kernel::Lobe;

// `np.<name>(value, dtype=np.float64)`
nb::object np_f64(const char *name, nb::handle value) {
    nb::handle np = numpy();
    return nb::getattr(np, name)(value, nb::arg("dtype") = nb::getattr(np, "float64"));
}

bool is_exact_ndarray(nb::handle obj) {
    static PyObject *ndarray = nb::getattr(numpy(), "ndarray").release().ptr();
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray);
}

// The kernel's maxima of `bands`, for the element type of `v`.
std::vector<kernel::BandMax> band_maxima(const FloatView &v, const std::vector<kernel::Band> &bands) {
    return v.type() == FloatView::Type::F32 ? kernel::band_maxima(v.plain<float>(), bands)
                                            : kernel::band_maxima(v.plain<double>(), bands);
}

constexpr auto max_outside_sig = args::spec(
    "_max_outside", {{"response"}, {"y0", Kind::Int}, {"y1", Kind::Int}, {"x0", Kind::Int}, {"x1", Kind::Int}});

// The largest value outside rows y0..y1-1 x columns x0..x1-1, from the four border bands (top,
// bottom, left, right), each taken only where it exists; a band whose maximum is not a number
// counts for nothing; minus infinity when no band counts. The band rules are those of the
// slices map[:y0], map[y1:], map[y0:y1, :x0] and map[y0:y1, x1:].
//
// With a float map and bounds whose bands are all non-empty, the bands are scanned in C++;
// otherwise NumPy takes the maxima (and raises its own error for an empty band).
double max_outside(nb::handle response, nb::handle y0o, nb::handle y1o, nb::handle x0o, nb::handle x1o) {
    FloatView v;
    if (is_exact_ndarray(response)) v = FloatView::of(response);
    if (v.ok()) {
        long long b[4];
        nb::handle objs[4] = {y0o, y1o, x0o, x1o};
        bool fits = true;
        for (int i = 0; i < 4 && fits; ++i) {
            int overflow = 0;
            b[i] = PyLong_AsLongLongAndOverflow(objs[i].ptr(), &overflow);
            if (b[i] == -1 && PyErr_Occurred()) throw_error_already_set();
            fits = overflow == 0;
        }
        std::vector<kernel::Band> bands;
        if (fits && kernel::outside_bands(v.rows(), v.cols(), b[0], b[1], b[2], b[3], bands)) {
            nb::gil_scoped_release release;
            return kernel::largest(band_maxima(v, bands));
        }
    }

    // NumPy takes the maximum of each band.
    nb::object shape = nb::getattr(response, "shape");
    nb::object rows = shape[0], cols = shape[1];
    nb::object np_max = nb::getattr(numpy(), "max");
    double best = kNegInf;
    auto consider = [&](nb::handle band) {
        double m = as_double(float_of(np_max(band)));
        if (m > best) best = m;
    };
    nb::object none = nb::none();
    nb::object zero = pyint(0);
    if (compare(y0o, zero, Py_GT)) consider(response[slice(none, y0o)]);
    if (compare(y1o, rows, Py_LT)) consider(response[slice(y1o, none)]);
    if (compare(y0o, y1o, Py_LT)) {
        if (compare(x0o, zero, Py_GT)) consider(cut(response, slice(y0o, y1o), slice(none, x0o)));
        if (compare(x1o, cols, Py_LT)) consider(cut(response, slice(y0o, y1o), slice(x1o, none)));
    }
    return best;
}

// The diagnostics dictionary of a map whose peak, total sums and second peak are known; the
// lobe sums are NumPy's (a small view of the map).
nb::dict diagnostics_dict(nb::handle response, long long h, long long w, nb::handle th_o, nb::handle tw_o,
                          long long peak_idx, double peak, double total, double total_sq,
                          const std::function<double(const Lobe &)> &second_of) {
    const long long th = index_value(th_o), tw = index_value(tw_o);
    const long long py = peak_idx / w, px = peak_idx % w;
    const Lobe lobe = kernel::lobe_around(py, px, h, w, th, tw);
    const long long positions = h * w;
    const long long lobe_count = (lobe.y1 - lobe.y0) * (lobe.x1 - lobe.x0);
    const long long background = positions - lobe_count;
    double bg_mean, bg_std;
    if (background <= 0) {
        bg_mean = peak;
        bg_std = 0.0;
    } else {
        nb::object view = cut(response, slice(pyint(lobe.y0), pyint(lobe.y1)), slice(pyint(lobe.x0), pyint(lobe.x1)));
        const double lobe_sum = as_double(np_f64("sum", view));
        const double lobe_sq = as_double(np_f64("sum", np_f64("square", view)));
        bg_mean = (total - lobe_sum) / double(background);
        const double variance = (total_sq - lobe_sq) / double(background) - bg_mean * bg_mean;
        bg_std = std::sqrt(variance > 0.0 ? variance : 0.0);
    }
    double second = second_of(lobe);
    if (!std::isfinite(second)) second = peak;

    nb::dict d;
    d["peak"] = pyfloat(peak);
    d["second_peak"] = pyfloat(second);
    d["bg_mean"] = pyfloat(bg_mean);
    d["bg_std"] = pyfloat(bg_std);
    d["positions"] = pyint(positions);
    d["background_positions"] = pyint(background);
    d["template_pixels"] = mul(th_o, tw_o);
    d["peak_x"] = pyint(px);
    d["peak_y"] = pyint(py);
    return d;
}

constexpr auto response_diagnostics_sig =
    args::spec("_response_diagnostics", {{"response"}, {"template_shape", Kind::ExactTuple}});

nb::dict response_diagnostics(nb::handle response, nb::handle template_shape) {
    const auto hw = shape2(response);
    std::vector<nb::object> t = unpack(head(template_shape, 2), 2);
    const long long h = index_value(hw[0]), w = index_value(hw[1]);

    FloatView v;
    if (is_exact_ndarray(response)) v = FloatView::of(response);
    nb::object bufsize = nb::getattr(numpy(), "getbufsize")();
    if (v.ok() && v.c_contiguous() && v.size() > 0 && index_value(bufsize) == 8192) {
        const bool f32 = v.type() == FloatView::Type::F32;
        kernel::MapPass pass;
        {
            nb::gil_scoped_release release;
            pass = f32 ? kernel::scan_map(v.plain<float>(), 8192) : kernel::scan_map(v.plain<double>());
        }
        auto second_of = [&](const Lobe &l) -> double {
            if (!l.inside(h, w)) return max_outside(response, pyint(l.y0), pyint(l.y1), pyint(l.x0), pyint(l.x1));
            nb::gil_scoped_release release;
            return f32 ? kernel::second_peak(v.plain<float>(), pass, l) : kernel::second_peak(v.plain<double>(), pass, l);
        };
        return diagnostics_dict(response, h, w, t[0], t[1], pass.peak.index, pass.peak.value, pass.total,
                                pass.total_sq, second_of);
    }

    // Any other map: the same steps through NumPy.
    nb::handle np = numpy();
    const long long peak_idx = index_value(nb::getattr(np, "argmax")(response));
    nb::object flat = nb::getattr(np, "ravel")(response);
    const double peak = as_double(float_of(flat[pyint(peak_idx)]));
    double total = 0.0, total_sq = 0.0;
    // Only needed when something lies outside the lobe; computed as the formula has it.
    const long long th = index_value(t[0]), tw = index_value(t[1]);
    const Lobe lobe = kernel::lobe_around(peak_idx / w, peak_idx % w, h, w, th, tw);
    if (h * w - (lobe.y1 - lobe.y0) * (lobe.x1 - lobe.x0) > 0) {
        total = as_double(np_f64("sum", response));
        total_sq = as_double(np_f64("sum", np_f64("square", response)));
    }
    auto second_of = [&](const Lobe &l) {
        return max_outside(response, pyint(l.y0), pyint(l.y1), pyint(l.x0), pyint(l.x1));
    };
    return diagnostics_dict(response, h, w, t[0], t[1], peak_idx, peak, total, total_sq, second_of);
}

}  // namespace

nb::object make_max_outside(nb::handle module) {
    return args::function<max_outside_sig>(module, max_outside, "响应图中矩形区域以外的最大值；无区域外位置时为负无穷。");
}

nb::object make_response_diagnostics(nb::handle module) {
    return args::function<response_diagnostics_sig>(module, response_diagnostics,
                                                    "匹配响应图的统计：峰值、次峰值与主瓣以外背景的均值和标准差。");
}

}  // namespace vireo::pattern_finder
