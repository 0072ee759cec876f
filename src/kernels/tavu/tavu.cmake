# Tavu hand kernels: the planar finger model and linear joint moves.
add_library(hand_tavu STATIC ${CMAKE_CURRENT_LIST_DIR}/planar_finger.cpp)
target_include_directories(hand_tavu PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
