hand_add_module(passive_joint_kinematics PACKAGE hand/tavuhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/passive_joint_kinematics.cpp
  LIBS hand_kin_screw
  NOMINSIZE)
