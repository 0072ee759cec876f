def compute_joint_angle_4(joint_angle_3_deg: float) -> float:
    """
    The passive joint 4's angle in degrees for joint 3 at joint_angle_3_deg degrees.
    """

def main() -> None:
    """Prints joint 4's angle for joint 3 at 0, 10, ..., 90 degrees."""
