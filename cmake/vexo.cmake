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
  # Tests encipher their own data-file fixtures with OpenSSL's low-level
  # Blowfish calls (see platform/maker/kvlcrypt/CMakeLists.txt).
  target_compile_definitions(${name} PRIVATE OPENSSL_SUPPRESS_DEPRECATED)
  # The test programs' own sources are compiled without the undefined-behaviour
  # checks: the code under test keeps them (its libraries are built with
  # them), while in the tests' own sources they cost about 40% of the
  # sanitizer build's time and check only the tests.
  if(VEXO_SANITIZE MATCHES "undefined")
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  # Under ThreadSanitizer the tests' own sources are not optimised (the code
  # under test is): they build in about three quarters of the time and run
  # nearly as fast, since their time is spent in the code under test.
  if(VEXO_SANITIZE MATCHES "thread")
    target_compile_options(${name} PRIVATE -O0)
  endif()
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

# Unity build batches (VEXO_UNITY_BUILD). Every target compiles its sources
# in batches of sixteen, in source order, as CMake's own batching would. A file
# whose file-local names (anonymous namespaces, statics, file-scope
# using-directives) clash with a neighbour's is kept out of those batches:
# alone (vexo_unity_apart) or in a group of files of its own target that are
# known to compile together (vexo_unity_apart_group). Both are called from
# cmake/unity_apart.cmake at the end of the root CMakeLists.txt, after every
# folder was read, then vexo_unity_batches() forms the batches. Properties are
# set in every folder's scope, since a file may be compiled by a target of
# another folder.
function(_vexo_all_folders out)
  set(folders ${PROJECT_SOURCE_DIR})
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    list(APPEND pending ${subfolders})
  endwhile()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

# vexo_unity_apart(FILES...): each file compiled on its own.
function(vexo_unity_apart)
  _vexo_all_folders(folders)
  set(files)
  foreach(file IN LISTS ARGN)
    list(APPEND files ${PROJECT_SOURCE_DIR}/${file})
  endforeach()
  set_source_files_properties(${files} DIRECTORY ${folders}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_property(GLOBAL APPEND PROPERTY VEXO_UNITY_KEPT ${files})
endfunction()

# vexo_unity_apart_group(NAME FILES...): the files compiled as one batch of
# their own.
function(vexo_unity_apart_group name)
  _vexo_all_folders(folders)
  set(files)
  foreach(file IN LISTS ARGN)
    list(APPEND files ${PROJECT_SOURCE_DIR}/${file})
  endforeach()
  set_source_files_properties(${files} DIRECTORY ${folders}
    PROPERTIES UNITY_GROUP apart_${name})
  set_property(GLOBAL APPEND PROPERTY VEXO_UNITY_KEPT ${files})
endfunction()

# vexo_link_libraries_without_sanitizer_runtime(): takes --no-undefined off
# every shared library's link, for a sanitizer whose runtime is linked into
# programs alone (see the root CMakeLists.txt).
function(vexo_link_libraries_without_sanitizer_runtime)
  _vexo_all_folders(folders)
  foreach(folder IN LISTS folders)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(options ${target} LINK_OPTIONS)
      if(NOT type MATCHES "^(SHARED|MODULE)_LIBRARY$" OR NOT options)
        continue()
      endif()
      list(REMOVE_ITEM options "LINKER:--no-undefined")
      set_property(TARGET ${target} PROPERTY LINK_OPTIONS ${options})
    endforeach()
  endforeach()
endfunction()

# vexo_unity_batches(): batches of sixteen of every other source file.
function(vexo_unity_batches)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  get_property(kept GLOBAL PROPERTY VEXO_UNITY_KEPT)
  _vexo_all_folders(folders)
  foreach(folder IN LISTS folders)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(unity ${target} UNITY_BUILD)
      get_target_property(type ${target} TYPE)
      if(NOT unity OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
      get_target_property(sources ${target} SOURCES)
      set(index 0)
      foreach(source IN LISTS sources)
        if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(c|cc|cpp|cxx)$")
          continue()
        endif()
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${folder})
        if(path IN_LIST kept)
          continue()
        endif()
        math(EXPR batch "${index} / ${CMAKE_UNITY_BUILD_BATCH_SIZE}")
        set_source_files_properties(${path} DIRECTORY ${folder}
          PROPERTIES UNITY_GROUP ${target}_${batch})
        math(EXPR index "${index} + 1")
      endforeach()
    endforeach()
  endforeach()
endfunction()
