// vireo.core.delta_watch: the module frame (imports, logger, the record types of the frame
// comparison and of the bar tracking) and the classes and functions, made in module order.
#include "internal.hpp"
#include "module.hpp"
#include "bar_search.hpp"
#include "bar_detector.hpp"

namespace vireo::delta_watch {

// Builds the Python module `delta_watch` when it is imported. The init binds `globals` to the new
// module, stores the Python imports and the logger as module attributes, then makes the record
// types, classes and functions and stores each under its Python name. The makers and the code they
// install find one another through these attributes rather than through C++ links, so an attribute
// must be set before the first lookup that needs it. The record types are ordinary dataclasses
// whose fields the C++ code reads and writes by name.
Globals globals;

namespace {

// A record type made by the module global `dataclass`, without options.
nb::object make_record(nb::handle module, const char *name, const std::vector<Field> &fields, const char *doc) {
    // `dataclass` without options gives mutable records that compare field by field and have no
    // hash, so code that needs to tell two equal records apart must go by identity, as
    // ChangeTracker.update does.
    return make_dataclass(module, globals.get("dataclass"), name, fields, doc);
}

nb::object make_changed_region(nb::handle module) {
    return make_record(module, "ChangedRegion",
                       {{"rect", "tuple"}, {"center_x", "int"}, {"center_y", "int"}, {"area", "int"}},
                       "两帧之间发生变化的一个区域：矩形 (x, y, w, h)、中心点与面积（像素）。");
}

nb::object make_region_track(nb::handle module) {
    // ChangeTracker.update passes `region`, `frame_count` and `change_count` for a new track and
    // relies on the defaults here for the rest. tracker.cpp uses these field names as strings, so
    // a rename must be made there too.
    return make_record(module, "_RegionTrack",
                       {{"region", "ChangedRegion | None", nb::none()},
                        {"frame_count", "int", nb::int_(0)},
                        {"change_count", "int", nb::int_(0)},
                        {"stable_count", "int", nb::int_(0)},
                        {"is_cyclic", "bool", nb::bool_(false)},
                        {"reported", "bool", nb::bool_(false)}},
                       "变化跟踪器对一个变化区域的跟踪状态。");
}

nb::object make_bar_template_config(nb::handle module) {
    // Fields without a default come first, as `dataclass` requires. The colour default is a tuple
    // because `dataclass` rejects a list as a default value.
    return make_record(module, "BarTemplateConfig",
                       {{"label", "str"},
                        {"template_path", "str", nb::str("")},
                        {"color_swatch", "tuple", nb::make_tuple(128, 128, 128)}},
                       "一个条形模板的配置：标签、模板路径与颜色样本 (R, G, B)。");
}

nb::object make_bar_change(nb::handle module) {
    return make_record(module, "BarChange",
                       {{"rect", "tuple"},
                        {"template_label", "str"},
                        {"delta", "float"},
                        {"reference_value", "float"},
                        {"curr_value", "float"},
                        {"orientation", "str"},
                        {"state", "str", nb::str("changed")},
                        {"center_x", "int", nb::int_(0)},
                        {"center_y", "int", nb::int_(0)}},
                       "条形检测器报告的一个事件：数值变化（changed）或条形消失（disappeared）。");
}

nb::object make_bar_track(nb::handle module) {
    // The first three fields must be given for each new track. `last_value` starts as None, which
    // stays distinct from a measured 0.0.
    return make_record(module, "_BarTrack",
                       {{"uid", "tuple"},
                        {"template_label", "str"},
                        {"rect", "tuple"},
                        {"last_value", "float | None", nb::none()},
                        {"out_of_view", "bool", nb::bool_(false)},
                        {"miss_count", "int", nb::int_(0)},
                        {"_acc", "float", nb::float_(0.0)},
                        {"_prev_value", "float", nb::float_(0.0)},
                        {"_low_logged", "bool", nb::bool_(false)},
                        {"_base_left", "int", nb::int_(-1)},
                        {"_base_right", "int", nb::int_(-1)}},
                       "条形检测器对一个被跟踪条形的内部状态。");
}

}  // namespace
}  // namespace vireo::delta_watch

VIREO_MODULE(delta_watch, m) {
    using namespace vireo;
    using namespace vireo::delta_watch;
    // Must come first: the logger line and the record makers below already read through `globals`.
    globals.bind(m);
    m.doc() = "帧差检测与条形数值跟踪：变化区域、变化跟踪器、条形模板与条形检测器。";

    m.attr("logging") = nb::module_::import_("logging");
    m.attr("os") = nb::module_::import_("os");
    // Needed before the first record type, since make_record looks up `dataclass` when it runs.
    m.attr("dataclass") = nb::getattr(nb::module_::import_("dataclasses"), "dataclass");
    m.attr("cv2") = nb::module_::import_("cv2");
    m.attr("np") = nb::module_::import_("numpy");
    // Reads `logging` back from the module, so it must follow that import. The logger carries the
    // module's own `__name__`.
    m.attr("_logger") = nb::getattr(globals.get("logging"), "getLogger")(nb::getattr(m, "__name__"));

    m.attr("ChangedRegion") = make_changed_region(m);
    m.attr("DeltaWatch") = make_delta_watch(m);
    m.attr("_RegionTrack") = make_region_track(m);
    m.attr("ChangeTracker") = make_change_tracker(m);
    m.attr("BarTemplateConfig") = make_bar_template_config(m);
    m.attr("BarChange") = make_bar_change(m);
    m.attr("_BarTrack") = make_bar_track(m);

    // ---- bar templates and bar search, in this order -----------------------------------------
    m.attr("_imread_unicode") = make_imread_unicode(m);
    m.attr("save_bar_template") = make_save_bar_template(m);
    m.attr("_detect_expected_edge") = make_detect_expected_edge(m);
    m.attr("_run_single_strategy") = make_run_single_strategy(m);
    m.attr("find_similar_bars") = make_find_similar_bars(m);

    // ---- the bar detector, last ----------------------------------------------------------------
    m.attr("BarDeltaWatch") = make_bar_delta_watch(m);
}
