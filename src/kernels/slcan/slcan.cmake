# SLCAN line codec: command, frame, reply and report lines (no I/O). Used by the
# native engine (slcan_engine/) and the in-process engine module.
if(NOT TARGET hand_slcan)
  add_library(hand_slcan STATIC ${CMAKE_CURRENT_LIST_DIR}/line.cpp)
  target_include_directories(hand_slcan PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_features(hand_slcan PUBLIC cxx_std_20)
  set_target_properties(hand_slcan PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
