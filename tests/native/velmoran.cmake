# Velmoran hand controller kernels: planar model, gestures and contact rules.
add_executable(hand_velmoran_test ${CMAKE_CURRENT_LIST_DIR}/velmoran_rules_test.cpp)
target_link_libraries(hand_velmoran_test PRIVATE hand_velmoran GTest::gtest_main)
gtest_discover_tests(hand_velmoran_test)
