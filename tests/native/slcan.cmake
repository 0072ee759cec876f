# SLCAN: the line codec kernel and the native engine (driven through its C
# interface against a fake adapter on a pseudo-terminal). Also included by the
# engine's stand-alone builds (slcan_engine/CMakeLists.txt), where
# SLCAN_STATIC_TESTS links the test binaries statically for qemu-user.
option(SLCAN_STATIC_TESTS "Link the SLCAN test binaries statically" OFF)

add_executable(slcan_codec_test ${CMAKE_CURRENT_LIST_DIR}/slcan_codec_test.cpp)
target_link_libraries(slcan_codec_test PRIVATE hand_slcan GTest::gtest_main)

add_executable(slcan_engine_test ${CMAKE_CURRENT_LIST_DIR}/slcan_engine_test.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/slcan_fake_adapter.cpp)
if(SLCAN_STATIC_TESTS)
  target_link_libraries(slcan_engine_test PRIVATE slcan_engine_objects GTest::gtest_main)
else()
  target_link_libraries(slcan_engine_test PRIVATE slcan_engine GTest::gtest_main)
endif()
# The class itself (adapter settings, callbacks): linked from the engine's objects.
add_executable(slcan_class_test ${CMAKE_CURRENT_LIST_DIR}/slcan_class_test.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/slcan_fake_adapter.cpp)
target_link_libraries(slcan_class_test PRIVATE slcan_engine_objects GTest::gtest_main)
target_include_directories(slcan_class_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../slcan_engine)
find_package(Threads REQUIRED)
target_link_libraries(slcan_engine_test PRIVATE Threads::Threads)
target_link_libraries(slcan_class_test PRIVATE Threads::Threads)

if(SLCAN_STATIC_TESTS OR WIN32)
  target_link_options(slcan_codec_test PRIVATE -static)
  target_link_options(slcan_engine_test PRIVATE -static)
  target_link_options(slcan_class_test PRIVATE -static)
endif()
if(SLCAN_ENGINE_STANDALONE)
  set_target_properties(slcan_codec_test slcan_engine_test slcan_class_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

if(NOT CMAKE_CROSSCOMPILING)
  gtest_discover_tests(slcan_codec_test DISCOVERY_MODE PRE_TEST)
  gtest_discover_tests(slcan_engine_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  gtest_discover_tests(slcan_class_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
endif()
