# Fingertip path sampling and joint-trajectory check and smoothing.
add_library(hand_kin_interp STATIC ${CMAKE_CURRENT_LIST_DIR}/interp.cpp)
target_include_directories(hand_kin_interp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(hand_kin_interp PUBLIC Eigen3::Eigen)
# Results are compared with numpy's element-wise arithmetic, which rounds every
# product and sum; keep the compiler from fusing them.
target_compile_options(hand_kin_interp PRIVATE -ffp-contract=off)
