// VIREO_MODULE(name, m) { ... }: the init of an extension module, as nanobind's NB_MODULE, except
// that an error raised while the module body runs (a library or host module that cannot be
// imported, say) reaches the importer as that very error rather than wrapped in another one.
#pragma once

#include <nanobind/nanobind.h>

// Generates the import entry point of an extension module and the function that fills it. PyInit_
// sets up nanobind and hands back a definition that is built once and kept in a static; the braces
// written after the macro become the body, which runs later, when the exec function is called with
// the module object. The extra macro layer lets arguments that are themselves macros expand before
// they are pasted into names.
#define VIREO_MODULE(name, variable) VIREO_MODULE_IMPL(name, variable)
// For a module called core, this yields PyInit_core, vireo_core_exec and vireo_core_body. Exec
// stores the nanobind internals before entering the body, since binding calls there rely on them,
// and reports failure as -1 with a Python error set. The python_error handler must stay ahead of
// the std::exception one, its base class, or the original error would turn into an ImportError.
// The last line leaves a function header open for the caller's braces.
#define VIREO_MODULE_IMPL(name, variable)                                                          \
    static void vireo_##name##_body(nanobind::module_);                                           \
    static int vireo_##name##_exec(PyObject *m) {                                                 \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                  \
        if (!nanobind::detail::internals) return -1;                                              \
        try {                                                                                     \
            vireo_##name##_body(nanobind::borrow<nanobind::module_>(m));                          \
            return 0;                                                                             \
        } catch (nanobind::python_error &e) {                                                     \
            e.restore();                                                                          \
        } catch (const std::exception &e) {                                                       \
            PyErr_SetString(PyExc_ImportError, e.what());                                         \
        }                                                                                         \
        return -1;                                                                                \
    }                                                                                             \
    static PyObject *vireo_##name##_def = nullptr;                                                \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                          \
    extern "C" PyObject *PyInit_##name(void) {                                                    \
        nanobind::detail::init_singletons();                                                      \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                            \
        if (!vireo_##name##_def)                                                                  \
            vireo_##name##_def =                                                                  \
                NB_CALL(module_new)(#name, nullptr, (void *)vireo_##name##_exec, NB_ABI_MINOR_TAG); \
        return vireo_##name##_def;                                                                \
    }                                                                                             \
    void vireo_##name##_body(nanobind::module_ variable)
