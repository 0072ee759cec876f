from collections.abc import Sequence
import logging

from hand.velmoranhand.vh_kinematic import vh_ik as vh_ik


logger: logging.Logger = ...

current_dir: str = ...

def vh_linear_interpolation(start_pos: Sequence[float], end_pos: Sequence[float], num_points: int = 50, max_velocity: float = 10.0) -> tuple[list[list[float]], list[float], list[list[float]]]:
    """
    直线插补函数，计算从起始位置到目标位置的直线路径上的关节角度

    参数:
        start_pos: 起始位置 [x, y, z] (mm)
        end_pos: 目标位置 [x, y, z] (mm)
        num_points: 插补点数
        max_velocity: 最大速度 (mm/s)

    返回:
        joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)
        time_trajectory: 时间轨迹 (s)
        position_trajectory: 位置轨迹 [[x, y, z], ...] (mm)
    """

def vh_circular_interpolation(center: Sequence[float], radius: float, start_angle: float, end_angle: float, num_points: int = 50, max_velocity: float = 10.0) -> tuple[list[list[float]], list[float], list[list[float]]]:
    """
    圆弧插补函数，计算圆弧路径上的关节角度

    参数:
        center: 圆心位置 [x, y, z] (mm)
        radius: 半径 (mm)
        start_angle: 起始角度 (rad)
        end_angle: 结束角度 (rad)
        num_points: 插补点数
        max_velocity: 最大速度 (mm/s)

    返回:
        joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)
        time_trajectory: 时间轨迹 (s)
        position_trajectory: 位置轨迹 [[x, y, z], ...] (mm)
    """

def vh_spline_interpolation(waypoints: Sequence[Sequence[float]], num_points_per_segment: int = 20, max_velocity: float = 10.0) -> tuple[list[list[float]], list[float], list[list[float]]]:
    """
    样条插补函数，通过多个路径点生成平滑轨迹

    参数:
        waypoints: 路径点列表 [[x1, y1, z1], [x2, y2, z2], ...] (mm)
        num_points_per_segment: 每段插补点数
        max_velocity: 最大速度 (mm/s)

    返回:
        joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)
        time_trajectory: 时间轨迹 (s)
        position_trajectory: 位置轨迹 [[x, y, z], ...] (mm)
    """

def vh_velocity_profile_interpolation(start_pos: Sequence[float], end_pos: Sequence[float], num_points: int = 50, max_velocity: float = 10.0, acceleration: float = 5.0) -> tuple[list[list[float]], list[float], list[list[float]], list[float]]:
    """
    带速度规划的插补函数，包含加速、匀速、减速三个阶段

    参数:
        start_pos: 起始位置 [x, y, z] (mm)
        end_pos: 目标位置 [x, y, z] (mm)
        num_points: 插补点数
        max_velocity: 最大速度 (mm/s)
        acceleration: 加速度 (mm/s²)

    返回:
        joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)
        time_trajectory: 时间轨迹 (s)
        position_trajectory: 位置轨迹 [[x, y, z], ...] (mm)
        velocity_trajectory: 速度轨迹 (mm/s)
    """

def validate_trajectory(joint_trajectory: Sequence[Sequence[float]], max_joint_velocity: float | None = None, time_trajectory: Sequence[float] | None = None) -> tuple[bool, list[str]]:
    """
    验证关节轨迹的合理性

    参数:
        joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)
        max_joint_velocity: 最大关节角速度 (rad/s)
        time_trajectory: 时间轨迹，用于计算实际角速度

    返回:
        is_valid: 轨迹是否有效
        issues: 问题列表
    """

def smooth_trajectory(joint_trajectory: Sequence[Sequence[float]], smoothing_factor: float = 0.1) -> list[list[float]]:
    """
    对关节轨迹进行平滑处理

    参数:
        joint_trajectory: 关节角度轨迹 [[theta1, theta2, theta3], ...] (rad)
        smoothing_factor: 平滑因子 (0-1)，值越大越平滑

    返回:
        smoothed_trajectory: 平滑后的轨迹
    """

def main() -> None:
    """
    Runs the demonstration: a line, its validation, an arc, a path through three waypoints, a velocity-profiled line and the smoothing of the line, reported through the module's logger, which shows on the console unless the host has configured logging already.
    """
