include(GoogleTest OPTIONAL)

# qor_add_test_binary(name SOURCES... LIBS...): one GoogleTest binary, its cases discovered by CTest.
function(qor_add_test_binary name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qor_set_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock_main GTest::gmock GTest::gtest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ENVIRONMENT "QOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# qor_add_fuzz_target(name SOURCE src LIBS libs CORPUS dir): the target's seed corpus replays as an
# ordinary test through a small driver; with QOR_FUZZ and clang a libFuzzer binary is built too. The
# fuzz build compiles everything (the libraries under test included) with coverage counters and the
# sanitizers (qor_fuzz_instrument_everything); only the fuzz executable links libFuzzer's main.
function(qor_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  add_executable(${name}_replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  qor_set_warnings(${name}_replay)
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
  if(QOR_BUILD_TESTS)
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
  endif()
  if(QOR_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name}_fuzz ${ARG_SOURCE})
    target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY QOR_FUZZ_TARGETS ${name}_fuzz)
  endif()
endfunction()

# With QOR_FUZZ: every target of the build from here on carries libFuzzer's coverage counters and
# AddressSanitizer / UndefinedBehaviorSanitizer checks (a fault in a parser aborts the run). Objects
# outside the fuzz executables link the sanitizer runtimes, which supply the coverage callbacks.
macro(qor_fuzz_instrument_everything)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QOR_FUZZ needs clang (scripts/fuzz configures clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # All fuzz executables at once: scripts/fuzz builds this target.
  add_custom_target(qor_fuzzers)
  cmake_language(DEFER CALL qor_fuzz_collect_targets)
endmacro()

function(qor_fuzz_collect_targets)
  get_property(targets GLOBAL PROPERTY QOR_FUZZ_TARGETS)
  if(targets)
    add_dependencies(qor_fuzzers ${targets})
  endif()
endfunction()
