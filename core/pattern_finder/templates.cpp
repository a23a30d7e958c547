// Template files: loading through the per-instance modification-time cache, saving, scaling,
// and gray arrays made into BGR images.
//
// The file system is reached through the module global `os` (`os.path`), the bytes through
// `np.fromfile` / `ndarray.tofile` and the codecs through `cv2.imdecode` / `cv2.imencode`, so
// any path the file system accepts works, whatever characters it holds. The two cache dicts are
// the instance's `_template_cache` and `_template_mtime`, read through the instance each time.
// A caller's array reaches OpenCV in a layout it reads correctly (for_opencv).
#include "internal.hpp"
#include "pyops.hpp"

namespace vireo::pattern_finder {

namespace {

nb::object os_path(const char *name) { return nb::getattr(nb::getattr(globals.get("os"), "path"), name); }

nb::object cv2_attr(const char *name) { return nb::getattr(globals.get("cv2"), name); }


// A path holding a NUL character would reach the operating system cut short at the NUL and
// name another file; such a path is refused before anything touches the file system.
void refuse_embedded_nul(nb::handle path) {
    if (!PyUnicode_Check(path.ptr())) return;
    Py_ssize_t at = PyUnicode_FindChar(path.ptr(), 0, 0, PyUnicode_GET_LENGTH(path.ptr()), 1);
    if (at == -2) throw_error_already_set();
    if (at >= 0) raise(PyExc_ValueError, "embedded null character in path");
}

// Raises `type` with `message`, chained to the OpenCV error being handled.
[[noreturn]] void raise_from(PyObject *type, nb::handle message, nb::python_error &cause) {
    nb::object error = steal_or_throw(PyObject_CallOneArg(type, message.ptr()));
    nb::object cause_value = nb::borrow(cause.value());
    PyException_SetCause(error.ptr(), Py_NewRef(cause_value.ptr()));
    PyException_SetContext(error.ptr(), cause_value.release().ptr());
    PyErr_SetObject(type, error.ptr());
    throw_error_already_set();
}

// os.path.getmtime(path), or None when the time cannot be read (any OSError).
nb::object mtime_or_none(nb::handle path) {
    try {
        return os_path("getmtime")(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::none();
    }
}

constexpr auto load_template_sig = args::spec("PatternFinder.load_template", {{"self"}, {"filepath", Kind::ExactStr}});

nb::object load_template(nb::handle self, nb::handle filepath) {
    nb::object abs_path = os_path("abspath")(filepath);

    int cached = PySequence_Contains(nb::getattr(self, "_template_cache").ptr(), abs_path.ptr());
    if (cached < 0) throw_error_already_set();
    if (cached) {
        nb::object mtime = mtime_or_none(abs_path);
        nb::object recorded = nb::getattr(nb::getattr(self, "_template_mtime"), "get")(abs_path);
        // Only a recorded time equal to the file's current one counts as unchanged: an entry
        // without a recorded time, or a file whose time cannot be read, is loaded again.
        if (!recorded.is_none() && !mtime.is_none() && compare(recorded, mtime, Py_EQ))
            return nb::getattr(self, "_template_cache")[abs_path];
        nb::del(nb::getattr(self, "_template_cache")[abs_path]);
        nb::getattr(nb::getattr(self, "_template_mtime"), "pop")(abs_path, nb::none());
    }

    if (!truth(os_path("exists")(abs_path))) {
        nb::object message = translated("模板图片不存在: {path}", {{"path", abs_path}});
        raise(PyExc_FileNotFoundError, message);
    }
    refuse_embedded_nul(abs_path);

    nb::handle np = globals.get("np");
    nb::object img_data = nb::getattr(np, "fromfile")(abs_path, nb::arg("dtype") = nb::getattr(np, "uint8"));

    // An empty file, a file the codecs reject and one whose header they refuse (OpenCV
    // asserts on those) are all files that cannot be decoded.
    nb::object img;
    if (nb::len(img_data) != 0) {
        nb::object cv2_error = cv2_attr("error");
        try {
            img = cv2_attr("imdecode")(img_data, cv2_attr("IMREAD_COLOR"));
        } catch (nb::python_error &e) {
            if (!e.matches(cv2_error)) throw;
            raise_from(PyExc_ValueError, translated("无法加载图片: {path}", {{"path", abs_path}}), e);
        }
    }
    if (!img.is_valid() || img.is_none()) {
        nb::object message = translated("无法加载图片: {path}", {{"path", abs_path}});
        raise(PyExc_ValueError, message);
    }

    nb::getattr(self, "_template_cache")[abs_path] = img;
    nb::getattr(self, "_template_mtime")[abs_path] = os_path("getmtime")(abs_path);
    return img;
}

constexpr auto save_template_sig =
    args::spec("PatternFinder.save_template", {{"self"}, {"img"}, {"filepath", Kind::ExactStr}});

void save_template(nb::handle, nb::handle img, nb::handle filepath) {
    refuse_embedded_nul(filepath);
    nb::object ext = os_path("splitext")(filepath)[1];
    const bool png = compare(nb::getattr(ext, "lower")(), nb::str(".png"), Py_EQ);
    nb::object flag = cv2_attr(png ? "IMWRITE_PNG_COMPRESSION" : "IMWRITE_JPEG_QUALITY");
    nb::list params;
    params.append(flag);
    params.append(nb::int_(95));

    nb::object encoded = cv2_attr("imencode")(ext, for_opencv(img), params);
    if (nb::len(encoded) != 2) raise(PyExc_ValueError, "unexpected result of cv2.imencode");
    nb::object success = encoded[0], buf = encoded[1];
    if (truth(success)) nb::getattr(buf, "tofile")(filepath);
}

// max(1, round(side * scale)), with the interpreter's rounding (halves to even) and its errors
// for a product that is not a number or is infinite.
nb::object scaled_side(nb::handle side, double scale) {
    nb::object rounded = round_half_even(mul(side, pyfloat(scale)));
    nb::object one = nb::int_(1);
    return compare(rounded, one, Py_GT) ? rounded : one;
}

constexpr auto scale_template_sig = args::spec(
    "PatternFinder.scale_template",
    {{"self"}, {"template_img"}, {"scale_x", Kind::FloatInterpreterError}, {"scale_y", Kind::FloatInterpreterError}});

nb::object scale_template(nb::handle, nb::handle template_img, double scale_x, double scale_y) {
    if (scale_x == 1.0 && scale_y == 1.0) return nb::borrow(template_img);
    const auto [h, w] = shape2(template_img);
    nb::object new_w = scaled_side(w, scale_x);
    nb::object new_h = scaled_side(h, scale_y);
    return cv2_attr("resize")(for_opencv(template_img), nb::make_tuple(new_w, new_h),
                              nb::arg("interpolation") = cv2_attr("INTER_CUBIC"));
}

constexpr auto image_from_array_sig = args::spec("PatternFinder.image_from_array", {{"arr"}});

nb::object image_from_array(nb::handle arr) {
    if (arr.is_none()) return nb::none();
    if (nb::len(nb::getattr(arr, "shape")) == 2)
        return cv2_attr("cvtColor")(for_opencv(arr), cv2_attr("COLOR_GRAY2BGR"));
    return nb::borrow(arr);
}

constexpr auto clear_template_cache_sig = args::spec("PatternFinder.clear_template_cache", {{"self"}});

void clear_template_cache(nb::handle self) {
    nb::getattr(nb::getattr(self, "_template_cache"), "clear")();
    nb::getattr(nb::getattr(self, "_template_mtime"), "clear")();
}

}  // namespace

nb::object make_clear_template_cache(nb::handle module) {
    return args::function<clear_template_cache_sig>(module, clear_template_cache, "清空模板缓存。");
}

nb::object make_scale_template(nb::handle module) {
    return args::function<scale_template_sig>(module, scale_template, "按横向与纵向比例缩放模板（双三次插值）。");
}

nb::object make_load_template(nb::handle module) {
    return args::function<load_template_sig>(module, load_template,
                                             "加载模板图片（BGR）；文件修改时间不变时返回缓存中的同一图像。");
}

nb::object make_save_template(nb::handle module) {
    return args::function<save_template_sig>(module, save_template, "按文件扩展名的格式保存模板图片。");
}

nb::object make_image_from_array(nb::handle module) {
    return args::function<image_from_array_sig>(module, image_from_array, "把灰度数组转换为 BGR 图像；其他数组原样返回。");
}

}  // namespace vireo::pattern_finder
