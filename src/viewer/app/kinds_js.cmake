# Makes the page's module of the link's record kinds from the protocol's one
# table (src/core/protocol/kinds.cpp, its bytes from kinds.h): every single kind as
# a named export of the byte that opens its record, and the kinds the page may
# send. A run of kinds under one name (FILES_IN, APPS_OUT...) has no one byte
# and is left out; the page speaks none of them. A row this can't read stops
# the build, so the page never gets a module that quietly lacks a kind.
# Run with -DHEADER=<kinds.h> -DTABLE=<kinds.cpp> -DOUT=<kinds.js>.
set(ws "[ \t\r\n]*")
set(id "k[A-Za-z0-9]+")

file(READ "${HEADER}" header)
string(REGEX MATCHALL "inline constexpr uint8_t ${id} = 0x[0-9A-Fa-f][0-9A-Fa-f]" consts "${header}")
foreach(c IN LISTS consts)
  string(REGEX MATCH "(${id}) = 0x(..)" _ "${c}")
  string(TOUPPER "${CMAKE_MATCH_2}" hex)
  set(byte_${CMAKE_MATCH_1} "0x${hex}")
endforeach()

file(READ "${TABLE}" table)
string(FIND "${table}" "std::to_array<Kind>({" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "${TABLE}: no table of kinds (std::to_array<Kind>({...}))")
endif()
string(SUBSTRING "${table}" ${begin} -1 table)
string(FIND "${table}" "});" end)
string(SUBSTRING "${table}" 0 ${end} table)
string(REGEX MATCHALL "[{]\"[^}]*[}]" rows "${table}")
if(NOT rows)
  message(FATAL_ERROR "${TABLE}: the table of kinds has no rows")
endif()

set(kinds "")
set(page "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^[{]\"([A-Z0-9_]+)\",${ws}(${id}),${ws}(${id}),${ws}[A-Za-z:]+(,${ws}kFromPage)?${ws}[}]$")
    message(FATAL_ERROR "${TABLE}: a row of the table of kinds this can't read: ${row}")
  endif()
  set(name ${CMAKE_MATCH_1})
  foreach(k ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    if(NOT DEFINED byte_${k})
      message(FATAL_ERROR "${HEADER}: no byte for ${k}, which the kind ${name} names")
    endif()
  endforeach()
  if(CMAKE_MATCH_4)
    list(APPEND page ${name})
  endif()
  if(byte_${CMAKE_MATCH_2} STREQUAL byte_${CMAKE_MATCH_3})
    string(APPEND kinds "export const ${name} = ${byte_${CMAKE_MATCH_2}};\n")
  endif()
endforeach()
list(JOIN page ", " page)

file(WRITE "${OUT}"
  "// Made from the link's table of record kinds when the viewer is built; do\n"
  "// not edit. Each kind is the byte that opens its record.\n"
  "${kinds}\n"
  "// What the viewer passes on from the page to the host; it drops the rest.\n"
  "export const PAGE_SENDS = Object.freeze([${page}]);\n")
