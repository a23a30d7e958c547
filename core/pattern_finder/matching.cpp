// Template matching: the statistics of a response map (`_max_outside`, `_response_diagnostics`),
// the single best match (`match_template`) and the matches a minimum distance apart
// (`match_template_multi`), with the default threshold behind them (`set_threshold`).
//
// The image library does the correlation (cv2.matchTemplate, cv2.minMaxLoc, through the module
// global `cv2`); the scans over the response map are C++ over its buffer, run without the GIL.
// Sums that the statistics report follow NumPy's float64 summation order, so they equal the
// values NumPy gives for the same formulas.
#include "arrays.hpp"
#include "internal.hpp"
#include "kernel.hpp"
#include "pyops.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vireo::pf {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ---- small Python helpers --------------------------------------------------------------------

// obj[:n], obj[rows, cols]
nb::object head(nb::handle obj, long n) { return obj[slice(nb::none(), pyint(n))]; }
nb::object cut(nb::handle img, nb::handle rows, nb::handle cols) { return img[nb::make_tuple(rows, cols)]; }

// `np.<name>(value, dtype=np.float64)`
nb::object np_f64(const char *name, nb::handle value) {
    nb::handle np = numpy();
    return nb::getattr(np, name)(value, nb::arg("dtype") = nb::getattr(np, "float64"));
}

bool is_exact_ndarray(nb::handle obj) {
    static PyObject *ndarray = nb::getattr(numpy(), "ndarray").release().ptr();
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray);
}

// Work below this many map elements per thread stays on one thread.
constexpr ptrdiff_t kMinPerThread = 1 << 16;
ptrdiff_t rows_per_thread(ptrdiff_t cols) { return std::max<ptrdiff_t>(1, kMinPerThread / std::max<ptrdiff_t>(1, cols)); }

// ---- maxima of map bands -----------------------------------------------------------------------

// The maximum of a band of the map, as np.max gives it: not a number as soon as one element is.
struct BandMax {
    double max = kNegInf;
    bool nan = false;
    void merge(const BandMax &o) {
        nan = nan || o.nan;
        if (o.max > max) max = o.max;
    }
};

template <typename T> BandMax scan_band(const FloatView &v, ptrdiff_t r0, ptrdiff_t r1, ptrdiff_t c0, ptrdiff_t c1) {
    BandMax out;
    const ptrdiff_t cs = v.col_stride();
    for (ptrdiff_t r = r0; r < r1; ++r) {
        const char *p = v.row(r) + c0 * cs;
        T m = -std::numeric_limits<T>::infinity();
        bool nan = false;
        for (ptrdiff_t c = c0; c < c1; ++c, p += cs) {
            const T x = *reinterpret_cast<const T *>(p);
            nan |= x != x;
            m = x > m ? x : m;
        }
        out.nan = out.nan || nan;
        if (double(m) > out.max) out.max = m;
    }
    return out;
}

struct Band {
    ptrdiff_t r0, r1, c0, c1;
};

// The maximum of each band, the rows of all bands shared out over one set of threads. Runs
// without the GIL.
std::vector<BandMax> band_maxima(const FloatView &v, const std::vector<Band> &bands) {
    std::vector<ptrdiff_t> first_row{0};  // rows of the bands, end to end
    ptrdiff_t elements = 0;
    for (const Band &b : bands) {
        first_row.push_back(first_row.back() + (b.r1 - b.r0));
        elements += (b.r1 - b.r0) * (b.c1 - b.c0);
    }
    const ptrdiff_t rows = first_row.back();
    std::vector<BandMax> out(bands.size());
    std::mutex lock;
    parallel_for(rows, std::max<ptrdiff_t>(1, kMinPerThread * rows / std::max<ptrdiff_t>(1, elements)),
                 [&](ptrdiff_t a, ptrdiff_t b) {
                     std::vector<BandMax> part(bands.size());
                     for (size_t k = 0; k < bands.size(); ++k) {
                         const ptrdiff_t lo = std::max(a, first_row[k]), hi = std::min(b, first_row[k + 1]);
                         if (lo >= hi) continue;
                         const Band &band = bands[k];
                         const ptrdiff_t r0 = band.r0 + (lo - first_row[k]), r1 = band.r0 + (hi - first_row[k]);
                         part[k] = v.type() == FloatView::Type::F32 ? scan_band<float>(v, r0, r1, band.c0, band.c1)
                                                                    : scan_band<double>(v, r0, r1, band.c0, band.c1);
                     }
                     std::lock_guard<std::mutex> g(lock);
                     for (size_t k = 0; k < bands.size(); ++k) out[k].merge(part[k]);
                 });
    return out;
}

// [start, stop) of the slice start:stop over a length, as Python normalises it (step 1).
struct Range {
    ptrdiff_t begin, end;
    ptrdiff_t size() const { return end > begin ? end - begin : 0; }
};
Range slice_range(long long start, long long stop, ptrdiff_t len) {
    auto fix = [len](long long i) -> ptrdiff_t {
        if (i < 0) return ptrdiff_t(std::max<long long>(i + len, 0));
        return ptrdiff_t(std::min<long long>(i, len));
    };
    return {fix(start), fix(stop)};
}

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
        if (fits) {
            const long long y0 = b[0], y1 = b[1], x0 = b[2], x1 = b[3];
            const ptrdiff_t rows = v.rows(), cols = v.cols();
            std::vector<std::pair<Range, Range>> slices;
            if (y0 > 0) slices.push_back({slice_range(0, y0, rows), {0, cols}});
            if (y1 < rows) slices.push_back({slice_range(y1, rows, rows), {0, cols}});
            if (y0 < y1) {
                if (x0 > 0) slices.push_back({slice_range(y0, y1, rows), slice_range(0, x0, cols)});
                if (x1 < cols) slices.push_back({slice_range(y0, y1, rows), slice_range(x1, cols, cols)});
            }
            std::vector<Band> bands;
            for (const auto &[r, c] : slices)
                if (r.size() > 0 && c.size() > 0) bands.push_back({r.begin, r.end, c.begin, c.end});
            if (bands.size() == slices.size()) {
                double best = kNegInf;
                nb::gil_scoped_release release;
                for (const BandMax &m : band_maxima(v, bands))  // in the order top, bottom, left, right
                    if (!m.nan && m.max > best) best = m.max;
                return best;
            }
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

// ---- response statistics -----------------------------------------------------------------------

struct Peak {
    ptrdiff_t index = -1;  // first position of the maximum, or of the first NaN
    double value = kNegInf;
    bool nan = false;
    // `o` covers later positions than this.
    void merge_later(const Peak &o) {
        if (o.index < 0 || nan) return;
        if (o.nan || index < 0 || o.value > value) *this = o;
    }
};

// What one pass over a C-contiguous map gives: the peak as np.argmax finds it, the maximum and
// NaN flag of each row, and the NumPy sums of the values and of their float64 squares.
struct MapPass {
    Peak peak;
    std::vector<double> row_max;
    std::vector<uint8_t> row_nan;
    double total = 0.0, total_sq = 0.0;
};

using Leaves = std::vector<std::pair<ptrdiff_t, ptrdiff_t>>;

// The maximum of a row, NaN set aside (flagged in `nan`), over four independent lanes.
template <typename T> T row_max(const T *p, ptrdiff_t w, bool &nan) {
    T m0 = -std::numeric_limits<T>::infinity(), m1 = m0, m2 = m0, m3 = m0;
    bool n0 = false, n1 = false, n2 = false, n3 = false;
    ptrdiff_t c = 0;
    for (; c + 4 <= w; c += 4) {
        const T a = p[c], b = p[c + 1], d = p[c + 2], e = p[c + 3];
        m0 = a > m0 ? a : m0;
        m1 = b > m1 ? b : m1;
        m2 = d > m2 ? d : m2;
        m3 = e > m3 ? e : m3;
        n0 |= a != a;
        n1 |= b != b;
        n2 |= d != d;
        n3 |= e != e;
    }
    for (; c < w; ++c) {
        const T a = p[c];
        m0 = a > m0 ? a : m0;
        n0 |= a != a;
    }
    nan = n0 || n1 || n2 || n3;
    m0 = m1 > m0 ? m1 : m0;
    m2 = m3 > m2 ? m3 : m2;
    return m2 > m0 ? m2 : m0;
}

// `chunk` is the length of the runs in which NumPy sums the values: the cast buffer for a
// float32 map, the whole map for a float64 one.
template <typename T> MapPass scan_map(const FloatView &v, ptrdiff_t chunk) {
    const ptrdiff_t h = v.rows(), w = v.cols(), n = h * w;
    const T *data = reinterpret_cast<const T *>(v.row(0));
    MapPass out;
    out.row_max.assign(h, kNegInf);
    out.row_nan.assign(h, 0);

    Leaves sq_leaves, sum_leaves;
    npsum::leaves(n, sq_leaves);
    for (ptrdiff_t s = 0; s < n; s += chunk) npsum::leaves(std::min(chunk, n - s), sum_leaves, s);
    std::vector<double> sq_sums(sq_leaves.size()), sums(sum_leaves.size());

    std::mutex lock;
    parallel_for(h, rows_per_thread(w), [&](ptrdiff_t r0, ptrdiff_t r1) {
        Peak peak;
        // Each leaf run belongs to the thread whose rows hold its first element.
        auto first_leaf = [](const Leaves &l, ptrdiff_t e) {
            return size_t(std::lower_bound(l.begin(), l.end(), std::make_pair(e, ptrdiff_t(0))) - l.begin());
        };
        size_t sq_i = first_leaf(sq_leaves, r0 * w), sum_i = first_leaf(sum_leaves, r0 * w);
        // Windows of a few rows, so that the leaf sums read elements that are still in cache.
        const ptrdiff_t window = std::max<ptrdiff_t>(1, 8192 / std::max<ptrdiff_t>(1, w));
        for (ptrdiff_t wr = r0; wr < r1; wr += window) {
            const ptrdiff_t wend = std::min(r1, wr + window);
            for (ptrdiff_t r = wr; r < wend; ++r) {
                const T *p = data + r * w;
                bool nan = false;
                const T m = row_max(p, w, nan);
                out.row_max[r] = m;
                out.row_nan[r] = nan;
                // The position is looked for only in a row that can hold the peak.
                if (peak.nan || (!nan && peak.index >= 0 && !(double(m) > peak.value))) continue;
                Peak row_peak;
                ptrdiff_t c = 0;
                if (nan) {
                    while (p[c] == p[c]) ++c;
                    row_peak.nan = true;
                    row_peak.value = std::numeric_limits<double>::quiet_NaN();
                } else {
                    while (c + 1 < w && p[c] != m) ++c;  // a row of minus infinities stops at 0
                    row_peak.value = p[c];
                }
                row_peak.index = r * w + c;
                peak.merge_later(row_peak);
            }
            const ptrdiff_t e_end = wend * w;
            for (; sq_i < sq_leaves.size() && sq_leaves[sq_i].first < e_end; ++sq_i) {
                const T *p = data + sq_leaves[sq_i].first;
                sq_sums[sq_i] = npsum::leaf<true>(p, sq_leaves[sq_i].second);
            }
            for (; sum_i < sum_leaves.size() && sum_leaves[sum_i].first < e_end; ++sum_i) {
                const T *p = data + sum_leaves[sum_i].first;
                sums[sum_i] = npsum::leaf<false>(p, sum_leaves[sum_i].second);
            }
        }
        std::lock_guard<std::mutex> g(lock);
        // Threads cover row ranges in any order: keep the earliest position on equal values.
        if (peak.index < 0) return;
        Peak &best = out.peak;
        if (best.index < 0) best = peak;
        else if (best.nan || peak.nan) {
            if (peak.nan && (!best.nan || peak.index < best.index)) best = peak;
        } else if (peak.value > best.value || (peak.value == best.value && peak.index < best.index)) best = peak;
    });

    const double *next = sq_sums.data();
    out.total_sq = 0.0;
    out.total_sq += npsum::combine(n, next);
    next = sums.data();
    double acc = 0.0;
    for (ptrdiff_t s = 0; s < n; s += chunk) acc += npsum::combine(std::min(chunk, n - s), next);
    out.total = acc;
    return out;
}

struct Lobe {
    long long y0, y1, x0, x1;
};

Lobe lobe_around(long long py, long long px, long long h, long long w, long long th, long long tw) {
    return {std::max(0LL, py - th + 1), std::min(h, py + th), std::max(0LL, px - tw + 1), std::min(w, px + tw)};
}

// The diagnostics dictionary of a map whose peak, total sums and second peak are known; the
// lobe sums are NumPy's (a small view of the map).
nb::dict diagnostics_dict(nb::handle response, long long h, long long w, nb::handle th_o, nb::handle tw_o,
                          long long peak_idx, double peak, double total, double total_sq,
                          const std::function<double(const Lobe &)> &second_of) {
    const long long th = index_value(th_o), tw = index_value(tw_o);
    const long long py = peak_idx / w, px = peak_idx % w;
    const Lobe lobe = lobe_around(py, px, h, w, th, tw);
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

nb::dict response_diagnostics(nb::handle response, nb::handle template_shape) {
    const auto hw = shape2(response);
    std::vector<nb::object> t = unpack(head(template_shape, 2), 2);
    const long long h = index_value(hw[0]), w = index_value(hw[1]);

    FloatView v;
    if (is_exact_ndarray(response)) v = FloatView::of(response);
    nb::object bufsize = nb::getattr(numpy(), "getbufsize")();
    if (v.ok() && v.c_contiguous() && v.size() > 0 && index_value(bufsize) == 8192) {
        const bool f32 = v.type() == FloatView::Type::F32;
        MapPass pass;
        {
            nb::gil_scoped_release release;
            pass = f32 ? scan_map<float>(v, 8192) : scan_map<double>(v, v.size());
        }
        auto second_of = [&](const Lobe &l) -> double {
            if (!(0 <= l.y0 && l.y0 <= h && 0 <= l.y1 && l.y1 <= h && 0 <= l.x0 && l.x0 <= w && 0 <= l.x1 && l.x1 <= w))
                return max_outside(response, pyint(l.y0), pyint(l.y1), pyint(l.x0), pyint(l.x1));
            // Whole rows come from the row maxima of the pass; the rows of the lobe are scanned.
            double best = kNegInf;
            nb::gil_scoped_release release;
            auto rows_band = [&](long long r0, long long r1) {
                BandMax m;
                for (long long r = r0; r < r1; ++r) {
                    m.nan = m.nan || pass.row_nan[r];
                    if (pass.row_max[r] > m.max) m.max = pass.row_max[r];
                }
                if (!m.nan && m.max > best) best = m.max;
            };
            if (l.y0 > 0) rows_band(0, l.y0);
            if (l.y1 < h) rows_band(l.y1, h);
            if (l.y0 < l.y1) {
                std::vector<Band> sides;
                if (l.x0 > 0) sides.push_back({ptrdiff_t(l.y0), ptrdiff_t(l.y1), 0, ptrdiff_t(l.x0)});
                if (l.x1 < w) sides.push_back({ptrdiff_t(l.y0), ptrdiff_t(l.y1), ptrdiff_t(l.x1), ptrdiff_t(w)});
                for (const BandMax &m : band_maxima(v, sides))
                    if (!m.nan && m.max > best) best = m.max;
            }
            return best;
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
    const Lobe lobe = lobe_around(peak_idx / w, peak_idx % w, h, w, th, tw);
    if (h * w - (lobe.y1 - lobe.y0) * (lobe.x1 - lobe.x0) > 0) {
        total = as_double(np_f64("sum", response));
        total_sq = as_double(np_f64("sum", np_f64("square", response)));
    }
    auto second_of = [&](const Lobe &l) {
        return max_outside(response, pyint(l.y0), pyint(l.y1), pyint(l.x0), pyint(l.x1));
    };
    return diagnostics_dict(response, h, w, t[0], t[1], peak_idx, peak, total, total_sq, second_of);
}

// ---- the matchers' shared steps ----------------------------------------------------------------

nb::object result_class() { return globals.get("ImageMatchResult"); }

nb::object failed() { return result_class()(nb::arg("success") = false); }

// A full-screen capture through the host, imported at each call; None when none can be made.
// `grabber` keeps the capture object for the rest of the call.
nb::object capture(nb::object &grabber) {
    nb::object frame_grab = import_from(globals, ".frame_grab", "FrameGrab");
    grabber = frame_grab();
    return nb::getattr(grabber, "capture_full_screen")();
}

struct Prepared {
    nb::object search, templ;
};

Prepared prepare_both(nb::handle self, nb::handle search_img, nb::handle template_img, nb::handle mode) {
    nb::object prepare = nb::getattr(self, "_prepare_match_img");
    Prepared p;
    p.search = prepare(search_img, mode);
    p.templ = prepare(template_img, mode);
    return p;
}

bool degenerate_template(nb::handle prepared) { return truth(globals.get("is_degenerate_template")(prepared)); }

// ---- match_template ----------------------------------------------------------------------------

nb::object match_template(const args::Bound &a) {
    nb::handle self = a[0];
    nb::object template_img = a.obj(1), source = a.obj(2), region = a.obj(3);
    nb::object threshold = a.obj(4), method = a.obj(5);
    nb::handle match_mode = a[6];
    const bool diagnose = a.flag(7);

    if (template_img.is_none()) return failed();
    nb::object grabber;
    if (source.is_none()) {
        source = capture(grabber);
        if (source.is_none()) return failed();
    }
    if (threshold.is_none())
        threshold = float_of(nb::getattr(self, "_default_threshold"));
    if (method.is_none()) method = int_of(nb::getattr(self, "METHOD_TM_CCOEFF_NORMED"));

    nb::object search_img = source;
    nb::object off_x = pyint(0), off_y = pyint(0);
    if (!region.is_none()) {
        const auto size = shape2(source);
        const nb::object &img_h = size[0], &img_w = size[1];
        std::vector<nb::object> r = unpack(region, 4);
        nb::object one = pyint(1), zero = pyint(0);
        nb::object left = py_max(zero, py_min(r[0], sub(img_w, one)));
        nb::object top = py_max(zero, py_min(r[1], sub(img_h, one)));
        nb::object w = py_max(one, py_min(r[2], sub(img_w, left)));
        nb::object h = py_max(one, py_min(r[3], sub(img_h, top)));
        search_img = cut(source, slice(top, add(top, h)), slice(left, add(left, w)));
        off_x = left;
        off_y = top;
    }

    const auto tsize = shape2(template_img), ssize = shape2(search_img);
    const nb::object &th = tsize[0], &tw = tsize[1];
    if (compare(th, ssize[0], Py_GT) || compare(tw, ssize[1], Py_GT))
        return result_class()(nb::arg("success") = false, nb::arg("fail_reason") = "region_too_small");

    Prepared p = prepare_both(self, search_img, template_img, match_mode);
    if (degenerate_template(p.templ))
        return result_class()(nb::arg("success") = false, nb::arg("confidence") = 0.0,
                              nb::arg("fail_reason") = "degenerate_template");

    nb::object cv2 = globals.get("cv2");
    nb::object result = nb::getattr(cv2, "matchTemplate")(p.search, p.templ, method);
    std::vector<nb::object> mm = unpack(nb::getattr(cv2, "minMaxLoc")(result), 4);
    const bool sqdiff = compare(method, nb::getattr(self, "METHOD_TM_SQDIFF_NORMED"), Py_EQ);
    nb::object confidence = sqdiff ? sub(pyint(1), mm[0]) : mm[1];
    nb::object match_loc = sqdiff ? mm[2] : mm[3];
    nb::object x = add(match_loc[0], off_x), y = add(match_loc[1], off_y);

    // Not found unless the score reaches the threshold; a threshold that is not a number is
    // never reached.
    if (!compare(confidence, threshold, Py_GE)) {
        nb::object diagnostics = nb::none();
        if (diagnose) {
            nb::object diag_map = sqdiff ? sub(pyfloat(1.0), result) : result;
            diagnostics = globals.get("_response_diagnostics")(diag_map, head(nb::getattr(p.templ, "shape"), 2));
        }
        return result_class()(nb::arg("success") = false, nb::arg("confidence") = confidence,
                              nb::arg("diagnostics") = diagnostics, nb::arg("peak_rect") = nb::make_tuple(x, y, tw, th));
    }
    nb::object two = pyint(2);
    return result_class()(nb::arg("success") = true, nb::arg("x") = x, nb::arg("y") = y,
                          nb::arg("center_x") = add(x, floordiv(tw, two)), nb::arg("center_y") = add(y, floordiv(th, two)),
                          nb::arg("confidence") = confidence, nb::arg("rect") = nb::make_tuple(x, y, tw, th));
}

// ---- match_template_multi: the selection -------------------------------------------------------

// A candidate position: `key` orders by score, best first (smaller is better), `index` is the
// row-major position, which breaks ties in favour of the earlier position.
struct Cand {
    uint64_t key;
    uint64_t index;
};
inline bool before(const Cand &a, const Cand &b) { return a.key < b.key || (a.key == b.key && a.index < b.index); }

inline uint64_t score_key(float v) {
    if (v == 0.0f) v = 0.0f;  // -0.0 ties with 0.0
    uint32_t u = std::bit_cast<uint32_t>(v);
    u = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    return ~uint64_t(u);
}
inline uint64_t score_key(double v) {
    if (v == 0.0) v = 0.0;
    uint64_t u = std::bit_cast<uint64_t>(v);
    u = (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
    return ~u;
}

// The best `k` candidates that come after `floor` in candidate order (all when `floor` is null),
// keeping a buffer that is cut back to the best k whenever it doubles. Once cut back, `bar` is
// the score that a candidate must reach to have a chance (a score equal to it is decided by
// position).
template <typename T> class TopK {
  public:
    TopK(size_t k, const Cand *floor) : k_(k), floor_(floor) {}
    void add(T score, uint64_t index) {
        const Cand c{score_key(score), index};
        if (floor_ && !before(*floor_, c)) return;
        if (full_ && !before(c, cut_)) return;
        buf_.push_back(c);
        if (buf_.size() >= 2 * k_ && buf_.size() >= 4096) shrink();
    }
    void shrink() {
        if (buf_.size() <= k_) return;
        std::nth_element(buf_.begin(), buf_.begin() + ptrdiff_t(k_ - 1), buf_.end(), before);
        buf_.resize(k_);
        cut_ = buf_[k_ - 1];
        full_ = true;
        bar_ = score_of_key(cut_.key);
    }
    bool full() const { return full_; }
    T bar() const { return bar_; }
    std::vector<Cand> &items() { return buf_; }

    static T score_of_key(uint64_t key) {
        if constexpr (sizeof(T) == 4) {
            uint32_t u = uint32_t(~key);
            u = (u & 0x80000000u) ? (u & 0x7FFFFFFFu) : ~u;
            return std::bit_cast<float>(u);
        } else {
            uint64_t u = ~key;
            u = (u & 0x8000000000000000ull) ? (u & 0x7FFFFFFFFFFFFFFFull) : ~u;
            return std::bit_cast<double>(u);
        }
    }

  private:
    size_t k_;
    const Cand *floor_;
    bool full_ = false;
    Cand cut_{};
    T bar_ = 0;
    std::vector<Cand> buf_;
};

// The next `k` candidates (score >= threshold) after `floor`, sorted best first. Runs without the
// GIL.
template <typename T>
std::vector<Cand> next_candidates(const FloatView &v, T threshold, size_t k, const Cand *floor) {
    const ptrdiff_t w = v.cols(), cs = v.col_stride();
    // Candidates scoring above the floor's score were taken in an earlier round.
    const T ceiling = floor ? TopK<T>::score_of_key(floor->key) : std::numeric_limits<T>::infinity();
    std::vector<Cand> all;
    std::mutex lock;
    parallel_for(v.rows(), rows_per_thread(w), [&](ptrdiff_t r0, ptrdiff_t r1) {
        TopK<T> top(k, floor);
        T bar = threshold;
        auto consider = [&](T x, ptrdiff_t index) {
            top.add(x, uint64_t(index));
            if (top.full() && top.bar() > bar) bar = top.bar();
        };
        for (ptrdiff_t r = r0; r < r1; ++r) {
            if (cs == ptrdiff_t(sizeof(T))) {
                const T *p = reinterpret_cast<const T *>(v.row(r));
                for (ptrdiff_t c = 0; c < w; ++c)
                    if (p[c] >= bar && p[c] <= ceiling) consider(p[c], r * w + c);
            } else {
                const char *p = v.row(r);
                for (ptrdiff_t c = 0; c < w; ++c, p += cs) {
                    const T x = *reinterpret_cast<const T *>(p);
                    if (x >= bar && x <= ceiling) consider(x, r * w + c);
                }
            }
        }
        top.shrink();
        std::lock_guard<std::mutex> g(lock);
        all.insert(all.end(), top.items().begin(), top.items().end());
    });
    if (all.size() > k) {
        std::nth_element(all.begin(), all.begin() + ptrdiff_t(k), all.end(), before);
        all.resize(k);
    }
    std::sort(all.begin(), all.end(), before);
    return all;
}

// The accepted positions that lie closer than `d` along both axes to a candidate.
class Accepted {
  public:
    explicit Accepted(long long d) : d_(d) {}
    bool too_close(long long r, long long c) const {
        if (d_ <= 1) return false;  // only the same position would be, and positions are distinct
        if (list_.size() <= 64 && cells_.empty()) {
            for (const auto &[ar, ac] : list_)
                if (std::llabs(r - ar) < d_ && std::llabs(c - ac) < d_) return true;
            return false;
        }
        const long long cr = r / d_, cc = c / d_;
        for (long long dr = -1; dr <= 1; ++dr)
            for (long long dc = -1; dc <= 1; ++dc) {
                auto it = cells_.find(cell(cr + dr, cc + dc));
                if (it == cells_.end()) continue;
                for (size_t i : it->second) {
                    const auto &[ar, ac] = list_[i];
                    if (std::llabs(r - ar) < d_ && std::llabs(c - ac) < d_) return true;
                }
            }
        return false;
    }
    void add(long long r, long long c) {
        list_.emplace_back(r, c);
        if (d_ <= 1) return;
        if (list_.size() == 65 && cells_.empty()) {  // from here on, a grid of d x d cells
            for (size_t i = 0; i < list_.size(); ++i) cells_[cell(list_[i].first / d_, list_[i].second / d_)].push_back(i);
        } else if (!cells_.empty()) {
            cells_[cell(r / d_, c / d_)].push_back(list_.size() - 1);
        }
    }
    size_t size() const { return list_.size(); }
    const std::vector<std::pair<long long, long long>> &positions() const { return list_; }

  private:
    static uint64_t cell(long long cr, long long cc) { return uint64_t(cr) << 32 ^ uint64_t(uint32_t(cc)); }
    long long d_;
    std::vector<std::pair<long long, long long>> list_;
    std::unordered_map<uint64_t, std::vector<size_t>> cells_;
};

// Candidates best first, each dropped when it lies closer than `min_distance` along both axes to
// one accepted before it, until `max_results` (at least one) are accepted. Every candidate that
// is looked at is either accepted or lies in the (2d - 1)^2 window of an accepted one, so at most
// max_results * (2d - 1)^2 candidates are ever needed; they are taken in rounds of growing size.
template <typename T>
std::vector<std::pair<long long, long long>> select(const FloatView &v, T threshold, long long max_results,
                                                    long long min_distance) {
    const long long n = v.size();
    const long long m = std::max(1LL, std::min(max_results, n));
    const long long d = min_distance;
    long long bound = m;
    if (d >= 2) {
        const double window = double(2 * d - 1) * double(2 * d - 1);
        bound = double(m) * window >= double(n) ? n : m * (2 * d - 1) * (2 * d - 1);
    }
    bound = std::min(bound, n);

    Accepted accepted(d);
    Cand last{};
    bool have_last = false;
    long long taken = 0;
    size_t round = size_t(std::min<long long>(bound, std::max<long long>(4096, 16 * m)));
    while (taken < bound) {
        round = size_t(std::min<long long>(round, bound - taken));
        std::vector<Cand> batch = next_candidates<T>(v, threshold, round, have_last ? &last : nullptr);
        for (const Cand &c : batch) {
            const long long r = (long long)(c.index / uint64_t(v.cols())), col = (long long)(c.index % uint64_t(v.cols()));
            if (accepted.too_close(r, col)) continue;
            accepted.add(r, col);
            if ((long long)accepted.size() >= m) return accepted.positions();
        }
        if (batch.size() < round) break;  // no candidates left
        taken += (long long)batch.size();
        last = batch.back();
        have_last = true;
        round *= 4;
    }
    return accepted.positions();
}

nb::object match_template_multi(const args::Bound &a) {
    nb::handle self = a[0];
    nb::object template_img = a.obj(1), source = a.obj(2), region = a.obj(3), threshold = a.obj(4);
    nb::handle max_results = a[5], min_distance = a[6], match_mode = a[7];

    nb::list out;
    if (template_img.is_none()) return out;
    nb::object grabber;
    if (source.is_none()) {
        source = capture(grabber);
        if (source.is_none()) return out;
    }
    if (threshold.is_none())
        threshold = float_of(nb::getattr(self, "_default_threshold"));

    nb::object search_img = source;
    nb::object off_x = pyint(0), off_y = pyint(0);
    if (!region.is_none()) {
        std::vector<nb::object> r = unpack(region, 4);
        // Per axis: a region that starts before the image is cut at its edge (start 0, end
        // start + size, nothing when that end is not past 0); one that starts inside it is
        // sliced as it is, the slice cutting it at the far edge.
        nb::object zero = pyint(0);
        auto axis = [&](nb::handle start, nb::handle size, nb::object &offset, bool &empty) {
            nb::object end = add(start, size);
            if (compare(start, zero, Py_LT)) {
                offset = zero;
                empty = empty || !compare(end, zero, Py_GT);
            } else {
                offset = nb::borrow(start);
            }
            return slice(offset, end);
        };
        bool empty = false;
        nb::object rows = axis(r[1], r[3], off_y, empty);
        nb::object cols = axis(r[0], r[2], off_x, empty);
        if (empty) return out;
        search_img = cut(source, rows, cols);
    }

    const auto tsize = shape2(template_img), ssize = shape2(search_img);
    const nb::object &th = tsize[0], &tw = tsize[1];
    if (compare(th, ssize[0], Py_GT) || compare(tw, ssize[1], Py_GT)) return out;

    Prepared p = prepare_both(self, search_img, template_img, match_mode);
    if (degenerate_template(p.templ)) return out;

    nb::object cv2 = globals.get("cv2");
    nb::object result = nb::getattr(cv2, "matchTemplate")(p.search, p.templ, nb::getattr(cv2, "TM_CCOEFF_NORMED"));

    FloatView v = FloatView::of(result);
    if (!v.ok()) raise(PyExc_TypeError, "cv2.matchTemplate gave a response map that is not a 2-D float array");
    const long long max_r = clamped_int(max_results, -1, std::numeric_limits<long long>::max() / 4);
    const long long min_d = clamped_int(min_distance, -1, 1LL << 30);
    const double t = as_double(threshold);
    std::vector<std::pair<long long, long long>> chosen;
    {
        nb::gil_scoped_release release;
        if (v.size() > 0) {
            // A float32 map meets the threshold as NumPy compares it: rounded to a float32.
            chosen = v.type() == FloatView::Type::F32 ? select<float>(v, to_float32(t), max_r, min_d)
                                                      : select<double>(v, t, max_r, min_d);
        }
    }

    nb::object intp = nb::getattr(numpy(), "intp");
    nb::object two = pyint(2);
    nb::object half_w = floordiv(tw, two), half_h = floordiv(th, two);
    for (const auto &[r, c] : chosen) {
        nb::object row = pyint(r), col = pyint(c);
        nb::object conf = result[nb::make_tuple(row, col)];
        nb::object x = add(intp(col), off_x), y = add(intp(row), off_y);
        out.append(result_class()(nb::arg("success") = true, nb::arg("x") = x, nb::arg("y") = y,
                                  nb::arg("center_x") = add(x, half_w), nb::arg("center_y") = add(y, half_h),
                                  nb::arg("confidence") = conf, nb::arg("rect") = nb::make_tuple(x, y, tw, th)));
    }
    return out;
}

}  // namespace

// ---- the callables -------------------------------------------------------------------------------

nb::object make_max_outside(nb::handle module) {
    static const Signature sig{"_max_outside",
                               {{"response"}, {"y0", Kind::Int}, {"y1", Kind::Int}, {"x0", Kind::Int}, {"x1", Kind::Int}}};
    return args::function(
        module, &sig,
        [](const args::Bound &a) -> nb::object { return pyfloat(max_outside(a[0], a[1], a[2], a[3], a[4])); },
        "响应图中矩形区域以外的最大值；无区域外位置时为负无穷。");
}

nb::object make_response_diagnostics(nb::handle module) {
    static const Signature sig{"_response_diagnostics", {{"response"}, {"template_shape", Kind::Tuple}}};
    return args::function(
        module, &sig, [](const args::Bound &a) -> nb::object { return response_diagnostics(a[0], a[1]); },
        "匹配响应图的统计：峰值、次峰值与主瓣以外背景的均值和标准差。");
}

nb::object make_set_threshold(nb::handle module) {
    static const Signature sig{"PatternFinder.set_threshold", {{"self"}, {"threshold", Kind::Real}}};
    return args::function(
        module, &sig,
        [](const args::Bound &a) -> nb::object {
            double value = a.f64(1);
            value = value < 1.0 ? value : 1.0;  // not a number becomes 1.0
            value = value > 0.0 ? value : 0.0;
            nb::setattr(a[0], "_default_threshold", pyfloat(value));
            return nb::none();
        },
        "设置默认匹配阈值（限制在 0.0 到 1.0 之间）。");
}

nb::object make_match_template(nb::handle module) {
    static const Signature sig{"PatternFinder.match_template",
                               {{"self"},
                                {"template_img"},
                                {"source_img", Kind::Any, args::none()},
                                {"region", Kind::TupleOrNone, args::none()},
                                {"threshold", Kind::FloatOrNone, args::none()},
                                {"method", Kind::IntOrNone, args::none()},
                                {"match_mode", Kind::Str, "grayscale"},
                                {"diagnose", Kind::Bool, false}}};
    return args::function(module, &sig, match_template,
                          "在源图像（或全屏截图）中查找模板的最佳位置，返回 ImageMatchResult。");
}

nb::object make_match_template_multi(nb::handle module) {
    static const Signature sig{"PatternFinder.match_template_multi",
                               {{"self"},
                                {"template_img"},
                                {"source_img", Kind::Any, args::none()},
                                {"region", Kind::TupleOrNone, args::none()},
                                {"threshold", Kind::FloatOrNone, args::none()},
                                {"max_results", Kind::Int, 5},
                                {"min_distance", Kind::Int, 10},
                                {"match_mode", Kind::Str, "grayscale"}}};
    return args::function(module, &sig, match_template_multi,
                          "查找模板的多个位置：按置信度从高到低，彼此相隔至少 min_distance。");
}

}  // namespace vireo::pf
