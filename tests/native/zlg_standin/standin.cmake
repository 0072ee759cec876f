# The ZLG adapter library stand-ins (tests only): one source, three variants,
# built into <build>/zlg_standin. The Python suite loads them from there
# (HAND_ZLG_STANDIN_DIR, set by scripts/test.sh).
foreach(variant VCI ZCAN_CLASSIC ZCAN_FD)
  string(TOLOWER "zlg_standin_${variant}" target)
  if(NOT TARGET ${target})
    add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/standin.cpp)
    target_compile_definitions(${target} PRIVATE STANDIN_${variant})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../../src/kernels)
    target_compile_features(${target} PRIVATE cxx_std_20)
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX "" SUFFIX ".so"
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/zlg_standin)
  endif()
endforeach()
