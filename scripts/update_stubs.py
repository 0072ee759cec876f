#!/usr/bin/env python3
"""Checks the hand-kept .pyi stubs of the package hand (python/hand/...,
beside the package's Python files) against the installed extension modules:

    .venv/bin/python scripts/update_stubs.py           # print every difference
    .venv/bin/python scripts/update_stubs.py --new     # also write a skeleton
                                                       # stub for a module that has none

The stubs carry the precise types a type checker needs (the modules take every
argument as a Python object, so the stub generator can only say `object`); the
structure is the modules' own. For every module this compares the stub with
nanobind's stub generator's output for the installed module, run in a fresh
interpreter: the same public names both ways, the same kind of each (class,
function, property, value, re-export), the same bases, and for every callable
its parameters' names, kinds, order and defaults. A record class (dataclass) is
compared field by field with the installed class. Types and docstrings are the
stub's own and are not compared, nor are the instance attributes a class body
declares without a value (`can_id: int`), which the generator cannot see. tests/test_stubs.py runs the same comparison.

A skeleton written with --new is the generator's output: type its parameters
and results by hand. Reinstall the package after editing a stub
(`.venv/bin/pip install .`) so the installed copies match.
"""
import argparse
import ast
import importlib.machinery
import importlib.util
import json
import pathlib
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

TREE = pathlib.Path(__file__).resolve().parent.parent / "python"

# Members the dataclass machinery adds; a record stub declares the class with
# the dataclass decorator instead, and its fields are compared with the
# installed class's.
_DATACLASS_MEMBERS = {"__dataclass_params__", "__dataclass_fields__", "__match_args__", "__hash__"}
_DATACLASS_DECORATORS = {"dataclass", "dataclasses.dataclass"}

_RECORD_FIELDS = r"""
import ast, dataclasses, enum, importlib, json, sys

def default(field):
    if field.default is dataclasses.MISSING:
        return "required" if field.default_factory is dataclasses.MISSING else "factory"
    value = field.default
    if isinstance(value, enum.Enum):
        return type(value).__name__ + "." + value.name
    try:
        ast.literal_eval(repr(value))
    except (ValueError, SyntaxError):
        return "value"  # made at load, such as a time: the stub says `...`
    return repr(value)

out = {}
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    for attr, value in vars(module).items():
        if (isinstance(value, type) and dataclasses.is_dataclass(value)
                and getattr(value, "__module__", None) == name
                and not attr.startswith("_")):
            out[name + ":" + attr] = [["frozen", value.__dataclass_params__.frozen]] + [
                [f.name, default(f)] for f in dataclasses.fields(value)]
# Last line: loading some modules prints.
print("\n" + json.dumps(out))
"""


def installed_package():
    """Folder of the installed package hand."""
    spec = importlib.util.find_spec("hand")
    if spec is None or not spec.submodule_search_locations:
        raise SystemExit("the package hand is not installed in this interpreter")
    return pathlib.Path(list(spec.submodule_search_locations)[0])


def extension_modules():
    """Dotted names of the installed package's extension modules, sorted.

    Only files with this interpreter's own extension suffix count, so the
    native engine's plain shared library beside the modules is left out.
    """
    root = installed_package()
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    names = []
    for path in root.rglob("*" + suffix):
        parts = path.relative_to(root.parent).with_name(path.name[: -len(suffix)]).parts
        names.append(".".join(parts))
    return sorted(names)


def stub_path(name, root=TREE):
    """Where the stub of the module `name` lives under `root`."""
    return root.joinpath(*name.split(".")).with_suffix(".pyi")


def _run(args, out):
    # The working directory is an empty temporary folder, so no checkout on
    # the current directory shadows the installed package.
    run = subprocess.run([sys.executable, *args], cwd=out, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{' '.join(args[:4])} failed:\n{run.stdout}{run.stderr}")
    return run.stdout


def generate(names):
    """{name: stub generator's text} for every module in `names`, from the installed package."""
    with tempfile.TemporaryDirectory() as out:

        def one(name):
            target = pathlib.Path(out, name + ".pyi")
            _run(["-m", "nanobind.stubgen", "-q", "-m", name, "-o", str(target)], out)
            return name, target.read_text(encoding="utf-8")

        with ThreadPoolExecutor(max_workers=4) as pool:
            return dict(pool.map(one, names))


def record_fields(names):
    """{"module:Class": [[field, default]]} for every dataclass the modules define."""
    with tempfile.TemporaryDirectory() as out:
        return json.loads(_run(["-c", _RECORD_FIELDS, *names], out).splitlines()[-1])


def _default(node):
    """A default's text, with a dotted name shortened to its last two parts, so
    `hand.utils.hand_tables.HandSide.RIGHT` and `HandSide.RIGHT` are one."""
    if node is None:
        return None
    text = ast.unparse(node)
    if isinstance(node, ast.Attribute):
        text = ".".join(text.split(".")[-2:])
    return text


def _signature(fn):
    a = fn.args
    params = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "positional-only" if i < len(a.posonlyargs) else "positional"
        params.append(f"{kind} {arg.arg}" + ("" if default is None else f"={_default(default)}"))
    if a.vararg:
        params.append(f"*{a.vararg.arg}")
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        params.append(f"keyword-only {arg.arg}" + ("" if default is None else f"={_default(default)}"))
    if a.kwarg:
        params.append(f"**{a.kwarg.arg}")
    return "(" + ", ".join(params) + ")"


def _decorators(node):
    return [ast.unparse(d) for d in node.decorator_list]


def _public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def structure(text):
    """{dotted member name: description} of a stub's public surface."""
    found = {}

    def add(key, value):
        # Overloads of one callable accumulate under one key.
        if key in found and value.startswith("def ") and found[key].startswith("def "):
            found[key] += " | " + value[4:]
        else:
            found[key] = value

    def walk(body, prefix, in_record):
        for node in body:
            if isinstance(node, ast.ClassDef):
                if not _public(node.name):
                    continue
                record = _record_decorator(node) is not None
                bases = ", ".join(ast.unparse(b).split(".")[-1] for b in node.bases)
                add(prefix + node.name, f"class({bases})" + (" record" if record else ""))
                walk(node.body, prefix + node.name + ".", record)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                if not _public(node.name):
                    continue
                decorators = [d for d in _decorators(node) if d not in ("overload", "typing.overload")]
                if "property" in decorators:
                    add(prefix + node.name, "property")
                elif any(d.endswith(".setter") for d in decorators):
                    add(prefix + node.name + ".setter", "property setter")
                else:
                    add(prefix + node.name, "def " + " ".join("@" + d for d in decorators)
                        + (" " if decorators else "") + _signature(node))
            elif isinstance(node, (ast.Assign, ast.AnnAssign)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                for target in targets:
                    if isinstance(target, ast.Name) and _public(target.id):
                        if in_record and target.id in _DATACLASS_MEMBERS:
                            continue
                        if in_record and isinstance(node, ast.AnnAssign):
                            continue  # a field: compared with the installed record
                        if prefix and isinstance(node, ast.AnnAssign) and node.value is None:
                            continue  # an instance attribute, which the generator cannot see
                        add(prefix + target.id, "value")
            elif isinstance(node, ast.ImportFrom):
                for alias in node.names:
                    if alias.asname == alias.name and _public(alias.name):
                        add(prefix + alias.name, f"re-export of {node.module}.{alias.name}")

    walk(ast.parse(text).body, "", False)
    return found


def _record_decorator(node):
    """The dataclass decorator of a class node, or None."""
    for decorator in node.decorator_list:
        target = decorator.func if isinstance(decorator, ast.Call) else decorator
        if ast.unparse(target) in _DATACLASS_DECORATORS:
            return decorator
    return None


def _record_stub_fields(text):
    """{"Class": [["frozen", flag], [field, default text]...]} for the record
    classes of a kept stub, in the installed side's terms."""
    out = {}
    for node in ast.walk(ast.parse(text)):
        if not isinstance(node, ast.ClassDef) or (decorator := _record_decorator(node)) is None:
            continue
        frozen = isinstance(decorator, ast.Call) and any(
            k.arg == "frozen" and ast.unparse(k.value) == "True" for k in decorator.keywords)
        fields = [["frozen", frozen]]
        for item in node.body:
            if (not isinstance(item, ast.AnnAssign) or not isinstance(item.target, ast.Name)
                    or ast.unparse(item.annotation).split("[")[0].endswith("ClassVar")):
                continue
            value = item.value
            if value is None:
                text_ = "required"
            elif isinstance(value, ast.Call) and ast.unparse(value.func).endswith("field"):
                text_ = "factory"
            elif isinstance(value, ast.Constant) and value.value is Ellipsis:
                text_ = "value"
            else:
                text_ = _default(value)
            fields.append([item.target.id, text_])
        out[node.name] = fields
    return out


def compare(name, kept, generated, records):
    """Differences between the kept stub of module `name` and the installed module."""
    problems = []
    have, want = structure(kept), structure(generated)
    kept_records = _record_stub_fields(kept)
    for record in kept_records:
        # The generator shows a record's defaulted fields as class values and
        # its machinery; the field comparison below covers them.
        want = {k: v for k, v in want.items()
                if not (k.startswith(record + ".") and (v == "value" or k.split(".")[-1] in _DATACLASS_MEMBERS))}
        if record in want:
            want[record] += " record"
    for key in sorted(set(have) | set(want)):
        if key not in want:
            problems.append(f"{name}: {key}: in the stub only ({have[key]})")
        elif key not in have:
            problems.append(f"{name}: {key}: missing from the stub (installed: {want[key]})")
        elif have[key] != want[key]:
            problems.append(f"{name}: {key}:\n    stub:      {have[key]}\n    installed: {want[key]}")
    for key, fields in records.items():
        module, cls = key.split(":")
        if module != name:
            continue
        if cls not in kept_records:
            problems.append(f"{name}: {cls}: a record; declare it with @dataclass and its fields")
        elif kept_records[cls] != fields:
            problems.append(f"{name}: {cls}: record fields\n    stub:      {kept_records[cls]}"
                            f"\n    installed: {fields}")
    return problems


def check(names, new=False):
    """All differences between the tree's stubs and the installed modules; with
    `new`, writes the generator's output as the stub of a module that has none."""
    generated = generate(names)
    records = record_fields(names)
    problems = []
    for name in names:
        path = stub_path(name)
        if not path.exists():
            if new:
                path.write_text(generated[name], encoding="utf-8")
                print(f"added   {path.relative_to(TREE.parent)}: a skeleton; type it by hand")
            else:
                problems.append(f"{path.relative_to(TREE.parent)}: missing (module {name} is installed)")
            continue
        problems += compare(name, path.read_text(encoding="utf-8"), generated[name], records)
    for path in sorted(set(TREE.rglob("*.pyi")) - {stub_path(n) for n in names}):
        problems.append(f"{path.relative_to(TREE.parent)}: no such module is installed")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--new", action="store_true",
                        help="write a skeleton stub for an installed module that has none")
    args = parser.parse_args()
    names = extension_modules()
    problems = check(names, args.new)
    for problem in problems:
        print(problem)
    print(f"{len(names)} stubs checked against {installed_package()}: "
          + (f"{len(problems)} difference(s)" if problems else "no difference"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
