hand_add_module(tavuhand_global_kinematic PACKAGE hand/tavuhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tavuhand_global_kinematic.cpp ${CMAKE_CURRENT_LIST_DIR}/../index_finger_face.cpp
  LIBS hand_kin_screw
  DEPENDS hand_tavuhand_passive_joint_kinematics
  NOMINSIZE)
target_include_directories(hand_tavuhand_tavuhand_global_kinematic PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
