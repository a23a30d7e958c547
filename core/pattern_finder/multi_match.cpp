// The matches of a template a minimum distance apart (`PatternFinder.match_template_multi`).
//
// OpenCV makes the response map (cv2.matchTemplate through the module global `cv2`); the
// selection of the best positions runs in C++ over the map's buffer without the GIL
// (multi_match_kernel).
#include "arrays.hpp"
#include "internal.hpp"
#include "kernel.hpp"
#include "multi_match_kernel.hpp"

#include <limits>

namespace vireo::pattern_finder {

namespace {

constexpr auto match_template_multi_sig = args::spec("PatternFinder.match_template_multi",
                                                     {{"self"},
                                                      {"template_img"},
                                                      {"source_img", Kind::Object, args::none()},
                                                      {"region", Kind::ExactTupleOrNone, args::none()},
                                                      {"threshold", Kind::FloatOrNone, args::none()},
                                                      {"max_results", Kind::Int, 5},
                                                      {"min_distance", Kind::Int, 10},
                                                      {"match_mode", Kind::ExactStr, "grayscale"}});

nb::list match_template_multi(nb::handle self, nb::handle template_img, nb::object source, nb::handle region,
                              nb::object threshold, nb::handle max_results, nb::handle min_distance,
                              nb::handle match_mode) {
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
    nb::object result = nb::getattr(cv2, "matchTemplate")(for_opencv(p.search), for_opencv(p.templ),
                                                           nb::getattr(cv2, "TM_CCOEFF_NORMED"));

    FloatView v = FloatView::of(result);
    if (!v.ok()) raise(PyExc_TypeError, "cv2.matchTemplate gave a response map that is not a 2-D float array");
    const long long max_r = clamped_int(max_results, -1, std::numeric_limits<long long>::max() / 4);
    const long long min_d = clamped_int(min_distance, -1, 1LL << 30);
    const double t = as_double(threshold);
    std::vector<multi_match::Position> chosen;
    if (v.size() > 0) {
        nb::gil_scoped_release release;
        // A float32 map meets the threshold as NumPy compares it: rounded to a float32.
        chosen = v.type() == FloatView::Type::F32 ? multi_match::select(v.plain<float>(), to_float32(t), max_r, min_d)
                                                  : multi_match::select(v.plain<double>(), t, max_r, min_d);
    }

    nb::object intp = nb::getattr(numpy(), "intp");
    nb::object two = pyint(2);
    nb::object half_w = floordiv(tw, two), half_h = floordiv(th, two);
    for (const multi_match::Position &pos : chosen) {
        nb::object row = pyint(pos.row), col = pyint(pos.col);
        nb::object conf = result[nb::make_tuple(row, col)];
        nb::object x = add(intp(col), off_x), y = add(intp(row), off_y);
        out.append(result_class()(nb::arg("success") = true, nb::arg("x") = x, nb::arg("y") = y,
                                  nb::arg("center_x") = add(x, half_w), nb::arg("center_y") = add(y, half_h),
                                  nb::arg("confidence") = conf, nb::arg("rect") = nb::make_tuple(x, y, tw, th)));
    }
    return out;
}

}  // namespace

nb::object make_match_template_multi(nb::handle module) {
    return args::function<match_template_multi_sig>(module, match_template_multi,
                                                    "查找模板的多个位置：按置信度从高到低，彼此相隔至少 min_distance。");
}

}  // namespace vireo::pattern_finder
