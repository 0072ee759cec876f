hand_add_module(vh_global_kinematic PACKAGE hand/velmoranhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vh_global_kinematic.cpp ${CMAKE_CURRENT_LIST_DIR}/../index_finger_face.cpp
  LIBS hand_kin_screw
  NOMINSIZE)
target_include_directories(hand_velmoranhand_vh_global_kinematic PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
