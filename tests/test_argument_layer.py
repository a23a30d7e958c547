"""The argument layer the three modules share: what its functions report about themselves, that
they pickle by reference, that refusing an argument costs no memory, and that a C++ function
whose parameters do not fit its signature does not compile."""

import concurrent.futures
import pathlib
import pickle
import re
import subprocess
import sys
import sysconfig

import pytest

import vireo.core.action_driver as ad
import vireo.core.delta_watch as dw
import vireo.core.pattern_finder as pf


FUNCTIONS = [
    (pf, "degenerate_modes"),
    (pf, "_response_diagnostics"),
    (pf, "PatternFinder.match_template"),
    (pf, "PatternFinder.image_from_array"),
    (pf, "ImageMatchResult.__init__"),
    (dw, "DeltaWatch.detect"),
    (ad, "ActionDriver.click"),
]


def _lookup(module, qualname):
    obj = module
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("module, qualname", FUNCTIONS)
def test_functions_name_their_module_and_pickle_by_reference(module, qualname):
    fn = _lookup(module, qualname)
    assert fn.__module__ == module.__name__
    assert fn.__qualname__ == qualname
    assert fn.__name__ == qualname.rsplit(".", 1)[-1]
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn


def test_the_function_type_keeps_its_own_module_name():
    # A `__module__` of the instances must not stand in the type's namespace, where it would be
    # the type's module name.
    tp = type(pf.degenerate_modes)
    assert isinstance(tp.__module__, str)
    assert tp.__module__ != pf.__name__
    assert type(dw.DeltaWatch.detect).__module__ == tp.__module__


def _refusals():
    """Calls that each raise the argument layer's own TypeError for an argument's type."""
    finder = pf.PatternFinder()
    return [
        lambda: pf.ImageMatchResult(True, x="3"),            # Int
        lambda: pf.ImageMatchResult(True, rect=[1, 2]),       # exact tuple
        lambda: pf.ImageMatchResult(True, template_name=b""),  # exact str
        lambda: finder.match_template(None, threshold="x"),   # float or None
        lambda: finder.load_template(1),
        lambda: dw.DeltaWatch(block_size="10"),
        lambda: ad.ActionDriver.set_marker_duration(None, "1"),  # float naming the argument
    ]


def test_refused_arguments_leave_no_memory_behind():
    calls = _refusals()

    def run(times):
        for _ in range(times):
            for call in calls:
                try:
                    call()
                except TypeError:
                    pass

    run(200)  # warm caches (interned strings, type caches, free lists)
    before = sys.getallocatedblocks()
    run(5000)
    grown = sys.getallocatedblocks() - before
    # A leak of one object per refusal would grow by 35000 blocks.
    assert grown < 500, grown


# ---- signatures checked when the module is compiled -------------------------------------------

PRELUDE = """
#include "args.hpp"
using namespace vireo;
using args::Kind;
"""

FITTING = """
constexpr auto a_sig = args::spec("a", {{"self"}, {"x", Kind::Int, 0}, {"y", Kind::IntOrNone, args::none()},
                                        {"t", Kind::Float, 0.5}, {"u", Kind::FloatOrNone, args::none()},
                                        {"v", Kind::FloatInterpreterError}, {"flag", Kind::Truth, false},
                                        {"name", Kind::ExactStr, "n"}, {"rect", Kind::ExactTupleOrNone, args::none()},
                                        {"items", Kind::ExactList}, {"opts", Kind::ExactDictOrNone, args::none()}});
nb::object a(nb::handle, long long, std::optional<long long>, double, std::optional<double>, double, bool,
             nb::str, std::optional<nb::tuple>, nb::list, nb::handle) { return nb::none(); }
constexpr auto b_sig = args::spec("b", {{"self"}}, "keys");
constexpr auto c_sig = args::spec("c");
static const args::Signature d_sig{"d", {{"x", Kind::Int}, {"y", Kind::Object, args::Default::object(Py_None)}}};
nb::object make(nb::handle m, int k) {
    args::function<a_sig>(m, a);
    args::function<b_sig>(m, [k](nb::handle, nb::tuple keys) { return k + nb::len(keys) > 0; });
    args::function(m, &d_sig, [](long long x, nb::handle) { return x; });
    return args::function<c_sig>(m, [] {});
}
"""

MISFITS = {
    "int-as-double": ('{{"x", Kind::Int}}', "nb::handle(double)", "parameter_fits_its_kind<0>"),
    "float-or-none-as-double": ('{{"self"}, {"t", Kind::FloatOrNone}}', "void(nb::handle, double)",
                                "parameter_fits_its_kind<1>"),
    "none-default-as-double": ('{{"t", Kind::Float, args::none()}}', "void(double)", "parameter_fits_its_kind<0>"),
    "truth-as-integer": ('{{"a"}, {"b"}, {"flag", Kind::Truth}}', "void(nb::handle, nb::handle, long long)",
                         "parameter_fits_its_kind<2>"),
    "exact-list-as-tuple": ('{{"items", Kind::ExactList}}', "void(nb::tuple)", "parameter_fits_its_kind<0>"),
    "str-as-optional": ('{{"name", Kind::ExactStr}}', "void(std::optional<nb::str>)", "parameter_fits_its_kind<0>"),
    "parameter-missing": ('{{"self"}, {"x", Kind::Int}}', "void(nb::handle)", "one C++ parameter per signature"),
    "parameter-extra": ('{{"self"}}', "void(nb::handle, nb::handle)", "one C++ parameter per signature"),
    "varargs-not-a-tuple": ('{{"self"}}, "keys"', "void(nb::handle, nb::list)", "handed over as nb::tuple"),
    "former-kind-name": ('{{"name", Kind::Str}}', "void(nb::str)", "vireo::args::Kind"),
}

# The former way of writing a function, which reads the bound arguments by position.
POSITIONAL = """
static const args::Signature sig{"f", {{"x"}}};
nb::object make(nb::handle m) { return args::function(m, &sig, [](const args::Bound &a) { return nb::borrow(a[0]); }); }
"""


def _misfit_source(params, fn_type):
    return f"""
constexpr auto sig = args::spec("f", {params});
{fn_type.split("(")[0]} f({fn_type.split("(", 1)[1]} {{ {"" if fn_type.startswith("void") else "return {};"} }}
nb::object make(nb::handle m) {{ return args::function<sig>(m, f); }}
"""


def _compiler():
    """The C++ compiler of the build the modules come from, with its flags."""
    build = pathlib.Path(pf.__file__).resolve().parents[3]
    cache = build / "CMakeCache.txt"
    if not cache.exists():
        pytest.skip("the modules do not come from a CMake build")
    m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache.read_text(), re.M)
    root = pathlib.Path(__file__).resolve().parents[1]
    import nanobind

    return [m.group(1).strip(), "-std=c++20", "-fsyntax-only", "-fvisibility=hidden",
            f"-I{root / 'core' / 'common'}", f"-I{nanobind.include_dir()}",
            f"-I{sysconfig.get_paths()['include']}", "-x", "c++", "-"]


@pytest.fixture(scope="module")
def compiled():
    """Each source compiled once, all at the same time: name -> (exit status, messages)."""
    command = _compiler()
    sources = {"fitting": PRELUDE + FITTING}
    sources.update({name: PRELUDE + _misfit_source(p, t) for name, (p, t, _) in MISFITS.items()})
    sources["positional"] = PRELUDE + POSITIONAL

    def run(source):
        r = subprocess.run(command, input=source, capture_output=True, text=True)
        return r.returncode, r.stderr

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return dict(zip(sources, pool.map(run, sources.values())))


def test_fitting_parameters_compile(compiled):
    status, messages = compiled["fitting"]
    assert status == 0, messages


@pytest.mark.parametrize("name", MISFITS)
def test_parameters_that_do_not_fit_the_signature_do_not_compile(compiled, name):
    status, messages = compiled[name]
    assert status != 0
    assert MISFITS[name][2] in messages, messages


def test_bound_arguments_cannot_be_read_by_position(compiled):
    status, messages = compiled["positional"]
    assert status != 0
    assert "const vireo::args::Bound" in messages, messages
