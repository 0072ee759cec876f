"""
Process-wide logging: named loggers writing to the console and rotating log files.
"""

import enum
import logging
from typing import Any


class LogLevel(enum.Enum):
    """Log levels, valued by the logging level names."""

    DEBUG = 'DEBUG'
    """Log levels, valued by the logging level names."""

    INFO = 'INFO'
    """Log levels, valued by the logging level names."""

    WARNING = 'WARNING'
    """Log levels, valued by the logging level names."""

    ERROR = 'ERROR'
    """Log levels, valued by the logging level names."""

    CRITICAL = 'CRITICAL'
    """Log levels, valued by the logging level names."""

class LogOutput(enum.Enum):
    """Where an enabled logger writes."""

    CONSOLE = 'console'
    """Where an enabled logger writes."""

    FILE = 'file'
    """Where an enabled logger writes."""

    BOTH = 'both'
    """Where an enabled logger writes."""

class LogHub:
    """
    The process-wide logging configuration: global settings, per-logger overrides and the loggers handed out.
    """

    def __init__(self) -> None: ...

    def get_logger(self, name: str | None = None) -> logging.Logger: ...

    def set_global_config(self, enabled: bool | None = None, level: LogLevel | str | None = None, output: LogOutput | str | None = None, file_path: str | None = None, max_file_size: int | None = None, backup_count: int | None = None) -> None: ...

    def set_script_config(self, script_name: str, enabled: bool | None = None, level: LogLevel | str | None = None, output: LogOutput | str | None = None, file_path: str | None = None) -> None: ...

    def enable_all_logs(self) -> None: ...

    def disable_all_logs(self) -> None: ...

    def enable_console_output(self) -> None: ...

    def enable_file_output(self) -> None: ...

    def enable_both_output(self) -> None: ...

    def set_global_level(self, level: LogLevel | str) -> None: ...

    def set_script_level(self, script_name: str, level: LogLevel | str) -> None: ...

    def get_log_status(self) -> dict[str, Any]: ...

    def list_log_files(self) -> list[str]: ...

    def clear_old_logs(self, days: int = 7) -> int: ...

log_hub: LogHub = ...

def get_logger(name: str | None = None) -> logging.Logger:
    """
    The named logger configured by the log hub (default: the calling module's name).
    """

def setup_global_logging(enabled: bool = True, level: LogLevel | str = LogLevel.INFO, output: LogOutput | str = LogOutput.BOTH, file_path: str | None = None) -> None:
    """Sets the global switches in one call."""

def enable_all_logs() -> None:
    """Turns every log on."""

def disable_all_logs() -> None:
    """Turns every log off."""

def set_script_logging(script_name: str, enabled: bool | None = None, level: LogLevel | str | None = None, output: LogOutput | str | None = None) -> None:
    """Sets one logger's overrides."""
