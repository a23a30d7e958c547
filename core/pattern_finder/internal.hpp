// Shared declarations of the pattern-finder module's sources.
#pragma once

#include "args.hpp"
#include "image.hpp"
#include "pyclass.hpp"

namespace vireo::pf {

using args::Kind;
using args::Param;
using args::Signature;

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

// The prepared match image of `img` for `mode` (a str already tested), as the static method
// computes it; used by the matchers when no override is in place.
nb::object prepare_match_img(nb::handle img, nb::handle mode);
// Whether a prepared image is degenerate (every channel constant).
bool is_degenerate(nb::handle prepared);

// --- response statistics and matching -------------------------------------------------------
nb::object make_max_outside(nb::handle module);
nb::object make_response_diagnostics(nb::handle module);
nb::object make_set_threshold(nb::handle module);          // PatternFinder.set_threshold
nb::object make_match_template(nb::handle module);         // PatternFinder.match_template
nb::object make_match_template_multi(nb::handle module);   // PatternFinder.match_template_multi

// --- template files, cache and scaling -----------------------------------------------------
nb::object make_clear_template_cache(nb::handle module);  // PatternFinder methods
nb::object make_scale_template(nb::handle module);
nb::object make_load_template(nb::handle module);
nb::object make_save_template(nb::handle module);
nb::object make_image_from_array(nb::handle module);  // static method

}  // namespace vireo::pf
