# Helpers shared by every folder's CMakeLists.txt.

# vexo_add_library(NAME [SHARED] SOURCES... [DEPS targets...])
# One library per folder; headers are found from the repository root
# (#include "framework/vexo_interface.h"). Our own code is static, so that
# every deliverable carries its own copy. SHARED is for the stand-ins of
# what is one per process on Windows (the OS services and the maker's
# libraries): the host and every deliverable it loads must see the same
# simulated machine, clock and settings, as they would see one Windows.
function(vexo_add_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES
      CXX_VISIBILITY_PRESET default
      C_VISIBILITY_PRESET default
      VISIBILITY_INLINES_HIDDEN OFF
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# vexo_add_test(NAME SOURCES... DEPS targets... [THREADED] [E2E])
# One GoogleTest binary per folder. THREADED marks a binary that also runs in
# the ThreadSanitizer build (label "threaded", target threaded_tests).
#
# E2E marks a binary that tests a deliverable end to end: through vexo-host,
# or through the deliverable's exports loaded by file name. Those binaries
# also run against the optimised build that users run (label "e2e", target
# e2e_tests, which builds them with vexo-host and the deliverables; see
# scripts/test.sh). A new deliverable's end-to-end tests join that run by this
# flag alone.
function(vexo_add_test name)
  if(NOT VEXO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "THREADED;E2E" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(labels "unit")
  if(ARG_THREADED)
    list(APPEND labels "threaded")
    set_property(GLOBAL APPEND PROPERTY VEXO_THREADED_TESTS ${name})
  endif()
  if(ARG_E2E)
    list(APPEND labels "e2e")
    set_property(GLOBAL APPEND PROPERTY VEXO_E2E_TESTS ${name})
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()

# vexo_unity_apart(FILES...)
# Keeps files (paths from the repository root) out of the unity build's
# batches: a file whose file-local names (anonymous namespaces, statics,
# file-scope using-directives) clash with a neighbour's in the same target.
# Called once, from cmake/unity_apart.cmake at the end of the root
# CMakeLists.txt, after every folder was read: the property is set in every
# folder's scope, since a file may be compiled by a target of another folder.
function(vexo_unity_apart)
  set(folders ${PROJECT_SOURCE_DIR})
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    list(APPEND pending ${subfolders})
  endwhile()
  set(files)
  foreach(file IN LISTS ARGN)
    list(APPEND files ${PROJECT_SOURCE_DIR}/${file})
  endforeach()
  set_source_files_properties(${files} DIRECTORY ${folders}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
