"""Fixtures shared by the whole suite."""
import logging
import os
import select
import shutil
import subprocess
import tempfile

import pytest

from fakes.motor_board import MotorBoard
from hand import log_hub as log_hub_module
from helpers import SUBPROCESS_TIMEOUT

# Every logger the suite makes writes its file into a folder of this run, not
# into the installed package's log folder: the hub is pointed there before any
# module that logs is loaded (the modules make their loggers as they load),
# and child interpreters are pointed at the hub's folder (helpers.child_log_setup).
# A test run leaves an installation as it found it.
RUN_LOG_DIR = tempfile.mkdtemp(prefix="hand-tests-logs-")
log_hub_module.log_hub.log_dir = RUN_LOG_DIR


def pytest_unconfigure(config):
    shutil.rmtree(RUN_LOG_DIR, ignore_errors=True)


@pytest.fixture
def hub(tmp_path, monkeypatch):
    """The process-wide log hub, writing into a temporary log directory.

    Its configuration, overrides and logger cache are restored afterwards, so
    a test may change them freely.
    """
    hub = log_hub_module.log_hub
    saved_global = dict(hub.global_config)
    saved_configs = dict(hub.log_configs)
    saved_loggers = dict(hub.loggers)
    saved_dir = hub.log_dir
    monkeypatch.delenv("PALMVIEW_LOGGING", raising=False)
    hub.log_dir = str(tmp_path)
    yield hub
    for name in set(hub.loggers) - set(saved_loggers):
        for handler in logging.getLogger(name).handlers:
            handler.close()
    hub.global_config.clear()
    hub.global_config.update(saved_global)
    hub.log_configs.clear()
    hub.log_configs.update(saved_configs)
    hub.loggers.clear()
    hub.loggers.update(saved_loggers)
    hub.log_dir = saved_dir


class _LineRecorder(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))


@pytest.fixture
def log_capture():
    """capture(name) -> list of (level, message) of every line the named logger
    writes during the test, DEBUG included."""
    attached = []

    def capture(name):
        logger = logging.getLogger(name)
        handler = _LineRecorder()
        attached.append((logger, handler, logger.level))
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        return handler.records

    yield capture
    for logger, handler, level in reversed(attached):
        logger.removeHandler(handler)
        logger.setLevel(level)


@pytest.fixture
def board():
    """A fake tavu hand motor board with motors 1 to 15, closed afterwards."""
    with MotorBoard() as fake:
        yield fake


@pytest.fixture
def x_server(tmp_path):
    """A fresh Xvfb, as a desktop's X server; its display name (":N")."""
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        pytest.skip("Xvfb is not installed (scripts/setup.sh installs it)")
    ready_read, ready_write = os.pipe()
    log = tmp_path / "xvfb.log"
    with open(log, "wb") as log_file:
        server = subprocess.Popen([xvfb, "-displayfd", str(ready_write), "-screen", "0", "1600x1200x24",
                                   "-nolisten", "tcp"], pass_fds=(ready_write,),
                                  stdout=subprocess.DEVNULL, stderr=log_file)
    os.close(ready_write)
    try:
        # Xvfb writes its display number once it accepts clients.
        readable, _, _ = select.select([ready_read], [], [], SUBPROCESS_TIMEOUT)
        number = os.read(ready_read, 64).decode().strip() if readable else ""
        assert number.isdigit(), f"Xvfb did not start: {log.read_text(errors='replace')[-2000:]}"
        yield f":{number}"
    finally:
        os.close(ready_read)
        server.terminate()
        server.wait(SUBPROCESS_TIMEOUT)
