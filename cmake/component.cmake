# qm_component(NAME
#   SOURCES portable sources      LINUX / WINDOWS platform sources
#   DEPS libraries its public headers need (linked PUBLIC)
#   PRIVATE_DEPS libraries only its sources need
#   TESTS name_test.cpp files (one test binary)
#   TEST_DEPS extra test libraries  BENCH name_bench.cpp files
#   FUZZ name_fuzz.cpp files, each a libFuzzer target)
#
# Makes the static library qm_<NAME>, its test binary qm_<NAME>_test registered
# with CTest under the label NAME (`ctest -L host`), and its benchmark binary
# qm_<NAME>_bench. With QM_FUZZ under a
# clang that has libFuzzer, each FUZZ file becomes qm_<NAME>_<file>; the file
# defines LLVMFuzzerTestOneInput only when QM_FUZZER is defined, so the same
# file can also be compiled into the tests.
function(qm_component name)
  cmake_parse_arguments(C "" "" "SOURCES;LINUX;WINDOWS;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;BENCH;FUZZ" ${ARGN})
  set(sources ${C_SOURCES})
  if(WIN32)
    list(APPEND sources ${C_WINDOWS})
  else()
    list(APPEND sources ${C_LINUX})
  endif()
  set(target qm_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${C_DEPS} ${C_PRIVATE_DEPS})
  endif()
  if(QM_TESTS AND C_TESTS)
    add_executable(${target}_test ${C_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${C_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE QM_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
  endif()
  if(QM_BENCHMARKS AND C_BENCH)
    add_executable(${target}_bench ${C_BENCH})
    target_link_libraries(${target}_bench PRIVATE ${target} benchmark::benchmark_main)
  endif()
  if(QM_FUZZ AND QM_HAVE_LIBFUZZER AND C_FUZZ)
    foreach(file ${C_FUZZ})
      get_filename_component(stem ${file} NAME_WE)
      add_executable(${target}_${stem} ${file})
      target_compile_definitions(${target}_${stem} PRIVATE QM_FUZZER)
      target_compile_options(${target}_${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${target}_${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${target}_${stem} PRIVATE ${target})
    endforeach()
  endif()
endfunction()

# qm_embed(OUT_VAR FILE NAMESPACE NAME): a generated source that holds FILE's
# bytes as `const std::string_view NAMESPACE::NAME`; add ${OUT_VAR} to SOURCES.
function(qm_embed out file namespace name)
  get_filename_component(stem ${file} NAME_WE)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp)
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/${file} -DOUT=${source}
            -DNAMESPACE=${namespace} -DNAME=${name} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  set(${out} ${source} PARENT_SCOPE)
endfunction()
