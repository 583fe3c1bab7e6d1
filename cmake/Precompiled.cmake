# Precompiled headers shared by every C++ target of the tree.
#
# Nearly every file includes the JSON library (through base/json.h) and the standard
# containers, and every test file the test framework and its mocks: parsing those alone took
# some 3 s of a core per file in the sanitizer builds, more than many files' own code. Each
# kind of target reuses one header compiled once: libraries (position-independent code), and
# executables (position-independent executables: the compiler refuses a header of the other
# kind), and test executables, which also get the test framework.
#
# tamblor_precompile_all() is called once every target exists; a target with a precompiled
# header of its own keeps it, and a file can leave it out with SKIP_PRECOMPILE_HEADERS.

set(TAMBLOR_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>
  <nlohmann/json.hpp>
  "${PROJECT_SOURCE_DIR}/src/base/json.h")
set(TAMBLOR_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

set(tamblor_pch_dir ${PROJECT_BINARY_DIR}/pch)
file(MAKE_DIRECTORY ${tamblor_pch_dir})
file(WRITE ${tamblor_pch_dir}/host_main.cpp.in "int main() { return 0; }\n")
configure_file(${tamblor_pch_dir}/host_main.cpp.in ${tamblor_pch_dir}/host_main.cpp COPYONLY)

function(tamblor_pch_host name kind)
  if(kind STREQUAL "library")
    add_library(${name} OBJECT ${tamblor_pch_dir}/host_main.cpp)
  else()
    add_executable(${name} ${tamblor_pch_dir}/host_main.cpp)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${ARGN})
  target_precompile_headers(${name} PRIVATE ${TAMBLOR_PCH_HEADERS})
endfunction()

function(tamblor_precompile_all)
  tamblor_pch_host(tamblor_pch_library library)
  tamblor_pch_host(tamblor_pch_executable executable)
  if(TARGET GTest::gmock)
    tamblor_pch_host(tamblor_pch_test executable GTest::gmock)
    target_precompile_headers(tamblor_pch_test PRIVATE ${TAMBLOR_PCH_TEST_HEADERS})
  endif()

  # A target compiled with options of its own (the engine-side module, which carries no
  # sanitizer) cannot take a header compiled with the tree's.
  get_property(tree_options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      if(target MATCHES "^tamblor_pch_")
        continue()
      endif()
      get_target_property(type ${target} TYPE)
      get_target_property(own ${target} PRECOMPILE_HEADERS)
      get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      get_target_property(options ${target} COMPILE_OPTIONS)
      if(own OR reused OR NOT "${options}" STREQUAL "${tree_options}")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      set(has_cxx FALSE)
      foreach(source IN LISTS sources)
        if(source MATCHES "\\.(cpp|cc|cxx)$")
          set(has_cxx TRUE)
          break()
        endif()
      endforeach()
      if(NOT has_cxx)
        continue()
      endif()
      if(type STREQUAL "EXECUTABLE")
        get_target_property(links ${target} LINK_LIBRARIES)
        if(TARGET tamblor_pch_test AND links MATCHES "GTest::")
          target_precompile_headers(${target} REUSE_FROM tamblor_pch_test)
        else()
          target_precompile_headers(${target} REUSE_FROM tamblor_pch_executable)
        endif()
      elseif(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
        target_precompile_headers(${target} REUSE_FROM tamblor_pch_library)
      endif()
    endforeach()
  endwhile()
endfunction()
