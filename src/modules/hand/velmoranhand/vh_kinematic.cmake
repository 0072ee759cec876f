# hand.velmoranhand.vh_kinematic: the velmoran finger kinematics module, one
# source per concern under vh_kinematic/.
set(HAND_VH_KINEMATIC_DIR ${CMAKE_CURRENT_LIST_DIR}/vh_kinematic)
hand_add_module(vh_kinematic PACKAGE hand/velmoranhand
  SOURCES ${HAND_VH_KINEMATIC_DIR}/module.cpp ${HAND_VH_KINEMATIC_DIR}/array_io.cpp
          ${HAND_VH_KINEMATIC_DIR}/model.cpp ${HAND_VH_KINEMATIC_DIR}/self_test.cpp
  LIBS hand_kin_vh
  NOMINSIZE)  # a hot path for host control loops: optimised for speed, not size
target_include_directories(hand_velmoranhand_vh_kinematic PRIVATE ${CMAKE_CURRENT_LIST_DIR})
