# hand_add_module(): one nanobind extension module of the package hand.
#
#   hand_add_module(motor PACKAGE hand/tavuhand SOURCES ... [LIBS ...] [DEPENDS ...] [NOMINSIZE])
#
# makes the target hand_tavuhand_motor. DEPENDS names the targets of modules it
# imports at load (hand_log_hub, ...). A module is optimised for size (-Os, as
# nanobind builds modules) unless NOMINSIZE is given: then it takes the build
# type's optimisation (-O3 in a release build), for modules that host control
# loops call at a high rate (the kinematics run 20-40 % faster, the module
# grows by a sixth).
# The module is built into a staged copy of the package (build/<dir>/stage/hand/...)
# next to the package's Python files, so the build tree itself is importable
# (PYTHONPATH=<build>/stage), and installed at the module's import path. Its .pyi
# stub is kept in the source tree beside the package's Python files
# (python/hand/tavuhand/motor.pyi), kept by hand with its types, and installed
# from there with them; scripts/update_stubs.py compares the stubs' structure
# with the installed package.
# Every module is built for the running interpreter's own ABI: the modules use
# CPython's full C API on their hot paths, and numpy's C API where arrays cross
# (src/pyglue/ndarray.hpp).
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
execute_process(COMMAND ${Python_EXECUTABLE} -m nanobind --cmake_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT)
find_package(nanobind CONFIG REQUIRED)

set(HAND_STAGE ${CMAKE_BINARY_DIR}/stage)

# Copy the package's Python files into the stage; modules depend on this target.
file(GLOB_RECURSE HAND_PY_FILES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_SOURCE_DIR}/python ${CMAKE_SOURCE_DIR}/python/hand/*.py)
set(HAND_STAGED_PY)
foreach(rel IN LISTS HAND_PY_FILES)
  add_custom_command(
    OUTPUT ${HAND_STAGE}/${rel}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/python/${rel} ${HAND_STAGE}/${rel}
    DEPENDS ${CMAKE_SOURCE_DIR}/python/${rel})
  list(APPEND HAND_STAGED_PY ${HAND_STAGE}/${rel})
endforeach()
add_custom_target(hand_stage_python ALL DEPENDS ${HAND_STAGED_PY})

# The nanobind runtime shared by every module and by src/pyglue.
set(HAND_NB_LIB nanobind-static)
nanobind_build_library(${HAND_NB_LIB})

function(hand_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NOMINSIZE" "PACKAGE" "SOURCES;LIBS;DEPENDS")
  # Targets are named after the import path (hand_tavuhand_motor), so module
  # names may repeat across packages and never clash with kernel libraries.
  string(REPLACE "/" "_" target "${ARG_PACKAGE}_${name}")
  if(ARG_NOMINSIZE)
    nanobind_add_module(${target} NB_STATIC NOMINSIZE ${ARG_SOURCES})
  else()
    nanobind_add_module(${target} NB_STATIC ${ARG_SOURCES})
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${HAND_STAGE}/${ARG_PACKAGE})
  target_link_libraries(${target} PRIVATE hand_pyglue Python::NumPy ${ARG_LIBS})
  add_dependencies(${target} hand_stage_python ${ARG_DEPENDS})
  install(TARGETS ${target} LIBRARY DESTINATION ${ARG_PACKAGE})
endfunction()
