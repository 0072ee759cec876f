from collections.abc import Sequence
import logging

import PySide6.QtCore
import PySide6.QtGui
import PySide6.QtWidgets
import numpy
from numpy.typing import NDArray
import pyqtgraph.colormap  # type: ignore[import-untyped]  # pyqtgraph ships no types
import pyqtgraph.opengl.GLGraphicsItem  # type: ignore[import-untyped]


AXIS_ORDER: tuple[int, int, int] = (0, 1, 2)

SIGN_VEC: NDArray[numpy.int_] = ...

CHIP_MAP: dict[int, int] = {1 : 0, 2 : 1, 3 : 2, 4 : 3}

GAMMA_Z: float = 0.5

PRESS_THR: float = 0.01

COLOR_LOW: str = '#6ccac4'

ADC_FULL: float = 80.0

SCALE: float = 0.0125

d: float = 0.5

POS: NDArray[numpy.float64] = ...

SURF_CMAP: pyqtgraph.colormap.ColorMap = ...

logger: logging.Logger = ...

class CH340(PySide6.QtCore.QObject):
    """CH340 串口通信线程类"""

    packet: PySide6.QtCore.Signal = ...

    def __init__(self) -> None: ...

    @staticmethod
    def ports() -> list[str]:
        """获取可用串口列表"""

    def connect(self, port: str, b: int = 115200) -> bool:  # type: ignore[override]  # opens the port; shadows QObject.connect
        """连接串口"""

    def disconnect(self) -> None:  # type: ignore[override]  # closes the port; shadows QObject.disconnect
        """断开串口连接"""

    def loop(self) -> None:
        """串口数据读取循环"""

    @classmethod
    def __init_subclass__(cls, /, **kwargs: object) -> None:
        """Gives a subclass the reader's connect and disconnect, unless it has its own."""

    staticMetaObject: PySide6.QtCore.QMetaObject = ...

class CustomGLAxisItem(pyqtgraph.opengl.GLGraphicsItem.GLGraphicsItem):  # type: ignore[misc]
    """自定义 3D 坐标轴显示类"""

    def __init__(self, size: Sequence[float] = (1, 1, 1), colors: Sequence[Sequence[float]] | None = None) -> None: ...

    def paint(self) -> None:
        """绘制 3D 坐标轴"""

    staticMetaObject: PySide6.QtCore.QMetaObject = ...

class TouchViz(PySide6.QtWidgets.QMainWindow):
    """触觉可视化主窗口"""

    GRID_N: int = 40

    def __init__(self) -> None: ...

    def refresh_ports(self) -> None:
        """刷新可用串口列表"""

    def toggle_conn(self) -> None:
        """切换串口连接状态"""

    def on_packet(self, vals: list[float]) -> None:
        """处理接收到的数据包"""

    def closeEvent(self, event: PySide6.QtGui.QCloseEvent) -> None:
        """Ends the reader's connection, then closes the window."""

    staticMetaObject: PySide6.QtCore.QMetaObject = ...

def main() -> None:
    """Runs the tactile viewer: one window, until it is closed or Ctrl-C closes it."""
