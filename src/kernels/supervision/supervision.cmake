# Velmoran hand supervision: fault code tables, finger CAN id tables, health score.
if(NOT TARGET hand_supervision)
  add_library(hand_supervision STATIC ${CMAKE_CURRENT_LIST_DIR}/supervision.cpp)
  target_include_directories(hand_supervision PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_compile_features(hand_supervision PUBLIC cxx_std_20)
  set_target_properties(hand_supervision PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
