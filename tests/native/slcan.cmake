# SLCAN: the line codec kernel and the native engine (driven through its C
# interface against a fake adapter on a pseudo-terminal).
add_executable(slcan_codec_test ${CMAKE_CURRENT_LIST_DIR}/slcan_codec_test.cpp)
target_link_libraries(slcan_codec_test PRIVATE hand_slcan GTest::gtest_main)
gtest_discover_tests(slcan_codec_test)
