# qm_component(NAME
#   SOURCES portable sources      LINUX / WINDOWS platform sources
#   DEPS libraries its public headers need (linked PUBLIC)
#   PRIVATE_DEPS libraries only its sources need
#   TESTS name_test.cpp files (one test binary)
#   TEST_DEPS extra test libraries
#   TEST_LOCK a CTest resource lock that its tests matching TEST_LOCK_MATCH
#   (a regular expression; all when absent) hold
#   BENCH name_bench.cpp files
#   FUZZ name_fuzz.cpp files, each a libFuzzer target)
#
# Makes the static library qm_<NAME>, its test binary qm_<NAME>_test registered
# with CTest under the label NAME (`ctest -L host`, see qm_discover_tests), and its benchmark binary
# qm_<NAME>_bench. With QM_FUZZ under a
# clang that has libFuzzer, each FUZZ file becomes qm_<NAME>_<file>; the file
# defines LLVMFuzzerTestOneInput only when QM_FUZZER is defined, so the same
# file can also be compiled into the tests.
function(qm_component name)
  cmake_parse_arguments(C "" "TEST_LOCK;TEST_LOCK_MATCH" "SOURCES;LINUX;WINDOWS;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;BENCH;FUZZ" ${ARGN})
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
    qm_discover_tests(${target}_test LABELS ${name} LOCK "${C_TEST_LOCK}" LOCK_MATCH "${C_TEST_LOCK_MATCH}")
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

include(${CMAKE_CURRENT_LIST_DIR}/slow_tests.cmake)

# qm_discover_tests(TARGET [LABELS labels] [LOCK lock [LOCK_MATCH regex]]
#                   [PROPERTIES more test properties])
# registers a GoogleTest binary's tests with CTest when they are run, each
# with the labels, and "slow" beside them for a test cmake/slow_tests.cmake
# names or one that has taken over 5 s (cmake/slow_label.cmake). The tests
# whose names match LOCK_MATCH (all without it) hold the resource lock.
function(qm_discover_tests target)
  cmake_parse_arguments(D "" "LOCK;LOCK_MATCH" "LABELS;PROPERTIES" ${ARGN})
  set(properties ${D_PROPERTIES})
  if(D_LABELS)
    list(APPEND properties LABELS "${D_LABELS}")
  endif()
  if(D_LOCK AND NOT D_LOCK_MATCH)
    list(APPEND properties RESOURCE_LOCK ${D_LOCK})
  endif()
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    # Started under wine through a wrapper that starts again a program wine
    # failed to start; the program's first code tells it that it ran.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/wine_started.cpp)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/windows/wine-start.sh)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  # The test names are known only once ctest has listed them, so what is
  # given by name is set by a file ctest reads after that listing.
  set(lock "")
  if(D_LOCK AND D_LOCK_MATCH)
    set(lock "foreach(t IN LISTS ${target}_TESTS)\n"
             "  string(REGEX REPLACE \"  #.*\" \"\" name \"\${t}\")\n"
             "  if(name MATCHES [==[${D_LOCK_MATCH}]==])\n"
             "    set_tests_properties(\"\${t}\" PROPERTIES RESOURCE_LOCK [==[${D_LOCK}]==])\n"
             "  endif()\n"
             "endforeach()\n")
  endif()
  qm_slow_tests(slow_names slow_patterns)
  set(labels ${D_LABELS} slow)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_named.cmake)
  file(WRITE ${file} "set(qm_tests \"\${${target}_TESTS}\")\n"
    "set(qm_slow_names [==[${slow_names}]==])\n"
    "set(qm_slow_patterns [==[${slow_patterns}]==])\n"
    "set(qm_labels [==[${labels}]==])\n"
    "set(qm_costs [==[${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt]==])\n"
    "include([==[${PROJECT_SOURCE_DIR}/cmake/slow_label.cmake]==])\n"
    ${lock})
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# qm_embed(OUT_VAR FILE NAMESPACE NAME): a generated source that holds FILE's
# bytes as `const std::string_view NAMESPACE::NAME`; add ${OUT_VAR} to SOURCES.
# FILE is in the source folder, or a path made in the build (a generated file).
function(qm_embed out file namespace name)
  get_filename_component(stem ${file} NAME_WE)
  get_filename_component(in ${file} ABSOLUTE)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp)
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${source}
            -DNAMESPACE=${namespace} -DNAME=${name} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${in} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  set(${out} ${source} PARENT_SCOPE)
endfunction()
