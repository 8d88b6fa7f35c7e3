# Helpers shared by every folder's CMakeLists.txt.

# vexo_add_library(NAME SOURCES... [DEPS targets...])
# One static library per folder; headers are found from the repository root
# (#include "framework/vexo_interface.h").
function(vexo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# vexo_add_test(NAME SOURCES... DEPS targets... [THREADED])
# One GoogleTest binary per folder. THREADED marks a binary that also runs in
# the ThreadSanitizer build (label "threaded").
function(vexo_add_test name)
  if(NOT VEXO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "THREADED" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_THREADED)
    set(labels "unit;threaded")
  else()
    set(labels "unit")
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
  if(ARG_THREADED)
    set_property(GLOBAL APPEND PROPERTY VEXO_THREADED_TESTS ${name})
  endif()
endfunction()
