# Velmoran hand controller kernels: planar finger model, gestures and contact tables.
add_library(hand_velmoran STATIC ${CMAKE_CURRENT_LIST_DIR}/hand_rules.cpp)
target_include_directories(hand_velmoran PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
