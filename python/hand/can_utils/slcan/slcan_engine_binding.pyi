from collections.abc import Iterable
import dataclasses
import logging

from hand.log_hub import get_logger as get_logger


logger: logging.Logger = ...

@dataclasses.dataclass
class _RecvFrame:
    """One frame as the native engine received it."""

    timestamp: int
    can_id: int
    can_dlc: int
    eff: int
    rtr: int
    data: list[int]

class SLCANEngine:
    """Python 侧对 libslcan_engine 的封装"""

    def __init__(self, port: str, tty_baudrate: int = 115200, arbitration_bitrate: int = 500000, data_bitrate: int | None = None, timeout: float = 1.0, enable_feedback: bool = True) -> None:
        """
        Creates the native engine for `port` (loading the engine library on first use); opens nothing.
        """

    def connect(self) -> None:
        """
        Opens the port, initialises the adapter and starts receiving; RuntimeError on failure.
        """

    def disconnect(self) -> None:
        """Stops receiving and closes the adapter and the port; raises nothing."""

    def send_frame(self, can_id: int, data: Iterable[int], extended: bool = False, remote: bool = False, is_fd: bool = False, brs: bool = False, marker: int | None = None) -> None:
        """
        Sends one CAN or CAN FD frame; RuntimeError with the engine's text on failure. The marker is not passed on.
        """

    def receive_frame(self, timeout: float | None = None) -> _RecvFrame | None:
        """
        The oldest received frame as _RecvFrame, or None when none came within `timeout` seconds (None: waits until a frame comes or the engine is disconnected); RuntimeError "Link down: ..." once the link is lost and no frame is left.
        """

    def __del__(self) -> None:
        """Destroys the native engine."""
