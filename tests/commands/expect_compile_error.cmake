# Compiles SOURCE with -DCASE=<CASE>, syntax only. Case 0 must compile; every other case must
# fail, and the compiler's output must hold EXPECT.
execute_process(COMMAND ${CXX} @${FLAGS} -std=c++20 -fsyntax-only -DCASE=${CASE} ${SOURCE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(CASE STREQUAL "0")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the binding that matches its row does not compile:\n${out}")
  endif()
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled; the registry must refuse it")
endif()
string(FIND "${out}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "case ${CASE} failed, but not with \"${EXPECT}\":\n${out}")
endif()
