# The ZLG adapter library stand-ins and the ZLG kernel's tests, which load them.
# The Python suite loads the same libraries from <build>/zlg_standin.
if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/zlg_standin/standin.cmake)
  add_executable(zlg_test ${CMAKE_CURRENT_LIST_DIR}/zlg_test.cpp)
  target_link_libraries(zlg_test PRIVATE hand_zlg GTest::gtest_main)
  target_compile_definitions(zlg_test PRIVATE ZLG_STANDIN_VCI="$<TARGET_FILE:zlg_standin_vci>")
  add_dependencies(zlg_test zlg_standin_vci)
  gtest_discover_tests(zlg_test)
endif()
