# tamblor_gtest_suite(<target> [SHARDS <n>] [COST <c>] [LABELS <label>...] [ENVIRONMENT <VAR=value>...])
#
# Registers a GoogleTest executable with ctest as <n> entries, <target>.0 … <target>.<n-1>,
# each running its share of the suite's cases in one process (GoogleTest's own sharding:
# every case runs in exactly one shard, the same one every time).
#
# One process per case cost each case a start of the instrumented executable (about 0.4 s of
# processor time under ASan, most of it mapping and faulting the sanitizer's memory), and a run
# of every executable at build time to list its cases; on a two-core machine that was minutes
# of the suites' time. Shards keep the suite parallel under `ctest -j`. A case that must run in
# a process of its own forks one itself (a death test, a child process), as before.
#
# COST: ctest starts the costliest tests first (on a fresh build it has no times of its own);
# a long suite given one starts beside the engine scenarios instead of being left for the end.
function(tamblor_gtest_suite target)
  cmake_parse_arguments(S "" "SHARDS;COST" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT S_COST)
    set(S_COST 0)
  endif()
  if(NOT S_SHARDS)
    set(S_SHARDS 1)
  endif()
  math(EXPR last "${S_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(name ${target}.${index})
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${target}> --gtest_color=no)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${S_SHARDS};GTEST_SHARD_INDEX=${index};${S_ENVIRONMENT}"
      # A suite that runs no case (a filter, an empty shard) is a fault of the registration.
      FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests"
      COST ${S_COST}
      LABELS "${S_LABELS}")
  endforeach()
endfunction()
