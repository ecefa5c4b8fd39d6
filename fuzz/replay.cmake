# Regular tests that replay the fuzz targets' seed corpora, every reproducer
# found so far and the test fixtures (behind each option byte) through the
# same targets, with a plain main instead of libFuzzer. Included from
# tests/CMakeLists.txt, so it runs in every preset.
set(FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)

# Target, and how many option bytes the raw fixtures are replayed behind.
foreach(entry decompress:16 roundtrip:18 capi:24 parallel:9 parallel_inflate:8 stream:64 extreme:3)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 target)
  list(GET entry 1 options)
  add_executable(replay_${target} ${FUZZ_DIR}/${target}_target.cpp ${FUZZ_DIR}/replay_main.cpp
                                  ${FUZZ_DIR}/fuzz_support.cpp)
  target_include_directories(replay_${target} PRIVATE ${FUZZ_DIR})
  target_link_libraries(replay_${target} PRIVATE vrak_static)
  add_test(NAME fuzz_replay_${target}
           COMMAND replay_${target} ${FUZZ_DIR}/corpus/${target} ${FUZZ_DIR}/regressions/${target}
                   --prefix=${options} ${CMAKE_SOURCE_DIR}/tests/fixtures)
  set_tests_properties(fuzz_replay_${target} PROPERTIES TIMEOUT 600)
endforeach()
