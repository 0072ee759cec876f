import logging

from hand.velmoranhand.vh_kinematic import vh_ik as vh_ik


logger: logging.Logger = ...

current_dir: str = '/work/wt/misc/build/dev/stage/hand/velmoranhand'

def vh_linear_interpolation(start_pos, end_pos, num_points=50, max_velocity=10.0) -> tuple[list, list, list]:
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

def vh_circular_interpolation(center, radius, start_angle, end_angle, num_points=50, max_velocity=10.0) -> tuple[list, list, list]:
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

def vh_spline_interpolation(waypoints, num_points_per_segment=20, max_velocity=10.0) -> tuple[list, list, list]:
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

def vh_velocity_profile_interpolation(start_pos, end_pos, num_points=50, max_velocity=10.0, acceleration=5.0) -> tuple[list, list, list, list]:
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

def validate_trajectory(joint_trajectory, max_joint_velocity=None, time_trajectory=None) -> tuple[bool, list[str]]:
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

def smooth_trajectory(joint_trajectory, smoothing_factor=0.1) -> list:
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
