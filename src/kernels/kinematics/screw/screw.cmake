# Screw-axis kernels of the index-finger models and the passive-joint linkage.
add_library(hand_kin_screw STATIC ${CMAKE_CURRENT_LIST_DIR}/screw.cpp)
target_include_directories(hand_kin_screw PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hand_kin_screw PUBLIC Eigen3::Eigen)
