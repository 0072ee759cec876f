"""The log hub: loggers, their outputs and levels, log files and housekeeping."""
import logging
import logging.handlers
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

from hand import log_hub as lh
from hand.log_hub import LogHub, LogLevel, LogOutput
from helpers import SUBPROCESS_TIMEOUT

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (\S+) - (\w+) - (.*)$")


def handler_kinds(logger):
    return [type(h).__name__ for h in logger.handlers]


def run_python(code, env=None, cwd=None):
    full_env = dict(os.environ)
    full_env.pop("PALMVIEW_LOGGING", None)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=full_env, cwd=cwd, timeout=SUBPROCESS_TIMEOUT)


def test_hub_is_a_singleton_that_keeps_its_settings(hub):
    hub.set_script_config("t.single", level="ERROR")
    assert LogHub() is hub is lh.log_hub
    assert hub.log_configs["t.single"] == {"level": LogLevel.ERROR}


def test_line_format_and_default_file(hub, capsys):
    logger = hub.get_logger("t.format")
    logger.info("hello 世界")
    err = capsys.readouterr().err.strip()
    assert LINE.match(err).groups() == ("t.format", "INFO", "hello 世界")

    assert handler_kinds(logger) == ["StreamHandler", "RotatingFileHandler"]
    assert logger.propagate is False
    path = os.path.join(hub.log_dir, "t.format_" + time.strftime("%Y%m%d") + ".log")
    assert logger.handlers[1].baseFilename == path
    logger.handlers[1].flush()
    with open(path, encoding="utf-8") as f:
        assert LINE.match(f.read().strip()).group(3) == "hello 世界"


def test_same_name_gives_same_logger_without_rebuilding(hub):
    first = hub.get_logger("t.same")
    handlers = list(first.handlers)
    assert lh.get_logger("t.same") is first
    assert first.handlers == handlers


def test_get_logger_without_name_takes_the_callers_module(hub):
    assert lh.get_logger().name == __name__
    namespace = {"get": lh.get_logger}
    exec("logger = get()", namespace)
    assert namespace["logger"].name == "unknown"


@pytest.mark.parametrize("file_path, expected", [
    ("", None),
    ("sub/motor.log", "sub/motor.log"),
    ("ABS", "ABS"),
])
def test_file_path_choices(hub, tmp_path, file_path, expected):
    absolute = str(tmp_path / "elsewhere.log")
    file_path = absolute if file_path == "ABS" else file_path
    config = dict(hub.global_config, file_path=file_path)
    got = hub._get_log_file_path("t.path", config)
    if expected is None:
        assert got == os.path.join(hub.log_dir, "t.path_" + time.strftime("%Y%m%d") + ".log")
    elif file_path == absolute:
        assert got == absolute
    else:
        assert got == os.path.join(hub.log_dir, expected)
        assert not os.path.exists(os.path.join(hub.log_dir, "sub"))


def test_rotation_at_configured_size_keeps_configured_backups(hub):
    hub.set_global_config(max_file_size=300.7, backup_count=2)
    assert hub.global_config["max_file_size"] == 300
    logger = hub.get_logger("t.rotate")
    hub.set_script_config("t.rotate", output="file")
    for i in range(60):
        logger.warning("line %03d", i)
    names = sorted(n for n in os.listdir(hub.log_dir) if n.startswith("t.rotate"))
    base = "t.rotate_" + time.strftime("%Y%m%d") + ".log"
    assert names == [base, base + ".1", base + ".2"]
    assert all(os.path.getsize(os.path.join(hub.log_dir, n)) <= 300 for n in names)


@pytest.mark.parametrize("output, kinds", [
    ("console", ["StreamHandler"]),
    (LogOutput.FILE, ["RotatingFileHandler"]),
    ("BOTH", ["StreamHandler", "RotatingFileHandler"]),
])
def test_output_switch(hub, output, kinds):
    logger = hub.get_logger("t.output")
    hub.set_script_config("t.output", output=output)
    assert handler_kinds(logger) == kinds


def test_enable_disable_all_and_per_logger_precedence(hub):
    a, b = hub.get_logger("t.a"), hub.get_logger("t.b")
    lh.disable_all_logs()
    assert handler_kinds(a) == handler_kinds(b) == ["NullHandler"]
    lh.set_script_logging("t.a", enabled=True)
    assert handler_kinds(a) == ["StreamHandler", "RotatingFileHandler"]
    assert handler_kinds(b) == ["NullHandler"]
    lh.enable_all_logs()
    assert handler_kinds(b) == ["StreamHandler", "RotatingFileHandler"]
    lh.set_script_logging("t.b", enabled=False)
    assert handler_kinds(b) == ["NullHandler"] and len(a.handlers) == 2


def test_logger_first_made_while_disabled_keeps_default_level_and_propagation(hub):
    hub.disable_all_logs()
    logger = hub.get_logger("t.born_disabled")
    assert logger.level == logging.NOTSET and logger.propagate is True


def test_foreign_handlers_are_replaced(hub):
    logger = logging.getLogger("t.foreign")
    logger.addHandler(logging.StreamHandler())
    logger.addHandler(logging.StreamHandler())
    hub.set_script_config("t.foreign", output="console")
    assert hub.get_logger("t.foreign") is logger
    assert handler_kinds(logger) == ["StreamHandler"]


@pytest.mark.parametrize("level", ["debug", "Debug", "DEBUG", LogLevel.DEBUG])
def test_level_texts_become_members(hub, level):
    hub.set_global_level(level)
    assert hub.global_config["level"] is LogLevel.DEBUG


def test_script_level_before_logger_exists_applies_on_first_request(hub):
    hub.set_script_level("t.later", "warning")
    assert "t.later" not in hub.loggers
    assert hub.get_logger("t.later").level == logging.WARNING


# Every function that takes a level or an output, called with `value` for it
# (and with enabled=False where it takes `enabled`, which must not be stored
# either when the call is refused).
SETTERS = {
    "level": [lambda h, v: h.set_global_config(enabled=False, level=v),
              lambda h, v: h.set_script_config("t.fresh", enabled=False, level=v),
              lambda h, v: h.set_global_level(v), lambda h, v: h.set_script_level("t.bad", v),
              lambda h, v: lh.setup_global_logging(enabled=False, level=v),
              lambda h, v: lh.set_script_logging("t.fresh", enabled=False, level=v)],
    "output": [lambda h, v: h.set_global_config(enabled=False, output=v),
               lambda h, v: h.set_script_config("t.fresh", enabled=False, output=v),
               lambda h, v: lh.setup_global_logging(enabled=False, output=v),
               lambda h, v: lh.set_script_logging("t.fresh", enabled=False, output=v)],
}


@pytest.mark.parametrize("arg, value, error", [
    ("level", "verbose", ValueError), ("level", 5, TypeError), ("level", 20, TypeError),
    ("level", logging.INFO, TypeError), ("level", LogOutput.FILE, TypeError),
    ("level", b"INFO", TypeError), ("level", "\ud800", ValueError),
    ("output", "bogus", ValueError), ("output", "", ValueError), ("output", "\ud800", ValueError),
    ("output", 5, TypeError), ("output", True, TypeError), ("output", 2.0, TypeError),
    ("output", b"FILE", TypeError), ("output", LogLevel.INFO, TypeError), ("output", ["file"], TypeError),
])
def test_a_level_or_output_that_is_no_member_is_refused_before_anything_is_stored(hub, arg, value, error):
    logger = hub.get_logger("t.bad")
    handlers = list(logger.handlers)
    before = (dict(hub.global_config), dict(hub.log_configs))
    for call in SETTERS[arg]:
        with pytest.raises(error, match=arg):
            call(hub, value)
        assert (dict(hub.global_config), dict(hub.log_configs)) == before
        assert logger.handlers == handlers
    assert handler_kinds(hub.get_logger("t.after_refusal")) == ["StreamHandler", "RotatingFileHandler"]


def test_logging_works_after_a_refused_level_or_output(tmp_path):
    result = run_python(f"""
        from hand import log_hub
        log_hub.log_hub.log_dir = {str(tmp_path)!r}
        for arg, call in (("level", lambda: log_hub.log_hub.set_global_config(level=5)),
                          ("level", lambda: log_hub.log_hub.set_script_config("hand.tavuhand.motor", level=5)),
                          ("output", lambda: log_hub.setup_global_logging(output=5)),
                          ("output", lambda: log_hub.set_script_logging("hand.tavuhand.motor", output=b"FILE"))):
            try:
                call()
            except (TypeError, ValueError) as e:
                assert arg in str(e), e
            else:
                raise SystemExit("accepted")
        log_hub.enable_all_logs()
        log_hub.get_logger("t.after").info("still logging")
        import hand.tavuhand.motor
        print("ok")
    """)
    assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stderr
    assert "still logging" in result.stderr


@pytest.mark.parametrize("call, arg", [
    (lambda h: h.set_global_config(enabled=1), "enabled"),
    (lambda h: h.set_global_config(file_path=b"x.log"), "file_path"),
    (lambda h: h.set_global_config(max_file_size="big"), "max_file_size"),
    (lambda h: h.set_global_config(backup_count=None, max_file_size=[1]), "max_file_size"),
    (lambda h: h.get_logger(type("S", (str,), {})("x")), "name"),
    (lambda h: h.set_script_config(None), "script_name"),
    (lambda h: h.set_script_level(None, "INFO"), "script_name"),
    (lambda h: lh.set_script_logging(b"x"), "script_name"),
    (lambda h: lh.set_script_logging("x", enabled="yes"), "enabled"),
    (lambda h: lh.setup_global_logging(file_path=3), "file_path"),
    (lambda h: h.clear_old_logs("7"), "days"),
])
def test_argument_kinds_are_checked_before_anything_changes(hub, call, arg):
    before = (dict(hub.global_config), dict(hub.log_configs))
    with pytest.raises(TypeError, match=arg):
        call(hub)
    assert (dict(hub.global_config), dict(hub.log_configs)) == before


def test_setup_global_logging(hub):
    hub.set_global_config(file_path="kept.log")
    lh.setup_global_logging(enabled=None)
    assert hub.global_config["enabled"] is False
    lh.setup_global_logging()
    assert hub.global_config["enabled"] is True
    assert hub.global_config["level"] is LogLevel.INFO
    assert hub.global_config["output"] is LogOutput.BOTH
    assert hub.global_config["file_path"] == "kept.log"


def test_log_status(hub):
    hub.set_script_config("t.status", level="error")
    hub.get_logger("t.status")
    status = hub.get_log_status()
    assert list(status) == ["global_config", "script_configs", "active_loggers", "log_directory"]
    assert list(status["global_config"]) == ["enabled", "level", "output", "file_path",
                                             "max_file_size", "backup_count"]
    assert status["active_loggers"][-1] == "t.status"
    assert status["log_directory"] == hub.log_dir
    status["global_config"]["enabled"] = False
    assert hub.global_config["enabled"] is True
    status["script_configs"]["t.status"]["output"] = LogOutput.FILE
    assert hub.log_configs["t.status"]["output"] is LogOutput.FILE


# --- the desktop application's hook ------------------------------------------

HOOK = """
calls = []
def sync_hand_logger_after_manukit_configure(logger):
    calls.append([type(h).__name__ for h in logger.handlers])
    raise RuntimeError("a failing hook is ignored")
"""


@pytest.mark.parametrize("value, file_handlers, hooked", [("1", 0, True), (" 1", 1, False),
                                                          ("true", 1, False)])
def test_palmview_hook(tmp_path, value, file_handlers, hooked):
    (tmp_path / "utils").mkdir()
    (tmp_path / "utils" / "__init__.py").write_text("")
    (tmp_path / "utils" / "logger_config.py").write_text(HOOK)
    result = run_python(f"""
        import sys; sys.path.insert(0, {str(tmp_path)!r})
        from hand import log_hub
        log_hub.log_hub.log_dir = {str(tmp_path)!r}
        logger = log_hub.get_logger("t.hook")
        from utils import logger_config
        kinds = [type(h).__name__ for h in logger.handlers]
        print(kinds.count("RotatingFileHandler"), logger_config.calls)
    """, env={"PALMVIEW_LOGGING": value})
    assert result.returncode == 0, result.stderr
    count, calls = result.stdout.split(" ", 1)
    assert int(count) == file_handlers
    assert (calls.strip() == "[['StreamHandler']]") is hooked


# --- rotation that survives files held open on Windows ------------------------

class RenameScript:
    """Stands in for os.rename: raises the listed errors, then renames."""

    def __init__(self, errors):
        self.errors = list(errors)
        self.calls = 0

    def __call__(self, src, dst):
        self.calls += 1
        if self.errors:
            raise self.errors.pop(0)
        os.replace(src, dst)


@pytest.fixture
def safe_rotation(tmp_path, monkeypatch):
    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    source = tmp_path / "a.log"
    source.write_text("old content", encoding="utf-8")
    handler = lh._WindowsSafeRotatingFileHandler(str(tmp_path / "h.log"), maxBytes=10,
                                                 backupCount=1, encoding="utf-8")
    yield handler, source, tmp_path / "a.log.1", sleeps
    handler.close()


@pytest.mark.parametrize("errors, sleeps, moved", [
    ([], [], True),
    ([PermissionError()], [0.1], True),
    ([PermissionError()] * 5, [0.1, 0.2, 0.3, 0.4], False),
])
def test_safe_rotate_retries_permission_errors(safe_rotation, monkeypatch, errors, sleeps, moved):
    handler, source, dest, slept = safe_rotation
    rename = RenameScript(errors)
    monkeypatch.setattr(os, "rename", rename)
    handler.rotate(str(source), str(dest))
    assert slept == pytest.approx(sleeps)
    assert dest.exists() is moved
    if not moved:
        assert rename.calls == 5 and source.read_text(encoding="utf-8") == ""


def test_safe_rotate_other_errors_and_missing_source(safe_rotation, monkeypatch):
    handler, source, dest, slept = safe_rotation
    monkeypatch.setattr(os, "rename", RenameScript([FileNotFoundError("gone")]))
    with pytest.raises(FileNotFoundError):
        handler.rotate(str(source), str(dest))
    handler.rotate(str(source) + ".missing", str(dest))
    assert slept == [] and not dest.exists()


def test_safe_rotate_ignores_a_file_that_cannot_be_emptied(safe_rotation, monkeypatch):
    handler, source, dest, slept = safe_rotation
    monkeypatch.setattr(os, "rename", RenameScript([PermissionError()] * 5))
    real_open = open

    def refuse(path, *args, **kwargs):
        if str(path) == str(source):
            raise PermissionError("in use")
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr("builtins.open", refuse)
    handler.rotate(str(source), str(dest))
    assert source.read_text(encoding="utf-8") == "old content"


def test_file_handler_class_per_platform(monkeypatch):
    import types
    assert lh._get_file_handler_class() is logging.handlers.RotatingFileHandler
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setitem(sys.modules, "concurrent_log_handler", None)
    assert lh._get_file_handler_class() is lh._WindowsSafeRotatingFileHandler
    fake = types.ModuleType("concurrent_log_handler")
    fake.ConcurrentRotatingFileHandler = object
    monkeypatch.setitem(sys.modules, "concurrent_log_handler", fake)
    assert lh._get_file_handler_class() is object


# --- housekeeping ------------------------------------------------------------

def make_files(directory, names_and_ages):
    now = time.time()
    for name, age in names_and_ages:
        path = directory / name
        path.write_text("x")
        os.utime(path, (now - age, now - age))


def test_list_log_files_newest_first_and_only_log_names(hub, tmp_path):
    make_files(tmp_path, [("old.log", 300), ("new.log", 10), ("mid.log", 100),
                          ("y.LOG", 0), ("z.log.1", 0), ("notes.txt", 0)])
    assert hub.list_log_files() == [str(tmp_path / n) for n in ("new.log", "mid.log", "old.log")]
    hub.log_dir = str(tmp_path / "missing")
    assert hub.list_log_files() == [] and hub.clear_old_logs() == 0


@pytest.mark.parametrize("days, left", [
    (7, {"fresh.log", "week.log"}),
    (1.5, {"fresh.log"}),
    (0, set()),
    (-1, set()),
])
def test_clear_old_logs(hub, tmp_path, days, left):
    make_files(tmp_path, [("fresh.log", 60), ("week.log", 6 * 86400), ("old.log", 30 * 86400),
                          ("keep.txt", 30 * 86400)])
    removed = hub.clear_old_logs(days)
    assert removed == 3 - len(left)
    assert set(os.listdir(tmp_path)) == left | {"keep.txt"}


def test_clear_old_logs_reports_failures_and_skips_open_files(hub, tmp_path, capsys):
    logger = hub.get_logger("t.inuse")
    in_use = logger.handlers[1].baseFilename
    (tmp_path / "dir.log").mkdir()
    make_files(tmp_path, [("gone.log", 10 * 86400)])
    old = time.time() - 10 * 86400
    os.utime(tmp_path / "dir.log", (old, old))
    os.utime(in_use, (old, old))
    assert hub.clear_old_logs() == 1
    out = capsys.readouterr().out
    assert out.startswith("无法删除日志文件 " + str(tmp_path / "dir.log") + ": ")
    assert os.path.exists(in_use)


# --- failures while modules load ---------------------------------------------

def test_unwritable_log_directory_does_not_stop_loading(tmp_path):
    import shutil
    import hand
    # A copy of the package whose log directory (three levels up) does not exist
    # and cannot be created.
    root = tmp_path / "a" / "b" / "c"
    shutil.copytree(os.path.dirname(hand.__file__), root / "hand")
    (tmp_path / "client_module.py").write_text(
        "from hand.log_hub import get_logger\nlogger = get_logger(__name__)\n")
    result = run_python(f"""
        import os, sys
        sys.path[:0] = [{str(root)!r}, {str(tmp_path)!r}]
        def refuse(path, *a, **k):
            raise PermissionError(13, "Permission denied", path)
        os.makedirs = refuse
        from hand import log_hub
        import client_module
        kinds = [type(h).__name__ for h in client_module.logger.handlers]
        client_module.logger.warning("still logging")
        print(kinds, log_hub.log_hub.log_dir)
    """)
    assert result.returncode == 0, result.stderr
    kinds, log_dir = result.stdout.split("] ")
    assert kinds + "]" == "['StreamHandler']"
    assert log_dir.strip() == str(tmp_path / "a" / "logs")
    assert result.stderr.count("hand.log_hub:") == 2
    assert "still logging" in result.stderr


def test_console_fallback_only_while_the_calling_module_loads(tmp_path):
    """A file handler that cannot be made leaves the logger console-only when
    get_logger runs inside a module's import (its body, or a function the body
    calls); later calls, and the program's own top level, get the error."""
    (tmp_path / "from_body.py").write_text(
        "from hand.log_hub import get_logger\nlogger = get_logger('t.body')\n")
    (tmp_path / "from_helper.py").write_text(
        "from hand.log_hub import get_logger\n"
        "def make(name):\n    return get_logger(name)\n"
        "logger = make('t.helper')\n")
    missing = tmp_path / "missing" / "x.log"
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        from hand.log_hub import get_logger, log_hub
        for name in ("t.body", "t.helper", "t.later", "t.main"):
            log_hub.set_script_config(name, output="file", file_path={str(missing)!r})
        import from_body, from_helper
        print(*[type(h).__name__ for h in from_body.logger.handlers + from_helper.logger.handlers])
        try:
            from_helper.make("t.later")
        except OSError as e:
            print("later:", type(e).__name__)
        try:
            get_logger("t.main")
        except OSError as e:
            print("program:", type(e).__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["StreamHandler StreamHandler", "later: FileNotFoundError",
                                          "program: FileNotFoundError"]
    assert result.stderr.count("hand.log_hub: the log file of") == 2
