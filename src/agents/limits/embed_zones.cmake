# Builds the program's own copy of the IANA zone database from a tzdata
# folder: every TZif file below it, by its zone name.
# Run with -DIN=<zoneinfo folder> -DOUT=<source>.
file(GLOB_RECURSE files RELATIVE "${IN}" "${IN}/*")
list(SORT files)
set(body "")
set(table "")
set(count 0)
foreach(name ${files})
  if(name MATCHES "^(posix|right)/" OR NOT name MATCHES "^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$")
    continue()
  endif()
  file(READ "${IN}/${name}" magic LIMIT 4)
  if(NOT magic STREQUAL "TZif")
    continue()
  endif()
  file(READ "${IN}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char z${count}[] = {${bytes}};\n")
  string(APPEND table "  {\"${name}\", {reinterpret_cast<const char*>(z${count}), sizeof z${count}}},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUT}"
  "// Generated from ${IN}; do not edit.\n"
  "#include <cstddef>\n#include <string_view>\n"
  "namespace quillmere::agents::limits::embedded {\n"
  "struct Entry { std::string_view name; std::string_view data; };\n"
  "namespace {\n${body}}\n"
  "extern const Entry kZones[];\nextern const size_t kZoneCount;\n"
  "const Entry kZones[] = {\n${table}};\n"
  "const size_t kZoneCount = ${count};\n"
  "}  // namespace quillmere::agents::limits::embedded\n")
