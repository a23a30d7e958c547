// DeltaWatch: changed regions between consecutive frames on a grid of square blocks.
//
// For 8-bit BGR(A) frames one native pass over the frame (grid_kernel.hpp, without the GIL)
// makes the gray image, compares it with the reference and counts the changed pixels of every
// block; the block map is then closed and labelled by OpenCV. Any other input takes the same
// steps through OpenCV and NumPy, so that their results and errors are OpenCV's own.
#include "internal.hpp"
#include "grid_kernel.hpp"
#include "pyops.hpp"

#include <cstdint>
#include <cstddef>
#include <vector>

namespace vireo::delta_watch {

namespace {

// A frame the native pass takes as OpenCV's conversion would: a non-empty 8-bit NumPy array of
// 3 or 4 channels.
bool native_frame(nb::handle frame, ImageView &view) {
    if (!is_ndarray(frame)) return false;
    view = ImageView::of(frame);
    return view.ok() && view.ndim() == 3 && (view.channels() == 3 || view.channels() == 4) && !view.empty();
}

// The gray image of a frame accepted by native_frame.
nb::object native_gray(const ImageView &frame) {
    ImageView gray_view;
    nb::object gray = new_u8_array(frame.rows(), frame.cols(), 0, gray_view);
    {
        nb::gil_scoped_release release;
        grid::gray(frame.plain(), gray_view.plain_out());
    }
    return gray;
}

// ---- the steps through OpenCV and NumPy ---------------------------------------------------

// `np.zeros((h // bs, w // bs), np.uint8)`: the empty block map.
nb::object zero_block_map(nb::handle h, nb::handle w, nb::handle bs) {
    nb::object np = globals.get("np");
    nb::object shape = nb::make_tuple(floordiv(h, bs), floordiv(w, bs));
    return nb::getattr(np, "zeros")(shape, nb::getattr(np, "uint8"));
}

// A map with no block: nothing in the frame can have changed, and OpenCV refuses such maps.
bool no_blocks(nb::handle block_map) { return !truth(nb::getattr(block_map, "size")); }

// The regions of a block map: the map closed and labelled by OpenCV, one region for each label
// of at least `min_change_area` pixels.
nb::object regions_of(nb::handle self, nb::handle block_map, nb::handle bs) {
    nb::object cv2 = globals.get("cv2"), np = globals.get("np");
    nb::object kernel = nb::getattr(np, "ones")(nb::make_tuple(3, 3), nb::getattr(np, "uint8"));
    nb::object closed = nb::getattr(cv2, "morphologyEx")(block_map, nb::getattr(cv2, "MORPH_CLOSE"), kernel);
    nb::object labelled = nb::getattr(cv2, "connectedComponentsWithStats")(closed, nb::arg("connectivity") = 8);
    nb::object num_labels = item(labelled, nb::int_(0));
    nb::object stats = item(labelled, nb::int_(2));
    nb::object left_k = nb::getattr(cv2, "CC_STAT_LEFT"), top_k = nb::getattr(cv2, "CC_STAT_TOP");
    nb::object width_k = nb::getattr(cv2, "CC_STAT_WIDTH"), height_k = nb::getattr(cv2, "CC_STAT_HEIGHT");
    nb::object min_area = nb::getattr(self, "min_change_area");
    nb::object region_type = record_type("ChangedRegion");
    nb::object two = nb::int_(2);

    nb::list regions;
    const long long n = index_value(num_labels);
    for (long long label = 1; label < n; ++label) {
        nb::object id = pyint(label);
        nb::object c = item(stats, nb::make_tuple(id, left_k)), r = item(stats, nb::make_tuple(id, top_k));
        nb::object cw = item(stats, nb::make_tuple(id, width_k)), ch = item(stats, nb::make_tuple(id, height_k));
        nb::object px_width = mul(cw, bs), px_height = mul(ch, bs);
        nb::object area = mul(px_width, px_height);
        if (compare(area, min_area, Py_LT)) continue;
        nb::object left = mul(c, bs), top = mul(r, bs);
        nb::object cx = add(left, floordiv(px_width, two)), cy = add(top, floordiv(px_height, two));
        regions.append(region_type(nb::arg("rect") = nb::make_tuple(left, top, px_width, px_height),
                                   nb::arg("center_x") = cx, nb::arg("center_y") = cy, nb::arg("area") = area));
    }
    return regions;
}

// The whole comparison through OpenCV and NumPy, from the gray image of the frame: the
// difference, the threshold, the block map and its regions.
nb::object compare_through_opencv(nb::handle self, nb::handle gray, nb::handle prev) {
    nb::object cv2 = globals.get("cv2"), np = globals.get("np");
    nb::object diff = nb::getattr(cv2, "absdiff")(gray, for_opencv(prev));
    nb::setattr(self, "_prev_gray", gray);
    nb::object thresh = item(nb::getattr(cv2, "threshold")(diff, nb::getattr(self, "change_threshold"), 255,
                                                            nb::getattr(cv2, "THRESH_BINARY")),
                             nb::int_(1));
    nb::object bs = nb::getattr(self, "block_size");
    nb::object shape = nb::getattr(thresh, "shape");
    nb::object h = item(shape, nb::int_(0)), w = item(shape, nb::int_(1));
    nb::object block_map = zero_block_map(h, w, bs);
    if (no_blocks(block_map)) return nb::list();

    nb::object limit = mul(mul(bs, bs), nb::float_(0.03));
    nb::object count_nonzero = nb::getattr(np, "count_nonzero");
    nb::object one = nb::int_(1);
    nb::object grid_h = item(nb::getattr(block_map, "shape"), nb::int_(0));
    nb::object grid_w = item(nb::getattr(block_map, "shape"), nb::int_(1));
    const long long gh = index_value(grid_h), gw = index_value(grid_w);
    for (long long row = 0; row < gh; ++row) {
        nb::object r = pyint(row);
        nb::object rows = slice(mul(r, bs), mul(add(r, one), bs));
        for (long long col = 0; col < gw; ++col) {
            nb::object c = pyint(col);
            nb::object cols = slice(mul(c, bs), mul(add(c, one), bs));
            nb::object block = item(thresh, nb::make_tuple(rows, cols));
            if (compare(count_nonzero(block), limit, Py_GT))
                if (PyObject_SetItem(block_map.ptr(), nb::make_tuple(r, c).ptr(), one.ptr()) != 0)
                    throw_error_already_set();
        }
    }
    return regions_of(self, block_map, bs);
}

// The value OpenCV's binary threshold compares 8-bit differences with (its floor of the
// threshold, as it reports it), asked of OpenCV itself on one pixel.
long long opencv_threshold(nb::handle cv2, nb::handle np, nb::handle threshold) {
    static PyObject *pixel = nullptr;
    if (!pixel) pixel = nb::getattr(np, "zeros")(nb::make_tuple(1, 1), nb::getattr(np, "uint8")).release().ptr();
    nb::object used = item(nb::getattr(cv2, "threshold")(nb::handle(pixel), threshold, 255, nb::getattr(cv2, "THRESH_BINARY")),
                           nb::int_(0));
    const double t = as_double(used);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) raise(PyExc_ValueError, "unexpected threshold");
    return (long long)t;
}

constexpr auto detect_sig = args::spec("DeltaWatch.detect", {{"self"}, {"frame"}});

nb::object detect(nb::handle self, nb::handle frame) {
    ImageView fv;
    if (!native_frame(frame, fv)) {
        // OpenCV converts (or refuses) the frame; the rest follows its result.
        nb::object cv2 = globals.get("cv2");
        nb::object gray = nb::getattr(cv2, "cvtColor")(for_opencv(frame), nb::getattr(cv2, "COLOR_BGR2GRAY"));
        nb::object prev = nb::getattr(self, "_prev_gray");
        if (prev.is_none()) {
            nb::setattr(self, "_prev_gray", gray);
            return nb::list();
        }
        return compare_through_opencv(self, gray, prev);
    }

    nb::object prev = nb::getattr(self, "_prev_gray");
    if (prev.is_none()) {
        nb::setattr(self, "_prev_gray", native_gray(fv));
        return nb::list();
    }

    // Everything the fused pass needs; whatever is missing or unusual takes OpenCV's way, which
    // also raises each error where OpenCV raises it.
    ImageView pv;
    nb::object bs, block_map;
    ptrdiff_t block = 0;
    long long t = 0;
    bool fused = is_ndarray(prev);
    if (fused) {
        pv = ImageView::of(prev);
        fused = pv.ok() && pv.ndim() == 2 && pv.rows() == fv.rows() && pv.cols() == fv.cols();
    }
    if (fused) {
        try {
            nb::object cv2 = globals.get("cv2"), np = globals.get("np");
            t = opencv_threshold(cv2, np, nb::getattr(self, "change_threshold"));
            bs = nb::getattr(self, "block_size");
            block_map = zero_block_map(nb::int_(fv.rows()), nb::int_(fv.cols()), bs);
            if (PyIndex_Check(bs.ptr())) block = ptrdiff_t(clamped_int(bs, PTRDIFF_MIN, PTRDIFF_MAX));
            fused = block > 0;
        } catch (nb::python_error &) {
            fused = false;
        }
    }
    if (!fused) return compare_through_opencv(self, native_gray(fv), prev);

    const bool empty = no_blocks(block_map);
    ImageView map_view;
    if (!empty) {
        // The counts come on the grid of the frame; a map of another shape takes OpenCV's way.
        map_view = ImageView::of(block_map, true);
        if (!map_view.ok() || map_view.ndim() != 2 || map_view.rows() != fv.rows() / block ||
            map_view.cols() != fv.cols() / block) {
            map_view = ImageView();
            return compare_through_opencv(self, native_gray(fv), prev);
        }
    }
    // OpenCV's binary threshold marks every pixel below 0 and none from 255 on; in between the
    // pass counts the pixels above it.
    enum class Marked { Counted, All, None };
    const Marked marked = t < 0 ? Marked::All : (t >= 255 ? Marked::None : Marked::Counted);
    ImageView gray_view;
    nb::object gray = new_u8_array(fv.rows(), fv.cols(), 0, gray_view);
    std::vector<int64_t> counts;
    {
        nb::gil_scoped_release release;
        if (!empty && marked == Marked::Counted)
            counts = grid::gray_and_counts(fv.plain(), pv.plain(), gray_view.plain_out(), block, uint8_t(t));
        else
            grid::gray(fv.plain(), gray_view.plain_out());
    }
    nb::setattr(self, "_prev_gray", gray);
    if (empty) return nb::list();

    const double limit = as_double(mul(mul(bs, bs), nb::float_(0.03)));
    const int64_t all = int64_t(block) * block;
    const ptrdiff_t grid_cols = map_view.cols();
    for (ptrdiff_t row = 0; row < map_view.rows(); ++row) {
        uint8_t *out = map_view.mutable_row(row);
        for (ptrdiff_t col = 0; col < grid_cols; ++col) {
            const int64_t n = marked == Marked::All ? all : (marked == Marked::None ? 0 : counts[size_t(row * grid_cols + col)]);
            out[col * map_view.col_stride()] = double(n) > limit ? 1 : 0;
        }
    }
    map_view = ImageView();
    return regions_of(self, block_map, bs);
}

// ---- the class ------------------------------------------------------------------------------

constexpr auto init_sig = args::spec("DeltaWatch.__init__", {{"self"},
                                                             {"block_size", Kind::Int, 50},
                                                             {"change_threshold", Kind::FloatInterpreterError, 30.0},
                                                             {"min_change_area", Kind::Int, 900}});

void init(nb::handle self, nb::handle block_size, nb::handle change_threshold, nb::handle min_change_area) {
    if (compare(block_size, nb::int_(10), Py_LT)) raise(PyExc_ValueError, "block_size must be >= 10");
    nb::setattr(self, "block_size", block_size);
    nb::setattr(self, "change_threshold", change_threshold);
    nb::setattr(self, "min_change_area", min_change_area);
    nb::setattr(self, "_prev_gray", nb::none());
}

}  // namespace

nb::object make_delta_watch(nb::handle module) {
    return make_class(module, "DeltaWatch", {},
                      {{"__init__", args::method(args::function<init_sig>(module, init))},
                       {"detect", args::method(args::function<detect_sig>(module, detect))}},
                      "网格帧差检测器：把每一帧与上一帧比较，返回发生变化的区域。");
}

}  // namespace vireo::delta_watch
