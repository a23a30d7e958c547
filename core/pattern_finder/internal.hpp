// Shared declarations of the pattern-finder module's sources.
#pragma once

#include "args.hpp"
#include "image.hpp"
#include "opencv.hpp"
#include "pyclass.hpp"
#include "pyops.hpp"

namespace vireo::pattern_finder {

using args::Kind;

// The module's globals (`cv2`, `np`, `_`, `_VALID_MATCH_MODES`, ...), looked up at call time.
extern Globals globals;

// NumPy, imported once when the module is imported.
nb::handle numpy();

// `text` translated by the module global `_` and then filled by `str.format(**fields)`.
inline nb::object translated(const char *text, std::initializer_list<std::pair<const char *, nb::handle>> fields) {
    return vireo::translated(globals, text, fields);
}

// --- colour modes and degenerate templates ------------------------------------------------
nb::object make_srgb_to_linear(nb::handle module);
nb::object make_bgr_to_oklab(nb::handle module);
nb::object make_is_degenerate_template(nb::handle module);
nb::object make_is_unusable_template(nb::handle module);
nb::object make_degenerate_modes(nb::handle module);
nb::object make_prepare_match_img(nb::handle module);  // PatternFinder._prepare_match_img

// --- response statistics (response_statistics.cpp) ----------------------------------------
nb::object make_max_outside(nb::handle module);
nb::object make_response_diagnostics(nb::handle module);

// --- the single match (single_match.cpp) and several matches (multi_match.cpp) -------------
nb::object make_set_threshold(nb::handle module);          // PatternFinder.set_threshold
nb::object make_match_template(nb::handle module);         // PatternFinder.match_template
nb::object make_match_template_multi(nb::handle module);   // PatternFinder.match_template_multi

// obj[:n], img[rows, cols]
inline nb::object head(nb::handle obj, long n) { return obj[slice(nb::none(), pyint(n))]; }
inline nb::object cut(nb::handle img, nb::handle rows, nb::handle cols) { return img[nb::make_tuple(rows, cols)]; }

// The module global `ImageMatchResult`, looked up at each call.
inline nb::object result_class() { return globals.get("ImageMatchResult"); }

// A full-screen capture through the host's FrameGrab, imported at each call; None when none can
// be made. `grabber` keeps the capture object for the rest of the call.
inline nb::object capture(nb::object &grabber) {
    nb::object frame_grab = import_from(globals, ".frame_grab", "FrameGrab");
    grabber = frame_grab();
    return nb::getattr(grabber, "capture_full_screen")();
}

// The search image and the template prepared for `mode` by the instance's own
// `_prepare_match_img` (an override on the instance or in a subclass takes effect).
struct Prepared {
    nb::object search, templ;
};
inline Prepared prepare_both(nb::handle self, nb::handle search_img, nb::handle template_img, nb::handle mode) {
    nb::object prepare = nb::getattr(self, "_prepare_match_img");
    Prepared p;
    p.search = prepare(search_img, mode);
    p.templ = prepare(template_img, mode);
    return p;
}

// Whether the module global `is_degenerate_template` refuses a prepared template.
inline bool degenerate_template(nb::handle prepared) { return truth(globals.get("is_degenerate_template")(prepared)); }

// --- template files, cache and scaling -----------------------------------------------------
nb::object make_clear_template_cache(nb::handle module);  // PatternFinder methods
nb::object make_scale_template(nb::handle module);
nb::object make_load_template(nb::handle module);
nb::object make_save_template(nb::handle module);
nb::object make_image_from_array(nb::handle module);  // static method

}  // namespace vireo::pattern_finder
