# Read by ctest for each test program once it has listed its tests (see
# qm_discover_tests): gives the label "slow" to each test that
# cmake/slow_tests.cmake names, and to each that took over 5 s on average
# in the runs ctest has measured in this build (its cost data), so a test that
# has grown past 5 s is slow from the run after the one that saw it.
#
# Set by the including file: qm_tests (the program's tests as ctest names
# them), qm_slow_names and qm_slow_patterns (the list's names and its
# patterns as regular expressions), qm_labels (the labels of a slow test) and
# qm_costs (the cost data's file).
set(qm_costly)
if(EXISTS "${qm_costs}")
  # "name runs average" on each line (then, after a line "---", the names of
  # the tests that failed last): the averages of 5 s and more.
  file(STRINGS "${qm_costs}" qm_costly_lines REGEX " [0-9]+ ([5-9]|[1-9][0-9]+)([.][0-9]*)?$")
  foreach(line IN LISTS qm_costly_lines)
    string(REGEX REPLACE " [0-9]+ [0-9.]+$" "" line "${line}")
    list(APPEND qm_costly "${line}")
  endforeach()
endif()
foreach(t IN LISTS qm_tests)
  string(REGEX REPLACE "  #.*" "" name "${t}")
  list(FIND qm_slow_names "${name}" at)
  if(at EQUAL -1)
    list(FIND qm_costly "${t}" at)
  endif()
  if(at EQUAL -1)
    foreach(pattern IN LISTS qm_slow_patterns)
      if(name MATCHES "${pattern}")
        set(at 0)
        break()
      endif()
    endforeach()
  endif()
  if(NOT at EQUAL -1)
    set_tests_properties("${t}" PROPERTIES LABELS "${qm_labels}")
  endif()
endforeach()
