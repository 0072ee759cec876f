"""The .pyi stubs kept in python/hand/ are the stub generator's output for the
installed extension modules, and the installed package ships them."""
import difflib
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
UPDATE = "scripts/update_stubs.py"

# Generating a stub imports its module; the tactile viewer's module imports the
# viewer extra's libraries at load.
_missing = [name for name in ("nanobind", "PySide6", "pyqtgraph", "OpenGL")
            if importlib.util.find_spec(name) is None]
pytestmark = pytest.mark.skipif(bool(_missing), reason=f"needs {', '.join(_missing)}")


def _load_update_script():
    spec = importlib.util.spec_from_file_location("update_stubs", ROOT / UPDATE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_stubs_in_the_tree_match_the_installed_modules():
    stubs = _load_update_script()
    names = stubs.extension_modules()
    assert "hand.tavuhand.tavu_hand" in names and "hand.velmoranhand.velmoran_hand" in names
    generated = stubs.generate(names)
    installed_root = stubs.installed_package().parent

    problems = []
    for name in names:
        path = stubs.stub_path(name)
        rel = path.relative_to(ROOT)
        if not path.exists():
            problems.append(f"{rel}: missing (module {name} is installed)")
            continue
        kept = path.read_text(encoding="utf-8")
        if kept != generated[name]:
            problems.append("".join(difflib.unified_diff(
                kept.splitlines(keepends=True), generated[name].splitlines(keepends=True),
                f"{rel} (in the tree)", f"{rel} (generated from the installed module)")))
        installed = stubs.stub_path(name, installed_root)
        if not installed.exists() or installed.read_text(encoding="utf-8") != kept:
            problems.append(f"{installed}: not the tree's {rel}; reinstall the package")
    for path in sorted(set(stubs.TREE.rglob("*.pyi")) - {stubs.stub_path(n) for n in names}):
        problems.append(f"{path.relative_to(ROOT)}: no such module is installed")

    assert not problems, ("\n".join(problems)
                          + f"\nTo rewrite the stubs: .venv/bin/python {UPDATE}, then reinstall")
