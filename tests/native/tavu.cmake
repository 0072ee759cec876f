# Tavu hand kernels: the planar finger model and linear joint moves.
add_executable(hand_tavu_test ${CMAKE_CURRENT_LIST_DIR}/tavu_test.cpp)
target_link_libraries(hand_tavu_test PRIVATE hand_tavu GTest::gtest_main)
gtest_discover_tests(hand_tavu_test)
