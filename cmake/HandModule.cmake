# hand_add_module(): one nanobind extension module of the package hand.
#
#   hand_add_module(motor PACKAGE hand/tavuhand SOURCES ... [LIBS ...] [DEPENDS ...])
#
# makes the target hand_tavuhand_motor (and hand_tavuhand_motor_stub for its stub).
# DEPENDS names the targets of modules it imports at load (hand_log_hub, ...);
# its stub waits for every module.
# The module is built into a staged copy of the package (build/<dir>/stage/hand/...)
# next to the package's Python files, so the build tree itself is importable
# (PYTHONPATH=<build>/stage), its .pyi stub is generated from that staged package,
# and both are installed at the module's import path.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module
             OPTIONAL_COMPONENTS Development.SABIModule)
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

# The nanobind runtime shared by every module and by src/pyglue. Stable ABI
# (abi3) where the interpreter allows it: CPython 3.12 and newer.
if(Python_VERSION VERSION_GREATER_EQUAL 3.12 AND TARGET Python::SABIModule)
  set(HAND_STABLE_ABI STABLE_ABI)
  set(HAND_NB_LIB nanobind-static-abi3)
  nanobind_build_library(${HAND_NB_LIB})
  target_compile_definitions(${HAND_NB_LIB} PUBLIC -DPy_LIMITED_API=0x030C0000)
else()
  set(HAND_STABLE_ABI "")
  set(HAND_NB_LIB nanobind-static)
  nanobind_build_library(${HAND_NB_LIB})
endif()

# Every module; stubs are generated once all of them are built, because
# importing one module can import others (a package's __init__ included).
add_custom_target(hand_modules)

function(hand_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "PACKAGE" "SOURCES;LIBS;DEPENDS")
  # Targets are named after the import path (hand_tavuhand_motor), so module
  # names may repeat across packages and never clash with kernel libraries.
  string(REPLACE "/" "_" target "${ARG_PACKAGE}_${name}")
  nanobind_add_module(${target} ${HAND_STABLE_ABI} NB_STATIC ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${HAND_STAGE}/${ARG_PACKAGE})
  target_link_libraries(${target} PRIVATE hand_pyglue ${ARG_LIBS})
  add_dependencies(${target} hand_stage_python ${ARG_DEPENDS})
  install(TARGETS ${target} LIBRARY DESTINATION ${ARG_PACKAGE})
  add_dependencies(hand_modules ${target})

  string(REPLACE "/" "." package ${ARG_PACKAGE})
  set(stub ${HAND_STAGE}/${ARG_PACKAGE}/${name}.pyi)
  nanobind_add_stub(${target}_stub
    MODULE ${package}.${name}
    OUTPUT ${stub}
    PYTHON_PATH ${HAND_STAGE}
    DEPENDS ${target} ${ARG_DEPENDS} hand_modules hand_stage_python)
  install(FILES ${stub} DESTINATION ${ARG_PACKAGE})
endfunction()
