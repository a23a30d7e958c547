// Bar template files: reading an image file by its bytes (any path the interpreter can open),
// and storing a crop as a task's bar template through the host's resource store, with the
// crop's median colour as its swatch.
#include "bar_profile_kernel.hpp"
#include "bar_search.hpp"
#include "pyops.hpp"

#include <array>
#include <string>
#include <vector>

namespace vireo::delta_watch {

namespace {

constexpr auto imread_unicode_sig = args::spec("_imread_unicode", {{"path", Kind::ExactStr}});

nb::object imread_unicode(nb::handle path) {
    try {
        nb::object f = globals.get("open")(path, "rb");
        nb::object data;
        try {
            data = nb::getattr(f, "read")();
        } catch (...) {
            try {
                nb::getattr(f, "close")();
            } catch (nb::python_error &) {
            }
            throw;
        }
        nb::getattr(f, "close")();
        nb::object np = globals.get("np");
        nb::object buf = nb::getattr(np, "frombuffer")(data, nb::arg("dtype") = nb::getattr(np, "uint8"));
        nb::object cv2 = globals.get("cv2");
        return nb::getattr(cv2, "imdecode")(buf, nb::getattr(cv2, "IMREAD_COLOR"));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) return nb::none();
        throw;
    } catch (std::exception &) {
        return nb::none();
    }
}

// ---- save_bar_template ---------------------------------------------------------------------

// The characters of `name` that are alphanumeric by the interpreter's own character properties
// (str.isalnum), space, "-" or "_"; "bar" when none is left. A name that Windows reserves for a
// device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, any letter case) gets a trailing "_", so
// that the store writes a file and not to the device.
nb::object safe_name(nb::handle name) {
    PyObject *s = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> kept;
    kept.reserve(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == ' ' || ch == '-' || ch == '_' || Py_UNICODE_ISALNUM(ch)) kept.push_back(ch);
    }
    if (kept.empty()) return nb::str("bar");

    std::string upper;
    for (Py_UCS4 ch : kept) upper += ch < 128 ? char(ch >= 'a' && ch <= 'z' ? ch - 32 : ch) : '\x7f';
    const bool device = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                        (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
                         upper[3] >= '1' && upper[3] <= '9');
    if (device) kept.push_back('_');
    return steal_or_throw(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), Py_ssize_t(kept.size())));
}

// A crop the store can write and the swatch can be taken from: a NumPy array of height x width
// x 3 with at least one pixel.
void check_crop(nb::handle crop) {
    if (!is_ndarray(crop))
        raise(PyExc_ValueError, "crop_bgr must be a BGR image (a NumPy array of height x width x 3), not " + type_name_of(crop));
    nb::object shape = nb::getattr(crop, "shape");
    const size_t dims = nb::len(shape);
    bool ok = dims == 3;
    for (size_t i = 0; ok && i < 3; ++i) {
        const long long v = nb::cast<long long>(shape[i]);
        ok = i == 2 ? v == 3 : v > 0;
    }
    if (!ok) {
        std::string text = "crop_bgr must be a non-empty BGR image of height x width x 3, got shape ";
        text += nb::str(nb::repr(shape)).c_str();
        raise(PyExc_ValueError, text);
    }
}

// Median of each channel over the crop's pixels, truncated toward zero: (blue, green, red).
std::array<nb::object, 3> median_bgr(nb::handle crop) {
    ImageView v = ImageView::of(crop);
    if (v.ok() && v.ndim() == 3 && v.channels() == 3) {
        std::array<int, 3> medians;
        {
            nb::gil_scoped_release release;
            medians = bar_profile::channel_medians(v.plain());
        }
        return {nb::int_(medians[0]), nb::int_(medians[1]), nb::int_(medians[2])};
    }
    // Any other element type: NumPy's median, converted as the integers of NumPy's astype.
    nb::object np = globals.get("np");
    nb::object rows = nb::getattr(crop, "reshape")(-1, 3);
    nb::object med = nb::getattr(nb::getattr(np, "median")(rows, nb::arg("axis") = 0), "astype")(nb::handle((PyObject *)&PyLong_Type));
    std::array<nb::object, 3> out;
    for (int k = 0; k < 3; ++k) out[size_t(k)] = nb::int_(med[nb::int_(k)]);
    return out;
}

constexpr auto save_bar_template_sig = args::spec(
    "save_bar_template", {{"task_dir", Kind::ExactStr}, {"name_id", Kind::ExactStr}, {"crop_bgr"}});

nb::object save_bar_template(nb::handle task_dir, nb::handle name_id, nb::handle crop) {
    check_crop(crop);
    nb::object store = import_from(globals, ".asset_store", "AssetStore");
    nb::object safe = safe_name(name_id);
    nb::getattr(store, "save_bar_template")(task_dir, safe, crop);
    nb::object rel = add(add(nb::str("resources/bar_templates/"), safe), nb::str(".png"));
    auto [b, g, r] = median_bgr(crop);
    return nb::make_tuple(rel, nb::make_tuple(r, g, b));
}

}  // namespace

nb::object make_imread_unicode(nb::handle module) { return args::function<imread_unicode_sig>(module, imread_unicode); }

nb::object make_save_bar_template(nb::handle module) {
    return args::function<save_bar_template_sig>(
        module, save_bar_template, "把裁剪的条形图像保存为任务的条形模板，返回 (相对路径, (R, G, B) 颜色样本)。");
}

}  // namespace vireo::delta_watch
