"""The .pyi stubs beside the built modules: they parse, name every function, class, method and
constant the module defines (and nothing it lacks), and give each function the module's own
parameters: names, kinds, defaults, static methods as static, records as data classes."""

import ast
import dataclasses
import inspect
import types
from pathlib import Path

import pytest

import vireo.core.action_driver as ad
import vireo.core.delta_watch as dw
import vireo.core.pattern_finder as pf

MODULES = [pf, ad, dw]

# Instance attributes that a stub declares on a class, read from an instance made here.
INSTANCES = {"ImageMatchResult": lambda: pf.ImageMatchResult(True)}

# Members that the class gets from its toolkit rather than from the module.
TOOLKIT_MEMBERS = {"staticMetaObject", "_fields_"}


def stub_of(module):
    path = Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")
    return ast.parse(path.read_text(encoding="utf-8"), filename=str(path))


def defined_by(module, value):
    """Whether a module global is the module's own (not an imported module, class or function)."""
    if isinstance(value, types.ModuleType):
        return False
    if isinstance(value, type) or callable(value):
        return getattr(value, "__module__", None) == module.__name__
    return True


def module_names(module):
    return {n for n, v in vars(module).items() if not n.startswith("__") and defined_by(module, v)}


def class_names(cls):
    return {n for n in vars(cls) if (not n.startswith("__") or n in ("__init__", "__repr__"))
            and n not in TOOLKIT_MEMBERS
            and not (dataclasses.is_dataclass(cls) and n in {f.name for f in dataclasses.fields(cls)})}


def members(body):
    """{name: node} of the definitions and annotated names in a module or class body."""
    out = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            out[node.target.id] = node
    return out


def literal(node):
    value = ast.literal_eval(node)
    return (type(value), value)


def stub_parameters(func):
    a = func.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = [(p.arg, "POSITIONAL_OR_KEYWORD", None if d is None else literal(d))
           for p, d in zip(positional, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, "VAR_POSITIONAL", None))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, "KEYWORD_ONLY", None if d is None else literal(d)))
    if a.kwarg:
        out.append((a.kwarg.arg, "VAR_KEYWORD", None))
    return out


def runtime_parameters(func):
    return [(p.name, p.kind.name,
             None if p.default is inspect.Parameter.empty else (type(p.default), p.default))
            for p in inspect.signature(func).parameters.values()]


def is_static(node):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)


def check_function(where, node, value, problems):
    if isinstance(value, staticmethod) != is_static(node):
        problems.append(f"{where}: static in one and not the other")
    func = value.__func__ if isinstance(value, staticmethod) else value
    stub, runtime = stub_parameters(node), runtime_parameters(func)
    if stub != runtime:
        problems.append(f"{where}: stub {stub} != module {runtime}")


def check_class(where, node, cls, problems):
    stubbed = members(node.body)
    if dataclasses.is_dataclass(cls):
        decorated = any(isinstance(d, ast.Name) and d.id == "dataclass" for d in node.decorator_list)
        fields = [(f.name, None if f.default is dataclasses.MISSING else (type(f.default), f.default))
                  for f in dataclasses.fields(cls)]
        stub_fields = [(n, None if m.value is None else literal(m.value))
                       for n, m in stubbed.items() if isinstance(m, ast.AnnAssign)]
        if not decorated or fields != stub_fields:
            problems.append(f"{where}: data class fields {stub_fields} != module {fields}")
        return
    instance = vars(INSTANCES[cls.__name__]()) if cls.__name__ in INSTANCES else {}
    for name in sorted(class_names(cls) - set(stubbed)):
        problems.append(f"{where}.{name}: not in the stub")
    for name, member in stubbed.items():
        if name not in vars(cls):
            if name not in instance:
                problems.append(f"{where}.{name}: not in the module")
        elif isinstance(member, ast.FunctionDef):
            check_function(f"{where}.{name}", member, vars(cls)[name], problems)
        elif callable(vars(cls)[name]) or isinstance(vars(cls)[name], staticmethod):
            problems.append(f"{where}.{name}: a function, stubbed as an attribute")


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_the_stub_matches_the_module(module):
    stubbed = members(stub_of(module).body)
    problems = [f"{n}: not in the stub" for n in sorted(module_names(module) - set(stubbed))]
    for name, node in stubbed.items():
        if name not in vars(module):
            problems.append(f"{name}: not in the module")
            continue
        value = getattr(module, name)
        if isinstance(node, ast.ClassDef):
            if not isinstance(value, type):
                problems.append(f"{name}: stubbed as a class")
            else:
                check_class(name, node, value, problems)
        elif isinstance(node, ast.FunctionDef):
            check_function(name, node, value, problems)
        elif callable(value) or isinstance(value, type):
            problems.append(f"{name}: stubbed as a constant")
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_the_stub_runs(module):
    # Executed as Python, every name its annotations use must resolve.
    exec(compile(stub_of(module), module.__name__ + ".pyi", "exec"), {"__name__": "stub"})
