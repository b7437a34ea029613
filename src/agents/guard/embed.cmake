# Turns a data file into a C++ source holding its bytes as one string_view.
# Run with -DIN=<file> -DOUT=<source> -DNAME=<symbol>.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace quillmere::agents::guard {\n"
  "namespace { const char kData[] = {${bytes}}; }\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}(kData, sizeof kData);\n"
  "}  // namespace quillmere::agents::guard\n")
