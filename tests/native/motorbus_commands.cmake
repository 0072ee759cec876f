# Motor command payload kernels.
add_executable(motorbus_commands_test ${CMAKE_CURRENT_LIST_DIR}/motorbus_commands_test.cpp)
target_link_libraries(motorbus_commands_test PRIVATE hand_motorbus GTest::gtest_main)
gtest_discover_tests(motorbus_commands_test)
