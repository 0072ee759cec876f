from collections.abc import Iterable
import enum
import logging
from typing import Any, TypeAlias


VCI_USBCAN2: int = 41

STATUS_OK: int = 1

INVALID_DEVICE_HANDLE: int = 0

INVALID_CHANNEL_HANDLE: int = 0

TYPE_CAN: int = 0

TYPE_CANFD: int = 1

logger: logging.Logger = ...

canDLL: None = None

can_mode_type: None = None

class CAN_BOX_TYPE(enum.IntEnum):
    """CAN 盒类型"""

    KVDX = 0
    """CAN 盒类型"""

    KVDX_FD = 1
    """CAN 盒类型"""

    ZLG_CANI = 2
    """CAN 盒类型"""

    ZLG_CANII = 3
    """CAN 盒类型"""

    ZLG_CAN_EU = 4
    """CAN 盒类型"""

    ZLG_CAN_2EU = 5
    """CAN 盒类型"""

    WIFI2CAN = 6
    """CAN 盒类型"""

    SLCAN = 7
    """CAN 盒类型"""

class SLCANBackend(enum.StrEnum):
    """SLCAN 后端选择：python（进程内实现）或 native（原生引擎）"""

    PYTHON = 'python'
    """SLCAN 后端选择：python（进程内实现）或 native（原生引擎）"""

    NATIVE = 'native'
    """SLCAN 后端选择：python（进程内实现）或 native（原生引擎）"""

    def __str__(self, /) -> str:
        """Return str(self)."""

class CANConnectionError(Exception):
    """CAN 连接错误"""

class RecvCanFrame:
    """接收到的 CAN 帧"""

    timestamp: int
    can_id: int
    can_dlc: int
    eff: int
    rtr: int
    data: list[int]

    def __init__(self, timestamp: int | None, can_id: int | None, can_dlc: int | None, eff: int | None, rtr: int | None, data: Iterable[int] | None) -> None: ...

    def __str__(self) -> str: ...

class CANBridge:
    """CAN 总线控制器"""

    def __init__(self, box_type: CAN_BOX_TYPE | int | None = None, dev_type: int = 41, dev_index: int = 0, channel: int | str = 0, arbitration_bitrate: int = 1000000, data_bitrate: int = 5000000, canfd_mode: bool | int = 0, mode: str = 'CANFD', tty_baudrate: int = 115200, slcan_backend: SLCANBackend | str = SLCANBackend.PYTHON, **options: Any) -> None: ...

    @property
    def box_type(self) -> CAN_BOX_TYPE: ...

    @property
    def is_connected(self) -> bool: ...

    def connect(self) -> None: ...

    def close(self) -> None: ...

    def send(self, datas: list[list[int]], transmit_can_num: int = 1, ext_flag: int = 0, ids: list[int] | None = None, brs: bool = True) -> None: ...

    def receive(self, timeout: float | None = None) -> list[RecvCanFrame] | None: ...

    def test_send(self, datas: list[list[int]] | None = None, transmit_can_num: int = 1, ext_flag: int = 0, ids: list[int] | None = None, brs: bool = True) -> None: ...

SingleCANBridge: TypeAlias = CANBridge
