# Motor bus kernels: frame search and reply recognition.
add_executable(motorbus_test ${CMAKE_CURRENT_LIST_DIR}/motorbus_test.cpp)
target_link_libraries(motorbus_test PRIVATE hand_motorbus GTest::gtest_main)
gtest_discover_tests(motorbus_test)
