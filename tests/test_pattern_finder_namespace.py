import numpy as np
import pytest

import vireo.core.pattern_finder as pf
from vireo.utils import lingo


def test_module_namespace_in_order():
    names = [k for k in vars(pf) if not k.startswith("__")]
    assert names == [
        "os", "cv2", "np", "_", "_VALID_MATCH_MODES", "_srgb_to_linear", "_bgr_to_oklab",
        "is_degenerate_template", "is_unusable_template", "degenerate_modes", "_max_outside",
        "_response_diagnostics", "ImageMatchResult", "PatternFinder",
    ]
    assert pf._VALID_MATCH_MODES == ("grayscale", "perceptual", "color")
    assert pf._ is lingo._
    assert pf.PatternFinder.METHOD_TM_CCOEFF_NORMED == 5
    assert pf.PatternFinder.METHOD_TM_CCORR_NORMED == 3
    assert pf.PatternFinder.METHOD_TM_SQDIFF_NORMED == 1


def test_names_in_their_places():
    names = [k for k in vars(pf) if not k.startswith("__")]
    i = names.index("degenerate_modes")
    assert names[i:i + 4] == ["degenerate_modes", "_max_outside", "_response_diagnostics", "ImageMatchResult"]
    members = [k for k in vars(pf.PatternFinder) if not k.startswith("__")]
    i = members.index("_prepare_match_img")
    assert members[i - 1:i + 3] == ["set_threshold", "_prepare_match_img", "match_template", "match_template_multi"]
    f = pf.PatternFinder()
    assert f.match_template.__func__ is pf.PatternFinder.match_template   # a plain method binding


def test_result_stores_converted_fields_in_order():
    rect, diag = (1, 2, 3, 4), {}
    r = pf.ImageMatchResult(1, x=3.9, y=-3.9, center_x=True, center_y=np.int64(7), confidence=1,
                            rect=rect, diagnostics=diag)
    assert list(vars(r)) == ["success", "x", "y", "center_x", "center_y", "confidence", "rect",
                             "template_name", "fail_reason", "diagnostics", "peak_rect"]
    assert r.success is True and (r.x, r.y, r.center_x, r.center_y) == (3, -3, 1, 7)
    assert type(r.center_y) is int and type(r.confidence) is float and r.confidence == 1.0
    assert r.rect is rect and r.diagnostics is diag
    assert pf.ImageMatchResult([]).success is False


@pytest.mark.parametrize("kwargs, name, expected", [
    ({"x": None}, "x", "int"),
    ({"x": "3"}, "x", "int"),
    ({"rect": [1, 2, 3, 4]}, "rect", "tuple"),
    ({"template_name": None}, "template_name", "str"),
    ({"diagnostics": []}, "diagnostics", "dict"),
])
def test_result_refuses_wrong_types(kwargs, name, expected):
    with pytest.raises(TypeError) as info:
        pf.ImageMatchResult(True, **kwargs)
    assert f"'{name}'" in str(info.value) and expected in str(info.value)


def test_result_conversions_run_before_exact_type_tests():
    # The conversions (x) are checked before the exact-type tests (rect), then signature order.
    with pytest.raises(TypeError, match="'x'"):
        pf.ImageMatchResult(True, rect=[1], x=None)
    with pytest.raises(TypeError, match="real number"):  # the interpreter's own error
        pf.ImageMatchResult(True, rect=[1], confidence=None)
    with pytest.raises(TypeError, match="'rect'"):
        pf.ImageMatchResult(True, rect=[1], template_name=None)


def test_refused_subclass_gets_a_note():
    class Name(str):
        pass

    with pytest.raises(TypeError) as info:
        pf.ImageMatchResult(True, template_name=Name("a"))
    assert info.value.__notes__


@pytest.mark.parametrize("call", [
    lambda: pf.ImageMatchResult(),
    lambda: pf.ImageMatchResult(True, 1, 2, 3, 4, 0.5, None, "", "", None, None, "extra"),
    lambda: pf.ImageMatchResult(True, nope=1),
    lambda: pf.ImageMatchResult(True, success=True),
    lambda: pf.PatternFinder(0.9),
    lambda: pf.PatternFinder(threshold=0.9),
])
def test_call_shape_errors(call):
    with pytest.raises(TypeError):
        call()


def test_repr():
    r = pf.ImageMatchResult(True, x=10, y=5, center_x=12, center_y=6, confidence=0.5)
    assert repr(r) == "ImageMatchResult(success=True, center=(12, 6), confidence=0.500, template=)"
    assert str(r) == repr(r)
    r.template_name = "ok"
    assert repr(r).endswith("template=ok)")
    r.success = 0
    assert repr(r) == "ImageMatchResult(success=False)"
    assert repr(pf.ImageMatchResult(False, confidence=0.5, fail_reason="degenerate_template")) == \
        "ImageMatchResult(success=False)"
    bad = pf.ImageMatchResult(True)
    bad.confidence = "high"
    with pytest.raises((TypeError, ValueError)):
        repr(bad)


def test_result_is_a_plain_class():
    a, b = pf.ImageMatchResult(True), pf.ImageMatchResult(True)
    assert a != b and a == a
    a.extra = 1

    class Mine(pf.ImageMatchResult):
        pass

    assert Mine(False).success is False


def test_finder_instances_own_their_state():
    f, g = pf.PatternFinder(), pf.PatternFinder()
    assert vars(f) == {"_default_threshold": 0.85, "_template_cache": {}, "_template_mtime": {}}
    assert list(vars(f)) == ["_default_threshold", "_template_cache", "_template_mtime"]
    assert f._template_cache is not g._template_cache
    assert f._template_mtime is not g._template_mtime


@pytest.mark.parametrize("value, stored", [
    (np.float32(2.9), 2), (np.uint8(200), 200), (np.bool_(True), 1), (-0.5, 0),
    (__import__("fractions").Fraction(7, 2), 3), (__import__("decimal").Decimal("-4.5"), -4),
])
def test_integer_arguments_take_any_number(value, stored):
    r = pf.ImageMatchResult(True, x=value)
    assert r.x == stored and type(r.x) is int


@pytest.mark.parametrize("value, exc", [
    (float("nan"), ValueError), (float("inf"), OverflowError), (1j, TypeError), (b"3", TypeError),
])
def test_integer_conversion_errors_are_the_interpreters(value, exc):
    with pytest.raises(exc):
        pf.ImageMatchResult(True, x=value)


@pytest.mark.parametrize("value", ["0.5", None, [0.5]])
def test_real_arguments_refuse_non_numbers(value):
    with pytest.raises(TypeError):
        pf.ImageMatchResult(True, confidence=value)


def test_truth_value_errors_reach_the_caller():
    class Undecided:
        def __bool__(self):
            raise RuntimeError("no")

    with pytest.raises(RuntimeError):
        pf.ImageMatchResult(Undecided())
