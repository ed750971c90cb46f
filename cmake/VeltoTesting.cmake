# velto_add_test(NAME [PYTHON] SOURCES src... [LIBS lib...] [WRAPPER cmd...])
# One GoogleTest executable; its tests are listed to ctest at test time. PYTHON marks a
# test that drives the Python modules, or one with the interpreter that the sanitizer
# build leaves out: the only kind built when VELTO_TESTS is "python".
function(velto_add_test NAME)
  cmake_parse_arguments(T "PYTHON" "" "SOURCES;LIBS;WRAPPER" ${ARGN})
  if(VELTO_TESTS STREQUAL "python" AND NOT T_PYTHON)
    return()
  endif()
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  # ctest starts the program once per test: linked at a fixed address it need not relocate
  # itself first, which was most of a sanitized test's start-up.
  target_link_options(${NAME} PRIVATE -no-pie)
  if(T_WRAPPER)
    # gtest_discover_tests runs the listing and every test through the target's emulator.
    set_property(TARGET ${NAME} PROPERTY CROSSCOMPILING_EMULATOR ${T_WRAPPER})
    gtest_discover_tests(${NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(${NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

function(velto_add_subdirectories BASE)
  file(GLOB children RELATIVE ${BASE} ${BASE}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${BASE}/${child} AND EXISTS ${BASE}/${child}/CMakeLists.txt)
      add_subdirectory(${BASE}/${child})
    endif()
  endforeach()
endfunction()

# velto_find_pybind11()
# Finds pybind11 for the calling directory and sets VELTO_PYTHON_MODULES there: whether
# this build makes the Python modules (not without pybind11, not under the thread
# sanitizer, which cannot watch the uninstrumented interpreter).
macro(velto_find_pybind11)
  set(VELTO_PYTHON_MODULES OFF)
  if(NOT VELTO_SANITIZE STREQUAL "thread")
    find_package(pybind11 CONFIG QUIET)
    if(pybind11_FOUND)
      set(VELTO_PYTHON_MODULES ON)
    endif()
  endif()
endmacro()

# velto_add_fuzz(NAME SOURCES src... [LIBS lib...])
# A libFuzzer target (LLVMFuzzerTestOneInput). With VELTO_FUZZ=ON (clang; the whole build
# is then instrumented) it is built as a fuzzer too. It is always linked with a replay
# driver, and its corpus (fuzz/<NAME>/corpus) runs under ctest.
function(velto_add_fuzz NAME)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  if(VELTO_FUZZ)
    add_executable(fuzz_${NAME} ${F_SOURCES})
    target_link_options(fuzz_${NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${NAME} PRIVATE ${F_LIBS})
    # clang refuses a precompiled header made without the fuzzer's sanitizers.
    set_target_properties(fuzz_${NAME} PROPERTIES VELTO_NO_PCH ON)
  endif()
  add_executable(replay_${NAME} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(replay_${NAME} PRIVATE ${F_LIBS})
  add_test(NAME fuzz_replay_${NAME} COMMAND replay_${NAME} ${corpus})
  set_tests_properties(fuzz_replay_${NAME} PROPERTIES TIMEOUT 300)
endfunction()

# velto_add_bench(NAME SOURCES src... [LIBS lib...]): a Google Benchmark program.
function(velto_add_bench NAME)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${NAME} ${B_SOURCES})
  target_link_libraries(bench_${NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
