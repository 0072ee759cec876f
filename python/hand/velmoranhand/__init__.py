"""The velmoran hand: controller, supervision, kinematics, interpolation and tables."""
