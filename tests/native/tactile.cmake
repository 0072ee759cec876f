# Tactile sensor line codec: line buffer and line parser.
add_executable(tactile_line_test ${CMAKE_CURRENT_LIST_DIR}/tactile_line_test.cpp)
target_link_libraries(tactile_line_test PRIVATE hand_tactile GTest::gtest_main)
gtest_discover_tests(tactile_line_test)
