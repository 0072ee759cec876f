"""The .pyi stubs kept in python/hand/ carry the package's types; their
structure (names, parameters, defaults, record fields) must be the installed
extension modules' own, and the installed package ships them with py.typed."""
import ast
import importlib.util
import pathlib
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
UPDATE = "scripts/update_stubs.py"


def _load_update_script():
    spec = importlib.util.spec_from_file_location("update_stubs", ROOT / UPDATE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


stubs = _load_update_script()

# What the stub generator says of a small module, and a kept stub that matches it.
GENERATED = textwrap.dedent("""\
    import dataclasses
    import enum
    from hand.log_hub import get_logger as get_logger

    LIMIT: int = 3

    class Mode(enum.Enum):
        A = 'a'

    class Record:
        timeout: float = 5.0
        __dataclass_params__: dataclasses._DataclassParams = ...
        __hash__: None = None

    class Box:
        def __init__(self, port: object | None = 'COM4', mode: object | None = hand.m.Mode.A, **options) -> None: ...
        @property
        def is_open(self) -> object: ...
        def send(self, data: object | None, /, brs: object | None = True) -> str: ...
        @staticmethod
        def ports() -> list: ...
    """)
KEPT = textwrap.dedent("""\
    import dataclasses
    import enum
    from typing import Any
    from hand.log_hub import get_logger as get_logger

    LIMIT: int = 3

    class Mode(enum.Enum):
        A = 'a'

    @dataclasses.dataclass
    class Record:
        id: str
        timeout: float = 5.0

    class Box:
        port: str
        def __init__(self, port: str = 'COM4', mode: Mode = Mode.A, **options: Any) -> None: ...
        @property
        def is_open(self) -> bool: ...
        def send(self, data: bytes, /, brs: bool = True) -> str: ...
        @staticmethod
        def ports() -> list[str]: ...
    """)
RECORDS = {"m:Record": [["frozen", False], ["id", "required"], ["timeout", "5.0"]]}


def test_a_kept_stub_that_matches_its_module_has_no_difference():
    assert stubs.compare("m", KEPT, GENERATED, RECORDS) == []


@pytest.mark.parametrize("old, new, shown", [
    ("port: str = 'COM4'", "port: str = 'COM5'", "Box.__init__"),              # a default
    ("port: str = 'COM4'", "name: str = 'COM4'", "Box.__init__"),              # a name
    ("data: bytes, /, brs", "data: bytes, brs", "Box.send"),                   # a kind
    ("mode: Mode = Mode.A, **options", "**options", "Box.__init__"),           # a parameter
    ("    @staticmethod\n    def ports", "    def ports", "Box.ports"),         # a decorator
    ("    @property\n    def is_open(self) -> bool: ...\n", "", "Box.is_open"),  # a member
    ("LIMIT: int = 3\n", "", "LIMIT"),                                         # a module value
    ("    A = 'a'\n", "    A = 'a'\n    B = 'b'\n", "Mode.B"),                  # an extra member
    ("get_logger as get_logger", "get_logger", "get_logger"),                  # a re-export
    ("class Box:", "class Box(Mode):", "Box"),                                 # a base
    ("    id: str\n", "", "Record: record fields"),                            # a field
    ("timeout: float = 5.0", "timeout: float = 6.0", "Record: record fields"),  # a field default
    ("@dataclasses.dataclass\n", "@dataclasses.dataclass(frozen=True)\n", "Record: record fields"),
])
def test_every_structural_drift_is_reported(old, new, shown):
    assert old in KEPT
    problems = stubs.compare("m", KEPT.replace(old, new, 1), GENERATED, RECORDS)
    assert len(problems) == 1 and problems[0].startswith(f"m: {shown}"), problems


def test_a_record_stub_must_declare_its_fields():
    plain = KEPT.replace("@dataclasses.dataclass\n", "").replace("    id: str\n", "")
    problems = stubs.compare("m", plain, GENERATED, RECORDS)
    assert any("Record: a record" in p for p in problems), problems


def test_every_property_setter_in_the_stubs_returns_none():
    # An assignment gives nothing back; the structure check above sees only
    # that a setter exists, not what it is declared to return.
    wrong = []
    for path in sorted((ROOT / "python" / "hand").rglob("*.pyi")):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if (isinstance(node, ast.FunctionDef)
                    and any(ast.unparse(d).endswith(".setter") for d in node.decorator_list)
                    and not (isinstance(node.returns, ast.Constant) and node.returns.value is None)):
                wrong.append(f"{path.relative_to(ROOT)}:{node.lineno} {node.name}")
    assert not wrong, "setters not declared -> None:\n" + "\n".join(wrong)


# Generating a stub imports its module; the tactile viewer's module imports the
# viewer extra's libraries at load.
_missing = [name for name in ("nanobind", "PySide6", "pyqtgraph", "OpenGL")
            if importlib.util.find_spec(name) is None]


@pytest.mark.skipif(bool(_missing), reason=f"needs {', '.join(_missing)}")
def test_stubs_in_the_tree_match_the_installed_modules_and_are_installed(monkeypatch):
    # The stub generator's child interpreters load every module, and with it
    # every module's logger: as under the desktop application, they make no
    # log files (the application's hook is not found, so nothing else changes).
    monkeypatch.setenv("PALMVIEW_LOGGING", "1")
    names = stubs.extension_modules()
    assert "hand.tavuhand.tavu_hand" in names and "hand.velmoranhand.velmoran_hand" in names
    problems = stubs.check(names)

    installed_root = stubs.installed_package().parent
    if not (installed_root / "hand" / "py.typed").is_file():
        problems.append(f"{installed_root / 'hand'}: no py.typed; reinstall the package")
    for name in names:
        kept, installed = stubs.stub_path(name), stubs.stub_path(name, installed_root)
        if kept.exists() and (not installed.exists()
                              or installed.read_text(encoding="utf-8") != kept.read_text(encoding="utf-8")):
            problems.append(f"{installed}: not the tree's {kept.relative_to(ROOT)}; reinstall the package")

    assert not problems, ("\n".join(problems)
                          + f"\nTo see them again: .venv/bin/python {UPDATE}; after editing a stub, reinstall")
