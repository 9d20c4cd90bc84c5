# Each fuzz target's committed seed corpus, replayed as a plain test
# (fuzz_replay_<target>): the targets built with ReplayMain.cpp instead of
# libFuzzer, so the seeds run in every Linux preset and a target that no
# longer builds or traps on its seeds fails the test run, not only fuzz/run.sh.
include(${CMAKE_CURRENT_LIST_DIR}/Targets.cmake)
halvex_add_fuzz_programs(replay ${CMAKE_CURRENT_LIST_DIR}/ReplayMain.cpp)
foreach(name IN LISTS HALVEX_FUZZ_NAMES)
  add_test(NAME fuzz_replay_${name} COMMAND replay_${name} ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 120)
endforeach()
