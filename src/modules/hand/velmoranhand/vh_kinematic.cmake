# hand.velmoranhand.vh_kinematic: the velmoran finger kinematics module. It
# writes its results into numpy arrays through numpy's C API.
execute_process(COMMAND ${Python_EXECUTABLE} -c "import numpy; print(numpy.get_include())"
                OUTPUT_VARIABLE HAND_NUMPY_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
hand_add_module(vh_kinematic PACKAGE hand/velmoranhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vh_kinematic.cpp
  LIBS hand_kin_vh)
target_include_directories(hand_velmoranhand_vh_kinematic PRIVATE ${HAND_NUMPY_INCLUDE})
# The module is a hot path for host control loops: optimise it for speed, not size.
target_compile_options(hand_velmoranhand_vh_kinematic PRIVATE -O3)
