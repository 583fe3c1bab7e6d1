# Packs the same folder twice and checks that the tool writes the same bytes both times: the
# index's seed is fixed and the file system's visiting order must not leak into the output.
# cmake -DTOOL=... -DINPUT=... -DICON=... -DWORK=... -P pack_reproduces.cmake
file(REMOVE_RECURSE ${WORK})
foreach(run a b)
  execute_process(
    COMMAND ${TOOL} --input ${INPUT} --out-dir ${WORK}/out --stem packed --name test::MAP
            --icon ${ICON} --icon-name test::ICON --quality 5
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "packing failed: ${rc}")
  endif()
  file(RENAME ${WORK}/out ${WORK}/${run})
endforeach()
foreach(f packed.cpp packed.bin packed.icon.rgba)
  file(SHA256 ${WORK}/a/${f} ha)
  file(SHA256 ${WORK}/b/${f} hb)
  if(NOT ha STREQUAL hb)
    message(FATAL_ERROR "${f} differs between two runs")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
