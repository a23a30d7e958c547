// vireo.core.pattern_finder: the module frame, ImageMatchResult and the shape of PatternFinder.
#include "internal.hpp"
#include "module.hpp"

namespace vireo::pf {

// Builds the Python extension module: its import entry point stores the imported libraries, a
// tuple of mode names, the helper functions and two classes as module attributes. Native code
// later looks libraries up by name through the shared `globals`, so binding comes first and the
// imports precede the builders that read them. Each class is assembled at import time from
// functions made of a static signature and a captureless lambda. Instances keep their state in
// ordinary Python attributes, which the native methods read back by name.
Globals globals;

// The import runs once, on the first call; if it throws, the static stays uninitialised and the
// next call tries again. `release()` gives up ownership without dropping the reference, so the
// module object stays alive and no destructor touches Python at exit. Callers get a borrowed
// handle.
nb::handle numpy() {
    static PyObject *np = nb::module_::import_("numpy").release().ptr();
    return np;
}

namespace {

// ---- ImageMatchResult ---------------------------------------------------------------------

const char *const kResultFields[] = {"success",    "x",           "y",        "center_x",
                                     "center_y",   "confidence",  "rect",     "template_name",
                                     "fail_reason", "diagnostics", "peak_rect"};

nb::object make_image_match_result(nb::handle module) {
    // Static because its address is handed to `args::function` and has to stay valid after this
    // builder returns. The parameters after `self` must keep the order of `kResultFields`, since
    // the initialiser pairs them by position.
    static const Signature init_sig{"ImageMatchResult.__init__",
                                    {{"self"},
                                     {"success", Kind::Bool},
                                     {"x", Kind::Int, 0},
                                     {"y", Kind::Int, 0},
                                     {"center_x", Kind::Int, 0},
                                     {"center_y", Kind::Int, 0},
                                     {"confidence", Kind::Real, 0.0},
                                     {"rect", Kind::TupleOrNone, args::none()},
                                     {"template_name", Kind::Str, ""},
                                     {"fail_reason", Kind::Str, ""},
                                     {"diagnostics", Kind::DictOrNone, args::none()},
                                     {"peak_rect", Kind::TupleOrNone, args::none()}}};
    auto init = args::function(module, &init_sig, [](const args::Bound &a) -> nb::object {
        nb::handle self = a[0];
        // Slot 0 holds `self`, so field i comes from slot i + 1: "confidence" is field 5 and is
        // read from `a[6]`. The first assignment that fails ends the loop with its Python error,
        // leaving the earlier fields set.
        for (size_t i = 0; i < std::size(kResultFields); ++i)
            if (PyObject_SetAttrString(self.ptr(), kResultFields[i], a[i + 1].ptr()) != 0) throw_error_already_set();
        // Python raises TypeError if `__init__` returns anything but None.
        return nb::none();
    });

    static const Signature repr_sig{"ImageMatchResult.__repr__", {{"self"}}};
    auto repr = args::function(module, &repr_sig, [](const args::Bound &a) -> nb::object {
        nb::handle self = a[0];
        // Truth testing has three outcomes, and -1 means an error is pending. As -1 is nonzero, it
        // would pass for success without the check that follows.
        int ok = PyObject_IsTrue(nb::getattr(self, "success").ptr());
        if (ok < 0) throw_error_already_set();
        // A failed result shows only the flag; `fail_reason` has to be read from the attribute.
        if (!ok) return nb::str("ImageMatchResult(success=False)");
        nb::object cx = nb::getattr(self, "center_x"), cy = nb::getattr(self, "center_y");
        nb::object conf = nb::getattr(self, "confidence"), name = nb::getattr(self, "template_name");
        // The values are the attributes' current ones, not those given at construction. With
        // centre 120 and 45, confidence 0.9 and template "ok" the text is
        // `ImageMatchResult(success=True, center=(120, 45), confidence=0.900, template=ok)`.
        std::string text = "ImageMatchResult(success=True, center=(";
        text += format(cx, "").c_str();
        text += ", ";
        text += format(cy, "").c_str();
        text += "), confidence=";
        text += format(conf, ".3f").c_str();
        text += ", template=";
        text += format(name, "").c_str();
        text += ")";
        return nb::str(text.c_str(), text.size());
    });

    return make_class(module, "ImageMatchResult", {},
                      {{"__init__", args::method(init)}, {"__repr__", args::method(repr)}},
                      "单次模板匹配的结果。");
}

// ---- PatternFinder ------------------------------------------------------------------------

nb::object make_pattern_finder_init(nb::handle module) {
    static const Signature sig{"PatternFinder.__init__", {{"self"}}};
    return args::function(module, &sig, [](const args::Bound &a) -> nb::object {
        nb::handle self = a[0];
        nb::setattr(self, "_default_threshold", nb::float_(0.85));
        // Both dicts are created per instance and keyed by absolute path. `load_template` fills
        // them as a pair, and an image without a recorded time counts as stale and is loaded
        // again.
        nb::setattr(self, "_template_cache", nb::dict());
        nb::setattr(self, "_template_mtime", nb::dict());
        return nb::none();
    });
}

nb::object make_pattern_finder(nb::handle module) {
    // Needs the module's `cv2` to be set already, because the method constants are copied from it
    // while the class is being built.
    nb::handle cv2 = globals.get("cv2");
    std::vector<Member> members = {
        {"METHOD_TM_CCOEFF_NORMED", nb::getattr(cv2, "TM_CCOEFF_NORMED")},
        {"METHOD_TM_CCORR_NORMED", nb::getattr(cv2, "TM_CCORR_NORMED")},
        {"METHOD_TM_SQDIFF_NORMED", nb::getattr(cv2, "TM_SQDIFF_NORMED")},
        {"__init__", args::method(make_pattern_finder_init(module))},
        {"clear_template_cache", args::method(make_clear_template_cache(module))},
        {"scale_template", args::method(make_scale_template(module))},
        {"set_threshold", args::method(make_set_threshold(module))},
        {"_prepare_match_img", args::static_method(make_prepare_match_img(module))},
        {"match_template", args::method(make_match_template(module))},
        {"match_template_multi", args::method(make_match_template_multi(module))},
        {"load_template", args::method(make_load_template(module))},
        {"save_template", args::method(make_save_template(module))},
        {"image_from_array", args::static_method(make_image_from_array(module))},
    };
    return make_class(module, "PatternFinder", {}, members, "模板匹配器：加载、准备并匹配模板图像。");
}

}  // namespace
}  // namespace vireo::pf

VIREO_MODULE(pattern_finder, m) {
    using namespace vireo;
    using namespace vireo::pf;
    // Has to run before `import_from` and the class builders, which all work through `globals`.
    globals.bind(m);
    m.doc() = "模板图像匹配：三种颜色模式、置信度、失败原因与诊断。";

    // The template functions ask `globals` for exactly "os", "cv2" and "np" when they run, so
    // renaming one of these attributes breaks loading and saving.
    m.attr("os") = nb::module_::import_("os");
    m.attr("cv2") = nb::module_::import_("cv2");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("_") = import_from(globals, "..utils.lingo", "_");
    m.attr("_VALID_MATCH_MODES") = nb::make_tuple("grayscale", "perceptual", "color");

    m.attr("_srgb_to_linear") = make_srgb_to_linear(m);
    m.attr("_bgr_to_oklab") = make_bgr_to_oklab(m);
    m.attr("is_degenerate_template") = make_is_degenerate_template(m);
    m.attr("is_unusable_template") = make_is_unusable_template(m);
    m.attr("degenerate_modes") = make_degenerate_modes(m);
    m.attr("_max_outside") = make_max_outside(m);
    m.attr("_response_diagnostics") = make_response_diagnostics(m);

    m.attr("ImageMatchResult") = make_image_match_result(m);
    m.attr("PatternFinder") = make_pattern_finder(m);
}
