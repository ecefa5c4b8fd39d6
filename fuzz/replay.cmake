# Regular tests that replay the fuzz targets' seed corpora, every reproducer
# found so far and the test fixtures (behind each option byte) through the
# same harness, with a plain main instead of libFuzzer. Included from
# tests/CMakeLists.txt, so it runs in every preset.
set(REPLAY_PRODUCT_SOURCES ${VRAK_SOURCES})
list(REMOVE_ITEM REPLAY_PRODUCT_SOURCES ${CMAKE_SOURCE_DIR}/programs/vrak.cpp)
set(FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)

add_library(vrak_replaycore STATIC ${REPLAY_PRODUCT_SOURCES} ${FUZZ_DIR}/harness.cpp)
target_include_directories(vrak_replaycore PUBLIC $<TARGET_PROPERTY:vrakcore,INTERFACE_INCLUDE_DIRECTORIES> ${FUZZ_DIR})

# Target, and how many option bytes the raw fixtures are replayed behind.
foreach(entry decompress:4 roundtrip:18)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 target)
  list(GET entry 1 options)
  add_executable(replay_${target} ${FUZZ_DIR}/${target}_target.cpp ${FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(replay_${target} PRIVATE vrak_replaycore)
  add_test(NAME fuzz_replay_${target}
           COMMAND replay_${target} ${FUZZ_DIR}/corpus/${target} ${FUZZ_DIR}/regressions/${target}
                   --prefix=${options} ${CMAKE_SOURCE_DIR}/tests/fixtures)
  set_tests_properties(fuzz_replay_${target} PROPERTIES TIMEOUT 600)
endforeach()
