from collections.abc import Iterable
import enum
import logging

from hand.log_hub import get_logger as get_logger


logger: logging.Logger = ...

class SLCANError(Exception):
    """SLCAN 协议错误"""

class SLCANMode(enum.Enum):
    """SLCAN 打开模式"""

    NORMAL = 'N'
    """SLCAN 打开模式"""

    SILENT = 'S'
    """SLCAN 打开模式"""

    INTERNAL_LOOPBACK = 'I'
    """SLCAN 打开模式"""

    EXTERNAL_LOOPBACK = 'E'
    """SLCAN 打开模式"""

class SLCANStatus(enum.Enum):
    """CAN 总线状态"""

    BUS_ACTIVE = '0'
    """CAN 总线状态"""

    WARNING_LEVEL = '1'
    """CAN 总线状态"""

    BUS_PASSIVE = '2'
    """CAN 总线状态"""

    BUS_OFF = '3'
    """CAN 总线状态"""

class SLCANProtocolError(enum.Enum):
    """协议错误类型"""

    NONE = '0'
    """协议错误类型"""

    BIT_STUFFING = '1'
    """协议错误类型"""

    FRAME_FORMAT = '2'
    """协议错误类型"""

    NO_ACK = '3'
    """协议错误类型"""

    RECESSIVE_BIT = '4'
    """协议错误类型"""

    DOMINANT_BIT = '5'
    """协议错误类型"""

    CRC = '6'
    """协议错误类型"""

class RecvCanFrame:
    """接收到的 CAN 帧"""

    timestamp: int
    can_id: int
    can_dlc: int
    eff: int
    rtr: int
    data: list[int]
    is_fd: bool
    brs: bool
    esi: bool

    def __init__(self, timestamp: int, can_id: int, can_dlc: int, eff: int, rtr: int, data: Iterable[int], is_fd: bool = False, brs: bool = False, esi: bool = False) -> None: ...

    def __str__(self) -> str: ...

class SLCAN:
    """
    SLCAN 协议实现类
    支持标准 CAN 和 CAN FD 通信，通过 USB CDC 接口（串口）与 CANable 2.5 适配器通信。
    """

    BAUD_RATE_MAP: dict[int, str] = ...

    CANFD_DATA_RATE_MAP: dict[int, str] = ...

    CANFD_DLC_MAP: dict[int, int] = ...

    BYTES_TO_DLC: dict[int, int] = ...

    CANFD_BYTES_TO_PROTOCOL_CHAR: dict[int, str] = ...

    CANFD_PROTOCOL_CHAR_TO_BYTES: dict[str, int] = ...

    def __init__(self, port: str, tty_baudrate: int = 115200, arbitration_bitrate: int = 500000, data_bitrate: int | None = None, timeout: float = 1.0, enable_feedback: bool = True) -> None:
        """
        初始化 SLCAN 协议对象

        port: 串口路径（Windows: 'COM3', Linux: '/dev/ttyUSB0'）
        tty_baudrate: 串口波特率（默认 115200）
        arbitration_bitrate: CAN 仲裁段波特率（默认 500000）
        data_bitrate: CAN FD 数据段波特率（None 表示标准 CAN 模式）
        timeout: 命令超时时间（秒）
        enable_feedback: 是否启用反馈模式
        """

    def connect(self) -> None:
        """连接到串口设备"""

    def disconnect(self) -> None:
        """断开串口连接"""

    def open_adapter(self, mode: SLCANMode = SLCANMode.NORMAL) -> None: ...

    def close_adapter(self) -> None: ...

    def set_arbitration_bitrate(self, bitrate: int) -> None: ...

    def set_custom_arbitration_bitrate(self, prescaler: int, seg1: int, seg2: int, sjw: int) -> None: ...

    def set_data_bitrate(self, bitrate: int) -> None: ...

    def set_custom_data_bitrate(self, prescaler: int, seg1: int, seg2: int, sjw: int) -> None: ...

    def set_filter(self, filters: list[tuple[int, int]]) -> None: ...

    def clear_filter(self) -> None: ...

    def send_frame(self, can_id: int, data: Iterable[int], extended: bool = False, remote: bool = False, is_fd: bool = False, brs: bool = False, marker: int | None = None) -> None: ...

    def receive_frame(self, timeout: float | None = None) -> RecvCanFrame | None: ...

    @property
    def receive_queue(self) -> list[RecvCanFrame]: ...

    def get_version_info(self) -> dict[str, str]: ...

    def enable_auto_retransmission(self, enable: bool = True) -> None: ...

    def enable_bus_load_report(self, interval_ms: int = 0) -> None: ...

    def enable_debug_messages(self, enable: bool = True) -> None: ...

    def enable_error_reporting(self, enable: bool = True) -> None: ...

    def enable_tx_echo_marker(self, enable: bool = True) -> None: ...
