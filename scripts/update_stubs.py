#!/usr/bin/env python3
"""Rewrites the .pyi stub of every extension module of the package hand in this
checkout (python/hand/..., beside the package's Python files) from the
installed package:

    .venv/bin/python scripts/update_stubs.py

Reinstall the package afterwards (`.venv/bin/pip install .`) so the installed
copies match. Each stub is nanobind's stub generator's output for the installed
module, run in a fresh interpreter; tests/test_stubs.py compares the stubs in
the tree with the same output.
"""
import importlib.machinery
import importlib.util
import pathlib
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

TREE = pathlib.Path(__file__).resolve().parent.parent / "python"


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


def generate(names):
    """{name: stub text} for every module in `names`, from the installed package."""
    with tempfile.TemporaryDirectory() as out:

        def one(name):
            target = pathlib.Path(out, name + ".pyi")
            # The working directory is the empty temporary folder, so no
            # checkout on the current directory shadows the installed package.
            run = subprocess.run(
                [sys.executable, "-m", "nanobind.stubgen", "-q", "-m", name, "-o", str(target)],
                cwd=out, capture_output=True, text=True)
            if run.returncode != 0:
                raise RuntimeError(f"stub generation for {name} failed:\n{run.stdout}{run.stderr}")
            return name, target.read_text(encoding="utf-8")

        with ThreadPoolExecutor(max_workers=4) as pool:
            return dict(pool.map(one, names))


def main():
    names = extension_modules()
    stubs = generate(names)
    wanted = set()
    for name in names:
        path = stub_path(name)
        wanted.add(path)
        old = path.read_text(encoding="utf-8") if path.exists() else None
        if old != stubs[name]:
            path.write_text(stubs[name], encoding="utf-8")
            print(("updated " if old is not None else "added   ") + str(path.relative_to(TREE.parent)))
    for path in sorted(set(TREE.rglob("*.pyi")) - wanted):
        path.unlink()
        print("removed " + str(path.relative_to(TREE.parent)) + " (no such module is installed)")
    print(f"{len(names)} stubs checked against {installed_package()}")


if __name__ == "__main__":
    main()
