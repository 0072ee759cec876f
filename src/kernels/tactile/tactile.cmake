# Tactile sensor line codec: stream splitting and line parsing (no I/O). Used by
# the tactile viewer module.
if(NOT TARGET hand_tactile)
  add_library(hand_tactile STATIC ${CMAKE_CURRENT_LIST_DIR}/line.cpp)
  target_include_directories(hand_tactile PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_features(hand_tactile PUBLIC cxx_std_20)
  set_target_properties(hand_tactile PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
