// vireo.core.pattern_finder: the module frame, ImageMatchResult and the shape of PatternFinder.
#include "internal.hpp"
#include "module.hpp"
#include "pyops.hpp"

namespace vireo::pattern_finder {

// Shared by the module's sources: match_template_multi, for one, fetches cv2 from it on each call.
// VIREO_MODULE binds it to the module before anything is looked up through it.
Globals globals;

// The handle is borrowed: its one reference is deliberately never given back, so callers must not
// release it. The caller must hold the GIL, since the first call imports NumPy.
nb::handle numpy() {
    // A raw pointer has no destructor, so nothing touches a reference count at process exit, when
    // the interpreter may already be gone. If the import throws, the static stays uninitialised
    // and the next call tries again.
    static PyObject *np = nb::module_::import_("numpy").release().ptr();
    return np;
}

namespace {

// ---- ImageMatchResult ---------------------------------------------------------------------

constexpr auto result_init_sig = args::spec("ImageMatchResult.__init__",
                                            {{"self"},
                                             {"success", Kind::Truth},
                                             {"x", Kind::Int, 0},
                                             {"y", Kind::Int, 0},
                                             {"center_x", Kind::Int, 0},
                                             {"center_y", Kind::Int, 0},
                                             {"confidence", Kind::FloatInterpreterError, 0.0},
                                             {"rect", Kind::ExactTupleOrNone, args::none()},
                                             {"template_name", Kind::ExactStr, ""},
                                             {"fail_reason", Kind::ExactStr, ""},
                                             {"diagnostics", Kind::ExactDictOrNone, args::none()},
                                             {"peak_rect", Kind::ExactTupleOrNone, args::none()}});

// The fields are stored as the converted objects, in the order of the signature.
void result_init(nb::handle self, nb::handle success, nb::handle x, nb::handle y, nb::handle center_x,
                 nb::handle center_y, nb::handle confidence, nb::handle rect, nb::handle template_name,
                 nb::handle fail_reason, nb::handle diagnostics, nb::handle peak_rect) {
    // result_repr reads five of these names back as attributes, so renaming one here must be
    // matched there. The handles are borrowed for the duration of the call; setting the attribute
    // takes the reference that keeps a value alive.
    const std::pair<const char *, nb::handle> fields[] = {
        {"success", success},          {"x", x},
        {"y", y},                      {"center_x", center_x},
        {"center_y", center_y},        {"confidence", confidence},
        {"rect", rect},                {"template_name", template_name},
        {"fail_reason", fail_reason},  {"diagnostics", diagnostics},
        {"peak_rect", peak_rect}};
    // The first attribute that cannot be set ends the loop with the pending Python error; the ones
    // before it stay set on the object.
    for (const auto &[name, value] : fields)
        if (PyObject_SetAttrString(self.ptr(), name, value.ptr()) != 0) throw_error_already_set();
}

constexpr auto result_repr_sig = args::spec("ImageMatchResult.__repr__", {{"self"}});

nb::object result_repr(nb::handle self) {
    // A failed match prints nothing more, so its fail_reason and diagnostics have to be read from
    // the attributes.
    if (!truth(nb::getattr(self, "success"))) return nb::str("ImageMatchResult(success=False)");
    nb::object cx = nb::getattr(self, "center_x"), cy = nb::getattr(self, "center_y");
    nb::object conf = nb::getattr(self, "confidence"), name = nb::getattr(self, "template_name");
    // With center 120 and 45, confidence 0.98765 and template name ok, the text becomes
    // ImageMatchResult(success=True, center=(120, 45), confidence=0.988, template=ok). The name is
    // not quoted.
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
}

nb::object make_image_match_result(nb::handle module) {
    return make_class(module, "ImageMatchResult", {},
                      {{"__init__", args::method(args::function<result_init_sig>(module, result_init))},
                       {"__repr__", args::method(args::function<result_repr_sig>(module, result_repr))}},
                      "单次模板匹配的结果。");
}

// ---- PatternFinder ------------------------------------------------------------------------

constexpr auto finder_init_sig = args::spec("PatternFinder.__init__", {{"self"}});

void finder_init(nb::handle self) {
    // match_template_multi reads this attribute when its threshold is None, so a new value takes
    // effect from the next such call. With 0.85, a position scoring 0.84 is dropped and one
    // scoring 0.86 is a candidate.
    nb::setattr(self, "_default_threshold", nb::float_(0.85));
    // Both dictionaries are created per instance, so two finders never share entries.
    nb::setattr(self, "_template_cache", nb::dict());
    nb::setattr(self, "_template_mtime", nb::dict());
}

// Needs cv2 to be reachable through globals already, because the class constants are read while
// the class is built.
nb::object make_pattern_finder(nb::handle module) {
    nb::handle cv2 = globals.get("cv2");
    // The three METHOD values are copied once, here. match_template_multi takes TM_CCOEFF_NORMED
    // from cv2 itself on each call, so changing the class constant does not alter its matching.
    std::vector<Member> members = {
        {"METHOD_TM_CCOEFF_NORMED", nb::getattr(cv2, "TM_CCOEFF_NORMED")},
        {"METHOD_TM_CCORR_NORMED", nb::getattr(cv2, "TM_CCORR_NORMED")},
        {"METHOD_TM_SQDIFF_NORMED", nb::getattr(cv2, "TM_SQDIFF_NORMED")},
        {"__init__", args::method(args::function<finder_init_sig>(module, finder_init))},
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
}  // namespace vireo::pattern_finder

VIREO_MODULE(pattern_finder, m) {
    using namespace vireo;
    using namespace vireo::pattern_finder;
    // Has to come first: the import of _ below and make_pattern_finder both go through globals.
    globals.bind(m);
    m.doc() = "模板图像匹配：三种颜色模式、置信度、失败原因与诊断。";

    m.attr("os") = nb::module_::import_("os");
    m.attr("cv2") = nb::module_::import_("cv2");
    // numpy() keeps its own reference, so replacing this attribute later does not redirect the C++
    // code that calls numpy().
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("_") = import_from(globals, "..utils.lingo", "_");
    m.attr("_VALID_MATCH_MODES") = nb::make_tuple("grayscale", "perceptual", "color");

    m.attr("_srgb_to_linear") = make_srgb_to_linear(m);
    m.attr("_bgr_to_oklab") = make_bgr_to_oklab(m);
    m.attr("is_degenerate_template") = make_is_degenerate_template(m);
    m.attr("is_unusable_template") = make_is_unusable_template(m);
    m.attr("degenerate_modes") = make_degenerate_modes(m);
    // _response_diagnostics calls the C++ max_outside directly, so replacing this attribute leaves
    // the diagnostics unchanged.
    m.attr("_max_outside") = make_max_outside(m);
    m.attr("_response_diagnostics") = make_response_diagnostics(m);

    m.attr("ImageMatchResult") = make_image_match_result(m);
    m.attr("PatternFinder") = make_pattern_finder(m);
}
