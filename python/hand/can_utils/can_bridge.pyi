import enum
import logging
from typing import TypeAlias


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

    def __str__(self, /):
        """Return str(self)."""

class CANConnectionError(Exception):
    """CAN 连接错误"""

class RecvCanFrame:
    """接收到的 CAN 帧"""

    def __init__(self, timestamp: object | None, can_id: object | None, can_dlc: object | None, eff: object | None, rtr: object | None, data: object | None) -> None: ...

    def __str__(self) -> str: ...

class CANBridge:
    """CAN 总线控制器"""

    def __init__(self, box_type: object | None = None, dev_type: object | None = 41, dev_index: object | None = 0, channel: object | None = 0, arbitration_bitrate: object | None = 1000000, data_bitrate: object | None = 5000000, canfd_mode: object | None = 0, mode: object | None = 'CANFD', tty_baudrate: object | None = 115200, slcan_backend: object | None = SLCANBackend.PYTHON, **options) -> None: ...

    @property
    def box_type(self) -> object: ...

    @property
    def is_connected(self) -> object: ...

    def connect(self) -> None: ...

    def close(self) -> None: ...

    def send(self, datas: object | None, transmit_can_num: object | None = 1, ext_flag: object | None = 0, ids: object | None = None, brs: object | None = True) -> None: ...

    def receive(self, timeout: object | None = None) -> object: ...

    def test_send(self, datas: object | None = None, transmit_can_num: object | None = 1, ext_flag: object | None = 0, ids: object | None = None, brs: object | None = True) -> None: ...

SingleCANBridge: TypeAlias = CANBridge
