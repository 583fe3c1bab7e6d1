# Fails when code outside the framework includes one of the framework's private headers.
#
# The private headers live under src/framework/private/ and are included by the same name as
# public ones ("framework/app_core.h"); only the framework's own target (and its tests) has
# that folder on its include path. This check also catches a path spelled through the public
# root ("framework/private/...") and a product target that puts the private folder on its own
# include path.
#
# Run as: cmake -DROOT=<source dir> -P check_framework_boundary.cmake

if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

set(private_root ${ROOT}/src/framework/private)
file(GLOB_RECURSE private_headers RELATIVE ${private_root} ${private_root}/*.h)

# Folders of product code, and the parts of them that belong to the framework.
set(product_globs
  ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/src/*.cc ${ROOT}/src/*.hpp
  ${ROOT}/tests/*.h ${ROOT}/tests/*.cpp ${ROOT}/tests/*.cc ${ROOT}/tests/*.hpp
  ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.cc ${ROOT}/bench/*.hpp
  ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp ${ROOT}/tools/*.cc ${ROOT}/tools/*.hpp)
file(GLOB_RECURSE product_files ${product_globs})
list(FILTER product_files EXCLUDE REGEX "^${ROOT}/src/framework/")
list(FILTER product_files EXCLUDE REGEX "^${ROOT}/tests/framework/")

set(violations "")
foreach(file IN LISTS product_files)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" name "${line}")
    set(bad FALSE)
    if(name MATCHES "(^|/)framework/private/")
      set(bad TRUE)
    else()
      foreach(h IN LISTS private_headers)
        if(name STREQUAL h)
          set(bad TRUE)
          break()
        endif()
      endforeach()
    endif()
    if(bad)
      file(RELATIVE_PATH rel ${ROOT} ${file})
      string(APPEND violations "  ${rel}: #include \"${name}\"\n")
    endif()
  endforeach()
endforeach()

# A product CMakeLists.txt that reaches into the private folder.
file(GLOB_RECURSE cmake_files ${ROOT}/src/CMakeLists.txt ${ROOT}/src/*/CMakeLists.txt ${ROOT}/tests/*/CMakeLists.txt
  ${ROOT}/bench/CMakeLists.txt ${ROOT}/bench/*/CMakeLists.txt ${ROOT}/tools/CMakeLists.txt)
list(FILTER cmake_files EXCLUDE REGEX "^${ROOT}/src/framework/")
list(FILTER cmake_files EXCLUDE REGEX "^${ROOT}/tests/framework/")
foreach(file IN LISTS cmake_files)
  file(STRINGS ${file} lines REGEX "framework/private")
  if(lines)
    file(RELATIVE_PATH rel ${ROOT} ${file})
    string(APPEND violations "  ${rel}: names the framework's private folder\n")
  endif()
endforeach()

if(violations)
  message(FATAL_ERROR "Product code reaches into the framework's private headers "
    "(use the public headers of src/framework/, or the headless control for tests):\n${violations}")
endif()
