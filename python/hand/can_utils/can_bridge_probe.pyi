"""
CANBridge 在 SLCAN 通道上的实测工具：连接 SLCAN 适配器，发送固定帧，汇报收到的帧。

示例（在 SDK 根目录，已安装本包）:
    hand-can-bridge-probe
    hand-can-bridge-probe --mode canfd
    hand-can-bridge-probe --channel COM13 --receive-after-send 3
    hand-can-bridge-probe --mode can
或直接调用本模块的 main():
    python -c "from hand.can_utils import can_bridge_probe; can_bridge_probe.main()" --mode can
"""

import argparse

from hand.can_utils.can_bridge import (
    CANBridge as CANBridge,
    CANConnectionError as CANConnectionError,
    CAN_BOX_TYPE as CAN_BOX_TYPE
)


def run_slcan_can(args: argparse.Namespace) -> None:
    """经典 CAN：单帧发送 + 短超时接收。"""

def run_slcan_canfd_threaded(args: argparse.Namespace) -> None:
    """
    CANFD：独立接收线程 + 主线程发送（与 TavuHand 长帧类似）。
    建议加 --no-feedback，避免与接收线程争抢导致 Response timeout。
    """

def main() -> None:
    """
    Reads the command line, sets up logging, runs the check the mode selects and prints the closing line.
    """
