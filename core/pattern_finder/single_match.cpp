// The single best match of a template (`PatternFinder.match_template`) and the default threshold
// behind it and the multiple match (`PatternFinder.set_threshold`).
//
// OpenCV does the correlation and finds the extremes (cv2.matchTemplate, cv2.minMaxLoc, through
// the module global `cv2`); a failed match asked to diagnose itself hands the response map to the
// module global `_response_diagnostics`.
#include "internal.hpp"

namespace vireo::pattern_finder {

namespace {

constexpr auto set_threshold_sig =
    args::spec("PatternFinder.set_threshold", {{"self"}, {"threshold", Kind::FloatInterpreterError}});

void set_threshold(nb::handle self, double value) {
    value = value < 1.0 ? value : 1.0;  // not a number becomes 1.0
    value = value > 0.0 ? value : 0.0;
    nb::setattr(self, "_default_threshold", pyfloat(value));
}

constexpr auto match_template_sig = args::spec("PatternFinder.match_template",
                                               {{"self"},
                                                {"template_img"},
                                                {"source_img", Kind::Object, args::none()},
                                                {"region", Kind::ExactTupleOrNone, args::none()},
                                                {"threshold", Kind::FloatOrNone, args::none()},
                                                {"method", Kind::IntOrNone, args::none()},
                                                {"match_mode", Kind::ExactStr, "grayscale"},
                                                {"diagnose", Kind::Truth, false}});

nb::object match_template(nb::handle self, nb::handle template_img, nb::object source, nb::handle region,
                          nb::object threshold, nb::object method, nb::handle match_mode, bool diagnose) {
    if (template_img.is_none()) return result_class()(nb::arg("success") = false);
    nb::object grabber;
    if (source.is_none()) {
        source = capture(grabber);
        if (source.is_none()) return result_class()(nb::arg("success") = false);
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
    nb::object result = nb::getattr(cv2, "matchTemplate")(for_opencv(p.search), for_opencv(p.templ), method);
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

}  // namespace

nb::object make_set_threshold(nb::handle module) {
    return args::function<set_threshold_sig>(module, set_threshold, "设置默认匹配阈值（限制在 0.0 到 1.0 之间）。");
}

nb::object make_match_template(nb::handle module) {
    return args::function<match_template_sig>(module, match_template,
                                              "在源图像（或全屏截图）中查找模板的最佳位置，返回 ImageMatchResult。");
}

}  // namespace vireo::pattern_finder
