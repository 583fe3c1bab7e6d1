# Fails when a source folder includes a header of a folder above it.
# folder | include prefixes it must not use, separated by commas
set(rules
  "commands|shell/,bridge/,startup/,attachments/,integrations/,core/,app/"
  "shell|startup/,bridge/,attachments/,integrations/,core/,app/"
  "startup|bridge/,attachments/,core/,app/"
  "bridge|attachments/,core/,app/"
  "attachments|core/,app/"
  "integrations|core/,app/"
  "core|app/")
set(failures "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 forbidden)
  string(REPLACE "," ";" forbidden "${forbidden}")
  file(GLOB_RECURSE files ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      foreach(prefix IN LISTS forbidden)
        if(line MATCHES "^#include \"${prefix}")
          file(RELATIVE_PATH rel ${SRC} ${file})
          string(APPEND failures "  ${rel}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "includes that reach up a layer:\n${failures}")
endif()
