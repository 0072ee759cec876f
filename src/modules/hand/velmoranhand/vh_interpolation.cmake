# hand.velmoranhand.vh_interpolation: fingertip trajectories through the
# closed-form inverse kinematics of hand.velmoranhand.vh_kinematic, which it
# imports at load.
hand_add_module(vh_interpolation PACKAGE hand/velmoranhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vh_interpolation.cpp
  LIBS hand_kin_interp hand_kin_vh
  DEPENDS hand_velmoranhand_vh_kinematic
  NOMINSIZE)
